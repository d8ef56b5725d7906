/*
 * Talks to GitHub's REST and GraphQL APIs to post, answer, list and resolve review comments on
 * pull requests, and to read templates, files and folders from a repository. JSON calls run
 * through send, which seals comment text where needed and hands the request to exchange, which
 * marks shared listings stale before a write. Listings come from the shared account session when
 * it has one, otherwise page by page through get_page. REST does not tell whether a thread is
 * resolved, so that state is read through GraphQL and joined to the comments by id. share_account
 * swaps the session and possibly the seal key, so it belongs before the requests that should use
 * them.
 */
#include <cctype>
#include <map>

#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::wharf {

namespace hl = praxo::core::hostlink;
using core::switchboard::Log;

namespace {

using praxo::support::member;

// Non-null and non-zero.
bool given(const Json& value) { return !value.is_null() && value != Json(0); }

// The suffix test needs a base without a trailing slash, which is why the constructor trims it. A
// base ending in "/api/v3" loses those 7 characters and gains "/api/graphql"; another base simply
// gets "/graphql" added.
std::string graphql_endpoint(const std::string& base_url) {
  static constexpr std::string_view kEnterpriseRest = "/api/v3";
  if (base_url.ends_with(kEnterpriseRest)) {
    return base_url.substr(0, base_url.size() - kEnterpriseRest.size()) + "/api/graphql";
  }
  return base_url + "/graphql";
}

// Where a repository may keep its pull-request template, in the order looked at.
constexpr std::string_view kTemplatePaths[] = {".github/pull_request_template.md",
                                               "pull_request_template.md",
                                               "docs/pull_request_template.md"};

// The contents API wraps its base64 at 60 columns; anything outside the alphabet is dropped.
std::optional<std::string> decode_wrapped_base64(std::string_view text) {
  std::string kept;
  for (const char c : text) {
    // The cast matters: std::isalnum is undefined for negative values, and a byte above 127 is
    // negative where char is signed. The padding sign is kept so that the decoder still sees it.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') {
      kept += c;
    }
  }
  return support::base64_decode(kept);
}

// The file text of a contents answer; nullopt for anything that is not a readable file.
std::optional<std::string> contents_text(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const Json& content = member(answer, "content");
  // Decoded bytes must also be valid UTF-8, so a binary file gives nullopt here rather than text
  // that later JSON or string handling could choke on.
  if (member(answer, "encoding") == Json("base64")) {
    if (!content.is_string()) return std::nullopt;
    auto bytes = decode_wrapped_base64(content.get_ref<const std::string&>());
    if (!bytes || !support::utf8::is_valid(*bytes)) return std::nullopt;
    return bytes;
  }
  // An object with no "content" at all counts as an empty file, while a "content" that is present
  // but not a string is unreadable. branch_file needs a stricter answer and therefore checks both
  // members before it calls this.
  if (!answer.contains("content")) return std::string();
  if (!content.is_string()) return std::nullopt;
  return content.get<std::string>();
}

}  // namespace

// The headers are built from the member token, not from the parameter, which has been moved from
// by then. Members are initialised in the order the class declares them, so token has to stay
// declared before headers.
Harbor::Harbor(std::string token_, std::string repo_, std::string base_url_)
    : token(std::move(token_)),
      repo(std::move(repo_)),
      base_url(support::trim_slash(std::move(base_url_))),
      headers({{"Authorization", "Bearer " + token},
               {"Accept", "application/vnd.github+json"},
               {"X-GitHub-Api-Version", "2022-11-28"}}) {}

// Returns the parsed answer and, when raw is given, the whole response too. Learning the account
// comes back through here with a GET and with a GraphQL body that has neither "body" nor
// "comments" at its top level; both skip the sealing test below, so the lookup cannot call itself
// without end.
Json Harbor::send(const std::string& method, const std::string& url,
                  const std::optional<Json>& body, support::HttpResponse* raw) const {
  // Sealing changes the payload in place, so it works on a copy and the caller's body stays as it
  // was.
  std::optional<Json> sent = body;
  // Only a write of comment bodies asks for the account (GraphQL carries none).
  if (sent && method != "GET" && !seal_key_.empty() && sent->is_object() &&
      (sent->contains("body") || sent->contains("comments"))) {
    // Unknown yet: a seal costs a hidden line, while an unsealed write on the shared account
    // would be foreign to every later run.
    if (!learned_account() || account_->shared()) hl::seal_payload(seal_key_, *sent);
  }
  support::HttpResponse res = exchange(hl::platform_request(method, url, headers, sent));
  // The reply is parsed before the response is moved into raw; the other way round, an emptied
  // response would be parsed. If parsing throws, raw is left untouched.
  Json parsed = hl::json_reply(res, url);
  if (raw) *raw = std::move(res);
  return parsed;
}

