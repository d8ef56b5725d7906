#include "praxo_core/core/venues.hpp"

#include "praxo_core/support/env.hpp"

namespace praxo::core::venues {

const SurfaceTimeouts BUILT_IN_VENUES{{"/praxo-local", 1200}, {"ci", 600}, {"cli", 600}};

namespace {

const int64_t* find(const SurfaceTimeouts& table, std::string_view surface) {
  for (const auto& [name, seconds] : table) {
    if (name == surface) return &seconds;
  }
  return nullptr;
}

}  // namespace

DetectedSurface detect_surface() {
  // Bitbucket Pipelines runners set this; other CI systems count as "cli" on purpose.
  return praxo::support::env_nonempty("BITBUCKET_BUILD_NUMBER") ? "ci" : "cli";
}

int64_t resolve_surface_timeout(const SurfaceTimeouts& user_venues, std::string_view surface) {
  if (const int64_t* seconds = find(user_venues, surface)) return *seconds;
  if (const int64_t* seconds = find(BUILT_IN_VENUES, surface)) return *seconds;
  return *find(BUILT_IN_VENUES, "cli");
}

}  // namespace praxo::core::venues
