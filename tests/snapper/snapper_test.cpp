/*
 * Checks how a unified diff is turned into pairs of old and new line numbers, and how a reported
 * line is moved to one that exists. The mapping tests feed in literal diffs; the snapping tests
 * add real files under a temporary home, so that path handling is exercised too. The last tests
 * look at the cache behind map_diff_lines, which is shared by the whole process and is therefore
 * cleared before its size is measured.
 */
#include "praxo_core/core/snapper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/fakes/temp_home.hpp"

namespace {

using praxo::core::snapper::LinePair;
using praxo::core::snapper::Snapper;
namespace detail = praxo::core::snapper::detail;
using praxo::testing::TempHomeTest;

// Returns a copy, so the result does not depend on how long the cache keeps the map.
std::vector<LinePair> map_of(const std::string& diff) { return *Snapper::map_diff_lines(diff); }

TEST(SnapperMap, LinePairsOfAddedAndContextLines) {
  struct Case {
    std::string name, diff;
    std::vector<LinePair> pairs;
  };
  // Each pair is {old, new}, with 0 as the old number of an added line. In "@@ -10,3 +12,4 @@" the
  // context line gives {10, 12}, the removed line moves just the old counter to 12, the two
  // additions give {0, 13} and {0, 14}, and the last context line gives {12, 15}.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"headers before the first hunk add nothing",
       "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n+not counted\n",
       {}},
      {"pure addition", "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n", {{0, 1}, {0, 2}, {0, 3}}},
      {"context, removed, added",
       "@@ -10,3 +12,4 @@\n ctx\n-gone\n+one\n+two\n ctx\n",
       {{10, 12}, {0, 13}, {0, 14}, {12, 15}}},
      {"count-less header with a section heading", "@@ -3 +3 @@ int main()\n-a\n+b\n", {{0, 3}}},
      {"missing final line break marker moves nothing",
       "@@ -1,2 +1,2 @@\n-a\n\\ No newline at end of file\n+b\n c\n",
       {{0, 1}, {2, 2}}},
      {"empty line is context", "@@ -1,3 +1,3 @@\n a\n\n c\n", {{1, 1}, {2, 2}, {3, 3}}},
      {"CR LF line ends", "@@ -1,2 +1,2 @@\r\n a\r\n+b\r\n-c\r\n", {{1, 1}, {0, 2}}},
      // Content that begins with "--" or "++" is a removed or added line inside a hunk.
      {"content beginning with -- and ++",
       "@@ -1,3 +1,3 @@\n---- comment\n+++i;\n ctx\n-x\n+y\n",
       {{0, 1}, {2, 2}, {0, 3}}},
      // A form feed or a line separator inside a source line does not end the line.
      {"form feed and U+2028 inside lines",
       "@@ -1,2 +1,3 @@\n a\fb\n+c\xe2\x80\xa8"
       "d\n e\n",
       {{1, 1}, {0, 2}, {2, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_of(c.diff), c.pairs) << c.name;
}

TEST(SnapperMap, LineInDiffLooksAtNewLinesOnly) {
  const std::string diff = "@@ -10,3 +12,4 @@\n ctx\n-gone\n+one\n+two\n ctx\n";
  for (int line : {12, 13, 14, 15}) EXPECT_TRUE(Snapper::line_in_diff(line, diff)) << line;
  // 10 and 11 exist as old line numbers in this hunk, yet they do not count.
  for (int line : {10, 11, 16, 0}) EXPECT_FALSE(Snapper::line_in_diff(line, diff)) << line;
  EXPECT_FALSE(Snapper::line_in_diff(1, ""));
}

class SnapperSnap : public TempHomeTest {
 protected:
  // Diff lines 8 and 12 only.
  const std::string diff = "@@ -8,1 +8,1 @@\n keep\n@@ -12,0 +12,1 @@\n+new\n";
  std::string repo() { return temp().work().string(); }
};

TEST_F(SnapperSnap, ThreeTiers) {
  EXPECT_EQ(Snapper::snap(12, diff), 12);  // a diff line is kept
  EXPECT_EQ(Snapper::snap(10, diff), 8);   // equally near: the first in diff order
  EXPECT_EQ(Snapper::snap(11, diff), 12);
  // With no diff lines to choose from, the answer falls back to 1.
  EXPECT_EQ(Snapper::snap(5, "", repo(), "f.py"), 1);  // empty map

  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += "line " + std::to_string(i) + "\n";
  temp().write("src/f.py", fifty);
  // Once the file can be read, its length sets the limits: 80 becomes 50, and 0 or below becomes
  // 1. A line already inside the file, such as 30, stays put instead of moving to 12.
  EXPECT_EQ(Snapper::snap(80, diff, repo(), "src/f.py"), 50);  // clamped into the file
  EXPECT_EQ(Snapper::snap(0, diff, repo(), "src/f.py"), 1);
  EXPECT_EQ(Snapper::snap(-7, diff, repo(), "src/f.py"), 1);
  EXPECT_EQ(Snapper::snap(30, diff, repo(), "src/f.py"), 30);
  EXPECT_EQ(Snapper::snap(30, diff, repo(), std::nullopt), 12);  // tier 3 needs both
  // An empty repository path counts as absent, like the missing file path above.
  EXPECT_EQ(Snapper::snap(30, diff, std::string(), "src/f.py"), 12);
}

TEST_F(SnapperSnap, UnsafeMissingOrUnreadableFilesGiveTheNearestDiffLine) {
  const auto outside = temp().root() / "outside.txt";
  {
    std::string many;
    for (int i = 0; i < 100; ++i) many += "x\n";
    temp().write("inside.txt", many);
    std::filesystem::copy_file(temp().work() / "inside.txt", outside);
  }
  std::filesystem::create_symlink(outside, temp().work() / "link.txt");
  std::filesystem::create_directory(temp().work() / "folder");
  temp().write("empty.txt", "");
  const std::string dotdot = "../" + outside.filename().string();
  // The explicit length 11 keeps the embedded NUL in the string; without it the text would end
  // after "in".
  for (const std::string& path :
       {dotdot, outside.string(), std::string("link.txt"), std::string("missing.txt"),
        std::string("folder"), std::string("empty.txt"), std::string("in\0side.txt", 11)}) {
    EXPECT_EQ(Snapper::snap(60, diff, repo(), path), 12) << path;
  }
  // The control case: the same contents under a plain path inside the repository do give 60.
  EXPECT_EQ(Snapper::snap(60, diff, repo(), "inside.txt"), 60);
}

TEST(SnapperCache, KeepsTheLastDistinctTextsAndIsSharedSafely) {
  // Earlier tests may have left maps behind, which would upset the exact sizes and the eviction
  // order below.
  detail::clear_cache();
  // Each number gives a distinct text whose map is the single pair {0, i}.
  auto text = [](int i) { return "@@ -1 +" + std::to_string(i) + " @@\n+x\n"; };
  const auto first = Snapper::map_diff_lines(text(0));
  EXPECT_EQ(Snapper::map_diff_lines(text(0)), first);  // the same map, not a new one
  // Together with text 0 this makes 128 distinct texts, exactly the capacity, so nothing has been
  // dropped yet.
  for (int i = 1; i < 128; ++i) (void)Snapper::map_diff_lines(text(i));
  EXPECT_EQ(detail::cache_size(), 128u);
  EXPECT_EQ(Snapper::map_diff_lines(text(0)), first);  // used again: now the newest
  (void)Snapper::map_diff_lines(text(128));            // drops the least recently used, 1
  EXPECT_EQ(detail::cache_size(), 128u);
  EXPECT_EQ(Snapper::map_diff_lines(text(0)), first);
  // Text 1 was evicted, so its map is built again; it must equal the old one in content.
  const auto second = Snapper::map_diff_lines(text(1));
  EXPECT_EQ(*second, (std::vector<LinePair>{{0, 1}}));

  // Many threads over more distinct texts than the cache holds.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 600; ++k) {
        // Since 7 and 300 share no factor, each thread visits all of 1 to 300 twice in its 600
        // steps, with its own starting point. That is more than 128 texts, so threads keep
        // evicting entries that others are using.
        const int i = (k * 7 + t * 13) % 300 + 1;
        if (!Snapper::line_in_diff(i, text(i)) || Snapper::line_in_diff(i + 1, text(i))) ++wrong;
      }
    });
  }
  // Joining comes before reading the result, and destroying a thread that is still joinable would
  // end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(detail::cache_size(), 128u);
}

