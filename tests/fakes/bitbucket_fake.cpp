#include "tests/fakes/bitbucket_fake.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::testing {

namespace {

int64_t number(const std::string& text) {
  return support::int_of(support::Json(text)).value_or(-1);
}

constexpr std::string_view kAccessTokenPrefix = "ATCT";
constexpr std::string_view kApiTokenPrefix = "ATATT";

std::string stamp(int64_t id) {
  return "2024-01-01T00:00:" + std::to_string(10 + id % 50) + ".000000+00:00";
}

// The longest comment body taken, in characters. Bitbucket Cloud documents no limit, yet users
// report it refusing long comments with 400 (github.com/runatlantis/atlantis/issues/1251), whose
// body there is the HTML page this fake answers with, not the JSON error envelope. Its length is
// not documented; the one limit known is Bitbucket Server's (github.com/runatlantis/atlantis/
// pull/372), "a non-empty value less than 32768 characters" in its refusal's words
// (github.com/jfrog/frogbot/pull/647), which this fake holds.
constexpr std::size_t MAX_COMMENT = 32767;

bool over_long(const support::Json& body) {
  using support::Json;
  const Json raw = body.is_object() && body.value("content", Json()).is_object()
                       ? body["content"].value("raw", Json())
                       : Json();
  return raw.is_string() && support::utf8::length(raw.get_ref<const std::string&>()) > MAX_COMMENT;
}

ScriptedResponse too_long() {
  return {.status = 400, .body = "<h1>Bad Request (400)</h1>", .content_type = "text/html"};
}

}  // namespace

