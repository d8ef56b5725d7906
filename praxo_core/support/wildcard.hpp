// Shell-style wildcard matching: *, ?, [set], [!set]; `*` also crosses "/"; case-sensitive.
#pragma once

#include <string_view>

namespace praxo::support {

[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace praxo::support
