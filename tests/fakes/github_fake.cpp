#include "tests/fakes/github_fake.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/unified_diff.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::testing {

namespace {

constexpr const char* kDocs = "https://docs.github.com/rest";

int64_t number(const std::string& text) {
  return support::int_of(support::Json(text)).value_or(-1);
}

std::string thread_node_id(int64_t comment_id) { return "PRRT_" + std::to_string(comment_id); }

// The lines a review comment may sit on, per side, each with the index of its hunk, and the
// number of diff positions (the line below the first "@@" is position 1, later hunk headers
// count too).
struct PatchLines {
  std::map<int64_t, int> right, left;
  int64_t positions = 0;
};

PatchLines patch_lines(const std::string& patch) {
  PatchLines out;
  int hunk = -1;
  int64_t old_no = 0, new_no = 0;
  support::for_each_line(patch, [&](std::string_view line) {
    if (hunk >= 0) ++out.positions;
    if (auto h = support::parse_hunk_header(line)) {
      ++hunk;
      old_no = h->old_start;
      new_no = h->new_start;
      return;
    }
    if (hunk < 0 || line.starts_with("\\")) return;
    if (line.starts_with("+")) {
      out.right[new_no++] = hunk;
    } else if (line.starts_with("-")) {
      out.left[old_no++] = hunk;
    } else {
      out.right[new_no++] = hunk;
      out.left[old_no++] = hunk;
    }
  });
  return out;
}

// Source of the texts: 422 answers quoted in public reports, the review endpoint's plain texts
// (https://github.com/parkerbxyz/suggest-changes/issues/48,
// https://github.com/danobi/prr/issues/16) and the single-comment endpoint's validation objects
// (https://github.com/mitchspano/sfdx-scan-pull-request/issues/16).
constexpr const char* kReviewDocs =
    "https://docs.github.com/rest/pulls/reviews#create-a-review-for-a-pull-request";

// Bodies: "Body is too long (maximum is 65536 characters)", counted in characters
// (https://github.com/telia-oss/github-pr-resource/issues/259,
// https://github.com/jmikedupont2/ai-ticket/issues/51).
bool too_long(const support::Json& body) {
  return body.is_string() &&
         support::utf8::length(body.get_ref<const std::string&>()) > GitHubFake::MAX_BODY;
}

// Secondary limits answer 403 or 429 with a message and, often, Retry-After; the primary limit
// answers with x-ratelimit-remaining 0 and the reset time in epoch seconds
// (https://docs.github.com/en/rest/using-the-rest-api/rate-limits-for-the-rest-api#exceeding-the-rate-limit,
// the secondary message as https://github.com/hub4j/github-api/issues/2009 quotes it).
ScriptedResponse secondary_limit(int status, int retry_after) {
  ScriptedResponse response;
  response.status = status;
  response.body = support::dumps(support::Json{
      {"message",
       "You have exceeded a secondary rate limit. Please wait a few minutes before you try "
       "again."},
      {"documentation_url",
       "https://docs.github.com/free-pro-team@latest/rest/overview/"
       "rate-limits-for-the-rest-api#about-secondary-rate-limits"}});
  response.headers = {{"Retry-After", std::to_string(retry_after)},
                      {"x-ratelimit-limit", "5000"},
                      {"x-ratelimit-remaining", "4000"}};
  return response;
}

}  // namespace

