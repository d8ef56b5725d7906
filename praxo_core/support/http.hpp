// A synchronous HTTP client (libcurl, TLS verification always on): `http_send` with a handle of
// its own per request, or an `HttpClient` that keeps a few handles, and so their connections,
// for the requests that follow.
// Never throws on an HTTP status: every answered request returns a response. Transport
// failures throw TransportError, whose text never holds a credential.
//
//   HttpRequest req{.method = "POST", .url = base + "/v1/messages"};
//   req.headers.emplace_back("x-api-key", key);
//   req.body = dumps(payload); req.content_type = "application/json";
//   HttpResponse res = http_send(req);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace praxo::support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};          // sent as is; empty with no content type means no body
  std::string content_type{};  // e.g. "application/json", "application/x-www-form-urlencoded"
  std::optional<std::pair<std::string, std::string>> basic_auth{};  // user, password
  std::optional<std::string> bearer_token{};
  std::chrono::milliseconds connect_timeout{60'000};
  std::chrono::milliseconds total_timeout{600'000};  // the whole exchange
  // Follow redirects that stay on the request's origin (scheme, host and port), credentials
  // and all, up to MAX_REDIRECTS hops; a redirect anywhere else is returned as the answer.
  bool follow_redirects = false;
  // The most body bytes read of the answer; a longer one ends the exchange with a too_large
  // TransportError instead of being held in memory. 0: no bound.
  std::size_t max_body_bytes = 0;
};

inline constexpr int MAX_REDIRECTS = 5;

struct HttpResponse {
  long status = 0;
  Headers headers;  // in the order received; names as the server sent them
  std::string body;
  // Case-insensitive lookup of the last header of that name.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class TransportError : public std::runtime_error {
 public:
  enum class Kind { timeout, connection, too_large, other };
  TransportError(Kind kind, const std::string& message);
  ~TransportError() override;
  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Sends one request. Messages of TransportError look like "timeout: <curl text> (POST
// http://host/path)" with the query string and any user-info removed from the URL.
[[nodiscard]] HttpResponse http_send(const HttpRequest& request);

// Sends requests over a small pool of reusable handles, so that the requests of one client reuse
// its open connections. Safe to share between threads: a request holds its handle alone while it
// runs, and a thread that finds no idle handle makes one (at most `max_idle` are kept).
class HttpClient {
 public:
  explicit HttpClient(std::size_t max_idle = 4);
  ~HttpClient();
  // As http_send.
  [[nodiscard]] HttpResponse send(const HttpRequest& request) const;
  // Handles waiting for their next request.
  [[nodiscard]] std::size_t idle_handles() const;

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

// The address without its trailing slashes, ready for a path to be appended.
[[nodiscard]] std::string trim_slash(std::string url);

// application/x-www-form-urlencoded / query-string encoding.
[[nodiscard]] std::string url_encode(std::string_view text);
[[nodiscard]] std::string form_encode(
    const std::vector<std::pair<std::string, std::string>>& fields);

// The User-Agent every request sends.
[[nodiscard]] const std::string& user_agent();

}  // namespace praxo::support