// The stale mark is set before the request leaves, so a write whose answer is lost or is a failure
// still counts as a possible change. account_ is used without a null test here and elsewhere, so
// it must always point to a session.
support::HttpResponse Harbor::exchange(const support::HttpRequest& request) const {
  // What this client writes makes the listings the run's other clients keep stale.
  if (hl::is_write(request)) account_->comments_changed();
  return hl::send_waiting_out_rate_limits(request, *clock_, run_budget());
}

// GitHub names the next page in a response header, so the response is kept beside the parsed body.
// Unsealing happens here and not in send: answers that callers take straight from send have not
// passed through it.
hl::Page Harbor::get_page(const std::string& url) const {
  hl::Page page;
  page.body = send("GET", url, std::nullopt, &page.response);
  hl::unseal_listing(seal_key_, page.body);
  return page;
}

// An account that could not be learned comes back as an empty string, so callers must test for
// that before they compare names.
std::string Harbor::own_account() { return learned_account().value_or(""); }

// A null session is ignored, which keeps account_ usable. A session without a seal key leaves this
// client's own key in place. The key is read before the move, because session is empty afterwards.
void Harbor::share_account(std::shared_ptr<hl::AccountSession> session) {
  if (!session) return;
  if (session->seal_key) seal_key_ = *session->seal_key;
  account_ = std::move(session);
}

std::optional<std::string> Harbor::learned_account() const {
  return account_->decide([this] {
    // Both ways of asking, REST "/user" and the GraphQL viewer, are passed as callables, so a
    // request is made only if the lookup really calls for it.
    auto answer = hl::github_account_lookup(
        [this] { return send("GET", base_url + "/user", std::nullopt); },
        [this] { return graphql("query { viewer { login } }", Json::object()); }, seal_key_);
    // A failed lookup is logged with a prefix saying what could not be learned. Another outcome
    // may carry a problem as well, and that text is logged as it stands.
    if (answer.found == hl::AccountSession::Found::FAILED) {
      Log::cli().warning("Could not learn the account this token posts as: %s", answer.problem);
    } else if (!answer.problem.empty()) {
      Log::cli().warning("%s", answer.problem);
    }
    return answer;
  });
}

// The address goes down to the pull request, not just the repository: owner "a", name "b" and pr 7
// give "/repos/a/b/pulls/7" after the base. Owner and name are escaped one by one, so a slash
// inside either cannot add a path level.
std::string Harbor::repo_root(const std::string& owner, const std::string& name, int64_t pr) const {
  return base_url + "/repos/" + hl::path_segment(owner) + "/" + hl::path_segment(name) + "/pulls/" +
         std::to_string(pr);
}

// Returns the new comment's id and, when GitHub names one, the id of the review it belongs to. An
// answer without a comment id throws, although the comment may already have been posted by then.
std::pair<std::string, std::optional<Json>> Harbor::post_comment(
    const std::string& repo_owner, const std::string& repo_name, int64_t pr_number,
    const std::string& file_path, int64_t line_number, const std::string& body,
    const std::string& commit_sha, int64_t replacement_line_count) {
  // Side "RIGHT" means that line numbers count in the file as it is after the change.
  Json payload = {
      {"body", body}, {"commit_id", commit_sha}, {"path", file_path}, {"side", "RIGHT"}};
  if (replacement_line_count > 1) {
    payload["start_line"] = line_number;
    payload["start_side"] = "RIGHT";
    payload["line"] = line_number + replacement_line_count - 1;
  } else {
    payload["line"] = line_number;
  }
  const Json reply =
      send("POST", repo_root(repo_owner, repo_name, pr_number) + "/comments", payload);
  const auto id = hl::id_text(member(reply, "id"));
  if (!id) throw std::invalid_argument("comment answer without id");
  const Json& review = member(reply, "pull_request_review_id");
  return {*id, review.is_null() ? std::nullopt : std::optional<Json>(review)};
}

