#include "praxo_core/core/hostlink_wire.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "praxo_core/support/json.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::core::hostlink {

HttpError::HttpError(long status, std::string reason, std::string url, std::string body)
    : support::PlatformError("HTTP Error " + std::to_string(status) + ": " + reason),
      status_(status),
      reason_(std::move(reason)),
      url_(std::move(url)),
      body_(std::move(body)) {}

HttpError::~HttpError() = default;

std::string reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

namespace {

// The end of this thread's writes (WritesEnd).
thread_local std::optional<std::chrono::steady_clock::time_point> writes_end;

}  // namespace

DeadlinePassed::DeadlinePassed()
    : support::PlatformError("the deadline of the platform requests has passed") {}

DeadlinePassed::~DeadlinePassed() = default;

ListingCut::ListingCut(std::string_view what, std::size_t pages)
    : support::PlatformError(std::string(what) + " goes on past " + std::to_string(pages) +
                             " pages; it was not read whole") {}
ListingCut::~ListingCut() = default;

WritesEnd::WritesEnd(std::optional<std::chrono::steady_clock::time_point> at) : outer_(writes_end) {
  writes_end = at;
}

WritesEnd::~WritesEnd() { writes_end = outer_; }

support::HttpRequest platform_request(std::string method, std::string url, support::Headers headers,
                                      const std::optional<support::Json>& body,
                                      std::chrono::milliseconds timeout) {
  support::HttpRequest request{
      .method = std::move(method), .url = std::move(url), .headers = std::move(headers)};
  if (body) {
    request.body = support::dumps(*body);
    request.content_type = "application/json";
  }
  request.connect_timeout = std::min(PLATFORM_CONNECT_TIMEOUT, timeout);
  request.total_timeout = timeout;
  return request;
}

HttpError status_error(const support::HttpResponse& response, std::string url) {
  return HttpError(response.status, reason_phrase(response.status), std::move(url), response.body);
}

void require_success(const support::HttpResponse& response, const std::string& url) {
  if (!is_success(response.status)) throw status_error(response, url);
}

support::Json json_reply(const support::HttpResponse& response, const std::string& url) {
  require_success(response, url);
  return support::parse_json(response.body);
}

std::string path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    throw std::invalid_argument("invalid path segment: " + support::repr_of(std::string(id)));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string file_path_segments(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/');; slash = path.find('/', start)) {
    out += (start == 0 ? "" : "/") + path_segment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string origin_of(std::string_view url) {
  const std::string lower = support::ascii_lower(url);
  std::string scheme;
  if (lower.starts_with("https://")) {
    scheme = "https";
  } else if (lower.starts_with("http://")) {
    scheme = "http";
  } else {
    return "";
  }
  std::string_view rest = std::string_view(lower).substr(scheme.size() + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos || rest.empty()) return "";  // no user-info
  std::string host(rest);
  std::string port = scheme == "https" ? "443" : "80";
  // An IPv6 literal keeps its colons inside brackets.
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
    if (port.empty()) port = scheme == "https" ? "443" : "80";
  }
  return scheme + "://" + host + ":" + port;
}

void require_same_origin(std::string_view url, std::string_view base_url) {
  const std::string origin = origin_of(url);
  if (origin.empty() || origin != origin_of(base_url)) {
    throw std::invalid_argument("refusing to follow a link off the configured server: " +
                                (origin.empty() ? std::string("(not an http address)") : origin));
  }
}

std::optional<std::string> next_link(const support::HttpResponse& response) {
  const auto header = response.header("Link");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const std::size_t open = rest.find('<');
    const std::size_t close = rest.find('>', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) break;
    const std::string_view target = rest.substr(open + 1, close - open - 1);
    std::size_t end = rest.find(",", close);
    const std::string_view params = rest.substr(
        close + 1, end == std::string_view::npos ? std::string_view::npos : end - close - 1);
    const std::string lowered = support::ascii_lower(params);
    if (lowered.find("rel=\"next\"") != std::string::npos ||
        lowered.find("rel=next") != std::string::npos) {
      return std::string(target);
    }
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return std::nullopt;
}