BitbucketFake::BitbucketFake(std::string account, std::string secret)
    : account_(std::move(account)), secret_(std::move(secret)) {
  // An API token is tied to an Atlassian account, named by its e-mail; an app password to a
  // Bitbucket user name, and the e-mail does not work with it (see authorised()).
  if (secret_.starts_with(kApiTokenPrefix) && account_.find('@') == std::string::npos) {
    throw std::invalid_argument("an API token belongs to an account e-mail, not '" + account_ +
                                "'");
  }
  if (!secret_.starts_with(kAccessTokenPrefix) && !secret_.starts_with(kApiTokenPrefix) &&
      account_.find('@') != std::string::npos) {
    throw std::invalid_argument("an app password goes with the user name, not an e-mail");
  }
  require([this](const RecordedRequest& r) { return authorised(r); }, [this] { return refusal_; });
  const std::string pr = "/2.0/repositories/{}/{}/pullrequests/{}";
  // GET /user needs the account scope (developer.atlassian.com/cloud/bitbucket/rest/
  // api-group-users/), which access tokens cannot be given (support.atlassian.com/
  // bitbucket-cloud/docs/repository-access-token-permissions/); the refusal's words as
  // github.com/backstage/backstage/issues/22383 quotes them. An access token is refused the
  // endpoint whatever its scopes, in the words of support.atlassian.com/bitbucket-cloud/kb/
  // this-api-is-not-accessible-by-this-authentication-mechanism/. The README's set-up grants
  // no account scope (read:user:bitbucket) to an API token either.
  route("GET", "/2.0/user", [this](auto&, auto&, auto&) {
    if (secret_.starts_with(kAccessTokenPrefix)) {
      return json(403, {{"type", "error"},
                        {"error",
                         {{"message",
                           "This API is not accessible by this authentication "
                           "mechanism"}}}});
    }
    if (!account_scope_) return lacks_scope("account");
    return json(200, {{"type", "user"}, {"nickname", poster_}, {"uuid", "{" + poster_ + "}"}});
  });
  // The pull request's diff is not served here: the platform answers 302 with the repository
  // diff of the pull request's commits, which a client must follow.
  // https://bitbucket.org/site/master/issues/14367/update-bitbucket-api-documentation-to
  // (The platform's target names the commits of the pull request; here they are named after it.)
  route("GET", pr + "/diff", [this](auto&, auto& p, auto&) {
    const int64_t n = number(p[2]);
    if (!diffs_.contains(n)) return error(404);
    const std::string id = std::to_string(n);
    ScriptedResponse res;
    res.status = 302;
    res.content_type = "text/html";
    res.headers = {{"Location", base_url() + "/2.0/repositories/" + p[0] + "/" + p[1] +
                                    "/diff/head" + id + "..base" + id +
                                    "?from_pullrequest_id=" + id + "&topic=true"}};
    return res;
  });
  route("GET", "/2.0/repositories/{}/{}/diff/{}", [this](auto& r, auto& p, auto&) {
    const int64_t n = number(r.param("from_pullrequest_id").value_or(""));
    const std::string id = std::to_string(n);
    auto it = diffs_.find(n);
    if (it == diffs_.end() || p[2] != "head" + id + "..base" + id) return error(404);
    return ScriptedResponse{.status = 200, .body = it->second, .content_type = "text/plain"};
  });
  route("GET", pr + "/comments", [this, pr](auto& r, auto& p, auto&) {
    const auto& all = comments_[number(p[2])];
    const std::size_t pagelen = std::min<std::size_t>(number_param(r, "pagelen", 10), 100);
    const std::size_t page = number_param(r, "page", 1);
    Json values = Json::array();
    for (const Json& c : slice(all, page, pagelen)) values.push_back(served(c));
    Json reply = {{"pagelen", pagelen}, {"size", all.size()}, {"page", page}, {"values", values}};
    if (page * pagelen < all.size()) {
      reply["next"] = base_url() + r.path + "?pagelen=" + std::to_string(pagelen) +
                      "&page=" + std::to_string(page + 1);
    }
    return json(200, reply);
  });
  route("POST", pr + "/comments", [this](auto&, auto& p, const Json& body) {
    const int64_t n = number(p[2]);
    if (!field(field(body, "content"), "raw").is_string()) return error(400);
    if (over_long(body)) return too_long();
    if (comments_[n].size() >= limit_) {
      return json(403, {{"type", "error"},
                        {"error",
                         {{"message",
                           "This pull request already has 200 comments, the "
                           "maximum allowed."}}}});
    }
    Json comment = {{"content", field(body, "content")}};
    if (body.contains("inline")) comment["inline"] = body["inline"];
    if (body.contains("parent")) {
      if (!find(n, field(field(body, "parent"), "id").is_number_integer()
                       ? field(field(body, "parent"), "id").template get<int64_t>()
                       : -1)) {
        return error(400);
      }
      comment["parent"] = body["parent"];
    }
    comment["id"] = add_comment(n, comment, poster_);
    return json(201, served(comments_[n].back()));
  });
  // Only a comment's author may edit it (bitbucket.org/site/master/issues/8725: users may
  // edit and delete only their own comments); the credentials post as `poster_`.
  route("PUT", pr + "/comments/{}", [this](auto&, auto& p, const Json& body) {
    Json* c = find(number(p[2]), number(p[3]));
    if (!c) return error(404);
    if ((*c)["user"]["uuid"] != "{" + poster_ + "}") return error(403);
    if (over_long(body)) return too_long();
    (*c)["content"] = field(body, "content");
    return json(200, served(*c));
  });
  route("DELETE", pr + "/comments/{}", [this](auto&, auto& p, auto&) {
    auto& list = comments_[number(p[2])];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)["id"] != number(p[3])) continue;
      if (foreign_.contains((*it)["user"]["nickname"].template get<std::string>()))
        return error(403);
      list.erase(it);
      ScriptedResponse res;
      res.status = 204;
      return res;
    }
    return error(404);
  });
  route("POST", pr + "/comments/{}/resolve", [this](auto&, auto& p, auto&) {
    Json* c = find(number(p[2]), number(p[3]));
    if (!c) return error(404);
    if (!c->contains("inline")) return error(400);
    if (c->contains("resolution")) return error(409);
    // The resolution names who resolved the comment (the comment_resolution object: type, user,
    // created_on; developer.atlassian.com/cloud/bitbucket/rest/api-group-pullrequests/).
    (*c)["resolution"] = {
        {"type", "comment_resolution"},
        {"user", {{"type", "user"}, {"nickname", poster_}, {"uuid", "{" + poster_ + "}"}}},
        {"created_on", stamp(0)}};
    return json(200, (*c)["resolution"]);
  });
  route("GET", "/2.0/repositories/{}/{}/pullrequests/comments/{}", [this](auto&, auto& p, auto&) {
    for (auto& [n, list] : comments_) {
      for (const Json& c : list) {
        if (c["id"] == number(p[2])) return json(200, served(c));
      }
    }
    return error(404);
  });
  // Pull-request search understands the one filter form source.branch.name="<b>" AND
  // state="OPEN"; a filter it cannot read is the platform's 400.
  route("GET", "/2.0/repositories/{}/{}/pullrequests", [this](auto& r, auto&, auto&) {
    static const std::string kHead = "source.branch.name=\"";
    static const std::string kTail = "\" AND state=\"OPEN\"";
    const std::string q = r.param("q").value_or("");
    if (!q.starts_with(kHead) || !q.ends_with(kTail)) return error(400);
    std::string branch;
    const std::string inner = q.substr(kHead.size(), q.size() - kHead.size() - kTail.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        branch += inner[++i];
      } else if (inner[i] == '"') {
        return error(400);
      } else {
        branch += inner[i];
      }
    }
    Json values = Json::array();
    for (const Json& pr : pull_requests_) {
      if (pr["source"]["branch"]["name"] == branch && pr["state"] == "OPEN") values.push_back(pr);
    }
    return json(200, {{"values", values}, {"pagelen", 10}});
  });
  // The repository with its main branch, which is what a pull request targets by default.
  // https://developer.atlassian.com/cloud/bitbucket/rest/api-group-repositories/
  route("GET", "/2.0/repositories/{}/{}", [this](auto&, auto& p, auto&) {
    return json(200, {{"type", "repository"},
                      {"full_name", p[0] + "/" + p[1]},
                      {"mainbranch", {{"type", "branch"}, {"name", main_branch_}}}});
  });
  // A pull request into a branch the repository lacks is refused, naming the field:
  // {"type": "error", "error": {"fields": {...}, "message": "<field>: ..."}} as in
  // https://github.com/MistyKuu/bitbucket-for-visual-studio/issues/110, with the text of
  // https://github.com/TeamCodeStream/codestream/issues/391 ("source: branch not found").
  route("POST", "/2.0/repositories/{}/{}/pullrequests", [this](auto&, auto& p, const Json& body) {
    const Json& target = field(field(field(body, "destination"), "branch"), "name");
    std::set<std::string> branches = {main_branch_};
    for (const Json& commit : commits_)
      branches.insert(commit["branch"].template get<std::string>());
    for (const auto& [name, state] : branches_) branches.insert(name);
    if (target.is_string() && !branches.contains(target.template get<std::string>())) {
      const std::string message = "branch not found: " + target.template get<std::string>();
      return json(400, {{"type", "error"},
                        {"error",
                         {{"fields", {{"destination", Json::array({message})}}},
                          {"message", "destination: " + message}}}});
    }
    Json pr = body;
    pr["id"] = static_cast<int64_t>(pull_requests_.size() + 1);
    pr["state"] = "OPEN";
    // What a listing gives of each side and of the author
    // (developer.atlassian.com/cloud/bitbucket/rest/api-group-pullrequests/: "author",
    // "source"/"destination" with "branch" and "repository"): opened here by the credentials'
    // own account, from this repository.
    pr["author"] = {{"nickname", poster_}, {"uuid", "{" + poster_ + "}"}};
    for (const char* side : {"source", "destination"}) {
      pr[side]["repository"] = {{"type", "repository"}, {"full_name", p[0] + "/" + p[1]}};
    }
    pr["links"] = {{"html",
                    {{"href", "https://bitbucket.org/" + p[0] + "/" + p[1] + "/pull-requests/" +
                                  std::to_string(pr["id"].template get<int64_t>())}}}};
    pull_requests_.push_back(pr);
    return json(201, pr);
  });
  route("POST", "/2.0/repositories/{}/{}/src", [this](auto& r, auto&, auto&) {
    if (!repository_write_) return lacks_scope("repository:write");
    if (r.header("Content-Type").find("application/x-www-form-urlencoded") == std::string::npos) {
      return error(400);
    }
    RecordedRequest form = r;
    form.query = r.body;
    if (auto refused = commit_to_branch(form)) return *refused;
    commits_.push_back({{"message", form.param("message").value_or("")},
                        {"branch", form.param("branch").value_or("")},
                        {"files", {{".praxo.yml", form.param(".praxo.yml").value_or("")}}}});
    if (auto parents = form.param("parents")) commits_.back()["parents"] = *parents;
    ScriptedResponse res;
    res.status = 201;
    res.body = "";
    return res;
  });
  // Raw file download, one to three segments below the revision: HEAD (the main branch), a
  // branch's name or its head commit
  // (https://developer.atlassian.com/cloud/bitbucket/rest/api-group-source/).
  // A folder, named with a closing slash, answers with its entries (the same page): files as
  // "commit_file", subfolders as "commit_directory", `pagelen` at most 100, the next page's
  // address in "next"; a folder the revision lacks is 404; a link or a submodule is a
  // "commit_file" whose "attributes" hold "link" or "subrepository"
  // (https://developer.atlassian.com/cloud/bitbucket/rest/api-group-source/, commit_file's
  // "attributes": link, executable, subrepository, binary, lfs). What a raw download of a link
  // or a submodule answers is not documented: the fake serves the link's target and an empty
  // submodule, as git stores them.
  for (const std::string tail : {"{}", "{}/{}", "{}/{}/{}"}) {
    route("GET", "/2.0/repositories/{}/{}/src/{}/" + tail, [this](auto& r, auto& p, auto&) {
      std::string path = p[3];
      for (std::size_t i = 4; i < p.size(); ++i) path += "/" + p[i];
      if (r.path.ends_with("/")) {
        return folder_listing(r, p[2], path.substr(0, path.find_last_not_of('/') + 1));
      }
      const auto files = files_at(p[2]);
      const auto it = files ? files->find(path) : repo_files_.end();
      if (!files || it == files->end()) return error(404);
      return ScriptedResponse{.status = 200, .body = it->second, .content_type = "text/plain"};
    });
  }
  add_branch_routes();
  route("POST", "/2.0/repositories/{}/{}/commit/{}/statuses/build",
        [this](auto&, auto& p, const Json& body) { return post_build_status(p[2], body); });
}

