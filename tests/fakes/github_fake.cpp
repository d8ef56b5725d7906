#include "tests/fakes/github_fake.hpp"

#include <utility>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::testing {

namespace {

constexpr const char* kDocs = "https://docs.github.com/rest";

int64_t number(const std::string& text) {
  return support::int_of(support::Json(text)).value_or(-1);
}

std::string thread_node_id(int64_t comment_id) { return "PRRT_" + std::to_string(comment_id); }

}  // namespace

GitHubFake::GitHubFake(std::string token, std::string owner, std::string repo)
    : token_(std::move(token)), owner_(std::move(owner)), repo_(std::move(repo)) {
  require(
      [this](const RecordedRequest& r) { return r.header("Authorization") == "Bearer " + token_; },
      [this] { return error(401); });
  route("GET", "/repos/{}/{}/pulls/{}/files", [this](auto& r, auto& p, auto&) {
    if (!is_repo(p)) return error(404);
    return page(r, files_[number(p[2])]);
  });
  route("GET", "/repos/{}/{}/pulls/{}/comments", [this](auto& r, auto& p, auto&) {
    if (!is_repo(p)) return error(404);
    return page(r, comments_[number(p[2])]);
  });
  route("GET", "/repos/{}/{}/issues/{}/comments", [this](auto& r, auto& p, auto&) {
    if (!is_repo(p)) return error(404);
    return page(r, issue_comments_[number(p[2])]);
  });
  route("POST", "/repos/{}/{}/issues/{}/comments", [this](auto&, auto& p, const Json& body) {
    if (!is_repo(p)) return error(404);
    if (!body.is_object() || !body.contains("body")) return error(422);
    Json comment = {{"body", field(body, "body")}};
    const int64_t id = add_issue_comment(number(p[2]), comment);
    comment["id"] = id;
    return json(201, comment);
  });
  route("PATCH", "/repos/{}/{}/issues/comments/{}", [this](auto&, auto& p, const Json& body) {
    if (!is_repo(p)) return error(404);
    for (auto& [pr, list] : issue_comments_) {
      for (Json& c : list) {
        if (c["id"] == number(p[2])) {
          c["body"] = body.value("body", "");
          return json(200, c);
        }
      }
    }
    return error(404);
  });
  route("POST", "/repos/{}/{}/pulls/{}/reviews", [this](auto&, auto& p, const Json& body) {
    if (!is_repo(p)) return error(404);
    const int64_t pr = number(p[2]);
    if (!body.is_object() || !field(body, "comments").is_array()) return error(422);
    const int64_t review_id = ++next_id_;
    for (const Json& c : field(body, "comments")) {
      if (!c.contains("path") || !c.contains("body") ||
          (!c.contains("line") && !c.contains("position"))) {
        return error(422);
      }
      Json stored = c;
      stored["pull_request_review_id"] = review_id;
      (void)add_review_comment(pr, stored);
    }
    Json review = {{"id", review_id},
                   {"node_id", "PRR_" + std::to_string(review_id)},
                   {"body", body.value("body", "")},
                   {"state", "COMMENTED"}};
    reviews_[pr].push_back(review);
    return json(200, review);
  });
  route("POST", "/repos/{}/{}/pulls/{}/comments", [this](auto&, auto& p, const Json& body) {
    if (!is_repo(p)) return error(404);
    if (!field(body, "body").is_string() || !field(body, "path").is_string() ||
        !body.contains("line")) {
      return error(422);
    }
    Json stored = body;
    stored["pull_request_review_id"] = ++next_id_;
    stored["id"] = add_review_comment(number(p[2]), stored);
    return json(201, stored);
  });
  route("GET", "/repos/{}/{}/pulls/{}/reviews/{}/comments", [this](auto& r, auto& p, auto&) {
    if (!is_repo(p)) return error(404);
    std::vector<Json> mine;
    for (const Json& c : comments_[number(p[2])]) {
      if (c["pull_request_review_id"] == number(p[3])) mine.push_back(c);
    }
    return page(r, mine);
  });
  route("POST", "/repos/{}/{}/pulls/{}/comments/{}/replies",
        [this](auto&, auto& p, const Json& body) {
          if (!is_repo(p)) return error(404);
          const int64_t pr = number(p[2]);
          const int64_t parent = number(p[3]);
          bool found = false;
          for (const Json& c : comments_[pr]) found = found || c["id"] == parent;
          if (!found) return error(404);
          if (!body.is_object() || !body.contains("body")) return error(422);
          Json reply = {{"body", field(body, "body")}, {"in_reply_to_id", parent}};
          reply["id"] = add_review_comment(pr, reply);
          return json(201, reply);
        });
  route("POST", "/graphql", [this](auto&, auto&, const Json& body) { return graphql(body); });
  // Repository contents at one to three path segments deep, for the default branch.
  for (const std::string tail : {"{}", "{}/{}", "{}/{}/{}"}) {
    route("GET", "/repos/{}/{}/contents/" + tail, [this](auto&, auto& p, auto&) {
      if (!is_repo(p)) return error(404);
      std::string path = p[2];
      for (std::size_t i = 3; i < p.size(); ++i) path += "/" + p[i];
      return contents(path);
    });
  }
}

