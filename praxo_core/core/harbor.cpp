#include "praxo_core/core/harbor.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/markdown.hpp"
#include "praxo_core/support/redact.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::harbor {

namespace hl = praxo::core::hostlink;
using support::Json;
using switchboard::Log;

namespace {

// GitHub answered, and its answer refuses: unlike a request whose answer was lost.
struct GraphqlRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A self-hosted server's token must never reach the public service: the GraphQL endpoint is
// derived from the REST root the adapter was configured with.
std::string graphql_endpoint(const std::string& base_url) {
  static constexpr std::string_view kEnterpriseRest = "/api/v3";
  if (base_url.ends_with(kEnterpriseRest)) {
    return base_url.substr(0, base_url.size() - kEnterpriseRest.size()) + "/api/graphql";
  }
  return base_url + "/graphql";
}

using praxo::support::member;

std::string text_or_empty(const Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : support::str_of(value);
}

// The id of a posted review comment when the reply carries one: the first element of
// "comments" (a review reply shaped that way) or, failing that, nothing.
std::optional<Json> first_comment_id(const Json& reply) {
  const Json& comments = member(reply, "comments");
  if (!comments.is_array() || comments.empty()) return std::nullopt;
  if (!comments.front().is_object()) throw std::invalid_argument("review comment is not an object");
  return member(comments.front(), "id");
}

}  // namespace

Harbor::Harbor(std::string token, std::string repo, std::string base_url,
               std::string webhook_secret)
    : token_(std::move(token)),
      repo_(std::move(repo)),
      base_url_(strip_trailing_slashes(std::move(base_url))),
      webhook_secret_(std::move(webhook_secret)),
      graphql_url_(graphql_endpoint(base_url_)) {}

support::Headers Harbor::headers() const {
  return {{"Authorization", "Bearer " + token_},
          {"Accept", "application/vnd.github+json"},
          {"X-GitHub-Api-Version", GITHUB_API_VERSION}};
}

support::HttpResponse Harbor::exchange(const std::string& method, const std::string& url,
                                       const std::optional<Json>& body) const {
  // Whatever this backend writes makes the listings it keeps stale; a GraphQL query writes
  // nothing.
  const Json& query = body ? member(*body, "query") : Json();
  const bool reads = method == "GET" || (url == graphql_url_ && query.is_string() &&
                                         query.get_ref<const std::string&>().starts_with("query"));
  if (!reads) {
    account_->comments_changed();
    issue_listings_.clear();
  }
  std::optional<Json> sent = body;
  // Only a write of comment bodies asks for the account (GraphQL carries none).
  if (sent && method != "GET" && sent->is_object() &&
      (sent->contains("body") || sent->contains("comments")) && seals()) {
    hl::seal_payload(seal_key_, *sent);
  }
  return hl::send_waiting_out_rate_limits(hl::platform_request(method, url, headers(), sent),
                                          *clock_, run_budget());
}

Json Harbor::request(const std::string& method, const std::string& path,
                     const std::optional<Json>& body) const {
  const std::string url = base_url_ + path;
  return read_reply(exchange(method, url, body), url);
}

Json Harbor::read_reply(const support::HttpResponse& res, const std::string& url) const {
  if (hl::is_success(res.status)) return support::parse_json(res.body);
  const std::string reason = hl::reason_phrase(res.status);
  const std::string code = std::to_string(res.status);
  // A rate limit is no question of rights: say so. The answer's own text stays out, as an
  // echo of the request could carry the token.
  if (auto wait = hl::github_rate_limit_wait(res, clock_->now())) {
    throw std::runtime_error(
        "GitHub rate limit exceeded " + code + ": " + reason + " (try again in " +
        std::to_string(std::chrono::ceil<std::chrono::seconds>(*wait).count()) + " s)");
  }
  if (res.status == 401 || res.status == 403) {
    throw std::invalid_argument("GitHub auth error " + code + ": " + reason);
  }
  if (res.status == 404) throw std::runtime_error("GitHub resource not found: " + url);
  if (res.status >= 500) throw std::runtime_error("GitHub server error " + code + ": " + reason);
  // GitHub says what it could not take (a line outside the diff, a body too long): the user
  // needs its words to act on them.
  if (res.status == 422) {
    const std::string words = refusal_words(res.body);
    throw hl::HttpError(res.status, words.empty() ? reason : reason + ": " + words, url, res.body);
  }
  throw hl::status_error(res, url);
}

