#include "praxo_core/platform_support.hpp"

namespace praxo::platform_support {

const std::string& version() {
  static const std::string text = PRAXO_VERSION;
  return text;
}

}  // namespace praxo::platform_support
