#include "tests/fakes/bitbucket_fake.hpp"

#include <utility>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::testing {

namespace {

int64_t number(const std::string& text) {
  return support::int_of(support::Json(text)).value_or(-1);
}

std::string stamp(int64_t id) {
  return "2024-01-01T00:00:" + std::to_string(10 + id % 50) + ".000000+00:00";
}

}  // namespace

BitbucketFake::BitbucketFake(std::string username, std::string secret)
    : user_(std::move(username)), secret_(std::move(secret)) {
  require(
      [this](const RecordedRequest& r) {
        const std::string basic = "Basic " + support::base64_encode(user_ + ":" + secret_);
        return r.header("Authorization") == "Bearer " + secret_ ||
               r.header("Authorization") == basic;
      },
      [this] { return error(401); });
  const std::string pr = "/2.0/repositories/{}/{}/pullrequests/{}";
  route("GET", pr + "/diff", [this](auto&, auto& p, auto&) {
    auto it = diffs_.find(number(p[2]));
    if (it == diffs_.end()) return error(404);
    ScriptedResponse res;
    res.body = it->second;
    res.content_type = "text/plain";
    return res;
  });
  route("GET", pr + "/comments", [this, pr](auto& r, auto& p, auto&) {
    const auto& all = comments_[number(p[2])];
    const std::size_t pagelen = std::min<std::size_t>(number_param(r, "pagelen", 10), 100);
    const std::size_t page = number_param(r, "page", 1);
    Json reply = {{"pagelen", pagelen},
                  {"size", all.size()},
                  {"page", page},
                  {"values", slice(all, page, pagelen)}};
    if (page * pagelen < all.size()) {
      reply["next"] = base_url() + r.path + "?pagelen=" + std::to_string(pagelen) +
                      "&page=" + std::to_string(page + 1);
    }
    return json(200, reply);
  });
  route("POST", pr + "/comments", [this](auto&, auto& p, const Json& body) {
    const int64_t n = number(p[2]);
    if (!field(field(body, "content"), "raw").is_string()) return error(400);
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
    comment["id"] = add_comment(n, comment);
    return json(201, comments_[n].back());
  });
  route("PUT", pr + "/comments/{}", [this](auto&, auto& p, const Json& body) {
    Json* c = find(number(p[2]), number(p[3]));
    if (!c) return error(404);
    (*c)["content"] = field(body, "content");
    return json(200, *c);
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
    (*c)["resolution"] = {{"type", "comment_resolution"}, {"created_on", stamp(0)}};
    return json(200, (*c)["resolution"]);
  });
  route("GET", "/2.0/repositories/{}/{}/pullrequests/comments/{}", [this](auto&, auto& p, auto&) {
    for (auto& [n, list] : comments_) {
      for (const Json& c : list) {
        if (c["id"] == number(p[2])) return json(200, c);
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
  route("POST", "/2.0/repositories/{}/{}/pullrequests", [this](auto&, auto& p, const Json& body) {
    Json pr = body;
    pr["id"] = static_cast<int64_t>(pull_requests_.size() + 1);
    pr["state"] = "OPEN";
    pr["links"] = {{"html",
                    {{"href", "https://bitbucket.org/" + p[0] + "/" + p[1] + "/pull-requests/" +
                                  std::to_string(pr["id"].template get<int64_t>())}}}};
    pull_requests_.push_back(pr);
    return json(201, pr);
  });
  route("POST", "/2.0/repositories/{}/{}/src", [this](auto& r, auto&, auto&) {
    if (r.header("Content-Type").find("application/x-www-form-urlencoded") == std::string::npos) {
      return error(400);
    }
    RecordedRequest form = r;
    form.query = r.body;
    commits_.push_back({{"message", form.param("message").value_or("")},
                        {"branch", form.param("branch").value_or("")},
                        {"files", {{".praxo.yml", form.param(".praxo.yml").value_or("")}}}});
    ScriptedResponse res;
    res.status = 201;
    res.body = "";
    return res;
  });
  // Raw file download, one or two segments below the revision.
  for (const std::string tail : {"{}", "{}/{}"}) {
    route("GET", "/2.0/repositories/{}/{}/src/{}/" + tail, [this](auto&, auto& p, auto&) {
      std::string path = p[3];
      for (std::size_t i = 4; i < p.size(); ++i) path += "/" + p[i];
      auto it = repo_files_.find(path);
      if (p[2] != "HEAD" || it == repo_files_.end()) return error(404);
      return ScriptedResponse{.status = 200, .body = it->second, .content_type = "text/plain"};
    });
  }
  route("POST", "/2.0/repositories/{}/{}/commit/{}/statuses/build",
        [this](auto&, auto& p, const Json& body) {
          Json status = body;
          status["commit"] = p[2];
          statuses_.push_back(status);
          return json(201, status);
        });
}

void BitbucketFake::set_repo_file(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  repo_files_[path] = std::move(content);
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

void BitbucketFake::set_diff(int64_t pr, std::string diff) {
  std::lock_guard lock(mutex_);
  diffs_[pr] = std::move(diff);
}

int64_t BitbucketFake::add_comment(int64_t pr, Json comment, const std::string& author) {
  std::lock_guard lock(mutex_);
  if (!comment.contains("id")) comment["id"] = ++next_id_;
  if (!comment.contains("created_on")) comment["created_on"] = stamp(comment["id"].get<int64_t>());
  if (!comment.contains("user")) comment["user"] = {{"nickname", author}};
  comment["type"] = "pullrequest_comment";
  comments_[pr].push_back(comment);
  return comment["id"].get<int64_t>();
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

}  // namespace praxo::testing
