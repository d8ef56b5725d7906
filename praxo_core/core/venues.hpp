// Deployment surfaces and the per-surface agent time-outs: which surface this process runs in,
// and the time-out of a surface with the project's own values laid over the built-in ones.
// Nothing here fails.
//
//   int64_t secs = resolve_surface_timeout(config.venues, detect_surface());   // 600 by default
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace praxo::core::venues {

// Surface names: "/praxo-local" (never detected), "ci", "cli".
using Surface = std::string;
// "ci" or "cli".
using DetectedSurface = std::string;
// Surface name -> seconds, in the order given.
using SurfaceTimeouts = std::vector<std::pair<std::string, int64_t>>;

// "/praxo-local" 1200, "ci" 600, "cli" 600.
extern const SurfaceTimeouts BUILT_IN_VENUES;

// "ci" when BITBUCKET_BUILD_NUMBER is set and not empty, else "cli"; read at every call.
[[nodiscard]] DetectedSurface detect_surface();

// The project's value for `surface`, else the built-in one, else the built-in "cli" value.
[[nodiscard]] int64_t resolve_surface_timeout(const SurfaceTimeouts& user_venues,
                                              std::string_view surface);

}  // namespace praxo::core::venues