namespace {

// The address of the page after `page`, empty after the last one.
std::string next_page(Paging paging, const Page& current, const std::string& first_url,
                      std::size_t page, std::string_view what) {
  if (paging == Paging::GITHUB) return next_link(current.response).value_or("");
  if (paging == Paging::BITBUCKET) {
    const support::Json& next = support::member(current.body, "next");
    return next.is_string() ? next.get<std::string>() : "";
  }
  // GitLab names a page number of the same listing, and none after the last page. One that does
  // not move on would loop, and ending there would take part of the listing for all of it.
  const std::string named = current.response.header("X-Next-Page").value_or("");
  if (named.empty()) return "";
  const auto number = support::int_of(support::Json(named));
  if (!number || *number <= static_cast<int64_t>(page)) {
    throw std::invalid_argument(std::string(what) +
                                ": the next page GitLab names (X-Next-Page) does not follow page " +
                                std::to_string(page) + "; the listing was not read whole");
  }
  return first_url + (first_url.find('?') == std::string::npos ? "?" : "&") +
         "page=" + std::to_string(*number);
}

const support::Json& page_items(Paging paging, const support::Json& body, std::string_view what) {
  static const support::Json kNone = support::Json::array();
  const support::Json& items = paging == Paging::BITBUCKET ? support::member(body, "values") : body;
  if (items.is_array()) return items;
  if (paging == Paging::BITBUCKET || items.is_null()) return kNone;
  throw std::invalid_argument(std::string(what) + " is not a list");
}

}  // namespace

std::vector<support::Json> read_listing(Paging paging, const std::string& url,
                                        const std::function<Page(const std::string&)>& fetch,
                                        std::string_view what,
                                        const std::function<void(std::size_t pages)>& on_cap) {
  std::vector<support::Json> items;
  std::string current = url;
  for (std::size_t page = 1;; ++page) {
    const Page answer = fetch(current);
    for (const support::Json& item : page_items(paging, answer.body, what)) items.push_back(item);
    const std::string next = next_page(paging, answer, url, page, what);
    if (next.empty()) break;
    if (page >= MAX_LISTING_PAGES) {
      if (on_cap) on_cap(page);
      throw ListingCut(what, page);
    }
    if (paging != Paging::GITLAB) require_same_origin(next, url);
    current = next;
  }
  return items;
}

std::string find_header(const support::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (support::ascii_iequals(key, name)) return value;
  }
  return "";
}

std::optional<std::string> id_text(const support::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float() && std::isfinite(value.get<double>()) &&
      value.get<double>() == std::trunc(value.get<double>()) &&
      std::fabs(value.get<double>()) < 9.0e15) {
    return std::to_string(static_cast<int64_t>(value.get<double>()));
  }
  return std::nullopt;
}

std::string github_resolve_refusal(std::string_view error) {
  if (error.find("Resource not accessible by integration") != std::string_view::npos) {
    return "GitHub refused to resolve it: the token lacks `contents: write`, which resolving a "
           "review thread needs (add it to the workflow's `permissions:`)";
  }
  return "GitHub did not resolve it (the job's log says why); it is tried again on the next run";
}

bool github_errors_refuse(const support::Json& errors) {
  if (!errors.is_array()) return false;
  for (const support::Json& error : errors) {
    if (!error.is_object() || !error.contains("type")) continue;
    const support::Json& type = error["type"];
    if (type.is_string() && type != "RATE_LIMITED") return true;
  }
  return false;
}

std::string whole_percent(double confidence) {
  if (!std::isfinite(confidence)) return support::str_of(confidence);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", std::nearbyint(confidence));
  return buffer;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_bitbucket_bearer(std::string_view secret) {
  return secret.starts_with(BITBUCKET_ACCESS_TOKEN_PREFIX);
}

std::string bitbucket_credential_problem(std::string_view user, std::string_view secret) {
  if (is_bitbucket_bearer(secret) || !user.empty()) return "";
  if (secret.starts_with(BITBUCKET_API_TOKEN_PREFIX)) {
    return "BITBUCKET_USERNAME is not set: an Atlassian API token is sent with the account's "
           "e-mail as the user; set BITBUCKET_USERNAME to that e-mail";
  }
  return "BITBUCKET_USERNAME is not set: an app password is sent with the Bitbucket user name; "
         "set BITBUCKET_USERNAME to it";
}

void add_bitbucket_auth(support::HttpRequest& request, const std::string& user,
                        const std::string& secret) {
  if (const std::string problem = bitbucket_credential_problem(user, secret); !problem.empty()) {
    throw std::invalid_argument(problem);
  }
  request.basic_auth.reset();
  request.bearer_token.reset();
  if (is_bitbucket_bearer(secret)) {
    request.bearer_token = secret;
  } else {
    request.basic_auth = std::make_pair(user, secret);
  }
  request.follow_redirects = true;
}

namespace {

// A whole number of seconds, nullopt for anything else (an HTTP date in Retry-After included).
std::optional<int64_t> whole_seconds(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 12) return std::nullopt;
  int64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::chrono::milliseconds> github_rate_limit_wait(
    const support::HttpResponse& response, std::chrono::system_clock::time_point now) {
  if (response.status != 403 && response.status != 429) return std::nullopt;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (auto after = whole_seconds(response.header("Retry-After"))) {
    return milliseconds(seconds(*after));
  }
  if (response.header("x-ratelimit-remaining") == std::optional<std::string>("0")) {
    if (auto reset = whole_seconds(response.header("x-ratelimit-reset"))) {
      const auto until = std::chrono::system_clock::time_point(seconds(*reset)) - now;
      return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(until));
    }
  }
  if (response.status == 429 || response.body.find("secondary rate limit") != std::string::npos) {
    return milliseconds(seconds(60));
  }
  return std::nullopt;
}

WritesHeld::WritesHeld(const std::string& origin, std::chrono::milliseconds wait)
    : support::PlatformError(
          "not sent: " + origin + " asked to wait " +
          std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) +
          " s more before another write (rate limit), more than the run has left") {}

