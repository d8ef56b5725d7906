// YAML loading: YAML 1.1 typing of plain scalars, the structure rules (aliases, merge keys,
// duplicates) and the errors with their positions.
#include "praxo_core/support/yaml.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "praxo_core/support/json.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

using praxo::support::dumps;
using praxo::support::Json;
using praxo::support::load_yaml;
using praxo::support::load_yaml_file;
using praxo::support::resolve_plain_scalar;
using praxo::support::YamlError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct ScalarCase {
  const char* scalar;
  Json expected;
};

// What each plain scalar loads as under YAML 1.1 typing (timestamps stay text).
const ScalarCase kScalars[] = {
    {"yes", true},
    {"Yes", true},
    {"YES", true},
    {"no", false},
    {"No", false},
    {"NO", false},
    {"on", true},
    {"On", true},
    {"ON", true},
    {"off", false},
    {"Off", false},
    {"OFF", false},
    {"true", true},
    {"True", true},
    {"TRUE", true},
    {"false", false},
    {"False", false},
    {"FALSE", false},
    {"y", "y"},
    {"n", "n"},
    {"yES", "yES"},
    {"tRUE", "tRUE"},
    {"~", nullptr},
    {"null", nullptr},
    {"Null", nullptr},
    {"NULL", nullptr},
    {"nULL", "nULL"},
    {"", nullptr},
    // integers
    {"0", 0},
    {"-0", 0},
    {"+0", 0},
    {"12", 12},
    {"-12", -12},
    {"+12", 12},
    {"1_000", 1000},
    {"1__", 1},
    {"0b1010", 10},
    {"-0b11", -3},
    {"0b_1", 1},
    {"0x1F", 31},
    {"0xff", 255},
    {"-0x_1A", -26},
    {"017", 15},
    {"-017", -15},
    {"0_7", 7},
    {"00", 0},
    {"09", "09"},
    {"0o17", "0o17"},
    {"190:20:30", 685230},
    {"-1:30", -90},
    {"1:5:07", 3907},
    {"1:2:3:4", 223384},
    {"1:60", "1:60"},
    {"9223372036854775807", std::int64_t{9223372036854775807}},
    {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    {"9223372036854775808", std::uint64_t{9223372036854775808u}},
    {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
    {"18446744073709551616", 18446744073709551616.0},
    {"-9223372036854775809", -9223372036854775809.0},
    {"0x", "0x"},
    {"0b", "0b"},
    {"_1", "_1"},
    {"-_1", "-_1"},
    {"+-1", "+-1"},
    {"1,000", "1,000"},
    {"12abc", "12abc"},
    // floats
    {"1.5", 1.5},
    {"-1.5", -1.5},
    {"+1.5", 1.5},
    {"1.", 1.0},
    {"0.", 0.0},
    {"08.5", 8.5},
    {"1.e+5", 100000.0},
    {"1.0e+5", 100000.0},
    {"3.14e-10", 3.14e-10},
    {"685.230_15e+03", 685230.15},
    {"1.2_3", 1.23},
    {"1_000.5", 1000.5},
    {".5", 0.5},
    {"190:20:30.15", 685230.15},
    {".inf", kInf},
    {"-.Inf", -kInf},
    {"+.INF", kInf},
    {"1.0e5", "1.0e5"},  // the exponent needs its sign
    {"1e5", "1e5"},      // and a dot before it
    {"1E+5", "1E+5"},
    {"-.5", "-.5"},
    {"+.5", "+.5"},
    {"-.nan", "-.nan"},
    {"inf", "inf"},
    {"nan", "nan"},
    {"0.1.2", "0.1.2"},
    {"._5", "._5"},
    {".e5", ".e5"},
    {"1e", "1e"},
    // others
    {"2024-01-02", "2024-01-02"},
    {"abc", "abc"},
};

// Same value and same kind (an int is not a float of the same value).
void expect_same(const Json& actual, const Json& expected, const std::string& what) {
  EXPECT_EQ(actual.type(), expected.type()) << what << " -> " << dumps(actual);
  EXPECT_EQ(dumps(actual), dumps(expected)) << what;
}

TEST(ResolvePlainScalar, TypesScalarsByYaml11Rules) {
  for (const auto& c : kScalars) expect_same(resolve_plain_scalar(c.scalar), c.expected, c.scalar);
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    const Json v = resolve_plain_scalar(nan);
    ASSERT_TRUE(v.is_number_float()) << nan;
    EXPECT_TRUE(std::isnan(v.get<double>())) << nan;
  }
}

TEST(LoadYaml, TypesPlainScalarsInDocuments) {
  for (const auto& c : kScalars) {
    const std::string doc = std::string("v: ") + c.scalar + "\n";
    expect_same(load_yaml(doc)["v"], c.expected, doc);
  }
}

TEST(LoadYaml, KeepsQuotedAndBlockScalarsAsTextAndHonoursStandardTags) {
  const Json v = load_yaml(
      "a: 'yes'\nb: \"12\"\nc: |\n  yes\nd: >-\n  on\ne: !!str 12\nf: !!int \"12\"\n"
      "g: !!float 1\nh: !!str\ni: plain text, with colon\nj: \"\"\nk: !!bool \"yes\"\n"
      "l: !!null ''\nm: \"~\"\n");
  EXPECT_EQ(dumps(v),
            R"({"a": "yes", "b": "12", "c": "yes\n", "d": "on", "e": "12", "f": 12, "g": 1.0, )"
            R"("h": "", "i": "plain text, with colon", "j": "", "k": true, "l": null, "m": "~"})");
}

TEST(LoadYaml, BuildsNestedValuesInDocumentOrder) {
  const Json v = load_yaml(
      "version: \"1\"\nzeta: 1\nalpha:\n  - name: x\n    on: yes\n  - [1, 2.5, ~]\n"
      "empty_map: {}\nempty_list: []\nnothing:\n");
  EXPECT_EQ(dumps(v),
            R"({"version": "1", "zeta": 1, "alpha": [{"name": "x", "on": true}, [1, 2.5, null]], )"
            R"("empty_map": {}, "empty_list": [], "nothing": null})");
}

TEST(LoadYaml, KeepsKeysAsTheirTextAndTheLastDuplicate) {
  EXPECT_EQ(dumps(load_yaml("1: a\ntrue: b\n0x10: c\n1.5: d\n'q': e\nnull: f\n")),
            R"({"1": "a", "true": "b", "0x10": "c", "1.5": "d", "q": "e", "null": "f"})");
  EXPECT_EQ(dumps(load_yaml("a: 1\nb: 2\na: 3\n")), R"({"a": 3, "b": 2})");
}

TEST(LoadYaml, ExpandsAliasesAndMergeKeysWithExplicitKeysWinning) {
  const Json v = load_yaml(R"(
base: &base {a: 1, b: 2}
other: &other {b: 3, c: 4}
one:
  <<: *base
  c: 5
many:
  x: 0
  <<: [*base, *other]
  a: 9
alias: *base
list: &l [1, 2]
again: *l
quoted_key:
  "<<": not a merge
)");
  EXPECT_EQ(dumps(v),
            R"({"base": {"a": 1, "b": 2}, "other": {"b": 3, "c": 4}, )"
            R"("one": {"a": 1, "b": 2, "c": 5}, "many": {"b": 2, "c": 4, "a": 9, "x": 0}, )"
            R"("alias": {"a": 1, "b": 2}, "list": [1, 2], "again": [1, 2], )"
            R"("quoted_key": {"<<": "not a merge"}})");
}

TEST(LoadYaml, EmptyDocumentsAreNull) {
  EXPECT_TRUE(load_yaml("").is_null());
  EXPECT_TRUE(load_yaml("# only a comment\n").is_null());
  EXPECT_TRUE(load_yaml("---\n").is_null());
}

struct ErrorCase {
  const char* text;
  const char* message_start;
  int line;
  int column;
};

TEST(LoadYaml, ReportsErrorsWithLineAndColumn) {
  const ErrorCase cases[] = {
      {"a: 1\n b: 2\n", "while parsing YAML: ", 2, 3},
      {"a: b: c\n", "while parsing YAML: ", 1, 5},
      {"key: value\n- item\n", "while parsing YAML: ", 2, 1},
      {"a: [1, 2\nb: 3\n", "while parsing YAML: ", 2, 2},
      {"a: *nope\n", "while parsing YAML: ", 1, 4},
      {"a: 1\n---\nb: 2\n",
       "while parsing YAML: expected a single document in the stream, but found another "
       "document",
       3, 1},
      {"x: 1\na: !custom 1\n",
       "while constructing YAML: could not determine a constructor for the tag '!custom'", 2, 4},
      {"x: !!python/object:os.system 1\n", "while constructing YAML: could not determine", 1, 4},
      {"[1, 2]: x\n", "while constructing YAML: found unhashable key", 1, 1},
      {"a: !!int abc\n", "while constructing YAML: 'abc' is not a valid !!int", 1, 4},
      {"m:\n  <<: 3\n", "while constructing YAML: expected a mapping or list of mappings", 2, 7},
      {"a: \xc3\xa9\nb: deb\xff\xfeug\n", "while reading YAML: invalid UTF-8 byte 0xff", 2, 7},
      // The parser would cut the text at the NUL, or read on with other control characters.
      {"a: \x01\n", "while reading YAML: character U+0001 is not allowed", 1, 4},
      {"a: \xc2\x9b\n", "while reading YAML: character U+009B is not allowed", 1, 4},
  };
  EXPECT_THAT([] { (void)load_yaml(std::string("a: 1\nb: x\0y\n", 12)); },
              ThrowsMessage<YamlError>(
                  StrEq("while reading YAML: character U+0000 is not allowed (line 2, column 5)")));
  for (const auto& c : cases) {
    try {
      (void)load_yaml(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const YamlError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
      EXPECT_EQ(e.line(), c.line) << c.text << " -> " << message;
      EXPECT_EQ(e.column(), c.column) << c.text << " -> " << message;
      EXPECT_NE(message.find("(line " + std::to_string(c.line) + ", column " +
                             std::to_string(c.column) + ")"),
                std::string::npos)
          << message;
    }
  }
}

TEST(LoadYaml, StopsAliasExpansionBombsAndSelfReferences) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + "]\n";
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW((void)load_yaml(bomb), YamlError);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
  EXPECT_THROW((void)load_yaml(std::string(100000, '[')), YamlError);
}

TEST(LoadYaml, NeverLoopsOnMalformedStreams) {
  // A one-byte file a fuzzer found: the parser's read-all call makes empty documents for ever.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT([] { (void)load_yaml(","); },
              ThrowsMessage<YamlError>(StrEq("while parsing YAML: expected a single document in "
                                             "the stream, but found another document (line 1, "
                                             "column 1)")));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
}

