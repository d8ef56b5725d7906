// Code-point counting, slicing, repair, case mapping, stripping and line splitting on texts
// where byte rules and code-point rules give different answers.
#include "praxo_core/support/utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace utf8 = praxo::support::utf8;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kFffd = "\xef\xbf\xbd";

TEST(Utf8, ValidatesAndRepairsEachMaximalBadSequenceAsOneCharacter) {
  const struct {
    std::string bytes;
    bool valid;
    std::string repaired;
    std::size_t length;
  } cases[] = {
      {"plain", true, "plain", 5},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xf0\x9f\x98\x80", 6},
      {"a\xff"
       "b",
       false, "a" + kFffd + "b", 3},
      {"\xe2\x82", false, kFffd, 1},  // cut three-byte sequence
      {"\xe2\x82x", false, kFffd + "x", 2},
      {"\xed\xa0\x80", false, kFffd + kFffd + kFffd, 3},              // encoded surrogate
      {"\xc0\xaf", false, kFffd + kFffd, 2},                          // overlong
      {"\xf4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd, 4},  // above U+10FFFF
      {"\xf0\x9f\x98", false, kFffd, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8::repair(c.bytes), c.repaired) << c.bytes;
    EXPECT_EQ(utf8::length(c.bytes), c.length) << c.bytes;
    EXPECT_EQ(utf8::length(c.repaired), c.length) << c.bytes;
  }
  // ASCII is passed over 32 and 8 bytes at a time: a sequence anywhere in those steps.
  for (std::size_t at = 0; at < 70; ++at) {
    const std::string before(at, 'a');
    const std::string after(70 - at, 'z');
    EXPECT_FALSE(utf8::is_valid(before + "\xff" + after)) << at;
    EXPECT_FALSE(utf8::is_valid(before + "\xe2\x82" + after)) << at;
    EXPECT_TRUE(utf8::is_valid(before + "\xc3\xa9" + after)) << at;
  }
}

TEST(Utf8, SlicesInCodePointsWithNegativeAndOutOfRangeBounds) {
  const std::string s = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z";  // a é 日 😀 z
  EXPECT_EQ(utf8::slice(s, 1, 3), "\xc3\xa9\xe6\x97\xa5");
  EXPECT_EQ(utf8::slice(s, -2), "\xf0\x9f\x98\x80z");
  EXPECT_EQ(utf8::slice(s, 0, -1), "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8::slice(s, 3, 100), "\xf0\x9f\x98\x80z");
  EXPECT_EQ(utf8::slice(s, -100, 1), "a");
  EXPECT_EQ(utf8::slice(s, 4, 2), "");
  EXPECT_EQ(utf8::slice(s, 10), "");
  // An invalid byte is one character and is cut around, not repaired.
  EXPECT_EQ(utf8::slice("a\xff"
                        "b",
                        1, 2),
            "\xff");
}

TEST(Utf8, MapsCaseWithFullUnicodeRules) {
  EXPECT_EQ(utf8::lower("MiXeD 123"), "mixed 123");
  EXPECT_EQ(utf8::upper("MiXeD 123"), "MIXED 123");
  // Final sigma, one-to-many mappings and a dotted capital I.
  EXPECT_EQ(utf8::lower("\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3\xce\x91\xce\xa3"),
            "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xcf\x83\xce\xb1\xcf\x82");
  EXPECT_EQ(utf8::upper("stra\xc3\x9f"
                        "e \xef\xac\x81"),
            "STRASSE FI");
  EXPECT_EQ(utf8::lower("\xc4\xb0stanbul"), "i\xcc\x87stanbul");
  EXPECT_EQ(utf8::lower("A\xff"), "a" + kFffd);
}

TEST(Utf8, StripsAndSplitsOnUnicodeWhitespace) {
  // "\u3000" and NBSP are white space; ZERO WIDTH SPACE is not.
  const std::string s =
      " \t\xe3\x80\x80 a b\xc2\xa0"
      "c\xe2\x80\x8b"
      "d \xe2\x80\xa8\x1f";
  EXPECT_EQ(utf8::strip(s),
            "a b\xc2\xa0"
            "c\xe2\x80\x8b"
            "d");
  EXPECT_EQ(utf8::lstrip(s),
            "a b\xc2\xa0"
            "c\xe2\x80\x8b"
            "d \xe2\x80\xa8\x1f");
  EXPECT_EQ(utf8::rstrip(s),
            " \t\xe3\x80\x80 a b\xc2\xa0"
            "c\xe2\x80\x8b"
            "d");
  EXPECT_THAT(utf8::split_whitespace(s), ElementsAre("a", "b",
                                                     "c\xe2\x80\x8b"
                                                     "d"));
  EXPECT_THAT(utf8::split_whitespace(" \n "), IsEmpty());
  EXPECT_EQ(utf8::strip_chars("--==x-=y==--", "-="), "x-=y");
  EXPECT_EQ(utf8::strip_chars("``` code ```", "` "), "code");
}

TEST(Utf8, SplitsLinesAtEveryUnicodeLineBreak) {
  const std::string all =
      "a\nb\r\nc\rd\x0b"
      "e\x0c"
      "f\x1cg\x1dh\x1ei\xc2\x85j\xe2\x80\xa8k\xe2\x80\xa9l";
  EXPECT_THAT(utf8::splitlines(all),
              ElementsAre("a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"));
  EXPECT_THAT(utf8::splitlines(all, true),
              ElementsAre("a\n", "b\r\n", "c\r", "d\x0b", "e\x0c", "f\x1c", "g\x1d", "h\x1e",
                          "i\xc2\x85", "j\xe2\x80\xa8", "k\xe2\x80\xa9", "l"));
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"x\r", {"x"}},
      {"\r\n\r\n", {"", ""}},
      {"a\x1f"
       "b",
       {"a\x1f"
        "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::splitlines(c.text), c.lines) << c.text;
}

TEST(Utf8, DecodesAndEncodesCodePoints) {
  EXPECT_EQ(utf8::decode("a\xc3\xa9\xf0\x9f\x98\x80\xff"),
            (std::u32string{U'a', 0xE9, 0x1F600, 0xFFFD}));
  EXPECT_EQ(utf8::encode(std::u32string{U'a', 0xE9, 0x1F600, 0xD800, 0x110000}),
            "a\xc3\xa9\xf0\x9f\x98\x80" + kFffd + kFffd);
  EXPECT_TRUE(utf8::is_space(0x3000));
  EXPECT_FALSE(utf8::is_space(0x200B));
}

}  // namespace
