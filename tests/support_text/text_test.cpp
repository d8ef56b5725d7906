// Text forms of values (str / repr / float repr / truthiness) and the % formatter: their exact
// outputs and error texts, which log lines and messages carry.
#include "praxo_core/support/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using praxo::support::float_repr;
using praxo::support::FormatError;
using praxo::support::Json;
using praxo::support::percent_format;
using praxo::support::repr_of;
using praxo::support::str_of;
using praxo::support::truthy;
using praxo::support::type_name;

TEST(FloatRepr, GivesTheShortestRoundTripPositionalFrom1eMinus4To1e16) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1234567890123456.8, "1234567890123456.8"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e-10, "1e-10"},
      {1e+22, "1e+22"},
      {1e+100, "1e+100"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.5e-320, "2.5e-320"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345678.9, "12345678.9"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.text) << c.text;
}

TEST(Repr, QuotesAndEscapesNonPrintableCharacters) {
  const struct {
    std::string text;
    std::string repr;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {std::string("\x00\x1b\x7f", 3), "'\\x00\\x1b\\x7f'"},
      {"\xc2\x80\xc2\x85\xc2\xa0\xc2\xad", "'\\x80\\x85\\xa0\\xad'"},
      // Printable characters outside ASCII stay as they are.
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "'caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80'"},
      {"\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf\xee\x80\x80\xf3\xa0\x80\x81",
       "'\\u200b\\u2028\\ufeff\\ue000\\U000e0001'"},
      {"\xf4\x8f\xbf\xbf", "'\\U0010ffff'"},
      {"\xcd\xb8", "'\\u0378'"},  // unassigned
      {"\xe3\x80\x80", "'\\u3000'"},
      {"bad\xff", "'bad\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repr_of(Json(c.text)), c.repr) << c.text;
    EXPECT_EQ(str_of(Json(c.text)), c.text);
  }
}

TEST(Repr, WritesScalarsListsAndMappings) {
  const Json v = Json::parse(
      R"({"s": "it's", "i": -3, "u": 18446744073709551615, "f": 2.0, "b": [true, false, null],
          "o": {"k": [1.5, {}], "e": []}})");
  EXPECT_EQ(repr_of(v),
            "{'s': \"it's\", 'i': -3, 'u': 18446744073709551615, 'f': 2.0, "
            "'b': [True, False, None], 'o': {'k': [1.5, {}], 'e': []}}");
  EXPECT_EQ(str_of(v["b"]), "[True, False, None]");
  EXPECT_EQ(str_of(Json(nullptr)), "None");
  EXPECT_EQ(str_of(Json(1e16)), "1e+16");
  EXPECT_EQ(str_of(Json(7)), "7");
  EXPECT_EQ(repr_of(Json::binary({'a', 0, '\''})), "b\"a\\x00'\"");
}

