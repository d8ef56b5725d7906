// The JSON writer against the exact texts the system's files and wire formats hold, and the
// reader's values and errors.
#include "praxo_core/support/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace {

using praxo::support::DumpOptions;
using praxo::support::dumps;
using praxo::support::Json;
using praxo::support::JsonError;
using praxo::support::parse_json;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Built with the library's own reader, so that these cases do not lean on ours.
Json value_of(const char* text) { return Json::parse(text); }

const char* const kDocument =
    R"({"name": "pr", "n": 3, "ratio": 0.5, "tags": ["a", "b"],
        "nested": {"z": null, "a": [true, false], "e": {}}, "empty": []})";

struct LayoutCase {
  DumpOptions options;
  std::string expected;
};

TEST(Dumps, LaysOutSeparatorsIndentAndSortedKeys) {
  const LayoutCase cases[] = {
      {{},
       R"({"name": "pr", "n": 3, "ratio": 0.5, "tags": ["a", "b"], "nested": {"z": null, "a": [true, false], "e": {}}, "empty": []})"},
      {{2, false, true},
       "{\n  \"name\": \"pr\",\n  \"n\": 3,\n  \"ratio\": 0.5,\n  \"tags\": [\n    \"a\",\n    "
       "\"b\"\n  ],\n  \"nested\": {\n    \"z\": null,\n    \"a\": [\n      true,\n      false\n "
       "   ],\n    \"e\": {}\n  },\n  \"empty\": []\n}"},
      {{0, false, true},
       "{\n\"name\": \"pr\",\n\"n\": 3,\n\"ratio\": 0.5,\n\"tags\": [\n\"a\",\n\"b\"\n],\n"
       "\"nested\": {\n\"z\": null,\n\"a\": [\ntrue,\nfalse\n],\n\"e\": {}\n},\n\"empty\": []\n}"},
      {{-1, true, true},
       R"({"empty": [], "n": 3, "name": "pr", "nested": {"a": [true, false], "e": {}, "z": null}, "ratio": 0.5, "tags": ["a", "b"]})"},
      {{2, true, true},
       "{\n  \"empty\": [],\n  \"n\": 3,\n  \"name\": \"pr\",\n  \"nested\": {\n    \"a\": [\n "
       "     true,\n      false\n    ],\n    \"e\": {},\n    \"z\": null\n  },\n  \"ratio\": "
       "0.5,\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ]\n}"},
  };
  const Json doc = value_of(kDocument);
  for (const auto& c : cases) {
    EXPECT_EQ(dumps(doc, c.options), c.expected) << "indent " << c.options.indent;
  }
}

TEST(Dumps, WritesNumbersInShortestRoundTripForms) {
  Json list = value_of(
      "[1.0, 100.0, 1e16, 1e15, 0.0001, 0.00001, 1.5e-7, 123456789012345678, -0.0, 0.1, 1e22, "
      "2.5e-320, 0.3333333333333333, 9007199254740993.0, 18446744073709551615, "
      "-9223372036854775808]");
  list.push_back(std::nan(""));
  list.push_back(kInf);
  list.push_back(-kInf);
  EXPECT_EQ(dumps(list),
            "[1.0, 100.0, 1e+16, 1000000000000000.0, 0.0001, 1e-05, 1.5e-07, "
            "123456789012345678, -0.0, 0.1, 1e+22, 2.5e-320, 0.3333333333333333, "
            "9007199254740992.0, 18446744073709551615, -9223372036854775808, NaN, Infinity, "
            "-Infinity]");
  // An integral float keeps its ".0"; an integer never gets one.
  EXPECT_EQ(dumps(Json(2.0)), "2.0");
  EXPECT_EQ(dumps(Json(2)), "2");
}

struct StringCase {
  std::string input;
  std::string ascii;  // ensure_ascii on (the default)
  std::string raw;    // ensure_ascii off
};