// GitHub addresses a reply by the comment it answers, so the thread id is left unnamed and unused.
// An answer whose id is missing or empty throws, so a returned id is never empty.
std::string Harbor::post_reply(const std::string& repo_owner, const std::string& repo_name,
                               int64_t pr_number, const std::string& comment_id,
                               const std::optional<std::string>&, const std::string& body) {
  const Json reply = send("POST",
                          repo_root(repo_owner, repo_name, pr_number) + "/comments/" +
                              hl::path_segment(comment_id) + "/replies",
                          Json{{"body", body}});
  const auto id = hl::id_text(member(reply, "id"));
  if (!id || id->empty()) throw std::invalid_argument("reply answer without id");
  return *id;
}

std::vector<Json> Harbor::review_comments(const std::string& repo_owner,
                                          const std::string& repo_name, int64_t pr_number) const {
  // The run's listing when another client of the run read it whole: the same comments, each
  // thread's first one marked with its resolved state besides.
  if (auto kept = account_->kept_listing(hl::github_comments_listing(pr_number))) {
    return std::move(*kept);
  }
  // When the listing is cut short, the callback just logs a warning and does not throw, so a
  // caller may be working with part of a very long listing. fetch_review_thread_ids is stricter
  // and throws at its limit.
  return hl::read_listing(
      hl::Paging::GITHUB,
      repo_root(repo_owner, repo_name, pr_number) +
          "/comments?per_page=" + std::to_string(hl::LISTING_PAGE_SIZE),
      [this](const std::string& url) { return get_page(url); }, "comment listing",
      [](std::size_t pages) {
        Log::cli().warning("The review comment listing stopped after %d pages",
                           static_cast<int64_t>(pages));
      });
}

// Turns GitHub's comments into records with fixed members, then adds the resolved state in a
// second pass. One comment without an id or a body fails the whole call rather than being skipped.
std::vector<Json> Harbor::get_all_pr_comments(const std::string& repo_owner,
                                              const std::string& repo_name, int64_t pr_number) {
  std::vector<Json> records;
  for (const Json& c : review_comments(repo_owner, repo_name, pr_number)) {
    if (!support::has_member(c, "id") || !support::has_member(c, "body")) {
      throw std::invalid_argument("review comment without id or body");
    }
    const Json& line = member(c, "line");
    const Json& original = member(c, "original_line");
    // GitHub gives a null "line" once the commented line has left the diff, so the original line
    // stands in: line null and original_line 14 give 14. If neither holds a non-zero value the
    // record says 0, which means no known line.
    const Json to = given(line) ? line : given(original) ? original : Json(0);
    const Json& parent = member(c, "in_reply_to_id");
    records.push_back(Json{
        {"id", c["id"]},
        {"inline", {{"path", member(c, "path").is_string() ? c["path"] : Json("")}, {"to", to}}},
        {"parent", given(parent) ? Json{{"id", parent}} : Json(nullptr)},
        {"content", {{"raw", c["body"]}}},
        {"user", member(c, "user")},
        {"resolution", nullptr}});
  }
  // The REST listing has no resolved flag; the review threads of GraphQL have.
  bool any_thread = false;
  // A record without a parent opens a thread. If there is none, as with an empty listing, there is
  // nothing to mark and the GraphQL requests are saved.
  for (const Json& r : records) any_thread = any_thread || r["parent"].is_null();
  if (!any_thread) return records;
  // Who closed each closed thread, as the review's reader names it: a thread the system closed
  // without its reply is finished by the next run, one a person closed is left alone.
  std::map<std::string, Json> closers;
  // Only resolved threads enter the map, keyed by the id of their first comment. id_text is
  // applied on both sides, so the REST id and the GraphQL id are compared as text whatever JSON
  // type each came in.
  for (const Json& entry : fetch_review_thread_ids(pr_number, repo_owner, repo_name)) {
    const auto id = hl::id_text(entry["comment_id"]);
    if (id && entry["is_resolved"] == true) closers[*id] = entry["resolved_by"];
  }
  for (Json& r : records) {
    const auto id = hl::id_text(r["id"]);
    // A record without a usable id is treated as not found. Replies are not in the map either, so
    // the resolved state lands on the comment that opens the thread and its replies keep a null
    // resolution.
    if (auto it = id ? closers.find(*id) : closers.end(); it != closers.end()) {
      r["resolution"] = {{"type", "thread_resolution"}};
      r["_thread_resolved_by"] = {{"login", hl::github_thread_closer(r, it->second)}};
    }
  }
  return records;
}

