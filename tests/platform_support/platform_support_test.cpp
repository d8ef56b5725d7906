#include "praxo_core/platform_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/regex.hpp"
#include "tests/fakes/elf_reader.hpp"

namespace fs = std::filesystem;
namespace sup = praxo::support;
using praxo::testing::read_dynamic;

namespace {

fs::path package_dir() {
  const auto build = sup::env_get("PRAXO_BUILD_DIR");
  if (!build) throw std::runtime_error("PRAXO_BUILD_DIR is not set: run the tests through ctest");
  return fs::canonical(fs::path(*build) / "praxo_core");
}

TEST(PlatformSupport, OffersTheReleaseVersion) {
  EXPECT_EQ(praxo::platform_support::version(), PRAXO_VERSION);
  EXPECT_TRUE(sup::Regex(R"(\d+\.\d+\.\d+)").fullmatch(praxo::platform_support::version()));
}

TEST(PlatformSupport, LivesAtThePackageRootOfTheBuildTree) {
  const fs::path library = package_dir() / "libpraxo_platform_support.so";
  ASSERT_TRUE(fs::is_regular_file(library)) << library;
  // The copy this process loaded is that file, found from the code's own address.
  const auto own = reinterpret_cast<const void*>(&praxo::platform_support::version);
  EXPECT_EQ(sup::module_dir(own), package_dir());
  EXPECT_TRUE(fs::is_regular_file(package_dir() / "support" / "libpraxo_support.so"));
}

// Whether the linker keeps a library the module does not call depends on the build type, so
// only the search path is checked here; the module graph test checks what each library needs.
TEST(PlatformSupport, FindsItsSiblingsThroughOriginRelativePaths) {
  const auto dynamic = read_dynamic(package_dir() / "libpraxo_platform_support.so");
  ASSERT_FALSE(dynamic.search_path.empty());
  for (const auto& entry : dynamic.search_path) {
    EXPECT_THAT(entry, ::testing::StartsWith("$ORIGIN")) << "absolute search path entry";
  }
  EXPECT_THAT(dynamic.search_path, ::testing::Contains("$ORIGIN/support"));
  // The support library, one folder down, reaches back up the same way.
  const auto support = read_dynamic(package_dir() / "support" / "libpraxo_support.so");
  for (const auto& entry : support.search_path) {
    EXPECT_THAT(entry, ::testing::StartsWith("$ORIGIN")) << entry;
  }
}

}  // namespace