// Texts of one length that differ in a single byte, anywhere from the first word of the text to
// its last partial one, each keep their own map when all of them are cached together.
TEST(SnapperCache, TextsOfOneLengthDifferingInOneByteKeepTheirOwnMaps) {
  std::string base = "@@ -1,40 +1,40 @@\n";
  for (int i = 0; i < 40; ++i) base += "+abc\n";
  std::vector<std::string> texts = {base};
  // The search hits the line break before each added line, and the next character is the plus sign
  // to replace. The header's own plus follows a space, so it is not touched.
  for (std::size_t at = base.find("\n+"); at != std::string::npos; at = base.find("\n+", at + 1)) {
    texts.push_back(base);
    texts.back()[at + 1] = '-';
  }
  ASSERT_EQ(texts.size(), 41u);
  std::vector<std::vector<LinePair>> alone;
  for (const auto& text : texts) {
    // Clearing before each text means its reference map cannot come from another text's entry.
    detail::clear_cache();
    alone.push_back(map_of(text));
  }
  detail::clear_cache();
  for (const auto& text : texts) (void)map_of(text);
  // 41 entries show that no two texts share one.
  EXPECT_EQ(detail::cache_size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(map_of(texts[i]), alone[i]) << "text " << i;
    // A removed line yields no pair and does not advance the new number, so texts 1 to 40 each map
    // to {0, 1} through {0, 39}. The size check above is what tells their entries apart.
    EXPECT_EQ(map_of(texts[i]).size(), i == 0 ? 40u : 39u) << "text " << i;
  }
}

}  // namespace