void BitbucketFake::copy_state_from(const BitbucketFake& other) {
  const std::scoped_lock lock(mutex_, other.mutex_);
  account_ = other.account_;
  secret_ = other.secret_;
  poster_ = other.poster_;
  refusal_ = other.refusal_;
  main_branch_ = other.main_branch_;
  next_id_ = other.next_id_;
  limit_ = other.limit_;
  foreign_ = other.foreign_;
  diffs_ = other.diffs_;
  descriptions_ = other.descriptions_;
  comments_ = other.comments_;
  statuses_ = other.statuses_;
  pull_requests_ = other.pull_requests_;
  commits_ = other.commits_;
  repo_files_ = other.repo_files_;
  repo_attributes_ = other.repo_attributes_;
  commit_hashes_ = other.commit_hashes_;
  build_statuses_ = other.build_statuses_;
  branches_ = other.branches_;
  account_scope_ = other.account_scope_;
  repository_write_ = other.repository_write_;
  null_members_ = other.null_members_;
}

// Each kind of credential in the one form Bitbucket Cloud takes it:
// - an access token of a repository, project or workspace ("ATCT…") as a bearer token:
//   https://support.atlassian.com/bitbucket-cloud/docs/using-access-tokens/
// - an API token ("ATATT…") as basic auth with the Atlassian account's e-mail:
//   https://support.atlassian.com/bitbucket-cloud/docs/using-api-tokens/
// - an app password no longer: Bitbucket Cloud removed them on 2026-07-28 (the date the README
//   gives); before that it went as basic auth with the Bitbucket user name, never the e-mail:
//   https://support.atlassian.com/bitbucket-cloud/kb/getting-401-http-error-while-authenticating-to-bitbucket-cloud-rest-apis
//   It is refused as any basic credentials Bitbucket does not take.
// A refused bearer token is answered with the platform's token message
// (https://github.com/avivsinai/bitbucket-cli/issues/174), refused basic credentials with the
// basic challenge of the knowledge-base article above.
bool BitbucketFake::authorised(const RecordedRequest& r) {
  const std::string given = r.header("Authorization");
  const std::string expected = secret_.starts_with(kAccessTokenPrefix)
                                   ? "Bearer " + secret_
                                   : "Basic " + support::base64_encode(account_ + ":" + secret_);
  const bool app_password =
      !secret_.starts_with(kAccessTokenPrefix) && !secret_.starts_with(kApiTokenPrefix);
  if (given == expected && !app_password) return true;
  if (given.starts_with("Bearer ")) {
    refusal_ = json(
        401, {{"type", "error"},
              {"error",
               {{"message", "Token is invalid, expired, or not supported for this endpoint."}}}});
  } else {
    refusal_ = error(401);
    refusal_.headers = {{"WWW-Authenticate", "Basic realm=\"Bitbucket.org HTTP\""}};
  }
  return false;
}

