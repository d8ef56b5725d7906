// The two provider connections: one JSON request, one decoded answer, and every way that can
// fail turned into a ProviderError whose text holds no credential.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/redact.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::conduit {

namespace sup = praxo::support;

namespace {

// Provider texts quoted in an error are cut to this many characters.
constexpr std::ptrdiff_t MAX_QUOTED_CHARS = 500;

const sup::Logger& wire_logger() {
  static const sup::Logger& lg = sup::logger("praxo_core.core.conduit.wire");
  return lg;
}

// Provider texts are quoted without the key (a provider may echo it back), as valid UTF-8 and
// cut to a readable length.
std::string quote(const std::string& text, const std::string& secret) {
  std::string clean = sup::utf8::repair(sup::redacted(text, secret));
  if (static_cast<std::ptrdiff_t>(sup::utf8::length(clean)) > MAX_QUOTED_CHARS) {
    clean = sup::utf8::slice(clean, 0, MAX_QUOTED_CHARS) + "...";
  }
  return clean;
}

std::optional<Json> decode(const std::string& body) {
  if (body.empty()) return std::nullopt;
  try {
    return sup::parse_json(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The provider's own message out of its error body ({"error": {"message"}} and simpler forms);
// a message that is not text is shown in its text form.
std::optional<std::string> error_message(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  auto error = body->find("error");
  if (error != body->end()) {
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && !message->is_null()) return sup::str_of(*message);
    }
  }
  auto message = body->find("message");
  if (message != body->end() && message->is_string()) return message->get<std::string>();
  return std::nullopt;
}

// Everything of the answer that the error keeps or shows (its text, the provider's message, the
// decoded body, the headers) is taken without the key: callers print and log all of it.
[[noreturn]] void throw_status(const std::string& provider, const sup::HttpResponse& response,
                               const std::string& secret) {
  std::optional<Json> body = decode(response.body);
  if (body) body = sup::redacted_json(*body, secret);
  std::optional<std::string> message = error_message(body);
  if (message) message = sup::redacted(*message, secret);
  std::string detail = message ? quote(*message, secret) : quote(response.body, secret);
  if (detail.empty()) detail = "(empty body)";
  const std::string status = std::to_string(response.status);
  sup::Headers headers = sup::redacted_headers(response.headers, secret);
  if (response.status == 429) {
    throw RateLimitError(provider + " rate limit exceeded (HTTP 429): " + detail, provider,
                         response.status, message, body, std::move(headers));
  }
  throw ProviderStatusError(provider + " API error (HTTP " + status + "): " + detail, provider,
                            response.status, message, body, std::move(headers));
}

struct PostRequest {
  std::string provider;
  std::string url;
  sup::Headers headers;
  std::optional<std::string> bearer_token;
  const Json* body = nullptr;
  std::chrono::milliseconds total_timeout{READ_TIMEOUT_SECONDS * 1000};
  std::size_t max_reply_bytes = MAX_REPLY_BYTES;
  const std::string* secret = nullptr;
  const sup::HttpClient* http = nullptr;
};

sup::HttpResponse send(const PostRequest& post) {
  sup::HttpRequest request;
  request.method = "POST";
  request.url = post.url;
  request.headers = post.headers;
  request.headers.emplace_back("Accept", "application/json");
  request.bearer_token = post.bearer_token;
  request.body = sup::dumps(*post.body);
  request.content_type = "application/json";
  request.total_timeout = post.total_timeout;
  request.connect_timeout =
      std::min(std::chrono::milliseconds(CONNECT_TIMEOUT_SECONDS * 1000), post.total_timeout);
  request.max_body_bytes = post.max_reply_bytes;
  const auto started = std::chrono::steady_clock::now();
  try {
    sup::HttpResponse response = post.http->send(request);
    wire_logger().debug("[wire] %s POST %s -> %d in %d ms", post.provider,
                        sup::display_url(post.url), response.status,
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count());
    return response;
  } catch (const sup::TransportError& e) {
    const std::string text = quote(e.what(), *post.secret);
    if (e.kind() == sup::TransportError::Kind::timeout) {
      throw ProviderTimeoutError(post.provider + " request timed out (timeout): " + text,
                                 post.provider);
    }
    if (e.kind() == sup::TransportError::Kind::too_large) {
      throw ProviderResponseError(post.provider + " returned a reply too large to read: " + text,
                                  post.provider);
    }
    throw ProviderConnectionError(post.provider + " connection error: " + text, post.provider);
  }
}

// Sends one JSON request and returns the decoded JSON object of a successful answer.
Json post_json(const PostRequest& post) {
  if (post.url.find("://") == std::string::npos) {
    // No request went out: a configuration fault, not a connection that a retry could mend.
    throw ProviderError(post.provider + " connection error: no usable service address ('" +
                            sup::display_url(post.url) + "')",
                        post.provider);
  }
  sup::HttpResponse response = send(post);
  if (response.status < 200 || response.status >= 300) {
    throw_status(post.provider, response, *post.secret);
  }
  const std::string status = std::to_string(response.status);
  if (response.body.empty()) {
    throw ProviderResponseError(post.provider + " returned an empty reply (HTTP " + status + ")",
                                post.provider, response.status, std::nullopt, std::nullopt,
                                sup::redacted_headers(response.headers, *post.secret));
  }
  Json reply;
  try {
    reply = sup::parse_json(response.body);
  } catch (const std::exception& e) {
    throw ProviderResponseError(post.provider + " returned a malformed reply (HTTP " + status +
                                    "): " + quote(e.what(), *post.secret),
                                post.provider, response.status, std::nullopt, std::nullopt,
                                sup::redacted_headers(response.headers, *post.secret));
  }
  if (!reply.is_object()) {
    throw ProviderResponseError(
        post.provider + " returned a malformed reply (HTTP " + status + "): not a JSON object",
        post.provider, response.status, std::nullopt, std::nullopt,
        sup::redacted_headers(response.headers, *post.secret));
  }
  return reply;
}

// The bound of one request: the connection's own, shortened by the caller's when given (a
// bound that is no number leaves the connection's; a request gets at least a millisecond).
std::chrono::milliseconds request_bound(double own, std::optional<double> caller) {
  const auto longest = std::chrono::milliseconds(READ_TIMEOUT_SECONDS * 1000);
  const double seconds = caller && !std::isnan(*caller) ? std::min(own, *caller) : own;
  return std::max(std::chrono::milliseconds(1), sup::bounded_millis(seconds, longest));
}

}  // namespace

AnthropicConnection::AnthropicConnection(std::string api_key, std::string base_url,
                                         double request_timeout_seconds)
    : api_key_(std::move(api_key)),
      base_url_(sup::trim_slash(std::move(base_url))),
      request_timeout_(request_timeout_seconds),
      http_(std::make_shared<sup::HttpClient>()) {}

Json AnthropicConnection::create_message(const Json& request,
                                         std::optional<double> timeout_seconds) const {
  PostRequest post;
  post.total_timeout = request_bound(request_timeout_, timeout_seconds);
  post.provider = "anthropic";
  post.url = base_url_ + "/v1/messages";
  post.headers = {{"x-api-key", api_key_}, {"anthropic-version", std::string(ANTHROPIC_VERSION)}};
  post.body = &request;
  post.secret = &api_key_;
  post.http = http_.get();
  return post_json(post);
}

ChatCompletionsConnection::ChatCompletionsConnection(std::string api_key, Settings settings)
    : api_key_(std::move(api_key)),
      settings_(std::move(settings)),
      http_(std::make_shared<sup::HttpClient>()) {}

Json ChatCompletionsConnection::create_chat_completion(
    const Json& body, std::optional<double> timeout_seconds) const {
  PostRequest post;
  post.provider = settings_.provider_tag;
  post.url = settings_.url;
  post.headers = settings_.extra_headers;
  if (settings_.auth == Auth::bearer) {
    post.bearer_token = api_key_;
  } else {
    post.headers.emplace_back("api-key", api_key_);
  }
  post.body = &body;
  post.secret = &api_key_;
  post.http = http_.get();
  post.total_timeout = request_bound(settings_.request_timeout_seconds, timeout_seconds);
  post.max_reply_bytes = settings_.max_reply_bytes;
  return post_json(post);
}

}  // namespace praxo::core::conduit
