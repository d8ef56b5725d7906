// The wire every platform request goes through: one request builder with the time-outs, the
// one sender (platform_send) that holds every request to the run's budget and to the pauses a
// platform asked of the run, the status check into the one HTTP error, the JSON reply, the
// paging of each platform, the origin check that keeps credentials on the configured server,
// and GitHub's rate limits with the sender that waits them out. The checks throw
// std::invalid_argument, a refused answer HttpError, a request past the budget DeadlinePassed,
// a write the run may not send WritesHeld.
//
//   auto res = platform_send(platform_request("GET", base + "/user", headers), run_budget);
//   const Json user = json_reply(res, base + "/user");
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::hostlink {

// Pages a listing reads at most. A listing that goes on past them was not read whole: its read
// fails (ListingCut), never taken for the whole listing.
inline constexpr std::size_t MAX_LISTING_PAGES = 100;
// Entries asked for per page of a paged listing.
inline constexpr int LISTING_PAGE_SIZE = 100;

// An answer outside 200-299 that a backend does not map to an error of its own. what() is
// "HTTP Error <status>: <reason>"; the error body is kept for callers that show it.
class HttpError : public support::PlatformError {
 public:
  HttpError(long status, std::string reason, std::string url, std::string body);
  ~HttpError() override;
  [[nodiscard]] long status() const { return status_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  long status_;
  std::string reason_, url_, body_;
};

// The standard reason phrase of an HTTP status ("Not Found"); "Unknown" for others.
[[nodiscard]] std::string reason_phrase(long status);

// ---- Sending --------------------------------------------------------------------------------
// How long a platform request may take where nothing narrower is asked of it.
inline constexpr std::chrono::milliseconds PLATFORM_TIMEOUT{60'000};
// How long connecting may take, within any request's own bound.
inline constexpr std::chrono::milliseconds PLATFORM_CONNECT_TIMEOUT{10'000};
// Each request of the GitLab review backend.
inline constexpr std::chrono::milliseconds GITLAB_REVIEW_TIMEOUT{30'000};
// Bitbucket's thread requests: resolving, replying and reading a pull request's comments.
inline constexpr std::chrono::milliseconds BITBUCKET_THREAD_TIMEOUT{10'000};

// A request of `method` at `url` carrying `headers`, `body` written as JSON when given, bounded
// by `timeout` (connecting by PLATFORM_CONNECT_TIMEOUT at most). Redirects are not followed, so
// a credential never travels to another address than the one it was sent to.
[[nodiscard]] support::HttpRequest platform_request(
    std::string method, std::string url, support::Headers headers = {},
    const std::optional<support::Json>& body = std::nullopt,
    std::chrono::milliseconds timeout = PLATFORM_TIMEOUT);

// ---- The deadline of the platform requests ------------------------------------------------
// A run hands its budget to each platform client it makes (set_run_budget), and every request
// of that client goes out through platform_send under it: bounded by what is left of it, none
// sent once it has passed (DeadlinePassed), and no rate-limit wait past it.
class DeadlinePassed : public support::PlatformError {
 public:
  DeadlinePassed();
  ~DeadlinePassed() override;
};

// The end of this thread's writes, earlier than its deadline: the time after it is kept for the
// look that follows a write whose answer was lost, so that a write whose answer hangs still
// leaves the time to read the pull request and find whether it landed. While one lives, every
// write sent on its thread ends by `at` (none goes out after it: DeadlinePassed); reads keep the
// whole deadline. A scope made with nullopt lifts the end for what runs in it (the look itself,
// whose account probe writes a comment's own text back). Scopes nest; the innermost holds.
class WritesEnd {
 public:
  explicit WritesEnd(std::optional<std::chrono::steady_clock::time_point> at);
  ~WritesEnd();
  WritesEnd(const WritesEnd&) = delete;
  WritesEnd& operator=(const WritesEnd&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

// What a platform client that takes part in a run holds: the run's budget, which every one of
// its requests is sent under. Outside a run it is unbounded.
class BudgetedClient {
 public:
  void set_run_budget(support::RunBudget budget) { budget_ = std::move(budget); }
  [[nodiscard]] const support::RunBudget& run_budget() const { return budget_; }

 protected:
  explicit BudgetedClient(support::RunBudget budget = {}) : budget_(std::move(budget)) {}
  ~BudgetedClient() = default;

 private:
  support::RunBudget budget_;
};

// ---- The one door of every platform request -------------------------------------------------
// A write that was not sent: the server asked the run to wait (a rate limit) until after the
// run's budget ends. what(): "not sent: <origin> asked to wait <n> s more before another write
// (rate limit), more than the run has left".
class WritesHeld : public support::PlatformError {
 public:
  WritesHeld(const std::string& origin, std::chrono::milliseconds wait);
  ~WritesHeld() override;
};

// How long a platform asks a client to wait after `response` (github_rate_limit_wait's rules,
// which a 429 of GitLab or Bitbucket meets too); nullopt for an answer that asks no wait.
[[nodiscard]] std::optional<std::chrono::milliseconds> rate_limit_wait(
    const support::HttpResponse& response, std::chrono::system_clock::time_point now);

// Whether `request` changes something on the platform: any method but GET and HEAD, except a
// GraphQL query (a POST that reads).
[[nodiscard]] bool is_write(const support::HttpRequest& request);

// Sends `request` under `budget`:
// - nothing goes out once the budget has passed (DeadlinePassed);
// - the request's time-outs are cut to what is left at the moment it goes out, so a request
//   sent again after a wait gets only what is left then;
// - within a run (a bounded budget), an answer that asks for a wait pauses every later write of
//   the run to that server (the budget keeps the pause, shared by every client handed the same
//   budget); a write during the pause waits it out when it ends within the budget, else it is
//   not sent (WritesHeld).
[[nodiscard]] support::HttpResponse platform_send(const support::HttpRequest& request,
                                                  const support::RunBudget& budget = {});

// 200-299.
[[nodiscard]] constexpr bool is_success(long status) { return status >= 200 && status < 300; }

// The HttpError of an answer to the request sent to `url`.
[[nodiscard]] HttpError status_error(const support::HttpResponse& response, std::string url);

// Throws status_error unless the answer is a success.
void require_success(const support::HttpResponse& response, const std::string& url);

// The body of a successful answer, parsed; throws status_error for any other answer and
// support::JsonError for a body that is not JSON.
[[nodiscard]] support::Json json_reply(const support::HttpResponse& response,
                                       const std::string& url);

// `id` percent-encoded as one path segment (only RFC 3986 unreserved characters stay). Throws
// std::invalid_argument "invalid path segment: <repr>" for an empty text, "." and "..".
[[nodiscard]] std::string path_segment(std::string_view id);

// A repository file's path as address segments: each part between slashes escaped as
// path_segment (whose refusals it shares), joined by "/".
[[nodiscard]] std::string file_path_segments(std::string_view path);

// "scheme://host:port" of an absolute http(s) address, lower-cased, default port filled in;
// empty for anything else.
[[nodiscard]] std::string origin_of(std::string_view url);

// Throws std::invalid_argument "refusing to follow a link off the configured server: <origin>"
// unless `url` has the same scheme, host and port as `base_url`.
void require_same_origin(std::string_view url, std::string_view base_url);

// The rel="next" address of a Link header, if any.
[[nodiscard]] std::optional<std::string> next_link(const support::HttpResponse& response);

// ---- Paging ---------------------------------------------------------------------------------
// A listing that goes on past the pages a client reads: what was read of it is not all of it.
// what(): "<what> goes on past <pages> pages; it was not read whole".
class ListingCut : public support::PlatformError {
 public:
  ListingCut(std::string_view what, std::size_t pages);
  ~ListingCut() override;
};

// Where each platform says that a listing goes on.
enum class Paging {
  GITHUB,     // a Link header with rel="next"; each page is a list
  GITLAB,     // the X-Next-Page header, a page number; each page is a list
  BITBUCKET,  // the page's "next" address; the items are the page's "values"
};

// One page of a listing: the answer (whose headers may name the next page) and its parsed body.
struct Page {
  support::HttpResponse response{};
  support::Json body{};
};

// Every item of the listing that starts at `url`, page after page, each read by `fetch` (which
// throws for a page that fails). A following page off the first page's server is refused with
// require_same_origin's error; a GitLab page number that does not move forward ends the
// listing. A listing that goes on after MAX_LISTING_PAGES pages throws ListingCut, `on_cap`
// having heard the count first. A null page holds nothing; a GitHub or GitLab page of another
// shape throws std::invalid_argument "<what> is not a list".
[[nodiscard]] std::vector<support::Json> read_listing(
    Paging paging, const std::string& url, const std::function<Page(const std::string&)>& fetch,
    std::string_view what, const std::function<void(std::size_t pages)>& on_cap);

// A header's value looked up without regard to letter case (header names are
// case-insensitive); empty text when absent.
[[nodiscard]] std::string find_header(const support::Headers& headers, std::string_view name);

// One page of a pull request's review threads, each with its resolved state, who resolved it
// (`resolvedBy` is a User: null when an app resolved it) and its first comment's id. Comment ids
// are past 2^31, where GitHub refuses the 32-bit databaseId with an error: fullDatabaseId carries
// them (as text). Both GitHub classes read threads with it.
inline constexpr const char* GITHUB_REVIEW_THREADS_QUERY =
    R"(query($owner: String!, $name: String!, $pr: Int!, $cursor: String) {
  repository(owner: $owner, name: $name) {
    pullRequest(number: $pr) {
      reviewThreads(first: 100, after: $cursor) {
        pageInfo { hasNextPage endCursor }
        nodes {
          id
          isResolved
          resolvedBy { login }
          comments(first: 1) {
            nodes { fullDatabaseId }
          }
        }
      }
    }
  }
})";
// Resolves one review thread; the answer says whether it is resolved now.
inline constexpr const char* GITHUB_RESOLVE_THREAD_MUTATION =
    R"(mutation($threadId: ID!) {
  resolveReviewThread(input: {threadId: $threadId}) {
    thread { isResolved }
  }
})";

// What the summary and `praxo resolve` say of a resolveReviewThread that failed with `error`
// (its message): GitHub gates the mutation on the token's `contents: write`, not on
// `pull-requests: write`, and answers a job token without it "Resource not accessible by
// integration". The platform's own text is never repeated: only the system's words.
[[nodiscard]] std::string github_resolve_refusal(std::string_view error);

// Whether a GraphQL answer's `errors` refuse the request. GitHub types the errors it means
// (FORBIDDEN, NOT_FOUND, ...); the one it gives when it could not finish ("Something went wrong
// while executing your query. This may be the result of a timeout") has no type, and a mutation
// may have been carried out all the same (github.com/octokit/graphql-action/issues/110). A rate
// limit refuses nothing for good.
[[nodiscard]] bool github_errors_refuse(const support::Json& errors);

// The longest body GitHub takes for a comment, a review or a reply, in characters; a longer
// one is refused with 422 "Body is too long (maximum is 65536 characters)".
inline constexpr std::size_t GITHUB_MAX_BODY = 65536;
// The longest comment body sent to Bitbucket, in characters. Bitbucket Cloud documents no limit
// yet refuses long comments with 400 (github.com/runatlantis/atlantis/issues/1251), and
// Bitbucket Server's stated limit is 32,768 characters: the cap keeps below it, with room.
inline constexpr std::size_t BITBUCKET_MAX_BODY = 31000;
// Tries after the first that a GitHub request gets when rate-limited, and the longest single
// wait: a limit that asks for longer is reported at once rather than waited out.
inline constexpr int GITHUB_RATE_LIMIT_RETRIES = 3;
inline constexpr std::chrono::seconds GITHUB_MAX_RATE_LIMIT_WAIT{120};

// How long GitHub asks a client to wait after an answer over its rate limits: 403 or 429 with
// Retry-After (seconds); or with x-ratelimit-remaining 0 until x-ratelimit-reset (epoch
// seconds); or, for a 429 or a secondary-limit message without either header, one minute.
// nullopt for every other answer (a 403 of missing rights among them).
[[nodiscard]] std::optional<std::chrono::milliseconds> github_rate_limit_wait(
    const support::HttpResponse& response, std::chrono::system_clock::time_point now);

// Sends `request` through platform_send, waiting out GitHub's rate limits on `clock` (at most
// GITHUB_RATE_LIMIT_RETRIES more tries, none when a wait would exceed
// GITHUB_MAX_RATE_LIMIT_WAIT or end past the budget); before each wait standard error gets
// the line "GitHub rate limit (<status>) on <method> <url>: waiting <n> s before trying again",
// as before every wait of the run's writes. Each try's time-out is what is left when it is
// sent. The last answer.
[[nodiscard]] support::HttpResponse send_waiting_out_rate_limits(
    const support::HttpRequest& request, const support::Clock& clock,
    const support::RunBudget& budget = {});

// A platform id as text: a text as is, an integer in decimal; nullopt for null, absence and
// anything else.
[[nodiscard]] std::optional<std::string> id_text(const support::Json& value);

// A confidence percentage with no decimals, rounded half to even ("88" for 87.5, "86" for 86.5).
[[nodiscard]] std::string whole_percent(double confidence);

// The replacement lines of a fix joined with line feeds (no line feed after the last).
[[nodiscard]] std::string join_lines(const std::vector<std::string>& lines);

// ---- Bitbucket Cloud credentials -------------------------------------------------------------
// Bitbucket Cloud takes each kind of credential in one form only: an access token of a
// repository, project or workspace as a bearer token; an Atlassian API token as basic auth with
// the account's e-mail; an app password as basic auth with the Bitbucket user name. Every
// Bitbucket client sends its credential through add_bitbucket_auth.
inline constexpr std::string_view BITBUCKET_ACCESS_TOKEN_PREFIX = "ATCT";
inline constexpr std::string_view BITBUCKET_API_TOKEN_PREFIX = "ATATT";

// Whether `secret` goes as a bearer token (an access token).
[[nodiscard]] bool is_bitbucket_bearer(std::string_view secret);

// The one-line reason why `user` and `secret` cannot be sent (basic auth with no user, naming
// the variable to set); empty when they can.
[[nodiscard]] std::string bitbucket_credential_problem(std::string_view user,
                                                       std::string_view secret);

// Puts the credential on `request` in its kind's form, and lets the request follow the
// platform's redirects on its own server (the pull-request diff is one). Throws
// std::invalid_argument with bitbucket_credential_problem's text when that is not empty.
void add_bitbucket_auth(support::HttpRequest& request, const std::string& user,
                        const std::string& secret);

}  // namespace praxo::core::hostlink
