#include "tests/fakes/gitlab_fake.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/unified_diff.hpp"

namespace praxo::testing {

namespace {

int64_t number(const std::string& text) {
  return support::int_of(support::Json(text)).value_or(-1);
}

// What the platform answers for a diff position it cannot place on a line of the merge request's
// newest diff: a wrong path pair, stale SHAs, or lines that do not name the line they claim to.
// Text as reported in https://github.com/gitlab4j/gitlab4j-api/issues/442 and
// https://github.com/aleen42/gitbook-comments/issues/8 (a 400 with this "message").
const char* const kBadPosition =
    "400 Bad request - Note {:line_code=>[\"can't be blank\", \"must be a valid line code\"]}";

const support::Json& list_of(const support::Json& object, const char* key) {
  static const support::Json kEmpty = support::Json::array();
  auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && it->is_array() ? *it : kEmpty;
}

// A diff entry as the platform serves it: "too_large" and "collapsed" always present
// (https://docs.gitlab.com/api/merge_requests/#list-merge-request-diffs), and either flag set
// means the file's diff is left out of the answer: its "diff" is empty
// (https://gitlab.com/gitlab-org/gitlab/-/issues/414389,
// https://gitlab.com/gitlab-org/gitlab/-/merge_requests/199633).
support::Json served(support::Json file) {
  for (const char* flag : {"too_large", "collapsed"}) {
    if (!file.contains(flag)) file[flag] = false;
  }
  if (file["too_large"] == true || file["collapsed"] == true) file["diff"] = "";
  return file;
}

// The merge request's "changes_count": a string, the number of changed files, or "1000+" once
// the diff is cut at the instance's limits ("the changes_count value in the response is a
// string, not an integer ... the API will return the string "1000+"":
// gitlab.com/gitlab-org/gitlab/-/issues/36398; docs.gitlab.com/api/merge_requests/#get-single-mr
// lists it as a string). The test's "changes_count" stands for a cut diff; else every listed
// file counts.
support::Json changes_count(const support::Json& changes_reply) {
  const support::Json& count = changes_reply.is_object() && changes_reply.contains("changes_count")
                                   ? changes_reply["changes_count"]
                                   : support::Json();
  if (count.is_string()) return count;
  return std::to_string(list_of(changes_reply, "changes").size());
}

std::optional<int64_t> line_of(const support::Json& value) {
  if (value.is_null()) return std::nullopt;
  return support::int_of(value);
}

// Whether (old_line, new_line) names a line of one file's diff text (its hunks, no file header)
// the way https://docs.gitlab.com/api/discussions/#create-a-new-thread-in-the-merge-request-diff
// asks: new_line alone for an added line, old_line alone for a removed line, both for an
// unchanged line (inside a hunk, or outside every hunk at the offset the hunks before it left).
bool names_a_line(const std::string& diff, std::optional<int64_t> old_line,
                  std::optional<int64_t> new_line) {
  if (!old_line && !new_line) return false;
  int64_t old_no = 0, new_no = 0, old_left = 0, new_left = 0, offset = 0;
  std::size_t start = 0;
  while (start < diff.size()) {
    std::size_t end = diff.find('\n', start);
    if (end == std::string::npos) end = diff.size();
    const std::string_view line(diff.data() + start, end - start);
    start = end + 1;
    if (old_left == 0 && new_left == 0) {
      const auto header = support::parse_hunk_header(line);
      if (!header) continue;
      // An unchanged line between the previous hunk and this one.
      if (old_line && new_line && *new_line<header->new_start&& * new_line> new_no - 1) {
        return *old_line == *new_line - offset;
      }
      old_no = header->old_start;
      new_no = header->new_start;
      old_left = header->old_count;
      new_left = header->new_count;
      offset = (header->new_start + header->new_count) - (header->old_start + header->old_count);
      continue;
    }
    const char kind = line.empty() ? ' ' : line.front();
    if (kind == '\\') continue;
    if (kind == '+') {
      if (new_line == new_no && !old_line) return true;
      ++new_no, --new_left;
    } else if (kind == '-') {
      if (old_line == old_no && !new_line) return true;
      ++old_no, --old_left;
    } else {
      if (old_line == old_no && new_line == new_no) return true;
      ++old_no, ++new_no, --old_left, --new_left;
    }
  }
  return old_line && new_line && *new_line >= new_no && *old_line == *new_line - offset;
}

}  // namespace

GitLabFake::GitLabFake(std::string token, std::string project)
    : token_(std::move(token)), project_(std::move(project)) {
  require(
      [this](const RecordedRequest& r) {
        return r.header("PRIVATE-TOKEN") == token_ ||
               r.header("Authorization") == "Bearer " + token_;
      },
      [this] { return error(401); });
  const std::string mr = "/api/v4/projects/{}/merge_requests/{}";
  auto project_ok = [this](const std::vector<std::string>& p) { return p[0] == project_; };
  route("GET", "/api/v4/user", [this](auto&, auto&, auto&) {
    return json(200, {{"id", 77}, {"username", account_}, {"bot", false}});
  });
  // Deprecated since 15.7 in favour of /diffs
  // (https://gitlab.com/gitlab-org/quality/performance/-/issues/547). The reply is the merge
  // request's record with its changes; a diff cut at the instance's limits says so in
  // "overflow": "When these limits impact the results, the overflow field contains a value of
  // true" (docs.gitlab.com/api/merge_requests/#get-single-merge-request-changes, quoted in
  // github.com/xanzy/go-gitlab/issues/1038; gitlab.com/gitlab-org/gitlab/-/issues/300385).
  route("GET", mr + "/changes", [this, project_ok](auto&, auto& p, auto&) {
    if (!project_ok(p) || !changes_.contains(number(p[1]))) return error(404);
    Json reply = changes_[number(p[1])];
    reply["changes_count"] = changes_count(reply);
    if (!reply.contains("overflow")) {
      reply["overflow"] = reply["changes_count"].template get<std::string>().ends_with("+");
    }
    return json(200, reply);
  });
  // One entry per file, paged like every listing; per_page is capped at 100
  // (https://gitlab.com/gitlab-org/gitlab/-/merge_requests/186318). "Merge requests that exceed
  // the diff limits return limited results" (docs.gitlab.com/api/merge_requests/, as added in
  // gitlab.com/gitlab-org/gitlab/-/merge_requests/178813): the pages list only the files the
  // test gives, with no flag and no total beyond them; only the merge request's "changes_count"
  // ends in "+" (https://gitlab.com/gitlab-org/gitlab/-/issues/36398).
  route("GET", mr + "/diffs", [this, project_ok](auto& r, auto& p, auto&) {
    if (!project_ok(p) || !changes_.contains(number(p[1]))) return error(404);
    std::vector<Json> files;
    for (const Json& file : list_of(changes_[number(p[1])], "changes")) {
      files.push_back(served(file));
    }
    return paged(r, files);
  });
  route("GET", mr, [this, project_ok](auto&, auto& p, auto&) {
    const int64_t iid = number(p[1]);
    if (!project_ok(p) || (!changes_.contains(iid) && !versions_.contains(iid))) return error(404);
    Json record = {{"iid", iid}, {"state", "opened"}, {"changes_count", nullptr}};
    if (changes_.contains(iid)) record["changes_count"] = changes_count(changes_[iid]);
    return json(200, record);
  });
  route("GET", "/api/v4/projects/{}", [this, project_ok](auto&, auto& p, auto&) {
    if (!project_ok(p)) return error(404);
    return json(
        200,
        {{"id", 4242}, {"path_with_namespace", project_}, {"default_branch", default_branch_}});
  });
  route("GET", mr + "/versions", [this, project_ok](auto&, auto& p, auto&) {
    if (!project_ok(p)) return error(404);
    Json list = Json::array();
    for (const Json& v : versions_[number(p[1])]) list.push_back(v);
    return json(200, list);
  });
  route("GET", mr + "/discussions", [this, project_ok](auto& r, auto& p, auto&) {
    if (!project_ok(p)) return error(404);
    return paged(r, discussions_[number(p[1])]);
  });
  route("POST", mr + "/discussions", [this, project_ok](auto&, auto& p, const Json& body) {
    if (!project_ok(p)) return error(404);
    if (!body.is_object() || !field(body, "body").is_string()) return missing("body");
    if (body.contains("position") && !placeable(number(p[1]), field(body, "position"))) {
      return json(400, {{"message", kBadPosition}});
    }
    Json note = new_note(body, true);
    if (body.contains("position")) note["position"] = field(body, "position");
    Json discussion = {{"id", support::sha1_hex(std::to_string(next_id_))},
                       {"individual_note", false},
                       {"notes", Json::array({note})}};
    discussions_[number(p[1])].push_back(discussion);
    return json(201, discussion);
  });
  route("GET", mr + "/discussions/{}", [this, project_ok](auto&, auto& p, auto&) {
    Json* d = project_ok(p) ? find_discussion(number(p[1]), p[2]) : nullptr;
    return d ? json(200, *d) : error(404);
  });
  route("PUT", mr + "/discussions/{}", [this, project_ok](auto& r, auto& p, const Json& body) {
    Json* d = project_ok(p) ? find_discussion(number(p[1]), p[2]) : nullptr;
    if (!d) return error(404);
    const bool resolved = (body.is_object() && body.value("resolved", false)) ||
                          r.param("resolved") == std::optional<std::string>("true");
    // A resolvable note names who resolved its discussion ("resolved_by", null while open):
    // docs.gitlab.com/api/discussions/#list-project-merge-request-discussion-items.
    for (Json& note : (*d)["notes"]) {
      if (!note.value("resolvable", false)) continue;
      note["resolved"] = resolved;
      note["resolved_by"] = resolved ? Json{{"id", 77}, {"username", account_}} : Json(nullptr);
    }
    return json(200, *d);
  });
  route("POST", mr + "/discussions/{}/notes", [this, project_ok](auto&, auto& p, const Json& body) {
    Json* d = project_ok(p) ? find_discussion(number(p[1]), p[2]) : nullptr;
    if (!d) return error(404);
    if (!body.is_object() || !field(body, "body").is_string()) return missing("body");
    Json note = new_note(body, true);
    (*d)["notes"].push_back(note);
    return json(201, note);
  });
  route("POST", mr + "/notes", [this, project_ok](auto&, auto& p, const Json& body) {
    if (!project_ok(p)) return error(404);
    if (!body.is_object() || !field(body, "body").is_string()) return missing("body");
    Json note = new_note(body, false);
    notes_[number(p[1])].push_back(note);
    // A top-level note is also a discussion of one note in the discussions listing.
    discussions_[number(p[1])].push_back(
        {{"id", support::sha1_hex("n" + std::to_string(note["id"].get<int64_t>()))},
         {"individual_note", true},
         {"notes", Json::array({note})}});
    return json(201, note);
  });
  route("PUT", mr + "/notes/{}", [this, project_ok](auto&, auto& p, const Json& body) {
    if (!project_ok(p)) return error(404);
    for (Json& note : notes_[number(p[1])]) {
      if (note["id"] == number(p[2])) {
        // Only a comment's author edits it, and anyone of at least the Maintainer role
        // (docs.gitlab.com/user/discussions/#edit-a-comment); the README's token is a Developer.
        if (note.value("author", Json::object()).value("username", "") != account_) {
          return error(403);
        }
        note["body"] = body.value("body", "");
        // The discussions listing shows the same note, as edited (one note, two listings:
        // docs.gitlab.com/api/discussions/#list-project-merge-request-discussion-items).
        for (Json& discussion : discussions_[number(p[1])]) {
          for (Json& listed : discussion["notes"]) {
            if (listed["id"] == note["id"]) listed["body"] = note["body"];
          }
        }
        return json(200, note);
      }
    }
    return error(404);
  });
  const std::string repo = "/api/v4/projects/{}/repository";
  route("GET", repo + "/branches/{}", [this, project_ok](auto&, auto& p, auto&) {
    if (!project_ok(p) || !repo_files_.contains(p[1])) return error(404);
    return json(200, {{"name", p[1]}});
  });
  route("POST", repo + "/branches", [this, project_ok](auto&, auto& p, const Json& body) {
    const Json& name = field(body, "branch");
    const Json& ref = field(body, "ref");
    if (!project_ok(p)) return error(404);
    if (!name.is_string()) return missing("branch");
    // https://docs.gitlab.com/api/branches/#create-repository-branch: `ref` names a branch or
    // commit that exists. The refusal's status is GitLab's; its words are not from a source.
    if (!ref.is_string() || !repo_files_.contains(ref.get<std::string>())) {
      return json(400, {{"message", "Invalid reference name: " +
                                        (ref.is_string() ? ref.get<std::string>() : ref.dump())}});
    }
    repo_files_[name] = repo_files_[ref.get<std::string>()];
    return json(201, {{"name", name}});
  });
  // https://docs.gitlab.com/api/repositories/#list-repository-tree: the entries directly in
  // `path` of `ref` (the default branch when absent), paged; a subfolder is a "tree", a file a
  // "blob" of mode 100644, a submodule a "commit" (github.com/zereight/gitlab-mcp/issues/379) of
  // git's mode 160000. No GitLab page shows a link's entry: it is a "blob" here with git's own
  // mode for a link, 120000 (github.com/hpi-swa/Squot/issues/64 names both modes). A path the
  // branch lacks is 404 "404 Tree Not Found" since GitLab 17.7
  // (gitlab.com/gitlab-org/gitlab/-/issues/514756).
  route("GET", repo + "/tree", [this, project_ok](auto& r, auto& p, auto&) {
    if (!project_ok(p)) return error(404);
    const std::string ref = r.param("ref").value_or(default_branch_);
    const std::string path = r.param("path").value_or("");
    const std::string prefix = path.empty() ? "" : path + "/";
    std::vector<Json> entries;
    std::string last_folder;
    std::map<std::string, bool> paths;  // path -> whether a submodule
    if (repo_files_.contains(ref)) {
      for (const auto& [name, text] : repo_files_[ref]) paths[name] = false;
      for (const auto& [name, url] : submodules_[ref]) paths[name] = true;
      for (const auto& [name, submodule] : paths) {
        if (!name.starts_with(prefix)) continue;
        const std::string rest = name.substr(prefix.size());
        const std::size_t slash = rest.find('/');
        const std::string entry = rest.substr(0, slash);
        if (slash != std::string::npos && entry == last_folder) continue;
        if (slash != std::string::npos) last_folder = entry;
        const bool folder = slash != std::string::npos;
        const bool link = !folder && links_[ref].contains(name);
        entries.push_back({{"id", support::sha1_hex(prefix + entry)},
                           {"name", entry},
                           {"type", folder      ? "tree"
                                    : submodule ? "commit"
                                                : "blob"},
                           {"path", prefix + entry},
                           {"mode", folder      ? "040000"
                                    : submodule ? "160000"
                                    : link      ? "120000"
                                                : "100644"}});
      }
    }
    if (entries.empty()) return json(404, {{"message", "404 Tree Not Found"}});
    return paged(r, entries);
  });
  // https://docs.gitlab.com/api/repository_files/#get-file-from-repository: `ref` is required
  // and the content comes base64-encoded. A file the branch lacks is 404 "404 File Not Found"
  // (github.com/jdalrymple/gitbeaker/issues/62).
  route("GET", repo + "/files/{}", [this, project_ok](auto& r, auto& p, auto&) {
    const auto ref = r.param("ref");
    if (!project_ok(p)) return error(404);
    if (!ref) return missing("ref");
    if (!repo_files_.contains(*ref) || !repo_files_[*ref].contains(p[1])) {
      return json(404, {{"message", "404 File Not Found"}});
    }
    const std::string& text = repo_files_[*ref][p[1]];
    return json(200, {{"file_path", p[1]},
                      {"ref", *ref},
                      {"encoding", "base64"},
                      {"content", support::base64_encode(text)},
                      {"last_commit_id", support::sha1_hex(text)}});
  });
  for (const char* method : {"POST", "PUT"}) {
    route(method, repo + "/files/{}", [this, project_ok, method](auto&, auto& p, const Json& body) {
      const Json& branch = field(body, "branch");
      if (!project_ok(p)) return error(404);
      if (!branch.is_string()) return missing("branch");
      // Creating a file that exists is 400 "A file with this name already exists"
      // (github.com/zereight/gitlab-mcp/issues/262). An unknown branch, updating a file that
      // does not exist and a stale last_commit_id are also 400 (docs.gitlab.com/api/
      // repository_files/); their texts here are the generic one, not GitLab's words.
      if (!repo_files_.contains(branch)) return error(400);
      auto& files = repo_files_[branch];
      const bool exists = files.contains(p[1]);
      if (exists && std::string(method) == "POST") {
        return json(400, {{"message", "A file with this name already exists"}});
      }
      if (exists != (std::string(method) == "PUT")) return error(400);
      if (exists && field(body, "last_commit_id") != support::sha1_hex(files[p[1]]))
        return error(400);
      files[p[1]] = field(body, "content").template get<std::string>();
      return json(std::string(method) == "PUT" ? 200 : 201,
                  {{"file_path", p[1]}, {"branch", branch}});
    });
  }
  add_commit_route();
  const std::string templates = "/api/v4/projects/{}/templates/merge_requests";
  route("GET", templates, [this, project_ok](auto&, auto& p, auto&) {
    if (!project_ok(p)) return error(404);
    Json listing = Json::array();
    for (const auto& [name, content] : mr_templates_) {
      listing.push_back({{"key", name}, {"name", name}});
    }
    return json(200, listing);
  });
  route("GET", templates + "/{}", [this, project_ok](auto&, auto& p, auto&) {
    if (!project_ok(p)) return error(404);
    for (const auto& [name, content] : mr_templates_) {
      if (name == p[1]) return json(200, {{"name", name}, {"content", content}});
    }
    return error(404);
  });
  route("GET", "/api/v4/projects/{}/merge_requests", [this, project_ok](auto& r, auto& p, auto&) {
    if (!project_ok(p)) return error(404);
    Json list = Json::array();
    for (const Json& mr : merge_requests_) {
      if (mr["source_branch"] == r.param("source_branch").value_or("") &&
          mr["state"] == r.param("state").value_or("")) {
        list.push_back(mr);
      }
    }
    return json(200, list);
  });
  route("POST", "/api/v4/projects/{}/merge_requests",
        [this, project_ok](auto&, auto& p, const Json& body) {
          if (!project_ok(p)) return error(404);
          // A branch that does not exist is refused by name
          // (https://github.com/yaoyuannnn/gerritlab/pull/87,
          // https://github.com/profclems/glab/issues/831).
          for (const char* side : {"source_branch", "target_branch"}) {
            const Json& branch = field(body, side);
            if (!branch.is_string() || !repo_files_.contains(branch.get<std::string>())) {
              return json(400, {{"message", {{side, Json::array({"does not exist"})}}}});
            }
          }
          // One open merge request per source and target branch of a project: a second is 409
          // (github.com/voxpupuli/modulesync/issues/195, renovatebot/renovate#17391). A fork's
          // merge request from a branch of the same name does not count.
          for (const Json& open : merge_requests_) {
            if (open["state"] == "opened" &&
                open["source_branch"] == field(body, "source_branch") &&
                open["target_branch"] == field(body, "target_branch") &&
                open.value("source_project_id", Json(int64_t{4242})) == Json(int64_t{4242})) {
              return json(409, {{"message", Json::array({"Another open merge request already "
                                                         "exists for this source branch: !" +
                                                         open["iid"].dump()})}});
            }
          }
          Json mr = body;
          mr["iid"] = static_cast<int64_t>(merge_requests_.size() + 1);
          mr["state"] = "opened";
          // The fields a listing gives each merge request
          // (docs.gitlab.com/api/merge_requests/#list-project-merge-requests): the projects on
          // both sides and the author, here the token's own user.
          mr["source_project_id"] = 4242;
          mr["target_project_id"] = 4242;
          mr["author"] = {{"id", 77}, {"username", account_}};
          mr["web_url"] = "https://gitlab.example/" + p[0] + "/-/merge_requests/" +
                          std::to_string(mr["iid"].template get<int64_t>());
          merge_requests_.push_back(mr);
          return json(201, mr);
        });
  for (const char* verb : {"approve", "unapprove"}) {
    route("POST", mr + "/" + verb, [this, project_ok, verb](auto&, auto& p, auto&) {
      if (!project_ok(p)) return error(404);
      approvals_[number(p[1])].push_back(verb);
      return json(201, {{"approved", std::string(verb) == "approve"}});
    });
  }
}

void GitLabFake::copy_state_from(const GitLabFake& other) {
  const std::scoped_lock lock(mutex_, other.mutex_);
  next_id_ = other.next_id_;
  token_ = other.token_;
  project_ = other.project_;
  default_page_size_ = other.default_page_size_;
  changes_ = other.changes_;
  versions_ = other.versions_;
  discussions_ = other.discussions_;
  notes_ = other.notes_;
  approvals_ = other.approvals_;
  default_branch_ = other.default_branch_;
  repo_files_ = other.repo_files_;
  links_ = other.links_;
  submodules_ = other.submodules_;
  merge_requests_ = other.merge_requests_;
  mr_templates_ = other.mr_templates_;
  account_ = other.account_;
}

// Every listing pages the same way (https://docs.gitlab.com/api/rest/#pagination): `page` and
// `per_page` (at most 100) in, X-Page, X-Per-Page, X-Total, X-Total-Pages and X-Next-Page (empty
// on the last page) out.
ScriptedResponse GitLabFake::paged(const RecordedRequest& request,
                                   const std::vector<Json>& items) const {
  const std::size_t per_page =
      std::min<std::size_t>(number_param(request, "per_page", default_page_size_), 100);
  const std::size_t page = number_param(request, "page", 1);
  const std::size_t pages = std::max<std::size_t>(1, (items.size() + per_page - 1) / per_page);
  HeaderList headers = {{"X-Page", std::to_string(page)},
                        {"X-Per-Page", std::to_string(per_page)},
                        {"X-Total", std::to_string(items.size())},
                        {"X-Total-Pages", std::to_string(pages)},
                        {"X-Next-Page", page < pages ? std::to_string(page + 1) : ""}};
  return json(200, slice(items, page, per_page), headers);
}

// A text position must carry the three SHAs of the newest version (the versions listing's first
// entry; https://docs.gitlab.com/api/discussions/#create-a-new-thread-in-the-merge-request-diff
// says to take them from it), the paths before and after the change of one file of the diff
// (both required for text positions, same page) and lines that name one of its lines. The
// lines are checked where the fake knows the merge request's diff.
bool GitLabFake::placeable(int64_t mr, const Json& position) const {
  if (!position.is_object()) return false;
  for (const char* key : {"base_sha", "start_sha", "head_sha", "position_type"}) {
    if (!field(position, key).is_string() || field(position, key).get<std::string>().empty()) {
      return false;
    }
  }
  if (field(position, "position_type") != "text") return true;
  if (auto v = versions_.find(mr); v != versions_.end() && !v->second.empty()) {
    const Json& newest = v->second.front();
    if (field(position, "base_sha") != field(newest, "base_commit_sha") ||
        field(position, "start_sha") != field(newest, "start_commit_sha") ||
        field(position, "head_sha") != field(newest, "head_commit_sha")) {
      return false;
    }
  }
  const Json& old_path = field(position, "old_path");
  const Json& new_path = field(position, "new_path");
  if (!old_path.is_string() || !new_path.is_string()) return false;
  auto changes = changes_.find(mr);
  if (changes == changes_.end()) return true;
  for (const Json& file : list_of(changes->second, "changes")) {
    if (field(file, "old_path") != old_path || field(file, "new_path") != new_path) continue;
    const Json& diff = field(file, "diff");
    return names_a_line(diff.is_string() ? diff.get<std::string>() : "",
                        line_of(field(position, "old_line")), line_of(field(position, "new_line")));
  }
  return false;
}

// https://docs.gitlab.com/api/commits/#create-a-commit-with-multiple-files-and-actions:
// `branch`, `commit_message` and `actions` are required; a branch that does not exist yet starts
// from `start_branch`, and without one the commit is refused with "You can only create or edit
// files when you are on a branch" (github.com/gitlab4j/gitlab4j-api/pull/892). An existing branch
// gets the commit on its own head; only `force` makes it start over from `start_branch`
// (gitlab.com/gitlab-org/gitlab-foss/-/merge_requests/22067, "emulates a Git force push"). A
// `create` of a file that is there, or an `update` of one that is not, is 400 as with the files
// API. Refusals whose words no source gives carry the generic text.
void GitLabFake::add_commit_route() {
  route("POST", "/api/v4/projects/{}/repository/commits", [this](auto&, auto& p, const Json& body) {
    if (p[0] != project_) return error(404);
    for (const char* required : {"branch", "commit_message"}) {
      if (!field(body, required).is_string()) return missing(required);
    }
    if (!field(body, "actions").is_array()) return missing("actions");
    const std::string branch = field(body, "branch").template get<std::string>();
    const Json& start = field(body, "start_branch");
    const bool force = field(body, "force") == Json(true);
    if (start.is_string() && !repo_files_.contains(start.template get<std::string>())) {
      return error(400);
    }
    std::map<std::string, std::string> files;
    if (repo_files_.contains(branch) && !(force && start.is_string())) {
      if (start.is_string() && start != branch) return error(400);
      files = repo_files_[branch];
    } else if (start.is_string()) {
      files = repo_files_[start.template get<std::string>()];
    } else if (!repo_files_.contains(branch)) {
      return json(400, {{"message", "You can only create or edit files when you are on a branch"}});
    }
    for (const Json& action : field(body, "actions")) {
      const Json& path = field(action, "file_path");
      const Json& kind = field(action, "action");
      if (!path.is_string() || !kind.is_string()) return error(400);
      const bool exists = files.contains(path.template get<std::string>());
      if (kind == "create" && exists) {
        return json(400, {{"message", "A file with this name already exists"}});
      }
      if ((kind == "update" && !exists) || (kind != "create" && kind != "update")) {
        return error(400);
      }
      const Json& content = field(action, "content");
      files[path.template get<std::string>()] =
          content.is_string() ? content.template get<std::string>() : "";
    }
    repo_files_[branch] = std::move(files);
    return json(201, {{"id", support::sha1_hex(branch + std::to_string(++next_id_))},
                      {"message", field(body, "commit_message")}});
  });
}

void GitLabFake::set_default_branch(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto node = repo_files_.extract(default_branch_);
  node.key() = name;
  repo_files_.insert(std::move(node));
  default_branch_ = name;
}

// A required attribute left out: 400 {"error": "<attribute> is missing"}
// (github.com/NARKOZ/gitlab/issues/322 quotes "branch_name is missing").
ScriptedResponse GitLabFake::missing(const std::string& attribute) const {
  return json(400, {{"error", attribute + " is missing"}});
}

// The status texts GitLab answers in "message": "401 Unauthorized" for a bad token, "404 ... Not
// Found" for what does not exist or is hidden (gitlab.com/gitlab-org/gitlab/-/issues/36367); the
// statuses as docs.gitlab.com/api/rest/troubleshooting/#status-codes lists them.
ScriptedResponse GitLabFake::error(int status) const {
  static const std::map<int, std::string> kMessages = {{400, "400 Bad request"},
                                                       {401, "401 Unauthorized"},
                                                       {403, "403 Forbidden"},
                                                       {404, "404 Not found"},
                                                       {405, "405 Method Not Allowed"},
                                                       {409, "409 Conflict"},
                                                       {422, "422 Unprocessable Entity"},
                                                       {429, "Retry later"},
                                                       {500, "500 Internal Server Error"},
                                                       {502, "502 Bad Gateway"}};
  auto it = kMessages.find(status);
  Json body = {{"message", it == kMessages.end() ? std::to_string(status) : it->second}};
  if (status == 429) return json(status, body, {{"Retry-After", "60"}});
  return json(status, body);
}

void GitLabFake::set_changes(int64_t mr, Json changes_reply) {
  std::lock_guard lock(mutex_);
  changes_[mr] = std::move(changes_reply);
}

void GitLabFake::add_version(int64_t mr, Json version) {
  std::lock_guard lock(mutex_);
  versions_[mr].insert(versions_[mr].begin(), std::move(version));
}

std::string GitLabFake::add_discussion(int64_t mr, Json discussion) {
  std::lock_guard lock(mutex_);
  if (!discussion.contains("id")) discussion["id"] = support::sha1_hex(std::to_string(++next_id_));
  for (Json& note : discussion["notes"]) {
    if (!note.contains("id")) note["id"] = ++next_id_;
    if (!note.contains("author")) note["author"] = {{"id", 77}, {"username", account_}};
  }
  discussions_[mr].push_back(discussion);
  return discussion["id"].is_string() ? discussion["id"].get<std::string>() : "";
}

std::vector<support::Json> GitLabFake::discussions(int64_t mr) const {
  std::lock_guard lock(mutex_);
  auto it = discussions_.find(mr);
  return it == discussions_.end() ? std::vector<Json>{} : it->second;
}

std::vector<support::Json> GitLabFake::notes(int64_t mr) const {
  std::lock_guard lock(mutex_);
  auto it = notes_.find(mr);
  return it == notes_.end() ? std::vector<Json>{} : it->second;
}

std::vector<std::string> GitLabFake::approvals(int64_t mr) const {
  std::lock_guard lock(mutex_);
  auto it = approvals_.find(mr);
  return it == approvals_.end() ? std::vector<std::string>{} : it->second;
}

void GitLabFake::add_mr_template(const std::string& name, Json content) {
  std::lock_guard lock(mutex_);
  mr_templates_.emplace_back(name, std::move(content));
}

void GitLabFake::set_file(const std::string& branch, const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  repo_files_[branch][path] = std::move(content);
}

void GitLabFake::set_link(const std::string& branch, const std::string& path, std::string target) {
  std::lock_guard lock(mutex_);
  repo_files_[branch][path] = std::move(target);
  links_[branch].insert(path);
}

void GitLabFake::set_submodule(const std::string& branch, const std::string& path,
                               std::string git_url) {
  std::lock_guard lock(mutex_);
  repo_files_[branch];
  submodules_[branch][path] = std::move(git_url);
}

std::vector<std::string> GitLabFake::branches() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, files] : repo_files_) names.push_back(name);
  return names;
}