void GitHubFake::set_repo_file(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  repo_files_[path] = std::move(content);
}

// A file as the contents API sends it: base64 wrapped at 60 columns; a folder as its listing.
ScriptedResponse GitHubFake::contents(const std::string& path) const {
  if (auto it = repo_files_.find(path); it != repo_files_.end()) {
    const std::string encoded = support::base64_encode(it->second);
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 60) wrapped += encoded.substr(i, 60) + "\n";
    return json(200, {{"type", "file"},
                      {"encoding", "base64"},
                      {"size", it->second.size()},
                      {"name", path.substr(path.rfind('/') + 1)},
                      {"path", path},
                      {"content", wrapped}});
  }
  Json listing = Json::array();
  for (const auto& [name, text] : repo_files_) {
    if (name.starts_with(path + "/")) listing.push_back({{"type", "file"}, {"path", name}});
  }
  return listing.empty() ? error(404) : json(200, listing);
}

ScriptedResponse GitHubFake::error(int status) const {
  static const std::map<int, std::string> kMessages = {
      {400, "Problems parsing JSON"},
      {401, "Bad credentials"},
      {403, "Resource not accessible by integration"},
      {404, "Not Found"},
      {409, "Conflict"},
      {422, "Validation Failed"},
      {429, "API rate limit exceeded"},
      {500, "Server Error"},
      {502, "Server Error"},
      {503, "Service Unavailable"}};
  auto it = kMessages.find(status);
  Json body = {{"message", it == kMessages.end() ? "Error" : it->second},
               {"documentation_url", kDocs}};
  if (status == 422) {
    body["errors"] = Json::array(
        {{{"resource", "PullRequestReviewComment"}, {"code", "invalid"}, {"field", "line"}}});
  }
  HeaderList headers;
  if (status == 429) headers.emplace_back("Retry-After", "60");
  return json(status, body, headers);
}

bool GitHubFake::is_repo(const std::vector<std::string>& params) const {
  return params.size() >= 2 && params[0] == owner_ && params[1] == repo_;
}

// Pages by per_page/page and announces the next page in a Link header, as the platform does.
ScriptedResponse GitHubFake::page(const RecordedRequest& request,
                                  const std::vector<Json>& items) const {
  const std::size_t per_page =
      std::min<std::size_t>(number_param(request, "per_page", default_page_size_), 100);
  const std::size_t page_no = number_param(request, "page", 1);
  HeaderList headers;
  if (page_no * per_page < items.size()) {
    headers.emplace_back("Link", "<" + base_url() + request.path +
                                     "?per_page=" + std::to_string(per_page) +
                                     "&page=" + std::to_string(page_no + 1) + ">; rel=\"next\", <" +
                                     base_url() + request.path + "?page=1>; rel=\"first\"");
  }
  return json(200, slice(items, page_no, per_page), headers);
}

void GitHubFake::add_file(int64_t pr, Json entry) {
  std::lock_guard lock(mutex_);
  files_[pr].push_back(std::move(entry));
}

