// Environment lookup that tells an unset variable from an empty one. A name that no variable can
// have (holding NUL or "=") throws std::invalid_argument instead of reading another variable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace praxo::support {

// nullopt when unset; "" when set but empty. A name holding a NUL byte or "=" throws
// std::invalid_argument: the C lookup would read another variable (a name cut at the NUL, or the
// tail of a value after "=").
[[nodiscard]] std::optional<std::string> env_get(std::string_view name);
// The value when set (even empty), else `fallback`.
[[nodiscard]] std::string env_or(std::string_view name, std::string_view fallback);
// The value when set and non-empty, else nullopt.
[[nodiscard]] std::optional<std::string> env_nonempty(std::string_view name);

}  // namespace praxo::support
