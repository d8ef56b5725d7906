#include "praxo_core/support/env.hpp"

#include <cstdlib>

namespace praxo::support {

std::optional<std::string> env_get(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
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
