#include "praxo_core/support/redact.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/env.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::support {

namespace {

constexpr std::size_t MIN_SECRET_BYTES = 4;
// A process talks to a handful of services; the bound only guards against a runaway caller.
constexpr std::size_t MAX_REMEMBERED = 256;

struct Remembered {
  std::mutex lock;
  std::vector<std::string> secrets;  // longest first, so a secret inside another goes last
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

// `text` with its %XX escapes decoded, as the HTTP client decodes a proxy address's user-info.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string display_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t path = url.find('/', authority);
  const std::size_t at = url.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

void redact(std::string& text, std::string_view secret) {
  if (secret.size() >= MIN_SECRET_BYTES) replace_all(text, secret, REDACTED);
  text = without_remembered_secrets(std::move(text));
}

std::string redacted(std::string text, std::string_view secret) {
  redact(text, secret);
  return text;
}

Json redacted_json(const Json& value, std::string_view secret) {
  if (value.is_string()) return Json(redacted(value.get<std::string>(), secret));
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(redacted_json(item, secret));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[redacted(it.key(), secret)] = redacted_json(it.value(), secret);
    }
    return out;
  }
  return value;
}

std::vector<std::pair<std::string, std::string>> redacted_headers(
    std::vector<std::pair<std::string, std::string>> headers, std::string_view secret) {
  for (auto& [name, value] : headers) {
    redact(name, secret);
    redact(value, secret);
  }
  return headers;
}

void remember_secret(std::string_view secret) {
  if (secret.size() < MIN_SECRET_BYTES) return;
  Remembered& r = remembered();
  std::lock_guard guard(r.lock);
  if (std::find(r.secrets.begin(), r.secrets.end(), secret) != r.secrets.end()) return;
  if (r.secrets.size() >= MAX_REMEMBERED) r.secrets.pop_back();
  const auto at = std::find_if(r.secrets.begin(), r.secrets.end(),
                               [&](const std::string& s) { return s.size() < secret.size(); });
  r.secrets.emplace(at, secret);
}

void remember_proxy_credentials() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const std::optional<std::string> url = env_get(name);
    if (!url) continue;
    // The scheme is optional in these variables ("user:pw@proxy:3128" is taken as http).
    const std::size_t scheme = url->find("://");
    const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(url->find_first_of("/?#", authority), url->size());
    const std::size_t at = url->rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < authority) continue;
    const std::string user_info = url->substr(authority, at - authority);
    const std::size_t colon = user_info.find(':');
    const std::string user = percent_decoded(user_info.substr(0, colon));
    const std::string written = colon == std::string::npos ? "" : user_info.substr(colon + 1);
    const std::string password = percent_decoded(written);
    remember_secret(user_info);
    remember_secret(written);
    // A user name alone is the credential ("http://<token>@proxy").
    remember_secret(password.empty() ? user : password);
    remember_secret(user + ":" + password);
    remember_secret(base64_encode(user + ":" + password));
  }
}

std::string without_remembered_secrets(std::string text) {
  Remembered& r = remembered();
  std::lock_guard guard(r.lock);
  for (const std::string& secret : r.secrets) replace_all(text, secret, REDACTED);
  return text;
}

}  // namespace praxo::support
