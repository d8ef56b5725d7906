// Environment lookup that tells an unset variable from an empty one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace praxo::support {

// nullopt when unset; "" when set but empty.
[[nodiscard]] std::optional<std::string> env_get(std::string_view name);
// The value when set (even empty), else `fallback`.
[[nodiscard]] std::string env_or(std::string_view name, std::string_view fallback);
// The value when set and non-empty, else nullopt.
[[nodiscard]] std::optional<std::string> env_nonempty(std::string_view name);

}  // namespace praxo::support
