// The path sandbox as each of the three reviewer tools applies it: the model names the path, so
// every way out of the repository (traversal, absolute paths, links) must be refused as a value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <system_error>

#include "praxo_core/core/tools/excerpt.hpp"
#include "praxo_core/core/tools/hunt.hpp"
#include "praxo_core/core/tools/peek.hpp"
#include "tests/tools/tool_repo.hpp"

namespace {

namespace fs = std::filesystem;
using praxo::core::tools::excerpt::ExcerptTool;
using praxo::core::tools::hunt::HuntTool;
using praxo::core::tools::peek::PathSet;
using praxo::core::tools::peek::PeekTool;
using praxo::core::tools::peek::ToolResult;

struct ToolUnderTest {
  std::string name;
  std::function<ToolResult(const fs::path&, const PathSet&, const std::string&)> run;
  std::string not_in_set_tail;  // what the refusal of a path outside the file set says after it
  std::string directory_error;  // what the tool throws for the allowed directory "sub"
  std::string fifo_error;       // and for the FIFO "pipe"
};

// Test listings and failure messages show the tool's name, not the parameter's raw bytes.
void PrintTo(const ToolUnderTest& tool, std::ostream* os) { *os << tool.name; }

std::vector<ToolUnderTest> all_tools() {
  return {
      {"peek",
       [](const fs::path& root, const PathSet& allowed, const std::string& path) {
         return PeekTool(root, allowed).execute(path);
       },
       "' is not in this PR's file set. peek can only access files touched by the PR. If you need "
       "wider context, omit code_replacement and explain the limitation in your prose "
       "suggestion.",
       "cannot read sub: Is a directory",
       "cannot read pipe (not a regular file): Invalid argument"},
      {"excerpt",
       [](const fs::path& root, const PathSet& allowed, const std::string& path) {
         return ExcerptTool(root, allowed).execute(path, 1, 5);
       },
       "' is not in this PR's file set. excerpt can only access files touched by the PR.",
       "cannot read sub: Is a directory",
       "cannot read pipe (not a regular file): Invalid argument"},
      {"hunt",
       [](const fs::path& root, const PathSet& allowed, const std::string& path) {
         return HuntTool(root, allowed).execute(path, "secret", 1);
       },
       "' is not in this PR's file set. hunt can only access files touched by the PR.",
       "filesystem error: cannot search a directory: Is a directory [sub]",
       "filesystem error: cannot search what is not a regular file: Invalid argument [pipe]"},
  };
}

class SandboxTest : public praxo::testing::ToolRepoTest,
                    public ::testing::WithParamInterface<ToolUnderTest> {
 protected:
  void SetUp() override {
    ToolRepoTest::SetUp();
    put("src/app.ts", "const secret = 1;\n");
    put("secret.txt", "secret\n");
    outside_ = temp().work() / "outside.txt";
    temp().write("outside.txt", "secret outside\n");
    fs::create_directories(temp().work() / "repo-other");
    temp().write("repo-other/f.ts", "secret sibling\n");
  }
  ToolResult run(const PathSet& allowed, const std::string& path) {
    return GetParam().run(repo(), allowed, path);
  }
  fs::path outside_;
};

TEST_P(SandboxTest, RefusesEveryWayOutOfTheFileSet) {
  link("link.ts", "secret.txt");
  link("out.ts", outside_);
  link("linkdir", "src");
  link("dangling.ts", "nowhere.ts");

  struct Case {
    std::string path;
    PathSet allowed;
    std::string expected;
  };
  const std::string B = "' resolves outside the repo root. Path traversal is not permitted.";
  auto redirect = [](const std::string& p, const std::string& rel) {
    return "Error: '" + p + "' resolves to '" + rel +
           "' which is not in this PR's file set. Symlink-redirected reads are not permitted.";
  };
  const std::vector<Case> cases = {
      {"README.md", {"src/app.ts"}, "Error: 'README.md" + GetParam().not_in_set_tail},
      // Exact text only: no normalisation before the file-set check.
      {"./src/app.ts", {"src/app.ts"}, "Error: './src/app.ts" + GetParam().not_in_set_tail},
      {"src/../../outside.txt", {"src/../../outside.txt"}, "Error: 'src/../../outside.txt" + B},
      {outside_.string(), {outside_.string()}, "Error: '" + outside_.string() + B},
      {"../repo-other/f.ts", {"../repo-other/f.ts"}, "Error: '../repo-other/f.ts" + B},
      {"out.ts", {"out.ts"}, "Error: 'out.ts" + B},
      {"link.ts", {"link.ts"}, redirect("link.ts", "secret.txt")},
      {"linkdir/app.ts", {"linkdir/app.ts"}, redirect("linkdir/app.ts", "src/app.ts")},
      {"./src/app.ts", {"./src/app.ts"}, redirect("./src/app.ts", "src/app.ts")},
      {"src/x/../app.ts", {"src/x/../app.ts"}, redirect("src/x/../app.ts", "src/app.ts")},
      // A missing component does not end resolution: the link after it is still followed.
      {"gone/../out.ts", {"gone/../out.ts", "out.ts"}, "Error: 'gone/../out.ts" + B},
      {"gone/../link.ts",
       {"gone/../link.ts", "link.ts"},
       redirect("gone/../link.ts", "secret.txt")},
      {"deleted.ts", {"deleted.ts"}, "Error: file 'deleted.ts' does not exist at HEAD."},
      // A dangling link is resolved like any other: to its target, then found missing.
      {"dangling.ts", {"dangling.ts"}, redirect("dangling.ts", "nowhere.ts")},
      {"dangling.ts",
       {"dangling.ts", "nowhere.ts"},
       "Error: file 'dangling.ts' does not exist at HEAD."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ToolResult r = run(c.allowed, c.path);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, c.expected);
    EXPECT_THAT(r.content, ::testing::Not(::testing::HasSubstr("secret ")));
  }
}

TEST_P(SandboxTest, AllowedLinkToAllowedFileIsRead) {
  link("alias.ts", "src/app.ts");
  // Both the link and its target are in the file set: the resolved path is allowed.
  ToolResult r = run({"alias.ts", "src/app.ts"}, "alias.ts");
  EXPECT_FALSE(r.is_error) << r.content;
}

TEST_P(SandboxTest, EmptyFileSetRefusesEverything) {
  ToolResult r = run({}, "src/app.ts");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "Error: 'src/app.ts" + GetParam().not_in_set_tail);
}