TEST(Dumps, EscapesControlAndNonAsciiCharacters) {
  const StringCase cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"nl\nc\rt\tb\bf\f", R"("nl\nc\rt\tb\bf\f")", R"("nl\nc\rt\tb\bf\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")",
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9", R"("caf\u00e9")", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", R"("\u65e5\u672c")", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xef\xbb\xbf\xc2\x85\xc2\xa0", R"("\u2028\ufeff\u0085\u00a0")",
       "\"\xe2\x80\xa8\xef\xbb\xbf\xc2\x85\xc2\xa0\""},
      // Invalid UTF-8: each maximal bad sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x82", R"("\ufffd")", "\"\xef\xbf\xbd\""},
      {"\xe2\x82x", R"("\ufffdx")", "\"\xef\xbf\xbdx\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf0\x9f\x98", R"("\ufffd")", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  DumpOptions raw;
  raw.ensure_ascii = false;
  for (const auto& c : cases) {
    EXPECT_EQ(dumps(Json(c.input)), c.ascii) << c.input;
    EXPECT_EQ(dumps(Json(c.input), raw), c.raw) << c.input;
  }
}

TEST(Dumps, EscapesAndSortsKeysByCodePoint) {
  Json object = Json::object();
  object["\xc3\xa9"] = 1;
  object["b"] = 2;
  object["B"] = 3;
  object["\xf0\x9f\x98\x80"] = 4;
  object["\xef\xbf\xbf"] = 5;
  object["bad\xff"] = 6;
  DumpOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(dumps(object, sorted),
            R"({"B": 3, "b": 2, "bad\ufffd": 6, "\u00e9": 1, "\uffff": 5, "\ud83d\ude00": 4})");
}

TEST(Dumps, HandlesFiftyMegabytesLinearly) {
  std::string big;
  big.reserve(50u << 20);
  while (big.size() < (50u << 20)) big.append("line of code \"quoted\" caf\xc3\xa9\n");
  const auto start = std::chrono::steady_clock::now();
  const std::string text = dumps(Json{{"diff", big}});
  const Json back = parse_json(text);
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(back["diff"].get_ref<const std::string&>(), big);
  EXPECT_LT(seconds, 60.0);  // a quadratic path would take hours
}

// ---- reading members -----------------------------------------------------------------------

TEST(Member, IsNullForAMissingMemberOrAValueThatIsNoObject) {
  const Json reply = parse_json(R"({"user": {"login": "octocat"}, "id": null, "list": [1]})");
  EXPECT_EQ(praxo::support::member(praxo::support::member(reply, "user"), "login"), "octocat");
  for (const Json& value : {reply, reply["list"], Json("text"), Json()}) {
    EXPECT_TRUE(praxo::support::member(value, "missing").is_null()) << dumps(value);
  }
  EXPECT_TRUE(praxo::support::member(reply["list"], "user").is_null());
  EXPECT_TRUE(praxo::support::member(reply, "id").is_null());
}

// A member sent as null is the member left out, for has_member and object_member alike; a
// member of the wrong kind is still refused.
TEST(Member, ANullMemberIsAnAbsentMember) {
  const Json with_null = parse_json(R"({"id": 3, "parent": null, "inline": {"path": "a"}})");
  const Json without = parse_json(R"({"id": 3, "inline": {"path": "a"}})");
  for (const Json& comment : {with_null, without}) {
    EXPECT_FALSE(praxo::support::has_member(comment, "parent")) << dumps(comment);
    EXPECT_TRUE(praxo::support::has_member(comment, "id"));
    EXPECT_EQ(praxo::support::object_member(comment, "parent"), Json::object());
    EXPECT_EQ(praxo::support::object_member(comment, "inline"), (Json{{"path", "a"}}));
  }
  EXPECT_FALSE(praxo::support::has_member(Json::array({1}), "parent"));
  EXPECT_THAT(
      [] {
        (void)praxo::support::object_member(Json{{"parent", 7}}, "parent");
      },
      ::testing::ThrowsMessage<std::invalid_argument>("parent is not an object"));
}

// ---- reader -------------------------------------------------------------------------------

