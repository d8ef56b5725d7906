// The package's anchor module: a small library present in every installation, whose compiled
// file the installation check hashes. It offers the release version; nothing here fails.
//
//   std::string v = praxo::platform_support::version();   // "0.1.0"
#pragma once

#include <string>

namespace praxo::platform_support {

// The release version of the package, as the build recorded it.
[[nodiscard]] const std::string& version();

}  // namespace praxo::platform_support