TEST_P(SandboxTest, LinkedRootIsResolvedOnce) {
  // A root reached through a link: the tools compare against the resolved root.
  fs::create_directory_symlink(repo(), temp().work() / "repo-link");
  ToolResult r = GetParam().run(temp().work() / "repo-link", {"src/app.ts"}, "src/app.ts");
  EXPECT_FALSE(r.is_error) << r.content;
}

// The dispatcher shows these texts to the model: they name the path as the model sent it, never
// the checkout's absolute path. A FIFO fails at once instead of blocking the call for ever.
TEST_P(SandboxTest, DirectoryFifoAndLinkLoopThrowForTheDispatcher) {
  using ::testing::StrEq;
  using ::testing::ThrowsMessage;
  fs::create_directories(repo() / "sub");
  link("loop", "loop");
  ASSERT_EQ(::mkfifo((repo() / "pipe").c_str(), 0600), 0);
  EXPECT_THAT([&] { (void)run({"sub"}, "sub"); },
              ThrowsMessage<std::system_error>(StrEq(GetParam().directory_error)));
  EXPECT_THAT([&] { (void)run({"pipe"}, "pipe"); },
              ThrowsMessage<std::system_error>(StrEq(GetParam().fifo_error)));
  EXPECT_THAT(
      [&] { (void)run({"loop"}, "loop"); },
      ThrowsMessage<fs::filesystem_error>(StrEq(
          "filesystem error: cannot resolve path: Too many levels of symbolic links [loop]")));
}

INSTANTIATE_TEST_SUITE_P(Tools, SandboxTest, ::testing::ValuesIn(all_tools()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