TEST(ParseJson, ReadsValuesWithTheirTypes) {
  const Json v = parse_json(
      " {\"i\": -0, \"u\": 18446744073709551615, \"big\": 18446744073709551616, \"f\": 1.5e3,"
      " \"e\": 1E-2, \"s\": \"a\\u00e9\\ud83d\\ude00\\/\", \"l\": [true, false, null],"
      " \"o\": {}} \r\n\t");
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"].get<std::int64_t>(), 0);
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(v["big"].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(v["f"].get<double>(), 1500.0);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_EQ(v["e"].get<double>(), 0.01);
  EXPECT_EQ(v["s"].get<std::string>(), "a\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(dumps(v["l"]), "[true, false, null]");
  EXPECT_EQ(dumps(v["o"]), "{}");
}

TEST(ParseJson, AcceptsNanAndInfinities) {
  const Json v = parse_json("[NaN, Infinity, -Infinity, 1e400, -1e400, 1e-400, -0.0]");
  EXPECT_TRUE(std::isnan(v[0].get<double>()));
  EXPECT_EQ(v[1].get<double>(), kInf);
  EXPECT_EQ(v[2].get<double>(), -kInf);
  EXPECT_EQ(v[3].get<double>(), kInf);
  EXPECT_EQ(v[4].get<double>(), -kInf);
  EXPECT_EQ(v[5].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(v[6].get<double>()));
}

TEST(ParseJson, KeepsMemberOrderAndTheLastDuplicateInPlace) {
  const Json v = parse_json(R"({"b": 1, "a": 2, "b": 3})");
  EXPECT_EQ(dumps(v), R"({"b": 3, "a": 2})");
}

TEST(ParseJson, LoneSurrogatesAndInvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(parse_json(R"("\ud800x\udc00")").get<std::string>(), "\xef\xbf\xbdx\xef\xbf\xbd");
  EXPECT_EQ(parse_json(R"("\ud800\u0041")").get<std::string>(),
            "\xef\xbf\xbd"
            "A");
  EXPECT_EQ(parse_json("\"a\xff\"").get<std::string>(), "a\xef\xbf\xbd");
}

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(ParseJson, ReportsMessagesWithLineColumnAndOffset) {
  const ErrorCase cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {" ", "Expecting value: line 1 column 2 (char 1)"},
      {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {R"({"a":1,})",
       "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1,2", "Expecting ',' delimiter: line 1 column 5 (char 4)"},
      {R"({"a":1 "b"})", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"ab\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {R"("a\qb")", "Invalid \\escape: line 1 column 3 (char 2)"},
      {R"("ab\u12")", "Invalid \\uXXXX escape: line 1 column 5 (char 4)"},
      {R"("\uZZZZ")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {R"("\u1234)", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {R"("\ud800\u12")", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"a\x01"
       "b\"",
       "Invalid control character at: line 1 column 3 (char 2)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"1e+", "Extra data: line 1 column 2 (char 1)"},
      {"- 1", "Expecting value: line 1 column 1 (char 0)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,\n2,\nx]", "Expecting value: line 3 column 1 (char 7)"},
      {"  \"\xc3\xa9\" x", "Extra data: line 1 column 7 (char 6)"},  // counted in characters
      {"\xef\xbb\xbf{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
  };
  for (const auto& c : cases) {
    try {
      (void)parse_json(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
      EXPECT_EQ(c.message.rfind(e.description() + ": line ", 0), 0u) << c.text;
    }
  }
}

TEST(ParseJson, LimitsNestingInsteadOfOverflowingTheStack) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW((void)parse_json(nested(512)));
  EXPECT_THAT([&] { (void)parse_json(nested(513)); },
              ::testing::ThrowsMessage<JsonError>(::testing::StrEq(
                  "Nesting deeper than 512 levels: line 1 column 513 (char 512)")));
  EXPECT_THROW((void)parse_json(std::string(1'000'000, '[')), JsonError);
  EXPECT_THROW((void)parse_json(R"({"a": {"b": 1}})", 1), JsonError);
}

TEST(ParseJson, ReadsLargeObjectsLinearly) {
  std::string text = "{";
  for (int i = 0; i < 300000; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 1";
  text += ", \"k0\": 2}";
  const Json v = parse_json(text);
  EXPECT_EQ(v.size(), 300000u);
  EXPECT_EQ(v.begin().value(), 2);
}

TEST(ParseJson, RoundTripsWhatDumpsWrites) {
  const Json doc = value_of(kDocument);
  EXPECT_EQ(parse_json(dumps(doc)), doc);
  DumpOptions pretty;
  pretty.indent = 2;
  pretty.ensure_ascii = false;
  EXPECT_EQ(parse_json(dumps(doc, pretty)), doc);
}

}  // namespace
