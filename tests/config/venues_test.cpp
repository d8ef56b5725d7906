#include "praxo_core/core/venues.hpp"

#include <gtest/gtest.h>

#include "tests/config/config_env.hpp"

namespace {

namespace vn = praxo::core::venues;

class VenuesTest : public praxo::testing::ConfigEnvTest {};

TEST_F(VenuesTest, OnlyANonEmptyBitbucketBuildNumberMeansCi) {
  EXPECT_EQ(vn::detect_surface(), "cli");
  set_env("BITBUCKET_BUILD_NUMBER", "");
  EXPECT_EQ(vn::detect_surface(), "cli");
  set_env("BITBUCKET_BUILD_NUMBER", "0");
  EXPECT_EQ(vn::detect_surface(), "ci");
  set_env("BITBUCKET_BUILD_NUMBER", "");
  set_env("GITHUB_ACTIONS", "true");
  set_env("GITLAB_CI", "true");
  EXPECT_EQ(vn::detect_surface(), "cli");
}

TEST(VenuesLookup, ProjectValuesThenBuiltInsThenTheBuiltInCliValue) {
  struct Case {
    vn::SurfaceTimeouts user;
    const char* surface;
    int64_t expected;
  };
  const std::vector<Case> cases{
      {{}, "ci", 600},
      {{}, "cli", 600},
      {{}, "/praxo-local", 1200},
      {{}, "elsewhere", 600},
      {{{"ci", 900}}, "ci", 900},
      {{{"ci", 900}}, "cli", 600},
      {{{"cli", 900}}, "elsewhere", 600},  // the fallback is the built-in cli, not the project's
      {{{"ci", 0}}, "ci", 0},              // no range check here
      {{{"/praxo-local", 1500}}, "/praxo-local", 1500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vn::resolve_surface_timeout(c.user, c.surface), c.expected) << c.surface;
  }
  EXPECT_EQ(vn::BUILT_IN_VENUES.size(), 3u);
}

}  // namespace
