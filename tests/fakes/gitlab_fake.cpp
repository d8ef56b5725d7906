#include "tests/fakes/gitlab_fake.hpp"

#include <utility>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::testing {

namespace {

int64_t number(const std::string& text) {
  return support::int_of(support::Json(text)).value_or(-1);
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
  route("GET", mr + "/changes", [this, project_ok](auto&, auto& p, auto&) {
    if (!project_ok(p) || !changes_.contains(number(p[1]))) return error(404);
    return json(200, changes_[number(p[1])]);
  });
  route("GET", mr + "/versions", [this, project_ok](auto&, auto& p, auto&) {
    if (!project_ok(p)) return error(404);
    Json list = Json::array();
    for (const Json& v : versions_[number(p[1])]) list.push_back(v);
    return json(200, list);
  });
  route("GET", mr + "/discussions", [this, project_ok](auto& r, auto& p, auto&) {
    if (!project_ok(p)) return error(404);
    const auto& all = discussions_[number(p[1])];
    const std::size_t per_page =
        std::min<std::size_t>(number_param(r, "per_page", default_page_size_), 100);
    const std::size_t page = number_param(r, "page", 1);
    const std::size_t pages = std::max<std::size_t>(1, (all.size() + per_page - 1) / per_page);
    HeaderList headers = {{"X-Page", std::to_string(page)},
                          {"X-Per-Page", std::to_string(per_page)},
                          {"X-Total", std::to_string(all.size())},
                          {"X-Total-Pages", std::to_string(pages)},
                          {"X-Next-Page", page < pages ? std::to_string(page + 1) : ""}};
    return json(200, slice(all, page, per_page), headers);
  });
  route("POST", mr + "/discussions", [this, project_ok](auto&, auto& p, const Json& body) {
    if (!project_ok(p)) return error(404);
    if (!body.is_object() || !field(body, "body").is_string()) return error(400);
    if (body.contains("position")) {
      const Json& pos = field(body, "position");
      for (const char* key : {"base_sha", "start_sha", "head_sha", "position_type"}) {
        if (!pos.is_object() || !field(pos, key).is_string() ||
            field(pos, key).get<std::string>().empty()) {
          return json(400,
                      {{"message", "400 Bad request - Note {:line_code=>[\"can't be blank\"]}"}});
        }
      }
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
    for (Json& note : (*d)["notes"]) {
      if (note.value("resolvable", false)) note["resolved"] = resolved;
    }
    return json(200, *d);
  });
  route("POST", mr + "/discussions/{}/notes", [this, project_ok](auto&, auto& p, const Json& body) {
    Json* d = project_ok(p) ? find_discussion(number(p[1]), p[2]) : nullptr;
    if (!d) return error(404);
    if (!body.is_object() || !field(body, "body").is_string()) return error(400);
    Json note = new_note(body, true);
    (*d)["notes"].push_back(note);
    return json(201, note);
  });
  route("POST", mr + "/notes", [this, project_ok](auto&, auto& p, const Json& body) {
    if (!project_ok(p)) return error(404);
    if (!body.is_object() || !field(body, "body").is_string()) return error(400);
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
        note["body"] = body.value("body", "");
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
    if (!project_ok(p) || !name.is_string() || field(body, "ref") != "main") return error(400);
    repo_files_[name] = repo_files_["main"];
    return json(201, {{"name", name}});
  });
  route("GET", repo + "/files/{}", [this, project_ok](auto& r, auto& p, auto&) {
    const std::string ref = r.param("ref").value_or("");
    if (!project_ok(p) || !repo_files_.contains(ref) || !repo_files_[ref].contains(p[1])) {
      return error(404);
    }
    return json(200, {{"file_path", p[1]},
                      {"content", repo_files_[ref][p[1]]},
                      {"last_commit_id", support::sha1_hex(repo_files_[ref][p[1]])}});
  });
  for (const char* method : {"POST", "PUT"}) {
    route(method, repo + "/files/{}", [this, project_ok, method](auto&, auto& p, const Json& body) {
      const Json& branch = field(body, "branch");
      if (!project_ok(p) || !branch.is_string() || !repo_files_.contains(branch)) return error(400);
      auto& files = repo_files_[branch];
      const bool exists = files.contains(p[1]);
      if (exists != (std::string(method) == "PUT")) return error(400);
      if (exists && field(body, "last_commit_id") != support::sha1_hex(files[p[1]]))
        return error(400);
      files[p[1]] = field(body, "content").template get<std::string>();
      return json(std::string(method) == "PUT" ? 200 : 201,
                  {{"file_path", p[1]}, {"branch", branch}});
    });
  }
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
          Json mr = body;
          mr["iid"] = static_cast<int64_t>(merge_requests_.size() + 1);
          mr["state"] = "opened";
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
          {"system", false},
          {"resolvable", resolvable},
          {"resolved", false}};
}

}  // namespace praxo::testing