std::string Harbor::repo_path() const {
  const std::size_t slash = repo_.find('/');
  if (slash == std::string::npos) {
    throw std::invalid_argument("repository is not owner/name: " + support::repr_of(repo_));
  }
  return "/repos/" + hl::path_segment(repo_.substr(0, slash)) + "/" +
         hl::path_segment(repo_.substr(slash + 1));
}

std::string Harbor::pr_path(int64_t pr_id) const {
  return repo_path() + "/pulls/" + std::to_string(pr_id);
}

// Follows the Link header's next page on the configured server only, up to the page cap.
std::vector<Json> Harbor::list_all(const std::string& path, const char* what, int64_t pr_id) const {
  return hl::read_listing(
      hl::Paging::GITHUB, base_url_ + path + "?per_page=" + std::to_string(hl::LISTING_PAGE_SIZE),
      [this](const std::string& url) {
        hl::Page page{.response = exchange("GET", url, std::nullopt)};
        page.body = read_reply(page.response, url);
        hl::unseal_listing(seal_key_, page.body);
        return page;
      },
      "listing reply",
      [&](std::size_t pages) {
        Log::cli().warning("%s: stopped after %d pages for PR %d", what,
                           static_cast<int64_t>(pages), pr_id);
      });
}

namespace {

// "Responses include a maximum of 3000 files" (docs.github.com/rest/pulls/pulls#list-pull-
// requests-files).
constexpr int64_t kMaxListedFiles = 3000;

}  // namespace

std::vector<models::FileChange> Harbor::get_diff(int64_t pr_id) {
  std::vector<models::FileChange> files;
  int64_t listed = 0;
  listing_cut.clear();
  for (std::size_t page = 1;; ++page) {
    const Json reply =
        request("GET", pr_path(pr_id) + "/files?per_page=" + std::to_string(hl::LISTING_PAGE_SIZE) +
                           "&page=" + std::to_string(page));
    if (reply.is_null() || (reply.is_array() && reply.empty())) break;
    if (!reply.is_array()) throw std::invalid_argument("files reply is not a list");
    for (const Json& entry : reply) {
      if (!entry.is_object()) continue;
      ++listed;
      const Json& name = member(entry, "filename");
      if (!name.is_string()) throw std::invalid_argument("file entry without filename");
      const std::string status = text_or_empty(member(entry, "status"));
      models::FileChange change;
      change.file_path = name.get<std::string>();
      change.change_type = status == "added"     ? "added"
                           : status == "removed" ? "deleted"
                                                 : "modified";
      change.additions = support::int_of(member(entry, "additions")).value_or(0);
      change.deletions = support::int_of(member(entry, "deletions")).value_or(0);
      change.diff = text_or_empty(member(entry, "patch"));
      if (status == "renamed") {
        change.previous_path = text_or_empty(member(entry, "previous_filename"));
      }
      // GitHub sends no patch for a binary file or a diff too large to show
      // (https://github.com/octokit/octokit.net/issues/1521): the file is named as left out.
      // A rename without changes has none either, and nothing in it to review.
      if (!entry.contains("patch")) {
        if (status == "renamed" && change.additions == 0 && change.deletions == 0) continue;
        change.left_out_reason = "no diff from GitHub (binary, or too large to show)";
        Log::cli().warning("\u26A0 %s not reviewed: GitHub sends no diff for it", change.file_path);
      }
      files.push_back(std::move(change));
    }
    if (reply.size() < static_cast<std::size_t>(hl::LISTING_PAGE_SIZE)) break;
    if (page >= hl::MAX_LISTING_PAGES) {
      Log::cli().warning("get_diff: stopped after %d pages for PR %d", static_cast<int64_t>(page),
                         pr_id);
      break;
    }
  }
  // GitHub lists at most kMaxListedFiles files of a pull request and says so nowhere in the
  // listing; the pull request's own count tells a cut listing from a whole one.
  std::optional<int64_t> changed;
  try {
    changed = support::int_of(member(request("GET", pr_path(pr_id)), "changed_files"));
  } catch (const std::exception& e) {
    // Unknown, the count cannot clear a listing that holds GitHub's most.
    Log::cli().warning("cannot read the changed-file count of PR %d: %s", pr_id, e.what());
    if (listed >= kMaxListedFiles) {
      listing_cut = "GitHub listed " + std::to_string(listed) +
                    " files, the most it lists, and the pull request's own count could not be "
                    "read; any further files were not reviewed";
    }
  }
  if (changed && *changed > listed) {
    listing_cut = "GitHub listed " + std::to_string(listed) + " of the pull request's " +
                  std::to_string(*changed) + " changed files; the other " +
                  std::to_string(*changed - listed) + " were not reviewed";
  }
  if (!listing_cut.empty()) Log::cli().warning("\u26A0 %s", listing_cut);
  return files;
}