int64_t GitHubFake::add_review_comment(int64_t pr, Json comment) {
  std::lock_guard lock(mutex_);
  if (!comment.contains("id")) comment["id"] = ++next_id_;
  if (!comment.contains("created_at")) comment["created_at"] = "2024-01-01T00:00:00Z";
  comments_[pr].push_back(comment);
  return comment["id"].is_number_integer() ? comment["id"].get<int64_t>() : -1;
}

int64_t GitHubFake::add_issue_comment(int64_t pr, Json comment) {
  std::lock_guard lock(mutex_);
  if (!comment.contains("id")) comment["id"] = ++next_id_;
  issue_comments_[pr].push_back(comment);
  return comment["id"].is_number_integer() ? comment["id"].get<int64_t>() : -1;
}

std::vector<support::Json> GitHubFake::review_comments(int64_t pr) const {
  std::lock_guard lock(mutex_);
  auto it = comments_.find(pr);
  return it == comments_.end() ? std::vector<Json>{} : it->second;
}

std::vector<support::Json> GitHubFake::issue_comments(int64_t pr) const {
  std::lock_guard lock(mutex_);
  auto it = issue_comments_.find(pr);
  return it == issue_comments_.end() ? std::vector<Json>{} : it->second;
}

std::vector<support::Json> GitHubFake::reviews(int64_t pr) const {
  std::lock_guard lock(mutex_);
  auto it = reviews_.find(pr);
  return it == reviews_.end() ? std::vector<Json>{} : it->second;
}

bool GitHubFake::thread_resolved(int64_t comment_id) const {
  std::lock_guard lock(mutex_);
  auto it = resolved_.find(comment_id);
  return it != resolved_.end() && it->second;
}

// Threads are the top-level review comments, 100 to a page with a cursor, as the platform's
// reviewThreads connection gives them.
ScriptedResponse GitHubFake::graphql(const Json& body) {
  if (!body.is_object() || !field(body, "query").is_string()) {
    return json(200,
                {{"errors", Json::array({{{"message", "A query attribute must be specified"}}})}});
  }
  const std::string query = field(body, "query");
  const Json variables = body.value("variables", Json::object());
  if (query.find("resolveReviewThread") != std::string::npos) {
    const std::string thread = variables.value("threadId", "");
    for (auto& [pr, list] : comments_) {
      for (const Json& c : list) {
        if (!c.contains("in_reply_to_id") && thread_node_id(c["id"]) == thread) {
          resolved_[c["id"]] = true;
          return json(200,
                      {{"data", {{"resolveReviewThread", {{"thread", {{"isResolved", true}}}}}}}});
        }
      }
    }
    return json(200, {{"data", {{"resolveReviewThread", nullptr}}},
                      {"errors", Json::array({{{"type", "NOT_FOUND"},
                                               {"message", "Could not resolve to a node"}}})}});
  }
  if (query.find("reviewThreads") == std::string::npos) {
    return json(200, {{"errors", Json::array({{{"message", "unsupported query"}}})}});
  }
  if (variables.value("owner", "") != owner_ || variables.value("name", "") != repo_) {
    return json(200, {{"data", {{"repository", nullptr}}},
                      {"errors", Json::array({{{"type", "NOT_FOUND"}}})}});
  }
  std::vector<Json> threads;
  for (const Json& c : comments_[variables.value("pr", int64_t{0})]) {
    if (c.contains("in_reply_to_id")) continue;
    threads.push_back({{"id", thread_node_id(c["id"])},
                       {"comments", {{"nodes", Json::array({{{"databaseId", c["id"]}}})}}}});
  }
  std::size_t start = 0;
  if (variables.contains("cursor") && variables["cursor"].is_string()) {
    start = static_cast<std::size_t>(number(variables["cursor"].get<std::string>()));
  }
  const bool more = start + 100 < threads.size();
  Json page = {{"pageInfo",
                {{"hasNextPage", more},
                 {"endCursor", more ? Json(std::to_string(start + 100)) : Json(nullptr)}}}};
  Json nodes = Json::array();
  for (std::size_t i = start; i < threads.size() && i < start + 100; ++i)
    nodes.push_back(threads[i]);
  page["nodes"] = nodes;
  return json(200, {{"data", {{"repository", {{"pullRequest", {{"reviewThreads", page}}}}}}}});
}

}  // namespace praxo::testing