TEST(LoadYaml, DeepNestingIsReportedAsSuch) {
  const std::string too_deep = "while parsing YAML: nesting too deep";
  for (const std::string& deep :
       {std::string(100000, '['), std::string(500, '[') + std::string(500, ']')}) {
    EXPECT_THAT([&] { (void)load_yaml(deep); },
                ThrowsMessage<YamlError>(StrEq(too_deep + " (line 1, column 1)")));
  }
  std::string block;
  for (int i = 0; i < 600; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_THAT([&] { (void)load_yaml(block); },
              ThrowsMessage<YamlError>(StrEq(too_deep + " (line 499, column 501)")));
  EXPECT_EQ(load_yaml(std::string(400, '[') + std::string(400, ']')).size(), 1u);
}

TEST(LoadYaml, BareCarriageReturnsEndLines) {
  EXPECT_EQ(dumps(load_yaml("a: 1\rb: |\r  x\r  y\rc: 'p\r  q'\r")),
            R"({"a": 1, "b": "x\ny\n", "c": "p q"})");
  EXPECT_EQ(dumps(load_yaml("a: 1\r\nb: 2\r\n")), R"({"a": 1, "b": 2})");
  try {
    (void)load_yaml("a: 1\rb: [\r");
    ADD_FAILURE() << "no error";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.line(), 3);
  }
}

// An error text is logged as one line: a line feed of the file's text must not split it.
TEST(LoadYaml, ErrorTextsHoldNoLineBreak) {
  EXPECT_THAT([] { (void)load_yaml("a: !!int \"1\\n2\\r\"\n"); },
              ThrowsMessage<YamlError>(StrEq("while constructing YAML: '1\\n2\\r' is not a valid "
                                             "!!int (line 1, column 4)")));
}

class LoadYamlFile : public praxo::testing::TempHomeTest {};

TEST_F(LoadYamlFile, ReadsTheFileOrThrowsARuntimeError) {
  const auto path = temp().write("cfg/.praxo.yml", "enabled: on\n");
  EXPECT_EQ(dumps(load_yaml_file(path)), R"({"enabled": true})");
  EXPECT_THROW((void)load_yaml_file(temp().work() / "missing.yml"), std::runtime_error);
  EXPECT_THROW((void)load_yaml_file(temp().work() / "cfg"), std::runtime_error);  // a folder
}

}  // namespace
