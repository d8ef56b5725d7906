/*
 * Reads environment variables as owned strings through one checked lookup, on which the two
 * convenience forms build, so bad names throw from all three.
 */
#include "praxo_core/support/env.hpp"

#include <cstdlib>
#include <stdexcept>

namespace praxo::support {

std::optional<std::string> env_get(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) throw std::invalid_argument("embedded null byte");
  if (name.find('=') != std::string_view::npos) {
    throw std::invalid_argument("an environment variable name cannot hold '='");
  }
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer.
  return std::string(value);
}

std::string env_or(std::string_view name, std::string_view fallback) {
  auto value = env_get(name);
  return value ? *value : std::string(fallback);
}

std::optional<std::string> env_nonempty(std::string_view name) {
  auto value = env_get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace praxo::support