const std::string& Harbor::head_sha(int64_t pr_id) const {
  if (auto it = head_shas_.find(pr_id); it != head_shas_.end()) return it->second;
  std::string sha;
  try {
    sha = text_or_empty(member(member(request("GET", pr_path(pr_id)), "head"), "sha"));
  } catch (const std::exception& e) {
    Log::cli().warning("Could not read the head commit of PR %d: %s", pr_id, e.what());
  }
  return head_shas_[pr_id] = sha;
}

// Anchored to the head commit whose diff was reviewed, so that a push during the run leaves the
// comments marked outdated instead of moved onto other lines.
Json Harbor::review_payload(int64_t pr_id, Json comments) const {
  Json payload = Json::object();
  if (const std::string& sha = head_sha(pr_id); !sha.empty()) payload["commit_id"] = sha;
  payload["event"] = "COMMENT";
  payload["comments"] = std::move(comments);
  return payload;
}

// Posts a review of one comment. The platform's review reply carries the review's id, not
// the comment's, so the comment id is read from the review's comments when the reply has none.
// Once the review is accepted the comment is on the pull request: a read-back that fails
// yields the empty id, never a failure, so the comment is neither reported lost nor posted again.
std::optional<std::string> Harbor::post_review(int64_t pr_id, const Json& comment) const {
  const Json payload = review_payload(pr_id, Json::array({comment}));
  const Json reply = request("POST", pr_path(pr_id) + "/reviews", payload);
  try {
    if (auto id = first_comment_id(reply)) return hl::id_text(*id).value_or("");
    const auto review_id = hl::id_text(member(reply, "id"));
    if (!review_id) throw std::invalid_argument("review answer without id");
    const Json comments =
        request("GET", pr_path(pr_id) + "/reviews/" + hl::path_segment(*review_id) + "/comments");
    if (!comments.is_array() || comments.empty()) {
      throw std::invalid_argument("the review lists no comment");
    }
    return hl::id_text(member(comments.front(), "id")).value_or("");
  } catch (const std::exception& e) {
    Log::cli().warning("The comment just posted on PR %d could not be read back: %s", pr_id,
                       e.what());
    return std::string();
  }
}