// GraphQL can report a failure inside an answer with a success status, so "errors" has to be
// looked for in the body. Its presence throws even if some data came along, which spares callers
// from judging partial results.
Json Harbor::graphql(const std::string& query, const Json& variables) const {
  Json result =
      send("POST", graphql_endpoint(base_url), Json{{"query", query}, {"variables", variables}});
  if (result.is_object() && result.contains("errors")) {
    throw std::runtime_error("GraphQL error: " + support::dumps(result["errors"]));
  }
  return result;
}

// Walks the review threads page by page and returns one entry per thread whose first comment has
// an id. It returns only after a page that says none follows; running out of max_pages throws,
// because a partial list would make unread threads look unresolved.
std::vector<Json> Harbor::fetch_review_thread_ids(int64_t pr_number, const std::string& repo_owner,
                                                  const std::string& repo_name,
                                                  int64_t max_pages) const {
  std::vector<Json> entries;
  // A null cursor asks for the first page.
  Json cursor = nullptr;
  for (int64_t page = 0; page < max_pages; ++page) {
    const Json result = graphql(
        hl::GITHUB_REVIEW_THREADS_QUERY,
        Json{{"owner", repo_owner}, {"name", repo_name}, {"pr", pr_number}, {"cursor", cursor}});
    const Json& threads = member(
        member(member(member(result, "data"), "repository"), "pullRequest"), "reviewThreads");
    const Json& nodes = member(threads, "nodes");
    for (const Json& thread : nodes.is_array() ? nodes : Json::array()) {
      const Json& comments = member(member(thread, "comments"), "nodes");
      if (comments.is_array() && comments.empty())
        throw std::invalid_argument("thread without comments");
      // If the comments are not a list at all, an empty object takes their place; it has no id, so
      // the thread is passed over below. A list that is present but empty has already thrown.
      const Json& first = comments.is_array() ? comments.front() : Json::object();
      const Json& id = member(first, "fullDatabaseId");
      if (!id.is_null())
        entries.push_back(Json{{"thread_id", member(thread, "id")},
                               {"comment_id", id},
                               {"is_resolved", member(thread, "isResolved") == Json(true)},
                               {"resolved_by", member(member(thread, "resolvedBy"), "login")}});
    }
    const Json& info = member(threads, "pageInfo");
    if (member(info, "hasNextPage") != Json(true)) return entries;
    // More threads follow that cannot be asked for: what was read is not every thread.
    const Json& end = member(info, "endCursor");
    if (end.is_null()) {
      throw std::invalid_argument("review threads: a next page without its cursor");
    }
    // A cursor that stays the same would fetch the same page again and add its threads twice or
    // more until max_pages ran out.
    if (end == cursor) {
      throw std::invalid_argument("review threads: the next page's cursor does not move on");
    }
    // This has to be a copy: end points into result, which is gone when this turn of the loop
    // ends.
    cursor = end;
  }
  Log::cli().warning("fetch_review_thread_ids: max_pages limit (%d) reached", max_pages);
  throw hl::ListingCut("review threads", static_cast<std::size_t>(max_pages));
}

// Turns every std::exception into false, so one thread that cannot be resolved does not stop a
// caller working through many.
bool Harbor::resolve_thread(const std::string& thread_id) {
  try {
    const Json result = graphql(hl::GITHUB_RESOLVE_THREAD_MUTATION, Json{{"threadId", thread_id}});
    const bool resolved =
        member(member(member(member(result, "data"), "resolveReviewThread"), "thread"),
               "isResolved") == Json(true);
    if (!resolved) {
      Log::cli().warning("resolve_thread: mutation returned isResolved=False for thread %s",
                         thread_id);
    }
    return resolved;
  } catch (const std::exception& e) {
    Log::cli().warning("resolve_thread: GraphQL mutation failed for thread %s: %s", thread_id,
                       e.what());
    // The reason is stored only when the call threw. A mutation that went through but reports the
    // thread as unresolved leaves resolve_refusal as it was.
    resolve_refusal = hl::github_resolve_refusal(e.what());
    return false;
  }
}

