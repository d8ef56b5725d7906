#include "praxo_core/support/redact.hpp"

#include <algorithm>
#include <mutex>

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
  if (secret.size() < MIN_SECRET_BYTES) return;
  replace_all(text, secret, REDACTED);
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

std::string without_remembered_secrets(std::string text) {
  Remembered& r = remembered();
  std::lock_guard guard(r.lock);
  for (const std::string& secret : r.secrets) redact(text, secret);
  return text;
}

}  // namespace praxo::support