std::optional<std::pair<int64_t, int64_t>> BitbucketFake::new_file_span(int64_t pr,
                                                                        const Json& comment) const {
  std::lock_guard lock(mutex_);
  const Json& anchor = field(comment, "inline");
  if (!field(anchor, "path").is_string()) return std::nullopt;
  const std::string path = anchor["path"].get<std::string>();
  // Old-file line -> new-file line for the context lines of the file's hunks.
  std::map<int64_t, int64_t> kept;
  auto diff = diffs_.find(pr);
  if (diff != diffs_.end()) {
    bool in_file = false;
    int64_t old_line = 0, new_line = 0;
    for (const std::string& line : support::utf8::splitlines(diff->second)) {
      if (line.starts_with("diff --git ")) {
        in_file = line.ends_with(" b/" + path);
      } else if (!in_file || line.starts_with("--- ") || line.starts_with("+++ ") ||
                 line.starts_with("\\")) {
        continue;
      } else if (line.starts_with("@@ ")) {
        std::sscanf(line.c_str(), "@@ -%ld%*[^+]+%ld", &old_line, &new_line);
      } else if (line.starts_with("+")) {
        ++new_line;
      } else if (line.starts_with("-")) {
        ++old_line;
      } else {
        kept[old_line++] = new_line++;
      }
    }
  }
  auto number = [&](const char* key) -> std::optional<int64_t> {
    const Json& v = field(anchor, key);
    return v.is_number_integer() ? std::optional(v.get<int64_t>()) : std::nullopt;
  };
  auto from_old = [&](const char* key) -> std::optional<int64_t> {
    const auto line = number(key);
    if (!line || !kept.contains(*line)) return std::nullopt;
    return kept.at(*line);
  };
  std::optional<int64_t> last = number("to");
  if (number("from") && (!last || from_old("from") != last)) {
    // "from" names the old file's line; with "to" both name one context line.
    if (last) return std::nullopt;
    last = from_old("from");
  }
  if (!last) return std::nullopt;
  std::optional<int64_t> first = number("start_to");
  if (!first && number("start_from")) first = from_old("start_from");
  if (!first && (number("start_to") || number("start_from"))) return std::nullopt;
  return std::make_pair(first.value_or(*last), *last);
}

