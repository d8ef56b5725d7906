// The reviewer tool factory: the switch, the allowed-path set, and that a tool which cannot be
// built is left out with a warning instead of failing the review.
#include "praxo_core/core/toolbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/log_capture.hpp"
#include "tests/tools/tool_repo.hpp"

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
namespace toolbox = praxo::core::toolbox;
using praxo::core::models::FileChange;
using praxo::core::tuning::Tuning;
using ::testing::ElementsAre;
using LogCapture = praxo::testing::LogCapture;

std::vector<FileChange> changes(std::initializer_list<const char*> paths) {
  std::vector<FileChange> out;
  for (const char* p : paths) {
    FileChange change;
    change.file_path = p;
    out.push_back(change);
  }
  return out;
}

class ToolboxTest : public praxo::testing::ToolRepoTest {};

TEST_F(ToolboxTest, SwitchedOffGivesNoTools) {
  LogCapture log{"praxo_core.core.toolbox"};
  Tuning config;
  config.reviewer_tool_use = false;
  toolbox::ReviewerToolset set = toolbox::build_reviewer_toolset(config, changes({"a.ts"}), repo());
  EXPECT_FALSE(set.peek || set.excerpt || set.hunt);
  EXPECT_EQ(toolbox::build_reviewer_peek_tool(config, changes({"a.ts"})), nullptr);
  const std::string off = "DEBUG [praxo]   reviewer_tool_use disabled \u2014 skipping tool wiring";
  EXPECT_THAT(log.lines(), ElementsAre(off, off));
}

TEST_F(ToolboxTest, BuildsAllThreeOverTheDistinctPaths) {
  LogCapture log{"praxo_core.core.toolbox"};
  put("src/a.ts", "needle\n");
  auto set =
      toolbox::build_reviewer_toolset(Tuning{}, changes({"src/a.ts", "src/a.ts", "b.ts"}), repo());
  ASSERT_TRUE(set.peek && set.excerpt && set.hunt);
  EXPECT_EQ(set.peek->allowed_paths(), (toolbox::PathSet{"b.ts", "src/a.ts"}));
  EXPECT_EQ(set.peek->execute("src/a.ts").content, "needle\n");
  EXPECT_EQ(set.excerpt->execute("src/a.ts", 1, 0).content, "needle");
  EXPECT_EQ(set.hunt->execute("src/a.ts", "needle", 0).content, "1:needle\n");
  EXPECT_TRUE(set.peek->execute("README.md").is_error);
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG [praxo]   ReviewerToolset built for 2 file(s): "
                                       "peek=True excerpt=True hunt=True"));
}

TEST_F(ToolboxTest, EmptyChangesAndDefaultRoot) {
  LogCapture log{"praxo_core.core.toolbox"};
  fs::current_path(repo());
  put("x.ts", "x");
  auto set = toolbox::build_reviewer_toolset(Tuning{}, {}, fs::path());
  ASSERT_TRUE(set.peek);
  EXPECT_EQ(set.peek->repo_root(), fs::canonical(repo()));
  EXPECT_TRUE(set.peek->execute("x.ts").is_error);
  EXPECT_THAT(log.lines(), ElementsAre(::testing::HasSubstr("built for 0 file(s)")));

  auto single = toolbox::build_reviewer_peek_tool(Tuning{}, changes({"x.ts"}));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->execute("x.ts").content, "x");
  EXPECT_EQ(log.lines().back(), "DEBUG [praxo]   PeekTool initialized for 1 file(s)");
}

TEST_F(ToolboxTest, AToolThatFailsToBuildIsLeftOut) {
  auto failing = toolbox::detail::default_constructors();
  failing.hunt = [](const fs::path&,
                    const toolbox::PathSet&) -> std::shared_ptr<const toolbox::HuntTool> {
    throw std::runtime_error("no root");
  };
  {
    LogCapture log{"praxo_core.core.toolbox"};
    auto set =
        toolbox::detail::build_reviewer_toolset(Tuning{}, changes({"a.ts"}), repo(), failing);
    EXPECT_TRUE(set.peek && set.excerpt);
    EXPECT_FALSE(set.hunt);
    EXPECT_THAT(log.lines(),
                ElementsAre("WARNING [praxo]   HuntTool init failed (RuntimeError: no root) "
                            "\u2014 tool disabled for this run",
                            ::testing::HasSubstr("peek=True excerpt=True hunt=False")));
  }
  failing.peek = [](const fs::path&,
                    const toolbox::PathSet&) -> std::shared_ptr<const toolbox::PeekTool> {
    throw std::invalid_argument("bad");
  };
  failing.excerpt = [](const fs::path&,
                       const toolbox::PathSet&) -> std::shared_ptr<const toolbox::ExcerptTool> {
    throw fs::filesystem_error("gone", std::error_code());
  };
  LogCapture log{"praxo_core.core.toolbox"};
  auto set = toolbox::detail::build_reviewer_toolset(Tuning{}, changes({"a.ts"}), repo(), failing);
  EXPECT_FALSE(set.peek || set.excerpt || set.hunt);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("WARNING [praxo]   PeekTool init failed (ValueError: bad)"));
  EXPECT_THAT(lines[1],
              ::testing::StartsWith("WARNING [praxo]   ExcerptTool init failed (OSError: "));
  EXPECT_THAT(lines[2], ::testing::StartsWith("WARNING [praxo]   HuntTool init failed"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("peek=False excerpt=False hunt=False"));
}

}  // namespace