std::optional<std::string> Harbor::post_review_comment(int64_t pr_id,
                                                       const hl::DiffPosition& position,
                                                       const std::string& body,
                                                       int64_t replacement_line_count) {
  Json comment = {{"path", position.file_path}};
  if (replacement_line_count > 1) {
    comment["start_line"] = position.line_number;
    comment["start_side"] = "RIGHT";
    comment["line"] = position.line_number + (replacement_line_count - 1);
  } else {
    comment["line"] = position.line_number;
  }
  comment["side"] = "RIGHT";
  comment["body"] = body;
  try {
    return post_review(pr_id, comment);
  } catch (const std::exception& e) {
    Log::cli().error("post_review_comment failed for PR %d: %s", pr_id, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> Harbor::post_review_comment_with_params(
    int64_t pr_id, const Json& api_params, const std::string& body,
    int64_t /*replacement_line_count*/) {
  if (!api_params.is_object()) throw std::invalid_argument("api_params must be a mapping");
  Json comment = api_params;
  comment["body"] = body;
  try {
    auto id = post_review(pr_id, comment);
    switchboard::log_comment_posted({.platform = "github",
                                     .pr_id = pr_id,
                                     .comment_id = id && !id->empty() ? id : std::nullopt,
                                     .api_params = api_params});
    return id;
  } catch (const std::exception& e) {
    Log::cli().error("post_review_comment_with_params failed for PR %d: %s", pr_id, e.what());
    return std::nullopt;
  }
}

std::optional<std::vector<std::optional<std::string>>> Harbor::post_review_batch(
    int64_t pr_id, const std::vector<Json>& comments) {
  Json review_id;
  try {
    const Json reply =
        request("POST", pr_path(pr_id) + "/reviews", review_payload(pr_id, Json(comments)));
    review_id = member(reply, "id");
  } catch (const std::exception& e) {
    Log::cli().warning("One review of %d comments was refused for PR %d: %s",
                       static_cast<int64_t>(comments.size()), pr_id, e.what());
    return std::nullopt;
  }
  // The review's answer names no comment: its comments are matched back by path and body.
  std::vector<std::optional<std::string>> ids(comments.size());
  try {
    const auto id = hl::id_text(review_id);
    if (!id) throw std::invalid_argument("review answer without id");
    std::vector<Json> posted =
        list_all(pr_path(pr_id) + "/reviews/" + hl::path_segment(*id) + "/comments",
                 "post_review_batch", pr_id);
    for (std::size_t i = 0; i < comments.size(); ++i) {
      for (Json& item : posted) {
        if (item.is_object() && member(item, "path") == member(comments[i], "path") &&
            member(item, "body") == member(comments[i], "body")) {
          ids[i] = hl::id_text(member(item, "id"));
          item = nullptr;  // each posted comment answers for one sent comment
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    Log::cli().warning("The comments of the review just posted on PR %d could not be read: %s",
                       pr_id, e.what());
  }
  return ids;
}

std::optional<std::string> Harbor::post_summary_comment(int64_t pr_id, const std::string& body) {
  try {
    const Json reply =
        request("POST", repo_path() + "/issues/" + std::to_string(pr_id) + "/comments",
                Json{{"body", body}});
    if (!reply.is_object()) throw std::invalid_argument("comment reply is not an object");
    return hl::id_text(member(reply, "id"));
  } catch (const std::exception& e) {
    Log::cli().error("post_summary_comment failed for PR %d: %s", pr_id, e.what());
    return std::nullopt;
  }
}

bool Harbor::update_comment(int64_t pr_id, const std::string& comment_id, const std::string& body) {
  try {
    (void)request("PATCH", repo_path() + "/issues/comments/" + hl::path_segment(comment_id),
                  Json{{"body", body}});
    return true;
  } catch (const std::exception& e) {
    Log::cli().error("update_comment failed for PR %d comment %s: %s", pr_id, comment_id, e.what());
    return false;
  }
}

void Harbor::forget_listings(int64_t pr_id) {
  account_->comments_changed();
  issue_listings_.erase(pr_id);
  listings_.erase(pr_id);
  threads_.erase(pr_id);
}

std::vector<Json> Harbor::get_existing_comments(int64_t pr_id) {
  if (auto kept = account_->kept_listing(existing_name(pr_id))) return std::move(*kept);
  auto comments = read_existing_comments(pr_id);
  if (!comments) {
    failed_listings.push_back("pulls/" + std::to_string(pr_id) + "/comments");
    return {};
  }
  account_->keep_listing(existing_name(pr_id), *comments);
  return std::move(*comments);
}

std::string Harbor::existing_name(int64_t pr_id) const {
  return hl::github_comments_listing(pr_id);
}

std::optional<std::vector<Json>> Harbor::read_existing_comments(int64_t pr_id) {
  std::vector<Json> comments;
  try {
    comments = list_all(pr_path(pr_id) + "/comments", "get_existing_comments", pr_id);
    listings_[pr_id] = comments;
  } catch (const std::exception& e) {
    Log::cli().error("get_existing_comments failed for PR %d: %s", pr_id, e.what());
    return std::nullopt;
  }
  // The REST listing has no resolved flag; the GraphQL review threads do. Each thread's first
  // comment carries it under the key the GitLab backend uses for its discussions.
  bool any_thread = false;
  for (const Json& c : comments)
    any_thread = any_thread || !member(c, "in_reply_to_id").is_number();
  if (!any_thread) return comments;
  try {
    std::map<std::string, bool> resolved;
    std::map<std::string, Json> closers;
    std::map<std::string, std::string> thread_ids;
    for_each_thread(pr_id, [&](const Json& thread, const std::string& first_comment) {
      resolved[first_comment] = member(thread, "isResolved") == Json(true);
      closers[first_comment] = member(member(thread, "resolvedBy"), "login");
      if (const auto id = hl::id_text(member(thread, "id"))) thread_ids.emplace(first_comment, *id);
      return false;
    });
    // The same walk serves the run's thread lookups: the threads are read once per run.
    threads_.emplace(pr_id, std::move(thread_ids));
    for (Json& c : comments) {
      if (!c.is_object()) continue;
      const auto id = hl::id_text(member(c, "id"));
      if (auto it = id ? resolved.find(*id) : resolved.end(); it != resolved.end()) {
        c["_discussion_resolved"] = it->second;
        if (it->second)
          c["_thread_resolved_by"] = {{"login", hl::github_thread_closer(c, closers[*id])}};
      }
    }
  } catch (const std::exception& e) {
    // Without it an open thread cannot be told from one a person closed: the listing is not
    // read whole.
    Log::cli().warning("Reading the review threads' resolved state failed for PR %d: %s", pr_id,
                       e.what());
    return std::nullopt;
  }
  return comments;
}

std::vector<Json> Harbor::get_issue_comments(int64_t pr_id) {
  if (auto kept = issue_listings_.find(pr_id); kept != issue_listings_.end()) return kept->second;
  try {
    return issue_listings_[pr_id] =
               list_all(repo_path() + "/issues/" + std::to_string(pr_id) + "/comments",
                        "get_issue_comments", pr_id);
  } catch (const std::exception& e) {
    Log::cli().error("get_issue_comments failed for PR %d: %s", pr_id, e.what());
    failed_listings.push_back("issues/" + std::to_string(pr_id) + "/comments");
    return {};
  }
}

hl::DiffPosition Harbor::resolve_position(const std::string& file_path, int64_t line_number,
                                          const std::string& diff) {
  return hl::translate_github_position(file_path, line_number, diff);
}

std::string Harbor::refusal_words(const std::string& body) const {
  Json reply;
  try {
    reply = support::parse_json(body);
  } catch (const std::exception&) {
    return "";
  }
  // The errors say what was refused; the message ("Validation Failed") only when they do not.
  std::vector<std::string> words;
  if (const Json& errors = member(reply, "errors"); errors.is_array()) {
    for (const Json& e : errors) {
      if (e.is_string()) words.push_back(e.get<std::string>());
      if (const Json& text = member(e, "message"); text.is_string()) {
        words.push_back(text.get<std::string>());
      }
    }
  }
  if (const Json& message = member(reply, "message"); words.empty() && message.is_string()) {
    words.push_back(message.get<std::string>());
  }
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : "; ") + w;
  // An echo of the request may carry the token; the words are the platform's, not ours.
  joined = support::markdown::safe_text(support::redacted(joined, token_));
  constexpr std::size_t kMostShown = 500;
  if (support::utf8::length(joined) > kMostShown) {
    joined = support::utf8::slice(joined, 0, static_cast<std::ptrdiff_t>(kMostShown)) + "…";
  }
  return joined;
}

Json Harbor::suggestion_comment(const hl::DiffPosition& position,
                                const fixsmith::CodeFix& code_fix) {
  // The model's text and code: a fence no fixed line can close, prose that mentions no one.
  const std::string fence = praxo::support::markdown::fence_for(code_fix.fixed_lines);
  const std::string body =
      praxo::support::markdown::safe_text(code_fix.explanation) + "\n\n" + fence + "suggestion\n" +
      hl::join_lines(code_fix.fixed_lines) + "\n" + fence +
      "\n\n*🤖 Ruvel suggestion (confidence: " + hl::whole_percent(code_fix.confidence) +
      "%)*\n\n" + fixsmith::suggestion_marker(position.file_path, code_fix) + "\n";
  Json comment = {{"path", position.file_path}};
  // The suggestion is anchored on exactly the lines the fix replaces, so that applying it
  // replaces those and no other. Lines, not the sequential diff position, which the platform
  // is closing down.
  const bool ranged = code_fix.start_line >= 1 && code_fix.end_line >= code_fix.start_line;
  if (ranged && code_fix.end_line > code_fix.start_line) {
    comment["start_line"] = code_fix.start_line;
    comment["start_side"] = "RIGHT";
  }
  comment["line"] = ranged ? code_fix.end_line : position.line_number;
  comment["side"] = "RIGHT";
  comment["body"] = body;
  return comment;
}

bool Harbor::post_suggested_change(int64_t pr_id, const hl::DiffPosition& position,
                                   const fixsmith::CodeFix& code_fix) {
  try {
    const Json payload =
        review_payload(pr_id, Json::array({suggestion_comment(position, code_fix)}));
    (void)request("POST", pr_path(pr_id) + "/reviews", payload);
    return true;
  } catch (const std::exception& e) {
    Log::cli().error("post_suggested_change failed for PR %d: %s", pr_id, e.what());
    return false;
  }
}

std::vector<bool> Harbor::post_suggested_changes(int64_t pr_id,
                                                 const std::vector<hl::SuggestedChange>& changes) {
  if (changes.size() < 2) return hl::SuggestedChangePoster::post_suggested_changes(pr_id, changes);
  Json comments = Json::array();
  for (const hl::SuggestedChange& c : changes) {
    comments.push_back(suggestion_comment(c.position, c.fix));
  }
  try {
    (void)request("POST", pr_path(pr_id) + "/reviews", review_payload(pr_id, comments));
    return std::vector<bool>(changes.size(), true);
  } catch (const hl::HttpError& e) {
    if (e.status() != 422) {
      Log::cli().error("post_suggested_changes failed for PR %d: %s", pr_id, e.what());
      return std::vector<bool>(changes.size(), false);
    }
    Log::cli().warning(
        "One review of %d suggestions was refused for PR %d: %s; each is offered "
        "alone",
        static_cast<int64_t>(changes.size()), pr_id, e.what());
  } catch (const std::exception& e) {
    // The review may have landed with its answer lost: offering the suggestions again could
    // show them twice. The next run finds what landed by its markers.
    Log::cli().error("post_suggested_changes failed for PR %d: %s", pr_id, e.what());
    return std::vector<bool>(changes.size(), false);
  }
  return hl::SuggestedChangePoster::post_suggested_changes(pr_id, changes);
}

Json Harbor::graphql(const std::string& query, const Json& variables) const {
  const Json payload = {{"query", query}, {"variables", variables}};
  const support::HttpResponse res = exchange("POST", graphql_url_, payload);
  if (!hl::is_success(res.status)) {
    std::string what = "GraphQL HTTP error " + std::to_string(res.status) + ": " +
                       hl::reason_phrase(res.status) + " — " + res.body;
    // A client error is GitHub's answer; a server error, a time-out or a rate limit may hide a
    // write that landed.
    if (res.status >= 400 && res.status < 500 && res.status != 408 && res.status != 429) {
      throw GraphqlRefusal(std::move(what));
    }
    throw std::runtime_error(std::move(what));
  }
  Json result = support::parse_json(res.body);
  if (result.is_object() && result.contains("errors")) {
    std::string what = "GraphQL error: " + support::dumps(result["errors"]);
    if (hl::github_errors_refuse(result["errors"])) throw GraphqlRefusal(std::move(what));
    throw std::runtime_error(std::move(what));
  }
  return result;
}

const std::vector<Json>& Harbor::review_comment_listing(int64_t pr_id) const {
  if (auto it = listings_.find(pr_id); it != listings_.end()) return it->second;
  // The run's listing, when another client of the run read it: the same comments, each thread's
  // first one marked with its resolved state besides.
  if (auto kept = account_->kept_listing(existing_name(pr_id))) {
    return listings_[pr_id] = std::move(*kept);
  }
  return listings_[pr_id] = list_all(pr_path(pr_id) + "/comments", "get_thread_replies", pr_id);
}

// The replies of a thread are the review comments that answer its first comment; the
// platform offers no listing of one thread, so the run's listing of every review comment is
// searched.
support::Read<std::vector<Json>> Harbor::get_thread_replies(int64_t pr_id,
                                                            const std::string& comment_id) {
  try {
    std::vector<Json> replies;
    for (const Json& item : review_comment_listing(pr_id)) {
      if (!item.is_object()) throw std::invalid_argument("review comment is not an object");
      if (hl::id_text(member(item, "in_reply_to_id")) != comment_id) continue;
      const auto id = hl::id_text(member(item, "id"));
      if (!id) throw std::invalid_argument("reply without id");
      replies.push_back(Json{{"id", *id},
                             {"body", text_or_empty(member(item, "body"))},
                             {"created_at", text_or_empty(member(item, "created_at"))},
                             {"user", member(item, "user")}});
    }
    return support::Read<std::vector<Json>>::of(std::move(replies));
  } catch (const std::exception& e) {
    Log::cli().error("get_thread_replies failed for PR %d comment %s: %s", pr_id, comment_id,
                     e.what());
    return support::Read<std::vector<Json>>::failed(e.what());
  }
}

std::optional<std::string> Harbor::reply_to_comment(int64_t pr_id, const std::string& comment_id,
                                                    const std::string& body) {
  try {
    const Json reply =
        request("POST", pr_path(pr_id) + "/comments/" + hl::path_segment(comment_id) + "/replies",
                Json{{"body", body}});
    // The run's listing learns of the reply, as a new read would show it.
    if (auto listing = listings_.find(pr_id); listing != listings_.end() && reply.is_object()) {
      Json kept = reply;
      kept["in_reply_to_id"] = comment_id;
      listing->second.push_back(std::move(kept));
    }
    return hl::id_text(member(reply, "id")).value_or("");
  } catch (const std::exception& e) {
    Log::cli().error("reply_to_comment failed for PR %d comment %s: %s", pr_id, comment_id,
                     e.what());
    return std::nullopt;
  }
}

void Harbor::for_each_thread(
    int64_t pr_id, const std::function<bool(const Json&, const std::string&)>& visit) const {
  const std::size_t slash = repo_.find('/');
  if (slash == std::string::npos) {
    throw std::invalid_argument("repository is not owner/name: " + support::repr_of(repo_));
  }
  Json variables = {{"owner", repo_.substr(0, slash)},
                    {"name", repo_.substr(slash + 1)},
                    {"pr", pr_id},
                    {"cursor", nullptr}};
  for (std::size_t page = 1;; ++page) {
    const Json result = graphql(hl::GITHUB_REVIEW_THREADS_QUERY, variables);
    const Json& threads = member(
        member(member(member(result, "data"), "repository"), "pullRequest"), "reviewThreads");
    const Json& nodes = member(threads, "nodes");
    for (const Json& thread : nodes.is_array() ? nodes : Json::array()) {
      const Json& comments = member(member(thread, "comments"), "nodes");
      if (comments.is_array() && comments.empty()) {
        throw std::invalid_argument("review thread without comments");
      }
      const Json& first = comments.is_array() ? comments.front() : Json::object();
      const auto database_id = hl::id_text(member(first, "fullDatabaseId"));
      if (database_id && *database_id != "0" && visit(thread, *database_id)) return;
    }
    const Json& info = member(threads, "pageInfo");
    if (member(info, "hasNextPage") != Json(true)) break;
    // More threads follow that cannot be asked for: the walk has not seen them all.
    if (!member(info, "endCursor").is_string()) {
      throw std::invalid_argument("review threads: a next page without its cursor");
    }
    if (page >= hl::MAX_LISTING_PAGES) {
      Log::cli().warning("review threads: stopped after %d pages for PR %d",
                         static_cast<int64_t>(page), pr_id);
      throw hl::ListingCut("review threads", page);
    }
    variables["cursor"] = member(info, "endCursor");
  }
}

// The pull request's threads are read once per run (every page) and kept: resolving many
// comments costs one listing, not one per comment.
std::optional<std::string> Harbor::find_thread_id(int64_t pr_id,
                                                  const std::string& comment_id) const {
  auto known = threads_.find(pr_id);
  if (known == threads_.end()) {
    std::map<std::string, std::string> threads;
    for_each_thread(pr_id, [&](const Json& thread, const std::string& first_comment) {
      if (const auto id = hl::id_text(member(thread, "id"))) threads.emplace(first_comment, *id);
      return false;
    });
    known = threads_.emplace(pr_id, std::move(threads)).first;
  }
  if (auto it = known->second.find(comment_id); it != known->second.end()) return it->second;
  return std::nullopt;
}

bool Harbor::resolve_inline_comment(int64_t pr_id, const std::string& comment_id,
                                    const std::string& reply_body) {
  if (!reply_body.empty()) {
    try {
      (void)request("POST",
                    pr_path(pr_id) + "/comments/" + hl::path_segment(comment_id) + "/replies",
                    Json{{"body", reply_body}});
    } catch (const std::exception& e) {
      Log::cli().warning("resolve_inline_comment: reply failed for PR %d comment %s: %s", pr_id,
                         comment_id, e.what());
      return false;
    }
  }
  try {
    const auto thread_id = find_thread_id(pr_id, comment_id);
    if (!thread_id) {
      Log::cli().warning("resolve_inline_comment: no thread found for comment %s on PR %d",
                         comment_id, pr_id);
      return false;
    }
    try {
      const Json result =
          graphql(hl::GITHUB_RESOLVE_THREAD_MUTATION, Json{{"threadId", *thread_id}});
      const bool resolved =
          member(member(member(member(result, "data"), "resolveReviewThread"), "thread"),
                 "isResolved") == Json(true);
      if (resolved) Log::cli().info("Resolved comment thread %s on PR %d", comment_id, pr_id);
      return resolved;
    } catch (const GraphqlRefusal& e) {
      Log::cli().warning("resolve_inline_comment refused for PR %d comment %s: %s", pr_id,
                         comment_id, e.what());
      resolve_refusal = hl::github_resolve_refusal(e.what());
      return false;
    } catch (const std::exception& e) {
      // No answer is not a refusal: the close may have landed with its answer lost.
      Log::cli().warning("resolve_inline_comment failed for PR %d comment %s: %s", pr_id,
                         comment_id, e.what());
      return thread_resolved_now(pr_id, *thread_id);
    }
  } catch (const std::exception& e) {
    Log::cli().warning("resolve_inline_comment failed for PR %d comment %s: %s", pr_id, comment_id,
                       e.what());
    return false;
  }
}

bool Harbor::thread_resolved_now(int64_t pr_id, const std::string& thread_id) const {
  bool resolved = false;
  for_each_thread(pr_id, [&](const Json& thread, const std::string&) {
    if (hl::id_text(member(thread, "id")) != thread_id) return false;
    resolved = member(thread, "isResolved") == Json(true);
    return true;
  });
  if (resolved) Log::cli().info("Review thread %s was resolved: its answer was lost", thread_id);
  return resolved;
}

std::string Harbor::own_account() {
  const auto account = learned_account();
  if (!account) failed_listings.push_back("user");
  return account.value_or("");
}

void Harbor::share_account(std::shared_ptr<hl::AccountSession> session) {
  if (!session) return;
  if (session->seal_key) seal_key_ = *session->seal_key;
  account_ = std::move(session);
}

bool Harbor::seals() const {
  if (seal_key_.empty()) return false;
  // Unknown yet: a seal costs a hidden line, while an unsealed write on the shared account would
  // be foreign to every later run.
  if (!learned_account()) return true;
  return account_->shared();
}

std::optional<std::string> Harbor::learned_account() const {
  return account_->decide([this] {
    auto answer = hl::github_account_lookup(
        [this] {
          const std::string url = base_url_ + "/user";
          const auto res = exchange("GET", url, std::nullopt);
          hl::require_success(res, url);
          return support::parse_json(res.body);
        },
        [this] { return graphql("query { viewer { login } }", Json::object()); }, seal_key_);
    if (answer.found == hl::AccountSession::Found::FAILED) {
      Log::cli().warning("Could not learn the account this token posts as: %s", answer.problem);
    } else if (!answer.problem.empty()) {
      Log::cli().warning("%s", answer.problem);
    }
    return answer;
  });
}

bool Harbor::verify_webhook_signature(std::string_view payload, std::string_view signature) {
  return verify_webhook_signature_with_secret(payload, signature, webhook_secret_);
}

bool Harbor::verify_webhook_signature_with_secret(std::string_view payload,
                                                  std::string_view signature,
                                                  std::string_view secret) {
  if (secret.empty() || !signature.starts_with("sha256=")) return false;
  const std::string expected = "sha256=" + support::hmac_sha256_hex(secret, payload);
  return support::constant_time_equals(expected, signature);
}

std::optional<Json> Harbor::parse_webhook_event(const support::Headers& headers,
                                                const Json& payload) {
  if (hl::find_header(headers, "X-GitHub-Event") != "pull_request") return std::nullopt;
  if (!payload.is_object()) throw std::invalid_argument("webhook payload is not an object");
  const std::string action = text_or_empty(member(payload, "action"));
  if (action != "opened" && action != "synchronize" && action != "reopened") return std::nullopt;
  const Json& pr = member(payload, "pull_request");
  if (!support::truthy(pr)) return std::nullopt;
  if (!pr.is_object()) throw std::invalid_argument("webhook pull_request is not an object");
  auto object_member = [&](const char* key) -> const Json* {
    if (!payload.contains(key)) return nullptr;
    if (!payload[key].is_object()) {
      throw std::invalid_argument(std::string("webhook ") + key + " is not an object");
    }
    return &payload[key];
  };
  const Json* repository = object_member("repository");
  const Json* installation = object_member("installation");
  Json event = Json::object();
  event["event_type"] = "pull_request";
  event["pr_id"] = member(pr, "number");
  event["repo"] =
      repository && repository->contains("full_name") ? (*repository)["full_name"] : Json("");
  event["action"] = action;
  event["installation_id"] = installation ? member(*installation, "id") : Json(nullptr);
  return event;
}

}  // namespace praxo::core::harbor
