// The wire pieces every platform backend shares: the HTTP status error, reason phrases, one
// escaped path segment, the origin check that keeps credentials on the configured server,
// the paging links, and GitHub's rate limits with the one sender that waits them out. The
// checks throw std::invalid_argument.
//
//   std::string path = "/discussions/" + path_segment(discussion_id);
//   if (auto next = next_link(response)) require_same_origin(*next, base_url);
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::hostlink {

// Pages a listing reads at most; one warning is written when the cap cuts a listing short.
inline constexpr std::size_t MAX_LISTING_PAGES = 100;
// Entries asked for per page of a paged listing.
inline constexpr int LISTING_PAGE_SIZE = 100;

// An answer outside 200-299 that a backend does not map to an error of its own. what() is
// "HTTP Error <status>: <reason>"; the error body is kept for callers that show it.
class HttpError : public std::exception {
 public:
  HttpError(long status, std::string reason, std::string url, std::string body);
  ~HttpError() override;
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }
  [[nodiscard]] long status() const { return status_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  long status_;
  std::string reason_, url_, body_, message_;
};

// The standard reason phrase of an HTTP status ("Not Found"); "Unknown" for others.
[[nodiscard]] std::string reason_phrase(long status);

// `id` percent-encoded as one path segment (only RFC 3986 unreserved characters stay). Throws
// std::invalid_argument "invalid path segment: <repr>" for an empty text, "." and "..".
[[nodiscard]] std::string path_segment(std::string_view id);

// "scheme://host:port" of an absolute http(s) address, lower-cased, default port filled in;
// empty for anything else.
[[nodiscard]] std::string origin_of(std::string_view url);

// Throws std::invalid_argument "refusing to follow a link off the configured server: <origin>"
// unless `url` has the same scheme, host and port as `base_url`.
void require_same_origin(std::string_view url, std::string_view base_url);

// The rel="next" address of a Link header, if any.
[[nodiscard]] std::optional<std::string> next_link(const support::HttpResponse& response);

// A header's value looked up without regard to letter case (header names are
// case-insensitive); empty text when absent.
[[nodiscard]] std::string find_header(const support::Headers& headers, std::string_view name);

// One page of a pull request's review threads, each with its resolved state and its first
// comment's id. Comment ids are past 2^31, where GitHub refuses the 32-bit databaseId with an
// error: fullDatabaseId carries them (as text). Both GitHub classes read threads with it.
inline constexpr const char* GITHUB_REVIEW_THREADS_QUERY =
    R"(query($owner: String!, $name: String!, $pr: Int!, $cursor: String) {
  repository(owner: $owner, name: $name) {
    pullRequest(number: $pr) {
      reviewThreads(first: 100, after: $cursor) {
        pageInfo { hasNextPage endCursor }
        nodes {
          id
          isResolved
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

// The longest body GitHub takes for a comment, a review or a reply, in characters; a longer
// one is refused with 422 "Body is too long (maximum is 65536 characters)".
inline constexpr std::size_t GITHUB_MAX_BODY = 65536;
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

// Sends `request`, waiting out GitHub's rate limits on `clock` (at most
// GITHUB_RATE_LIMIT_RETRIES more tries, none when a wait would exceed
// GITHUB_MAX_RATE_LIMIT_WAIT); `on_wait` hears of each wait before it starts. The last answer.
[[nodiscard]] support::HttpResponse send_waiting_out_rate_limits(
    const support::HttpRequest& request, const support::Clock& clock,
    const std::function<void(long status, std::chrono::milliseconds wait)>& on_wait);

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
