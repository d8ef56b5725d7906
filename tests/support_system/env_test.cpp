#include "praxo_core/support/env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/fakes/temp_home.hpp"

namespace sup = praxo::support;
using praxo::testing::TempHomeTest;

namespace {

class Env : public TempHomeTest {};

TEST_F(Env, UnsetAndEmptyAreDifferent) {
  temp().env().unset("PRAXO_T_UNSET");
  temp().env().set("PRAXO_T_EMPTY", "");
  temp().env().set("PRAXO_T_SET", "v=1");
  EXPECT_EQ(sup::env_get("PRAXO_T_UNSET"), std::nullopt);
  EXPECT_EQ(sup::env_get("PRAXO_T_EMPTY"), std::string());
  EXPECT_EQ(sup::env_get("PRAXO_T_SET"), "v=1");
  EXPECT_EQ(sup::env_or("PRAXO_T_UNSET", "fb"), "fb");
  EXPECT_EQ(sup::env_or("PRAXO_T_EMPTY", "fb"), "");
  EXPECT_EQ(sup::env_nonempty("PRAXO_T_EMPTY"), std::nullopt);
  EXPECT_EQ(sup::env_nonempty("PRAXO_T_SET"), "v=1");
}

// The C lookup reads such names as other variables: "PRAXO_T_SECRET\0_API_KEY" as
// PRAXO_T_SECRET, and "PRAXO_T_SET=v" as the tail of PRAXO_T_SET's value.
TEST_F(Env, NamesNoVariableCanHaveAreRefused) {
  using ::testing::StrEq;
  using ::testing::ThrowsMessage;
  temp().env().set("PRAXO_T_SECRET", "hunter2");
  temp().env().set("PRAXO_T_SET", "v=1");
  EXPECT_THAT([] { (void)sup::env_get(std::string("PRAXO_T_SECRET\0_API_KEY", 23)); },
              ThrowsMessage<std::invalid_argument>(StrEq("embedded null byte")));
  EXPECT_THAT(
      [] { (void)sup::env_nonempty("PRAXO_T_SET=v"); },
      ThrowsMessage<std::invalid_argument>(StrEq("an environment variable name cannot hold '='")));
}

TEST(TempHome, IsolatesHomeWorkingFolderAndSettings) {
  const auto outer_cwd = std::filesystem::current_path();
  const auto outer_home = sup::env_get("HOME");
  praxo::testing::ScopedEnv outer;
  outer.set("PRAXO_LEAK", "x");
  std::filesystem::path root;
  {
    praxo::testing::TempHome home;
    root = home.root();
    EXPECT_EQ(std::filesystem::current_path(), home.work());
    EXPECT_EQ(sup::env_get("HOME"), home.home().string());
    EXPECT_EQ(sup::env_get("PRAXO_LEAK"), std::nullopt);
    EXPECT_TRUE(sup::env_get("PRAXO_SOURCE_DIR").has_value());  // the harness keeps its own
    EXPECT_EQ(home.write("a/b.txt", "hi"), home.work() / "a/b.txt");
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(std::filesystem::current_path(), outer_cwd);
  EXPECT_EQ(sup::env_get("HOME"), outer_home);
  EXPECT_EQ(sup::env_get("PRAXO_LEAK"), "x");
}

TEST(TempHome, FindsTestDataAndFixtures) {
  EXPECT_TRUE(std::filesystem::exists(praxo::testing::source_dir() / "CMakeLists.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(praxo::testing::fixtures("api")));
  EXPECT_EQ(praxo::testing::test_data("x/y.json"),
            praxo::testing::source_dir() / "tests/data/x/y.json");
}

}  // namespace