// The threads are read once per pull request and run: resolving many comments costs one
// listing, not one per comment.
bool Harbor::resolve_comment(const std::string& repo_owner, const std::string& repo_name,
                             int64_t pr_number, const std::string& comment_id,
                             const std::optional<std::string>&) {
  // Owner "a", name "b" and number 7 give the key "a/b#7", so one client can serve several pull
  // requests without mixing their threads.
  const std::string key = repo_owner + "/" + repo_name + "#" + std::to_string(pr_number);
  auto known = thread_ids_.find(key);
  // The fetch runs before emplace stores anything. If it throws, no entry is left behind and the
  // next call reads the threads again.
  if (known == thread_ids_.end()) {
    known =
        thread_ids_.emplace(key, fetch_review_thread_ids(pr_number, repo_owner, repo_name)).first;
  }
  // Entries carry the id of a thread's first comment, so the id of a reply finds nothing and gives
  // false. The same holds for a thread opened after the list was read.
  for (const Json& entry : known->second) {
    if (hl::id_text(entry["comment_id"]) == comment_id) {
      const auto thread = hl::id_text(entry["thread_id"]);
      return thread ? resolve_thread(*thread) : false;
    }
  }
  return false;
}

std::vector<core::models::FileChange> Harbor::get_diff(int64_t) { throw NotImplementedError(""); }
bool Harbor::set_pr_status(const std::string&, const std::string&, const std::string&) {
  throw NotImplementedError("");
}
bool Harbor::verify_webhook_signature(std::string_view, std::string_view) {
  throw NotImplementedError("");
}
std::optional<std::string> Harbor::post_summary_comment(int64_t, const std::string&) {
  throw NotImplementedError("");
}
bool Harbor::update_comment(int64_t, const std::string&, const std::string&) {
  throw NotImplementedError("");
}
std::vector<Json> Harbor::get_existing_comments(int64_t) { throw NotImplementedError(""); }
std::optional<Json> Harbor::parse_webhook_event(const support::Headers&, const Json&) {
  throw NotImplementedError("");
}

// Tries the known places in order and returns the first readable one, trimmed at its end. These
// requests do not go through send, so a missing file shows up as a status to step over. A nullopt
// can mean that there is no template or that no path could be read.
std::optional<std::string> Harbor::get_pr_template(const std::string& repo_owner,
                                                   const std::string& repo_name) {
  const std::string root = base_url + "/repos/" + hl::path_segment(repo_owner) + "/" +
                           hl::path_segment(repo_name) + "/contents/";
  for (const std::string_view path : kTemplatePaths) {
    try {
      const auto res = hl::platform_send(
          hl::platform_request("GET", root + std::string(path), headers), run_budget());
      if (!hl::is_success(res.status)) continue;
      if (auto text = contents_text(support::parse_json(res.body))) {
        return support::utf8::rstrip(*text);
      }
    } catch (const std::exception&) {
      // A path that cannot be read leaves the next one to try.
    }
  }
  return std::nullopt;
}

