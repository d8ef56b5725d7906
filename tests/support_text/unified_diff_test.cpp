// Hunk headers and git's line ends, as every diff reader of the system sees them.
#include "praxo_core/support/unified_diff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace sup = praxo::support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(UnifiedDiff, ParsesHunkHeadersAndRejectsMalformedOnes) {
  const struct {
    std::string line;
    std::optional<sup::HunkHeader> expected;
  } cases[] = {
      {"@@ -1,3 +1,4 @@", sup::HunkHeader{1, 3, 1, 4}},
      {"@@ -1 +1 @@", sup::HunkHeader{1, 1, 1, 1}},
      {"@@ -0,0 +1 @@", sup::HunkHeader{0, 0, 1, 1}},
      {"@@ -10,2 +12,0 @@ int main() {", sup::HunkHeader{10, 2, 12, 0}},
      {"@@ -5,1 +5,1 @@\r", sup::HunkHeader{5, 1, 5, 1}},
      {"@@ -999999999999999999,1 +1 @@", sup::HunkHeader{999999999999999999, 1, 1, 1}},
      // Nineteen digits could overflow: not a header.
      {"@@ -1000000000000000000,1 +1 @@", std::nullopt},
      {"@@ -1,3 +1,4", std::nullopt},
      {"@@ -1,3 +1,4 @", std::nullopt},
      {"@@ -1,3 +1,4@@", std::nullopt},
      {"@@ -1, +1 @@", std::nullopt},
      {"@@ -a,3 +1,4 @@", std::nullopt},
      {"@@ -1,3 -1,4 @@", std::nullopt},
      {"@@ -1,-3 +1,4 @@", std::nullopt},
      {"@@@ -1,2 -1,2 +1,3 @@@", std::nullopt},
      {" @@ -1 +1 @@", std::nullopt},
      {"@@ -", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sup::parse_hunk_header(c.line), c.expected) << c.line;
  }
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  sup::for_each_line(text, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

TEST(UnifiedDiff, EndsLinesAtLineFeedsOnlyAndDropsTheCarriageReturnBeforeOne) {
  EXPECT_THAT(lines_of(""), IsEmpty());
  EXPECT_THAT(lines_of("\n"), ElementsAre(""));
  EXPECT_THAT(lines_of("a\r\nb\n\nc"), ElementsAre("a", "b", "", "c"));
  // A form feed, a lone carriage return inside a line and a Unicode line separator stay in it.
  EXPECT_THAT(lines_of("x\fy\rz\xE2\x80\xA8w\r\n"), ElementsAre("x\fy\rz\xE2\x80\xA8w"));
  // Only one carriage return belongs to the line end, also on a last line without a feed.
  EXPECT_THAT(lines_of("a\r\r\nb\r"), ElementsAre("a\r", "b"));
}

TEST(UnifiedDiff, CursorKeepsCarriageReturnsAndGivesOffsetsAndALookAhead) {
  const std::string_view text = "--- a\r\n+++ b\nlast";
  sup::LineCursor cursor(text);
  std::vector<std::pair<std::string, std::size_t>> seen;
  std::vector<std::string> peeked;
  std::string_view line;
  std::size_t offset = 99;
  peeked.emplace_back(cursor.peek());
  while (cursor.next(line, offset)) {
    seen.emplace_back(line, offset);
    peeked.emplace_back(cursor.peek());
  }
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, std::size_t>{"--- a\r", 0},
                                std::pair<std::string, std::size_t>{"+++ b", 7},
                                std::pair<std::string, std::size_t>{"last", 13}));
  EXPECT_THAT(peeked, ElementsAre("--- a\r", "+++ b", "last", ""));
  EXPECT_FALSE(cursor.next(line, offset));
}

}  // namespace