TEST(TypeName, NamesEachJsonType) {
  const std::pair<Json, const char*> cases[] = {
      {Json("x"), "str"},      {Json(1), "int"},         {Json(1u), "int"},
      {Json(1.0), "float"},    {Json(true), "bool"},     {Json(nullptr), "NoneType"},
      {Json::array(), "list"}, {Json::object(), "dict"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(type_name(value), name) << name;
}

TEST(Truthy, CountsEmptyAndZeroValuesAsFalse) {
  const Json falsy[] = {Json(nullptr), Json(false), Json(0),       Json(0u),      Json(0.0),
                        Json(-0.0),    Json(""),    Json::array(), Json::object()};
  for (const Json& v : falsy) EXPECT_FALSE(truthy(v)) << v.dump();
  const Json truthy_values[] = {Json(true),
                                Json(-1),
                                Json(0.5),
                                Json(std::nan("")),
                                Json(" "),
                                Json::array({0}),
                                Json::object({{"a", nullptr}})};
  for (const Json& v : truthy_values) EXPECT_TRUE(truthy(v)) << v.dump();
}

// Line numbers from platform JSON and model replies: numbers truncate, texts hold only a signed
// run of digits, and everything saturates at 64 bits.
TEST(IntOf, ReadsNumbersAndDigitTextsAndSaturates) {
  using praxo::support::int_of;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<std::pair<Json, std::optional<int64_t>>> rows = {
      {Json(true), 1},
      {Json(false), 0},
      {Json(42), 42},
      {Json(-3), -3},
      {Json(18446744073709551615u), kMax},
      {Json(41.9), 41},
      {Json(-7.9), -7},
      {Json(1e300), kMax},
      {Json(-1e300), kMin},
      {Json(std::nan("")), std::nullopt},
      {Json(std::numeric_limits<double>::infinity()), std::nullopt},
      {Json(" 42 "), 42},
      {Json("\t-12\n"), -12},
      {Json("+7"), 7},
      {Json("+99999999999999999999"), kMax},
      {Json("-99999999999999999999"), kMin},
      {Json("-9223372036854775808"), kMin},
      {Json("9223372036854775807"), kMax},
      {Json("12.5"), std::nullopt},
      {Json("abc"), std::nullopt},
      {Json("1 2"), std::nullopt},
      {Json("-"), std::nullopt},
      {Json(""), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object({{"a", 1}}), std::nullopt},
  };
  for (const auto& [value, expected] : rows) EXPECT_EQ(int_of(value), expected) << value.dump();
}

// Header names and level words fold ASCII letters only: a non-ASCII byte never matches another.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(praxo::support::ascii_lower("Content-TYPE \xC3\x89t\xC3\xA9 [Z]"),
            "content-type \xC3\x89t\xC3\xA9 [z]");
  EXPECT_TRUE(praxo::support::ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_TRUE(praxo::support::ascii_iequals("", ""));
  EXPECT_FALSE(praxo::support::ascii_iequals("Content-Type", "Content-Typ"));
  EXPECT_FALSE(praxo::support::ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(praxo::support::ascii_iequals("[", "{"));
}

struct FormatCase {
  std::string format;
  const char* args;  // JSON list of the arguments
  std::string expected;
};

std::vector<Json> args_of(const char* json) { return Json::parse(json).get<std::vector<Json>>(); }

TEST(ReplaceAll, ReplacesLeftToRightWithoutLookingInsideTheReplacement) {
  const struct {
    std::string text, what, with, want;
  } cases[] = {
      {"a [//] b [//]", "[//]", "[/ /]", "a [/ /] b [/ /]"},
      {"aaa", "aa", "b", "ba"},   // non-overlapping, from the left
      {"xx", "x", "xx", "xxxx"},  // the replacement is not searched again
      {"ack <!-- m --> end", "<!-- m -->", "", "ack  end"},
      {"none here", "zz", "y", "none here"},
      {"abc", "", "-", "abc"},  // an empty pattern changes nothing
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    praxo::support::replace_all(text, c.what, c.with);
    EXPECT_EQ(text, c.want) << c.text << " / " << c.what;
  }
}

TEST(PercentFormat, FillsTheConversionsOfTheSystemsMessages) {
  const FormatCase cases[] = {
      {"%s has %d file(s)", "[\"pr\", 3]", "pr has 3 file(s)"},
      {"%s|%r", "[\"it's\", \"it's\"]", "it's|\"it's\""},
      {"%r", "[\"a\\\"b\"]", "'a\"b'"},
      {"%r", "[\"a'b\\\"\"]", "'a\\'b\"'"},
      {"%s", "[[1, \"a\", null, true, 1.0, {\"k\": \"v\"}]]",
       "[1, 'a', None, True, 1.0, {'k': 'v'}]"},
      {"%s %s %s", "[1e16, 0.00001, 2.0]", "1e+16 1e-05 2.0"},
      {"%d %d %d", "[3.9, -3.9, true]", "3 -3 1"},
      {"%d", "[1e20]", "100000000000000000000"},
      {"%d", "[-1e300]",
       "-100000000000000005250476025520442024870446858110815915491585411551180245798890819578637137"
       "5080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830"
       "2337947880900593689532349707999450811190389676408800746527427801424945792587888200568428381"
       "15669472196386865459400540160"},
      {"%d", "[-0.5]", "0"},
      {"%d %d", "[18446744073709551615, -9223372036854775808]",
       "18446744073709551615 -9223372036854775808"},
      {"%f|%.2f|%.0f|%.0f|%.3f|%.2f", "[3.14159, 2.345, 0.5, 1.5, -3.14159, true]",
       "3.141590|2.35|0|2|-3.142|1.00"},
      {"%.2f", "[100000000000000000000]", "100000000000000000000.00"},
      {"%.1f|%.f", "[-0.0, 2.5]", "-0.0|2"},
      {"%.2s|%.3s|%.0s|", "[\"abc\", \"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x86\", \"x\"]",
       "ab|\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e||"},
      {"%.3r|%.300r|", "[\"abc\", \"\xc3\xa9\"]", "'ab|'\xc3\xa9'|"},
      {"100%% of %s", "[\"x\"]", "100% of x"},
      {"%(a)s and %(b)r", "[{\"a\": 1, \"b\": \"x\"}]", "1 and 'x'"},
      {"%(a)s%(a).1r", "[{\"a\": \"xy\"}]", "xy'"},
      {"%s", "[{\"a\": 1}]", "{'a': 1}"},
      {"no fields", "[{\"a\": 1}]", "no fields"},
      {"no fields", "[]", "no fields"},
      {"%s", "[\"\"]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_format(c.format, args_of(c.args)), c.expected) << c.format << " " << c.args;
  }
}

TEST(PercentFormat, SpecialFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(percent_format("%f|%.2f|%f|%s|%r", {Json(std::nan("")), Json(inf), Json(-inf),
                                                Json(-inf), Json(std::nan(""))}),
            "nan|inf|-inf|-inf|nan");
}

TEST(PercentFormat, ThrowsWhenFormatAndArgumentsDoNotFit) {
  const FormatCase cases[] = {
      {"%s %s", "[\"a\"]", "not enough arguments for format string"},
      {"%s", "[\"a\", \"b\"]", "not all arguments converted during string formatting"},
      {"x", "[1]", "not all arguments converted during string formatting"},
      {"%s", "[]", "not enough arguments for format string"},
      {"%%", "[1]", "not all arguments converted during string formatting"},
      {"%d", "[\"x\"]", "%d format: a real number is required, not str"},
      {"%d", "[null]", "%d format: a real number is required, not NoneType"},
      {"%d", "[[1]]", "%d format: a real number is required, not list"},
      {"%f", "[\"a\"]", "must be real number, not str"},
      {"%f", "[null]", "must be real number, not NoneType"},
      {"%.2f", "[\"1.5\"]", "must be real number, not str"},
      // Conversions, flags and widths the system's messages never use are refused.
      {"%q", "[1]", "unsupported format character 'q' (0x71) at index 1"},
      {"%x", "[255]", "unsupported format character 'x' (0x78) at index 1"},
      {"%i", "[1]", "unsupported format character 'i' (0x69) at index 1"},
      {"%5d", "[1]", "unsupported format character '5' (0x35) at index 1"},
      {"%-s", "[1]", "unsupported format character '-' (0x2d) at index 1"},
      {"%q", "[]", "not enough arguments for format string"},
      {"a\xc3\xa9%q", "[1]", "unsupported format character 'q' (0x71) at index 3"},
      {"%\xc3\xa9", "[1]", "unsupported format character '?' (0xe9) at index 1"},
      {"%.5%", "[1]", "unsupported format character '%' (0x25) at index 3"},
      {"%d %q", "[\"x\", 1]", "%d format: a real number is required, not str"},
      {"%q %d", "[\"x\", 1]", "unsupported format character 'q' (0x71) at index 1"},
      {"%", "[1]", "incomplete format"},
      {"abc %", "[]", "incomplete format"},
      {"%.", "[1]", "incomplete format"},
      {"%.3", "[1]", "incomplete format"},
      {"%.99999999999r", "[1]", "precision too big"},
      {"%(a)s", "[{\"b\": 1}]", "'a'"},
      {"%(a", "[{\"a\": 1}]", "incomplete format key"},
      {"%(a)s", "[1]", "format requires a mapping"},
      {"%(a)s", "[{\"a\": 1}, 2]", "format requires a mapping"},
      {"%(a)s %s", "[{\"a\": 1}]", "not enough arguments for format string"},
      {"%s %s", "[{\"a\": 1}]", "not enough arguments for format string"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { (void)percent_format(c.format, args_of(c.args)); },
                ::testing::ThrowsMessage<FormatError>(::testing::StrEq(c.expected)))
        << c.format << " " << c.args;
  }
  const double nan = std::nan("");
  EXPECT_THAT([&] { (void)percent_format("%d", {Json(nan)}); },
              ::testing::ThrowsMessage<FormatError>(
                  ::testing::StrEq("cannot convert float NaN to integer")));
  EXPECT_THAT([&] { (void)percent_format("%d", {Json(std::numeric_limits<double>::infinity())}); },
              ::testing::ThrowsMessage<FormatError>(
                  ::testing::StrEq("cannot convert float infinity to integer")));
}

}  // namespace