WritesHeld::~WritesHeld() = default;

std::optional<std::chrono::milliseconds> rate_limit_wait(
    const support::HttpResponse& response, std::chrono::system_clock::time_point now) {
  return github_rate_limit_wait(response, now);
}

bool is_write(const support::HttpRequest& request) {
  if (request.method == "GET" || request.method == "HEAD") return false;
  // GitHub's GraphQL reads are POSTs of a document that opens with "query".
  static constexpr std::string_view kQuery = R"({"query": "query)";
  return !(request.method == "POST" && request.body.starts_with(kQuery));
}

namespace {

// The key a server's pause is kept under.
std::string pause_key(const support::HttpRequest& request) {
  return "platform-writes " + origin_of(request.url);
}

// Every wait of a platform request says on standard error what it waits for and how long,
// through the front end's sink, in every command.
void say_wait(const std::string& line) {
  support::logger("praxo_core.core.hostlink").warning("%s", line);
}

// A write waits out a pause its server asked for, or is not sent when that would pass the run.
// Pauses belong to a run: a caller outside one (an unbounded budget) keeps none.
void keep_pause(const support::HttpRequest& request, const support::RunBudget& budget) {
  if (!budget.bounded() || !is_write(request)) return;
  const auto wait = budget.paused(pause_key(request));
  if (wait.count() <= 0) return;
  if (!budget.fits(wait)) throw WritesHeld(origin_of(request.url), wait);
  say_wait("[praxo] Waiting " +
           std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) +
           " s before the next write to " + origin_of(request.url) +
           ": it asked the run to pause its writes (rate limit)");
  budget.clock().sleep_for(wait);
}

// An answer that asks for a wait pauses the run's writes to its server.
void note_pause(const support::HttpRequest& request, const support::HttpResponse& response,
                const support::RunBudget& budget) {
  if (!budget.bounded()) return;
  if (const auto wait = rate_limit_wait(response, budget.clock().now())) {
    budget.pause(pause_key(request), *wait);
  }
}

// `budget` as `request` runs under it: for a write, ending by the end of this thread's writes.
support::RunBudget request_budget(const support::HttpRequest& request,
                                  const support::RunBudget& budget) {
  if (!writes_end || !is_write(request)) return budget;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*writes_end - std::chrono::steady_clock::now());
  return budget.within(std::max(left, std::chrono::milliseconds{0}));
}

// Sends `request` with its time-outs cut to what is left now.
support::HttpResponse send_now(support::HttpRequest request, const support::RunBudget& budget) {
  if (budget.bounded()) {
    const auto left = budget.left();
    if (left.count() <= 0) throw DeadlinePassed();
    request.total_timeout = std::min(request.total_timeout, left);
    request.connect_timeout = std::min(request.connect_timeout, request.total_timeout);
  }
  return support::http_send(request);
}

}  // namespace

support::HttpResponse platform_send(const support::HttpRequest& request,
                                    const support::RunBudget& budget) {
  const support::RunBudget within = request_budget(request, budget);
  keep_pause(request, within);
  support::HttpResponse response = send_now(request, within);
  note_pause(request, response, within);
  return response;
}

support::HttpResponse send_waiting_out_rate_limits(const support::HttpRequest& request,
                                                   const support::Clock& clock,
                                                   const support::RunBudget& budget) {
  const support::RunBudget within = request_budget(request, budget);
  keep_pause(request, within);
  for (int attempt = 0;; ++attempt) {
    support::HttpResponse response = send_now(request, within);
    const auto wait = github_rate_limit_wait(response, clock.now());
    if (!wait || attempt >= GITHUB_RATE_LIMIT_RETRIES || *wait > GITHUB_MAX_RATE_LIMIT_WAIT ||
        !within.fits(*wait)) {
      // A wait that would end past the run is not begun: the limit is reported now, and the
      // run's later writes there wait or stop.
      note_pause(request, response, within);
      return response;
    }
    say_wait("GitHub rate limit (" + std::to_string(response.status) + ") on " + request.method +
             " " + request.url + ": waiting " +
             std::to_string(std::chrono::ceil<std::chrono::seconds>(*wait).count()) +
             " s before trying again");
    clock.sleep_for(*wait);
  }
}

}  // namespace praxo::core::hostlink