void BitbucketFake::set_repo_link(const std::string& path, std::string target) {
  std::lock_guard lock(mutex_);
  repo_files_[path] = std::move(target);
  repo_attributes_[path] = "link";
}

void BitbucketFake::set_repo_submodule(const std::string& path) {
  std::lock_guard lock(mutex_);
  repo_files_[path] = "";
  repo_attributes_[path] = "subrepository";
}

void BitbucketFake::set_repo_file(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  repo_files_[path] = std::move(content);
  repo_attributes_.erase(path);
}

// Bitbucket's error envelope, {"type": "error", "error": {"message": ...}}, with "Resource not
// found" for what does not exist (github.com/sourcebot-dev/sourcebot/issues/295) and "Forbidden"
// for a refused right (github.com/avivsinai/bitbucket-cli/issues/30).
ScriptedResponse BitbucketFake::folder_listing(const RecordedRequest& r,
                                               const std::string& revision,
                                               const std::string& path) const {
  const auto files = files_at(revision);
  std::vector<Json> entries;
  std::string last_folder;
  for (const auto& [name, text] : files.value_or(std::map<std::string, std::string>{})) {
    if (!name.starts_with(path + "/")) continue;
    const std::string rest = name.substr(path.size() + 1);
    const std::size_t slash = rest.find('/');
    const std::string entry = rest.substr(0, slash);
    if (slash != std::string::npos && entry == last_folder) continue;
    if (slash != std::string::npos) {
      last_folder = entry;
      entries.push_back({{"path", path + "/" + entry}, {"type", "commit_directory"}});
    } else {
      const auto attribute = repo_attributes_.find(name);
      entries.push_back(
          {{"path", path + "/" + entry},
           {"type", "commit_file"},
           {"attributes",
            attribute == repo_attributes_.end() ? Json::array() : Json::array({attribute->second})},
           {"size", text.size()}});
    }
  }
  if (entries.empty()) return error(404);
  const std::size_t pagelen = std::min<std::size_t>(number_param(r, "pagelen", 10), 100);
  const std::size_t page = number_param(r, "page", 1);
  Json reply = {{"pagelen", pagelen}, {"page", page}, {"values", slice(entries, page, pagelen)}};
  if (page * pagelen < entries.size()) {
    reply["next"] = base_url() + r.path + "?pagelen=" + std::to_string(pagelen) +
                    "&page=" + std::to_string(page + 1);
  }
  return json(200, reply);
}