std::map<std::string, std::string> GitLabFake::files(const std::string& branch) const {
  std::lock_guard lock(mutex_);
  auto it = repo_files_.find(branch);
  return it == repo_files_.end() ? std::map<std::string, std::string>{} : it->second;
}

bool GitLabFake::set_resolved_by_person(int64_t mr, const std::string& id, bool resolved,
                                        const std::string& person) {
  std::lock_guard lock(mutex_);
  Json* d = find_discussion(mr, id);
  if (!d) return false;
  for (Json& note : (*d)["notes"]) {
    if (!note.value("resolvable", false)) continue;
    note["resolved"] = resolved;
    note["resolved_by"] = resolved ? Json{{"id", 5}, {"username", person}} : Json(nullptr);
  }
  return true;
}

support::Json* GitLabFake::find_discussion(int64_t mr, const std::string& id) {
  for (Json& d : discussions_[mr]) {
    if (d["id"] == id) return &d;
  }
  return nullptr;
}

support::Json GitLabFake::new_note(const Json& body, bool resolvable) {
  return {{"id", ++next_id_},
          {"type", resolvable ? Json("DiffNote") : Json(nullptr)},
          {"body", field(body, "body")},
          {"created_at", "2024-01-01T00:00:00.000Z"},
          {"author", {{"id", 77}, {"username", account_}}},
          {"system", false},
          {"resolvable", resolvable},
          {"resolved", false}};
}

}  // namespace praxo::testing
