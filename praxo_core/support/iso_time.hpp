// ISO 8601 date-time texts as the stores read them back: "YYYY-MM-DD", then "T" or a space
// and "HH:MM[:SS[.ffffff]]", then "Z" or "+HH:MM" / "-HH:MM". A text without an offset is taken
// as UTC. Throws std::invalid_argument "Invalid isoformat string: '<text>'" for anything else.
#pragma once

#include <chrono>
#include <string_view>

namespace praxo::support {

[[nodiscard]] std::chrono::system_clock::time_point parse_iso_time(std::string_view text);

}  // namespace praxo::support