ScriptedResponse BitbucketFake::error(int status) const {
  static const std::map<int, std::string> kMessages = {
      {400, "Bad request"},          {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Resource not found"},   {409, "Conflict"},     {429, "Rate limit exceeded"},
      {500, "Internal server error"}};
  auto it = kMessages.find(status);
  return json(status, {{"type", "error"},
                       {"error", {{"message", it == kMessages.end() ? "Error" : it->second}}}});
}

void BitbucketFake::set_description(int64_t pr, std::string title, Json description) {
  std::lock_guard lock(mutex_);
  // Routed on first use, so that a test's own pull-request route can stand in its place.
  if (descriptions_.empty()) {
    route("GET", "/2.0/repositories/{}/{}/pullrequests/{}", [this](auto&, auto& p, auto&) {
      auto it = descriptions_.find(number(p[2]));
      return it == descriptions_.end() ? error(404) : json(200, it->second);
    });
  }
  descriptions_[pr] = {{"type", "pullrequest"},
                       {"id", pr},
                       {"title", std::move(title)},
                       {"description", std::move(description)}};
}

void BitbucketFake::set_diff(int64_t pr, std::string diff) {
  std::lock_guard lock(mutex_);
  diffs_[pr] = std::move(diff);
}

void BitbucketFake::set_pull_author(int64_t pr, const std::string& author) {
  std::lock_guard lock(mutex_);
  descriptions_[pr]["author"] = {{"nickname", author}, {"uuid", "{" + author + "}"}};
}

int64_t BitbucketFake::add_comment(int64_t pr, Json comment, const std::string& author) {
  std::lock_guard lock(mutex_);
  if (!comment.contains("id")) comment["id"] = ++next_id_;
  // A comment copied from another pull request's state keeps its id; new ones come after it.
  next_id_ = std::max(next_id_, comment["id"].get<int64_t>());
  if (!comment.contains("created_on")) comment["created_on"] = stamp(comment["id"].get<int64_t>());
  if (!comment.contains("user"))
    comment["user"] = {{"nickname", author}, {"uuid", "{" + author + "}"}};
  comment["type"] = "pullrequest_comment";
  comments_[pr].push_back(comment);
  return comment["id"].get<int64_t>();
}

bool BitbucketFake::reopen(int64_t pr, int64_t id) {
  std::lock_guard lock(mutex_);
  Json* c = find(pr, id);
  if (!c) return false;
  c->erase("resolution");
  return true;
}

support::Json BitbucketFake::served(Json comment) const {
  if (!null_members_) return comment;
  for (const char* key : {"parent", "inline", "resolution", "deleted"}) {
    if (!comment.contains(key)) comment[key] = nullptr;
  }
  return comment;
}

std::vector<support::Json> BitbucketFake::comments(int64_t pr) const {
  std::lock_guard lock(mutex_);
  auto it = comments_.find(pr);
  return it == comments_.end() ? std::vector<Json>{} : it->second;
}

support::Json* BitbucketFake::find(int64_t pr, int64_t id) {
  for (Json& c : comments_[pr]) {
    if (c["id"] == id) return &c;
  }
  return nullptr;
}

// A request the credentials' scopes do not cover, in the words
// github.com/backstage/backstage/issues/22383 quotes.
ScriptedResponse BitbucketFake::lacks_scope(const std::string& required) const {
  return json(403, {{"type", "error"},
                    {"error",
                     {{"message", "Your credentials lack one or more required privilege scopes."},
                      {"detail",
                       {{"granted", Json::array({"repository", "pullrequest:write"})},
                        {"required", Json::array({required})}}}}}});
}

// A build status as Bitbucket Cloud takes one: a commit of the repository (404 otherwise), a
// "key", a "url" and a "state" of the four the platform knows (400 otherwise); a later status
// of the same key on the same commit overwrites the earlier one.
// Source: https://developer.atlassian.com/cloud/bitbucket/rest/api-group-commit-statuses/
// ("Create a build status for a commit": "If the specified key already exists, the existing
// status object will be overwritten"; the commitstatus schema's required members and states);
// writing one needs no more than the repository read scope the README's tokens carry:
// https://developer.atlassian.com/cloud/bitbucket/bitbucket-api-changes-commit-status/
ScriptedResponse BitbucketFake::post_build_status(const std::string& commit, const Json& body) {
  std::lock_guard lock(mutex_);
  if (!commit_hashes_.contains(commit)) return error(404);
  static const std::set<std::string> kStates = {"INPROGRESS", "SUCCESSFUL", "FAILED", "STOPPED"};
  if (!body.is_object()) return error(400);
  for (const char* name : {"key", "url", "state"}) {
    if (!body.contains(name) || !body[name].is_string() || body[name].get<std::string>().empty()) {
      return error(400);
    }
  }
  if (!kStates.contains(body["state"].get<std::string>())) return error(400);
  Json status = body;
  status["commit"] = commit;
  statuses_.push_back(status);
  build_statuses_[{commit, body["key"].get<std::string>()}] = status;
  return json(201, status);
}

std::optional<support::Json> BitbucketFake::build_status(const std::string& commit,
                                                         const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = build_statuses_.find({commit, key});
  if (it == build_statuses_.end()) return std::nullopt;
  return it->second;
}

void BitbucketFake::add_commit_hash(std::string hash) {
  std::lock_guard lock(mutex_);
  commit_hashes_.insert(std::move(hash));
}

// https://developer.atlassian.com/cloud/bitbucket/rest/api-group-refs/: a branch is read at
// /refs/branches/<name> with its head in "target"."hash", and deleted there with 204; the main
// branch is not allowed to be deleted (400).
void BitbucketFake::add_branch_routes() {
  const std::string ref = "/2.0/repositories/{}/{}/refs/branches/{}";
  route("GET", ref, [this](auto&, auto& p, auto&) {
    if (p[2] != main_branch_ && !branches_.contains(p[2])) return error(404);
    std::string hash = main_head();
    if (p[2] != main_branch_) hash = branches_[p[2]]["hash"].template get<std::string>();
    return json(200, {{"type", "branch"}, {"name", p[2]}, {"target", {{"hash", hash}}}});
  });
  route("DELETE", ref, [this](auto&, auto& p, auto&) {
    if (!repository_write_) return lacks_scope("repository:write");
    if (p[2] == main_branch_) return error(400);
    if (branches_.erase(p[2]) == 0) return error(404);
    ScriptedResponse res;
    res.status = 204;
    return res;
  });
}

// The files at a revision named as HEAD, the main branch's name or a branch head's commit.
std::optional<std::map<std::string, std::string>> BitbucketFake::files_at(
    const std::string& revision) const {
  if (revision == "HEAD" || revision == main_branch_ || revision == main_head()) return repo_files_;
  for (const auto& [name, state] : branches_) {
    if (state["hash"] == revision || name == revision) {
      return state["files"].get<std::map<std::string, std::string>>();
    }
  }
  return std::nullopt;
}

std::string BitbucketFake::main_head() const {
  return support::sha1_hex("main:" + Json(repo_files_).dump());
}

// The rules of POST /src as its documentation states them (quoted in
// jira.atlassian.com/browse/BCLOUD-8672): with no branch the commit lands on the main branch; on
// a branch that exists it lands on top of that branch, and `parents`, when given, must be the
// branch's head or the answer is 409; a new branch starts from `parents`, else from the main
// branch's head. (What becomes of an open pull request whose branch is deleted is not documented;
// here it stays open.)
std::optional<ScriptedResponse> BitbucketFake::commit_to_branch(const RecordedRequest& form) {
  const std::string branch = form.param("branch").value_or("");
  const auto parents = form.param("parents");
  const bool on_main = branch.empty() || branch == main_branch_;
  const bool exists = on_main || branches_.contains(branch);
  std::map<std::string, std::string> files = repo_files_;
  if (exists) {
    const std::string head = on_main ? main_head() : branches_[branch]["hash"].get<std::string>();
    if (parents && *parents != head) {
      return json(409, {{"type", "error"},
                        {"error", {{"message", "parents is not the head of " + branch}}}});
    }
    if (!on_main) files = branches_[branch]["files"].get<std::map<std::string, std::string>>();
  } else if (parents && *parents != main_head()) {
    bool known = false;
    for (const auto& [name, state] : branches_) {
      if (state["hash"] == *parents) {
        files = state["files"].get<std::map<std::string, std::string>>();
        known = true;
      }
    }
    if (!known) return error(404);
  }
  if (auto content = form.param(".praxo.yml")) files[".praxo.yml"] = *content;
  if (on_main) {
    repo_files_ = files;
  } else {
    branches_[branch] = {
        {"hash", support::sha1_hex(branch + ":" + Json(files).dump() + std::to_string(++next_id_))},
        {"files", files}};
  }
  return std::nullopt;
}

void BitbucketFake::set_branch(const std::string& name,
                               const std::map<std::string, std::string>& files) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> all = repo_files_;
  for (const auto& [path, text] : files) all[path] = text;
  branches_[name] = {{"hash", support::sha1_hex(name + ":" + Json(all).dump())}, {"files", all}};
}

std::optional<std::map<std::string, std::string>> BitbucketFake::branch_files(
    const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (name == main_branch_) return repo_files_;
  auto it = branches_.find(name);
  if (it == branches_.end()) return std::nullopt;
  return it->second["files"].get<std::map<std::string, std::string>>();
}

}  // namespace praxo::testing