// Returns nullopt only when GitHub answers 404; other failures throw, so a caller can tell an
// absent file from one that could not be read.
std::optional<std::string> Harbor::branch_file(const std::string& repo_owner,
                                               const std::string& repo_name,
                                               const std::string& branch, const std::string& path) {
  std::string url = base_url + "/repos/" + hl::path_segment(repo_owner) + "/" +
                    hl::path_segment(repo_name) + "/contents";
  url += "/" + hl::file_path_segments(path);
  // Without a ref GitHub answers from the default branch, so an empty branch name needs no extra
  // request.
  if (!branch.empty()) url += "?ref=" + support::url_encode(branch);
  Json answer;
  try {
    answer = send("GET", url, std::nullopt);
  } catch (const hl::HttpError& e) {
    if (e.status() == 404) return std::nullopt;
    throw;
  }
  // A folder answers with its listing, a submodule or a link out of the repository with an
  // object of its own type: none of them is a file's text.
  if (!answer.is_object() || member(answer, "type") != Json("file")) {
    throw std::invalid_argument("not a file on " +
                                (branch.empty() ? "the default branch" : branch) + ": " + path);
  }
  // A file over 1 MB comes without its text ("encoding": "none", empty "content"): only the raw
  // media type serves it, up to 100 MB
  // (docs.github.com/rest/repos/contents#get-repository-content).
  if (member(answer, "encoding") == Json("none")) {
    // The headers are copied so that the changed Accept value serves this one request and the
    // client's own headers keep asking for JSON.
    support::Headers raw_headers = headers;
    for (auto& [name, value] : raw_headers) {
      if (name == "Accept") value = "application/vnd.github.raw+json";
    }
    // The answer is the file itself and not JSON, so it goes through exchange directly instead of
    // send. The file may vanish between the two requests, hence a second test for 404 with the
    // same result.
    const auto res = exchange(hl::platform_request("GET", url, raw_headers));
    if (res.status == 404) return std::nullopt;
    hl::require_success(res, url);
    // Held to what the inline text is held to.
    if (!support::utf8::is_valid(res.body)) {
      throw std::invalid_argument("GitHub file answer without its text: " + path);
    }
    return res.body;
  }
  // Tested before contents_text is called, because that function would accept an answer with no
  // "content" as an empty file. After this test, a nullopt from it means bad base64 or invalid
  // UTF-8.
  if (member(answer, "encoding") != Json("base64") || !member(answer, "content").is_string()) {
    throw std::invalid_argument("GitHub file answer without its text: " + path);
  }
  auto text = contents_text(answer);
  if (!text) throw std::invalid_argument("GitHub file answer without its text: " + path);
  return text;
}

}  // namespace praxo::comments::wharf

namespace praxo::comments::wharf {

namespace {

// The contents API lists at most this many entries of a folder and says nothing when it stops
// there ("This API has an upper limit of 1,000 files for a directory",
// docs.github.com/rest/repos/contents#get-repository-content).
constexpr std::size_t kContentsListingCap = 1000;

}  // namespace

// Lists one folder level. A nullopt means that GitHub answered 404, while an empty vector means a
// folder that exists and has no entries.
std::optional<std::vector<FolderEntry>> Harbor::branch_folder(const std::string& repo_owner,
                                                              const std::string& repo_name,
                                                              const std::string& branch,
                                                              const std::string& path) {
  std::string url = base_url + "/repos/" + hl::path_segment(repo_owner) + "/" +
                    hl::path_segment(repo_name) + "/contents/" + hl::file_path_segments(path);
  if (!branch.empty()) url += "?ref=" + support::url_encode(branch);
  Json answer;
  try {
    answer = send("GET", url, std::nullopt);
  } catch (const hl::HttpError& e) {
    if (e.status() == 404) return std::nullopt;
    throw;
  }
  // A file (or a link) answers with one object; only a folder answers with a list.
  if (!answer.is_array()) {
    throw std::invalid_argument("not a folder on " +
                                (branch.empty() ? "the default branch" : branch) + ": " + path);
  }
  // A full listing looks the same as a cut one, so exactly 1000 entries are refused too; 999 is
  // the most that passes.
  if (answer.size() >= kContentsListingCap) {
    throw std::invalid_argument("the folder " + path + " holds " + std::to_string(answer.size()) +
                                " entries or more: GitHub may have cut its listing");
  }
  std::vector<FolderEntry> entries;
  for (const Json& item : answer) {
    const Json& name = member(item, "name");
    const Json& type = member(item, "type");
    if (!name.is_string() || !type.is_string()) {
      throw std::invalid_argument("GitHub folder entry without its name or type: " + path);
    }
    // A submodule is listed as a "file" beside its "submodule_git_url" ("for backwards
    // compatibility", docs.github.com/rest/repos/contents#get-repository-content), or as itself.
    const std::string& t = type.get_ref<const std::string&>();
    // This must be settled before the plain "file" case below, or a submodule listed as a file
    // would be reported as one.
    const bool submodule = t == "submodule" || member(item, "submodule_git_url").is_string();
    const std::string kind = submodule        ? "submodule"
                             : t == "file"    ? "file"
                             : t == "dir"     ? "folder"
                             : t == "symlink" ? "link"
                                              : "other";
    const Json& at = member(item, "path");
    // An entry without its own path gets one built from the folder: path "docs" and name "a.md"
    // give "docs/a.md".
    entries.push_back(
        {name.get<std::string>(),
         at.is_string() ? at.get<std::string>() : path + "/" + name.get<std::string>(), kind});
  }
  return entries;
}

}  // namespace praxo::comments::wharf