GitHubFake::GitHubFake(std::string token, std::string owner, std::string repo)
    : token_(std::move(token)), owner_(std::move(owner)), repo_(std::move(repo)) {
  require([this](const RecordedRequest& r) { return admit(r); },
          [this] { return refusal_ ? *refusal_ : error(401); });
  route("GET", "/repos/{}/{}", [this](auto&, auto& p, auto&) {
    if (!is_repo(p)) return error(404);
    return json(200, {{"full_name", owner_ + "/" + repo_},
                      {"name", repo_},
                      {"default_branch", default_branch_}});
  });
  route("GET", "/repos/{}/{}/pulls/{}", [this](auto&, auto& p, auto&) {
    if (!is_repo(p)) return error(404);
    return pull(number(p[2]));
  });
  // An installation token (the Actions job token) is refused the authenticated user:
  // 403 "Resource not accessible by integration" (docs.github.com/rest/users/users#get-the-
  // authenticated-user; github.com/actions/create-github-app-token/issues/258).
  route("GET", "/user", [this](auto&, auto&, auto&) {
    if (!user_endpoint_) return error(403);
    return json(200, {{"login", account_}, {"id", 4242}, {"type", "User"}});
  });
  // "Responses include a maximum of 3000 files", with nothing in the listing to say it stopped
  // (docs.github.com/rest/pulls/pulls#list-pull-requests-files); the pull request itself counts
  // them all in "changed_files".
  route("GET", "/repos/{}/{}/pulls/{}/files", [this](auto& r, auto& p, auto&) {
    if (!is_repo(p)) return error(404);
    const std::vector<Json>& all = files_[number(p[2])];
    if (all.size() <= files_cap_) return page(r, all);
    return page(r, std::vector<Json>(all.begin(), all.begin() + files_cap_));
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
    if (too_long(field(body, "body"))) return body_too_long("IssueComment");
    Json comment = {{"body", field(body, "body")}, {"user", {{"login", account_}}}};
    const int64_t id = add_issue_comment(number(p[2]), comment);
    comment["id"] = id;
    return json(201, comment);
  });
  route("PATCH", "/repos/{}/{}/issues/comments/{}", [this](auto&, auto& p, const Json& body) {
    if (!is_repo(p)) return error(404);
    if (too_long(field(body, "body"))) return body_too_long("IssueComment");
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
    if (too_long(field(body, "body"))) return body_too_long("PullRequestReview");
    // The review is taken whole or not at all.
    for (const Json& c : field(body, "comments")) {
      if (!c.contains("path") || !c.contains("body")) return error(422);
      if (too_long(field(c, "body"))) return body_too_long("PullRequestReviewComment");
      if (auto refusal = check_anchor(pr, c, true)) return *refusal;
    }
    const int64_t review_id = ++next_id_;
    const Json commit = body.contains("commit_id") ? body["commit_id"] : Json(head_sha(pr));
    for (const Json& c : field(body, "comments")) {
      Json stored = c;
      stored["pull_request_review_id"] = review_id;
      stored["commit_id"] = commit;
      (void)add_review_comment(pr, stored);
    }
    Json review = {{"id", review_id},
                   {"node_id", "PRR_" + std::to_string(review_id)},
                   {"body", body.value("body", "")},
                   {"state", "COMMENTED"},
                   {"commit_id", commit}};
    reviews_[pr].push_back(review);
    return json(200, review);
  });
  route("POST", "/repos/{}/{}/pulls/{}/comments", [this](auto&, auto& p, const Json& body) {
    if (!is_repo(p)) return error(404);
    if (!field(body, "body").is_string() || !field(body, "path").is_string() ||
        !body.contains("line")) {
      return error(422);
    }
    if (too_long(field(body, "body"))) return body_too_long("PullRequestReviewComment");
    if (auto refusal = check_anchor(number(p[2]), body, false)) return *refusal;
    Json stored = body;
    stored["pull_request_review_id"] = ++next_id_;
    stored["id"] = add_review_comment(number(p[2]), stored);
    return json(201, stored);
  });
  route("GET", "/repos/{}/{}/pulls/{}/reviews/{}/comments", [this](auto& r, auto& p, auto&) {
    if (!is_repo(p)) return error(404);
    std::vector<Json> mine;
    for (const Json& c : comments_[number(p[2])]) {
      if (c.value("pull_request_review_id", Json()) == number(p[3])) mine.push_back(c);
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
          if (too_long(field(body, "body"))) return body_too_long("PullRequestReviewComment");
          Json reply = {{"body", field(body, "body")}, {"in_reply_to_id", parent}};
          reply["id"] = add_review_comment(pr, reply);
          return json(201, reply);
        });
  route("POST", "/graphql", [this](auto&, auto&, const Json& body) { return graphql(body); });
  // Repository contents at one to three path segments deep, for the default branch: `ref` names
  // another branch, which this repository does not have (404; the words are the generic ones).
  for (const std::string tail : {"{}", "{}/{}", "{}/{}/{}"}) {
    route("GET", "/repos/{}/{}/contents/" + tail, [this](auto& r, auto& p, auto&) {
      if (!is_repo(p)) return error(404);
      if (auto ref = r.param("ref"); ref && *ref != default_branch_) return error(404);
      std::string path = p[2];
      for (std::size_t i = 3; i < p.size(); ++i) path += "/" + p[i];
      return contents(r, path);
    });
  }
}

// "Something went wrong while executing your query. This may be the result of a timeout, or it
// could be a GitHub bug": an error without a type, answered to mutations as to queries
// (github.com/octokit/graphql-action/issues/110, on a mutation; github.com/dtolnay/star-history/
// pull/30; github.com/liatrio/liatrio-otel-collector/issues/71 shows the error's one member).
ScriptedResponse GitHubFake::graphql_gave_up() {
  return json(200, {{"data", nullptr},
                    {"errors", Json::array({{{"message",
                                              "Something went wrong while executing your query. "
                                              "This may be the result of a timeout, or it could be "
                                              "a GitHub bug. Please include `0781:5AD4:240C07` "
                                              "when reporting this issue."}}})}});
}

void GitHubFake::copy_state_from(const GitHubFake& other) {
  const std::scoped_lock lock(mutex_, other.mutex_);
  next_id_ = other.next_id_;
  pull_author_ = other.pull_author_;
  default_branch_ = other.default_branch_;
  pushes_ = other.pushes_;
  content_limit_ = other.content_limit_;
  content_count_ = other.content_count_;
  refusal_ = other.refusal_;
  token_ = other.token_;
  owner_ = other.owner_;
  repo_ = other.repo_;
  default_page_size_ = other.default_page_size_;
  files_ = other.files_;
  comments_ = other.comments_;
  issue_comments_ = other.issue_comments_;
  reviews_ = other.reviews_;
  files_cap_ = other.files_cap_;
  resolved_ = other.resolved_;
  resolved_by_ = other.resolved_by_;
  repo_files_ = other.repo_files_;
  repo_links_ = other.repo_links_;
  repo_submodules_ = other.repo_submodules_;
  inline_file_cap_ = other.inline_file_cap_;
  account_ = other.account_;
  user_endpoint_ = other.user_endpoint_;
  permissions_ = other.permissions_;
}

void GitHubFake::set_account(std::string login, bool user_endpoint) {
  std::lock_guard lock(mutex_);
  account_ = std::move(login);
  user_endpoint_ = user_endpoint;
}

void GitHubFake::set_thread_resolved(int64_t comment_id, bool resolved, std::string by) {
  std::lock_guard lock(mutex_);
  resolved_[comment_id] = resolved;
  resolved_by_[comment_id] = resolved ? std::move(by) : "";
}

void GitHubFake::set_files_cap(std::size_t cap) {
  std::lock_guard lock(mutex_);
  files_cap_ = cap;
}

void GitHubFake::set_repo_file(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  repo_files_[path] = std::move(content);
}

void GitHubFake::set_repo_link(const std::string& path, std::string target) {
  std::lock_guard lock(mutex_);
  repo_links_[path] = std::move(target);
}

void GitHubFake::set_repo_submodule(const std::string& path, std::string git_url) {
  std::lock_guard lock(mutex_);
  repo_submodules_[path] = std::move(git_url);
}

void GitHubFake::set_inline_file_cap(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  inline_file_cap_ = bytes;
}

void GitHubFake::set_first_id(int64_t first) {
  std::lock_guard lock(mutex_);
  next_id_ = first;
}

void GitHubFake::set_pull_author(std::string login) {
  std::lock_guard lock(mutex_);
  pull_author_ = std::move(login);
}

void GitHubFake::set_default_branch(std::string branch) {
  std::lock_guard lock(mutex_);
  default_branch_ = std::move(branch);
}

std::string GitHubFake::head_sha(int64_t pr) const {
  std::lock_guard lock(mutex_);
  auto it = pushes_.find(pr);
  return support::sha1_hex("head " + std::to_string(pr) + " " +
                           std::to_string(it == pushes_.end() ? 0 : it->second));
}

void GitHubFake::push_commit(int64_t pr) {
  std::lock_guard lock(mutex_);
  ++pushes_[pr];
}

void GitHubFake::secondary_rate_limit(const std::string& method, const std::string& path_suffix,
                                      int status, int retry_after, int times) {
  fail(method, path_suffix, secondary_limit(status, retry_after), times);
}

void GitHubFake::primary_rate_limit(const std::string& method, const std::string& path_suffix,
                                    int64_t reset_epoch, int times) {
  ScriptedResponse response;
  response.status = 403;
  response.body = support::dumps(Json{
      {"message", "API rate limit exceeded for installation ID 1."},
      {"documentation_url", "https://docs.github.com/rest/overview/rate-limits-for-the-rest-api"}});
  response.headers = {{"x-ratelimit-limit", "5000"},
                      {"x-ratelimit-remaining", "0"},
                      {"x-ratelimit-reset", std::to_string(reset_epoch)}};
  fail(method, path_suffix, std::move(response), times);
}

// Every request needs a User-Agent: without one GitHub answers 403 with this text
// (https://docs.github.com/en/rest/using-the-rest-api/getting-started-with-the-rest-api#user-agent,
// the text as https://gitlab.com/gitlab-org/gitlab/-/merge_requests/43852 quotes it).
bool GitHubFake::admit(const RecordedRequest& request) {
  refusal_.reset();
  if (request.header("User-Agent").empty()) {
    ScriptedResponse refusal;
    refusal.status = 403;
    refusal.content_type = "text/plain";
    refusal.body =
        "Request forbidden by administrative rules. Please make sure your request has a "
        "User-Agent header (https://docs.github.com/en/rest/overview/"
        "resources-in-the-rest-api#user-agent-required). Check https://developer.github.com for "
        "other possible causes.";
    refusal_ = refusal;
    return false;
  }
  if (request.header("Authorization") != "Bearer " + token_) return false;
  // About 80 content-generating requests a minute are allowed (the rate-limit page above).
  if (content_limit_ > 0 && (request.method == "POST" || request.method == "PATCH") &&
      !request.path.ends_with("/graphql") && ++content_count_ > content_limit_) {
    content_count_ = 0;
    refusal_ = secondary_limit(403, 60);
    return false;
  }
  return true;
}

ScriptedResponse GitHubFake::pull(int64_t pr) const {
  return json(200, {{"number", pr},
                    {"state", "open"},
                    {"user", {{"login", pull_author_}}},
                    {"head", {{"ref", "feature"}, {"sha", head_sha(pr)}}},
                    {"base", {{"ref", default_branch_}}},
                    {"changed_files", files_.contains(pr) ? files_.at(pr).size() : 0}});
}

std::optional<ScriptedResponse> GitHubFake::check_anchor(int64_t pr, const Json& comment,
                                                         bool in_review) const {
  // `field` names the member refused; `rest` follows it in both forms of the text.
  auto refuse = [&](const std::string& name, const std::string& rest) {
    if (in_review) {
      std::string words = name;
      std::replace(words.begin(), words.end(), '_', ' ');
      return json(422, {{"message", "Unprocessable Entity"},
                        {"errors", Json::array({"Pull request review thread " + words + rest})},
                        {"documentation_url", kReviewDocs},
                        {"status", "422"}});
    }
    return json(
        422, {{"message", "Validation Failed"},
              {"errors", Json::array({{{"resource", "PullRequestReviewComment"},
                                       {"code", "custom"},
                                       {"field", "pull_request_review_thread." + name},
                                       {"message", "pull_request_review_thread." + name + rest}}})},
              {"documentation_url", "https://docs.github.com/rest"}});
  };
  const Json* patch = nullptr;
  if (auto files = files_.find(pr); files != files_.end()) {
    for (const Json& f : files->second) {
      if (f.value("filename", "") == field(comment, "path") && f.contains("patch")) {
        patch = &f["patch"];
      }
    }
  }
  if (patch == nullptr || !patch->is_string()) return refuse("line", " must be part of the diff");
  const PatchLines lines = patch_lines(patch->get<std::string>());
  const Json& line = field(comment, "line");
  if (line.is_null()) {
    const Json& position = field(comment, "position");
    if (!position.is_number_integer() || position.get<int64_t>() < 1 ||
        position.get<int64_t>() > lines.positions) {
      return refuse("position", " is invalid");
    }
    return std::nullopt;
  }
  auto side_lines = [&](const Json& side) -> const std::map<int64_t, int>* {
    if (side.is_null() || side == Json("RIGHT")) return &lines.right;
    return side == Json("LEFT") ? &lines.left : nullptr;
  };
  const auto* end_side = side_lines(field(comment, "side"));
  if (!line.is_number_integer() || end_side == nullptr ||
      !end_side->contains(line.get<int64_t>())) {
    return refuse("line", " must be part of the diff");
  }
  const Json& start = field(comment, "start_line");
  if (start.is_null()) return std::nullopt;
  if (!start.is_number_integer() || start.get<int64_t>() >= line.get<int64_t>()) {
    return refuse("start_line", " must precede the end line.");
  }
  const Json& start_side_name = field(comment, "start_side");
  const auto* start_side =
      side_lines(start_side_name.is_null() ? field(comment, "side") : start_side_name);
  if (start_side == nullptr || !start_side->contains(start.get<int64_t>())) {
    return refuse("start_line", " must be part of the diff");
  }
  if (start_side->at(start.get<int64_t>()) != end_side->at(line.get<int64_t>())) {
    return refuse("start_line", " must be part of the same hunk as the line.");
  }
  return std::nullopt;
}

ScriptedResponse GitHubFake::body_too_long(const char* resource) {
  return json(422, {{"message", "Validation Failed"},
                    {"errors", Json::array({{{"resource", resource},
                                             {"code", "unprocessable"},
                                             {"field", "data"},
                                             {"message",
                                              "Body is too long (maximum is 65536 "
                                              "characters)"}}})},
                    {"documentation_url", kDocs}});
}

// A file as the contents API sends it: base64 wrapped at 60 columns; a folder as its listing.
// docs.github.com/rest/repos/contents#get-repository-content: a file "between 1-100 MB" is served
// whole only with the raw media type (application/vnd.github.raw+json; also
// github.blog/changelog/2022-05-03-increased-file-size-limit-when-retrieving-file-contents-via-rest-api);
// with the JSON one its "encoding" is "none" and its "content" empty (observed:
// github.com/githubocto/flat-viewer/issues/41). Over 100 MB the page says only "not supported":
// no source shows that answer, so the fake gives the 403 "too_large" the endpoint gave above its
// former 1 MB limit (github.com/octokit/core.js/issues/414), in those words.
// A link whose target is a file of the repository answers with that file, any other link
// (a folder, a path outside the repository, an absolute one) with an object of type "symlink"
// and its "target"; a submodule answers with type "submodule" and its "submodule_git_url" (the
// same page).
ScriptedResponse GitHubFake::contents(const RecordedRequest& request,
                                      const std::string& path) const {
  const std::string name = path.substr(path.rfind('/') + 1);
  if (auto it = repo_submodules_.find(path); it != repo_submodules_.end()) {
    return json(200, {{"type", "submodule"},
                      {"submodule_git_url", it->second},
                      {"size", 0},
                      {"name", name},
                      {"path", path},
                      {"sha", support::sha1_hex(it->second)}});
  }
  std::string file = path;
  if (auto it = repo_links_.find(path); it != repo_links_.end()) {
    const std::string folder =
        path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/') + 1);
    const std::string target =
        std::filesystem::path(folder + it->second).lexically_normal().generic_string();
    // An absolute target names a path of the machine, never one of the repository.
    if (it->second.starts_with('/') || !repo_files_.contains(target)) {
      return json(200, {{"type", "symlink"},
                        {"target", it->second},
                        {"size", it->second.size()},
                        {"name", name},
                        {"path", path},
                        {"sha", support::sha1_hex(path)}});
    }
    file = target;
  }
  if (auto it = repo_files_.find(file); it != repo_files_.end()) {
    static constexpr std::size_t kLargestServed = std::size_t{100} * 1000 * 1000;
    if (it->second.size() > kLargestServed) {
      return json(
          403, {{"message",
                 "This API returns blobs up to 1 MB in size. The requested blob is too "
                 "large to fetch via the API, but you can use the Git Data API to "
                 "request blobs up to 100 MB in size."},
                {"errors",
                 Json::array({{{"resource", "Blob"}, {"field", "data"}, {"code", "too_large"}}})},
                {"documentation_url", kDocs}});
    }
    const std::string accept = request.header("Accept");
    if (accept == "application/vnd.github.raw+json" || accept == "application/vnd.github.raw") {
      return {.status = 200, .body = it->second, .content_type = "application/vnd.github.raw"};
    }
    const bool inline_text = it->second.size() <= inline_file_cap_;
    const std::string encoded = inline_text ? support::base64_encode(it->second) : "";
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 60) wrapped += encoded.substr(i, 60) + "\n";
    return json(200, {{"type", "file"},
                      {"encoding", inline_text ? "base64" : "none"},
                      {"size", it->second.size()},
                      {"name", file.substr(file.rfind('/') + 1)},
                      {"path", file},
                      {"content", wrapped}});
  }
  // A folder lists its own entries only, each file or subfolder once, in name order
  // (docs.github.com/rest/repos/contents#get-repository-content: "an array of objects, one
  // object for each item in the directory"); a folder no file lies in does not exist in git.
  // A submodule is listed as a "file" ("for backwards compatibility", the same page), its
  // "submodule_git_url" beside it; a link as "symlink", without its "target" (observed:
  // github.com/mdiep/Tentacle/pull/51, "a symlink in a directory doesn't have a target").
  std::map<std::string, Json> entries;
  for (const auto& [at, text] : repo_files_)
    entries[at] = {{"type", "file"}, {"size", text.size()}};
  for (const auto& [at, target] : repo_links_) {
    entries[at] = {{"type", "symlink"}, {"size", target.size()}};
  }
  for (const auto& [at, url] : repo_submodules_) {
    entries[at] = {{"type", "file"}, {"size", 0}, {"submodule_git_url", url}};
  }
  Json listing = Json::array();
  std::string last_folder;
  for (const auto& [at, shape] : entries) {
    if (!at.starts_with(path + "/")) continue;
    const std::string rest = at.substr(path.size() + 1);
    const std::size_t slash = rest.find('/');
    const std::string entry = rest.substr(0, slash);
    if (slash != std::string::npos && entry == last_folder) continue;
    if (slash != std::string::npos) last_folder = entry;
    Json item = slash == std::string::npos ? shape : Json{{"type", "dir"}, {"size", 0}};
    item["name"] = entry;
    item["path"] = path + "/" + entry;
    item["sha"] = support::sha1_hex(path + "/" + entry);
    listing.push_back(item);
  }
  return listing.empty() ? error(404) : json(200, listing);
}

