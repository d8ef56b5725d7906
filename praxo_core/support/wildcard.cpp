#include "praxo_core/support/wildcard.hpp"

#include <fnmatch.h>

#include <string>

namespace praxo::support {

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // Without FNM_PATHNAME `*` crosses "/", and without FNM_PERIOD a leading dot is not special.
  // A NUL byte cannot reach fnmatch, so a text holding one only matches up to it; both sides
  // are copied to keep that rule the same for pattern and name.
  const std::string p(pattern);
  const std::string n(name);
  return fnmatch(p.c_str(), n.c_str(), 0) == 0;
}

}  // namespace praxo::support