// GitHub's error bodies: a "message" and a "documentation_url"; "Bad credentials" for a bad
// token, "Not Found" for a repository or resource that does not exist or is hidden, "Problems
// parsing JSON", and "Validation Failed" with an "errors" list for a missing or invalid field
// (https://docs.github.com/en/rest/using-the-rest-api/troubleshooting-the-rest-api,
// https://docs.github.com/en/rest/overview/resources-in-the-rest-api#client-errors).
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

void GitHubFake::replace_file(int64_t pr, Json entry) {
  std::lock_guard lock(mutex_);
  for (Json& file : files_[pr]) {
    if (file.value("filename", "") == entry.value("filename", "")) file = entry;
  }
}

int64_t GitHubFake::add_review_comment(int64_t pr, Json comment) {
  std::lock_guard lock(mutex_);
  if (!comment.contains("id")) comment["id"] = ++next_id_;
  if (!comment.contains("created_at")) comment["created_at"] = "2024-01-01T00:00:00Z";
  if (!comment.contains("user")) comment["user"] = {{"login", account_}};
  comments_[pr].push_back(comment);
  return comment["id"].is_number_integer() ? comment["id"].get<int64_t>() : -1;
}

int64_t GitHubFake::add_issue_comment(int64_t pr, Json comment) {
  std::lock_guard lock(mutex_);
  if (!comment.contains("id")) comment["id"] = ++next_id_;
  if (!comment.contains("user")) comment["user"] = {{"login", account_}};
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

void GitHubFake::set_token_permissions(std::map<std::string, std::string> permissions) {
  std::lock_guard lock(mutex_);
  permissions_ = std::move(permissions);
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
    // Resolving is gated on the token's `contents: write`, not on `pull-requests: write`: a
    // token with `contents: read` gets FORBIDDEN "Resource not accessible by integration" beside
    // a null result (github.com/github/gh-aw/issues/35726, reproduced with the Actions job token
    // in github.com/oven-sh/bun/pull/40468 and github.com/oven-sh/bun/pull/36959).
    if (permissions_["contents"] != "write") {
      return json(200, {{"data", {{"resolveReviewThread", nullptr}}},
                        {"errors",
                         Json::array({{{"type", "FORBIDDEN"},
                                       {"path", Json::array({"resolveReviewThread"})},
                                       {"message", "Resource not accessible by integration"}}})}});
    }
    const std::string thread = variables.value("threadId", "");
    for (auto& [pr, list] : comments_) {
      for (const Json& c : list) {
        if (!c.contains("in_reply_to_id") && thread_node_id(c["id"]) == thread) {
          resolved_[c["id"]] = true;
          // An installation token (the Actions job token) acts as an app, not as a User (the
          // type of resolvedBy, below).
          resolved_by_[c["id"]] = user_endpoint_ ? account_ : "";
          return json(200,
                      {{"data", {{"resolveReviewThread", {{"thread", {{"isResolved", true}}}}}}}});
        }
      }
    }
    return json(200, {{"data", {{"resolveReviewThread", nullptr}}},
                      {"errors", Json::array({{{"type", "NOT_FOUND"},
                                               {"message", "Could not resolve to a node"}}})}});
  }
  if (query.find("viewer") != std::string::npos) {
    return json(200, {{"data", {{"viewer", {{"login", account_}}}}}});
  }
  if (query.find("reviewThreads") == std::string::npos) {
    return json(200, {{"errors", Json::array({{{"message", "unsupported query"}}})}});
  }
  if (variables.value("owner", "") != owner_ || variables.value("name", "") != repo_) {
    return json(200, {{"data", {{"repository", nullptr}}},
                      {"errors", Json::array({{{"type", "NOT_FOUND"}}})}});
  }
  // databaseId is a GraphQL Int (32 bits): for today's ids GitHub answers an error beside the
  // data and fullDatabaseId (a BigInt, sent as text) is the field that works
  // (https://github.com/Jamie-BitFlight/claude_skills/issues/3595; the message is the GraphQL
  // Int's, as https://github.com/nautobot/nautobot/issues/428 shows it).
  const bool wants_database_id = query.find("databaseId") != std::string::npos;
  const bool wants_full_id = query.find("fullDatabaseId") != std::string::npos;
  Json errors = Json::array();
  std::vector<Json> threads;
  for (const Json& c : comments_[variables.value("pr", int64_t{0})]) {
    if (c.contains("in_reply_to_id")) continue;
    const int64_t id = c["id"].get<int64_t>();
    Json node = Json::object();
    if (wants_database_id) {
      if (id > 2147483647) {
        node["databaseId"] = nullptr;
        errors.push_back(
            {{"message",
              "Int cannot represent non 32-bit signed integer value: " + std::to_string(id)},
             {"path", Json::array({"repository", "pullRequest", "reviewThreads", "nodes",
                                   threads.size(), "comments", "nodes", 0, "databaseId"})}});
      } else {
        node["databaseId"] = id;
      }
    }
    if (wants_full_id) node["fullDatabaseId"] = std::to_string(id);
    const bool resolved = resolved_.contains(id) && resolved_.at(id);
    Json thread = {{"id", thread_node_id(id)}, {"isResolved", resolved}};
    // resolvedBy is typed User ("The user who resolved this thread.",
    // docs.github.com/en/graphql/reference/objects#pullrequestreviewthread): null while the
    // thread is open. That it is null when an app resolved it is read from the type (an app is
    // a Bot, not a User); no public report shows GitHub's answer, so the fake takes the answer
    // that gives the system the least.
    if (query.find("resolvedBy") != std::string::npos) {
      const std::string by = resolved && resolved_by_.contains(id) ? resolved_by_.at(id) : "";
      thread["resolvedBy"] = by.empty() ? Json(nullptr) : Json{{"login", by}};
    }
    thread["comments"] = {{"nodes", Json::array({node})}};
    threads.push_back(std::move(thread));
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
  Json answer = {{"data", {{"repository", {{"pullRequest", {{"reviewThreads", page}}}}}}}};
  if (!errors.empty()) answer["errors"] = errors;
  return json(200, answer);
}

}  // namespace praxo::testing
