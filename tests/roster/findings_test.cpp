// Finding normalisation (severity, category, replacement lines and their count, line number,
// confidence) and the verdict record's factories and sequence view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/core/roster.hpp"

namespace {

namespace roster = praxo::core::roster;
using praxo::core::models::AIReview;
using roster::AgentVerdict;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Json = praxo::support::Json;

// Feeds hand-written JSON items to `parse_finding_item` and checks each normalised field, then
// exercises the code replacement filter and the verdict record directly. The helper reads its text
// through `praxo::support::parse_json` because some cases hold NaN and -Infinity, which standard
// JSON does not have. It unwraps the optional with `value()`, so an item that gives none ends the
// test with an exception.
AIReview parse(const std::string& item, const std::string& agent = "fesk",
               const std::string& severity_default = "minor") {
  return roster::parse_finding_item(praxo::support::parse_json(item), agent, severity_default)
      .value();
}

TEST(FindingItem, NonObjectsGiveNone) {
  for (const char* item : {"[]", "\"text\"", "null", "3"}) {
    EXPECT_EQ(roster::parse_finding_item(Json::parse(item), "fesk"), std::nullopt) << item;
  }
}

TEST(FindingItem, DefaultsOfAnEmptyObject) {
  // Shows what stands in for each missing key. The severity comes from the default "minor", which
  // maps to "low", and the category from the fallback for an agent without one of its own.
  const AIReview expected{.file_path = "unknown",
                          .line_number = 0,
                          .severity = "low",
                          .issue = "",
                          .suggestion = "",
                          .confidence = 0.7,
                          .category = "code-quality",
                          .agent_name = "custom-bot",
                          .code_replacement = std::nullopt,
                          .replacement_line_count = 1,
                          .language = "unknown"};
  EXPECT_EQ(parse("{}", "custom-bot"), expected);
}

TEST(FindingItem, AFullItem) {
  // Numbers are truncated (42.9 to 42, 2.9 to 2), and text is trimmed before conversion (" 0.9 ").
  // A null issue stays unset, whereas a missing one becomes empty text. The number 3 is dropped
  // from the replacement lines because only text items are kept. The language follows from the
  // extension regardless of case.
  const AIReview r =
      parse(R"({"file_path": "src/App.TS", "line_number": 42.9, "severity": "CRITICAL",
      "issue": null, "suggestion": 5, "confidence": " 0.9 ", "category": " Security ",
      "code_replacement": ["  ```js", 3, "x"], "replacement_line_count": 2.9})");
  EXPECT_EQ(r.file_path, "src/App.TS");
  EXPECT_EQ(r.line_number, 42);
  EXPECT_EQ(r.severity, "high");
  EXPECT_EQ(r.issue, std::nullopt);
  EXPECT_EQ(r.suggestion, "5");
  EXPECT_EQ(r.confidence, 0.9);
  EXPECT_EQ(r.category, "security");
  EXPECT_EQ(r.code_replacement, (std::vector<std::string>{"  ~~~js", "x"}));
  EXPECT_EQ(r.replacement_line_count, 2);
  EXPECT_EQ(r.language, "typescript");
}

struct SeverityCase {
  const char* item;
  const char* severity_default;
  const char* expected;
};

TEST(FindingItem, Severities) {
  // Case is ignored but blanks are not trimmed, so " high" is unknown. Unknown, null and non-text
  // values fall back to the agent's default, which goes through the same mapping: "major" gives
  // "medium" and "suggestion" gives "info". A default that is itself unknown, such as "urgent",
  // ends as "low".
  const SeverityCase cases[] = {{R"({"severity": "Major"})", "minor", "medium"},
                                {R"({"severity": " high"})", "minor", "low"},
                                {R"({"severity": "blocker"})", "minor", "low"},
                                {R"({})", "major", "medium"},
                                {R"({"severity": null})", "minor", "low"},
                                {R"({"severity": 3})", "suggestion", "info"},
                                {R"({})", "urgent", "low"}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.item, "fesk", c.severity_default).severity, c.expected) << c.item;
  }
}

TEST(FindingItem, CategoriesFallBackPerAgent) {
  // "bug" is not an accepted category, so the agent's name decides: the same item becomes
  // "architecture" for one agent and "security" for another.
  EXPECT_EQ(parse(R"({"category": "bug"})", "fesk").category, "architecture");
  EXPECT_EQ(parse(R"({"category": "bug"})", "elvy").category, "security");
  EXPECT_EQ(parse(R"({})", "jorv").category, "performance");
  EXPECT_EQ(parse(R"({"category": 4})", "Tovi").category, "code-quality");
  // Unlike severities, categories are trimmed as well as lower-cased.
  EXPECT_EQ(roster::normalise_category("PERFORMANCE\n", "x"), "performance");
}

TEST(FindingItem, ReplacementLineCountIsBoundedAndNeedsLines) {
  // Zero, negative, boolean, text and NaN counts give 1, and large ones stop at 100, including
  // 1e400 and a value beyond the signed 64-bit range. The sign test comes before truncation, which
  // is why 0.5 gives 0 while 0 gives 1.
  const std::pair<const char*, int64_t> cases[] = {
      {"250", 100}, {"2.9", 2},     {"0.5", 0},
      {"0", 1},     {"-4", 1},      {"true", 1},
      {"\"3\"", 1}, {"1e400", 100}, {"18446744073709551615", 100},
      {"NaN", 1}};
  for (const auto& [count, expected] : cases) {
    const std::string item =
        std::string(R"({"code_replacement": ["a"], "replacement_line_count": )") + count + "}";
    EXPECT_EQ(parse(item).replacement_line_count, expected) << count;
  }
  // Neither item is text, so no replacement lines remain and the requested 5 is ignored in favour
  // of 1.
  EXPECT_EQ(parse(R"({"code_replacement": [1, null], "replacement_line_count": 5})")
                .replacement_line_count,
            1);
}

TEST(FindingItem, LineNumbersAndConfidencesConvertOrFail) {
  EXPECT_EQ(parse(R"({"line_number": "  -3 "})").line_number, -3);
  EXPECT_EQ(parse(R"({"line_number": true})").line_number, 1);
  // Values beyond the 64-bit range saturate at its limits instead of failing, whether they arrive
  // as numbers, infinities or digits in text.
  EXPECT_EQ(parse(R"({"line_number": 1e300})").line_number, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parse(R"({"line_number": -Infinity})").line_number,
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse(R"({"line_number": "99999999999999999999"})").line_number,
            std::numeric_limits<int64_t>::max());
  // Confidence is converted but not limited to the range 0 to 1.
  EXPECT_EQ(parse(R"({"confidence": 1.7})").confidence, 1.7);
  EXPECT_EQ(parse(R"({"confidence": false})").confidence, 0.0);
  EXPECT_TRUE(std::isinf(parse(R"({"confidence": "inf"})").confidence));
  // Text must be a whole number, so "4.2" is refused although the bare number 42.9 is truncated.
  // Hexadecimal text is refused as a confidence. The message shows the offending value, with null
  // written as None and text in quotes.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"line_number": null})", "finding line_number is not a whole number: None"},
      {R"({"line_number": "4.2"})", "finding line_number is not a whole number: '4.2'"},
      {R"({"line_number": NaN})", "finding line_number is not a whole number: nan"},
      {R"({"line_number": [1]})", "finding line_number is not a whole number: [1]"},
      {R"({"confidence": "0x1p3"})", "finding confidence is not a number: '0x1p3'"},
      {R"({"confidence": {}})", "finding confidence is not a number: {}"},
      {R"({"file_path": null})", "finding file_path is not text: None"}};
  for (const auto& [item, message] : failures) {
    EXPECT_THAT([&] { (void)parse(item); }, ThrowsMessage<std::invalid_argument>(StrEq(message)))
        << item;
  }
}

TEST(CodeReplacement, FenceRuleAndShapes) {
  using Lines = std::optional<std::vector<std::string>>;
  // Only a fence at the start of a line is changed, after optional blanks that may include the
  // wide space U+3000. Exactly three backticks are swapped: seven become three tildes and four
  // backticks. A fence in mid-line stays.
  EXPECT_EQ(
      roster::filter_code_replacement(Json::parse(R"(["```````x", "a ``` b", "", "\u3000```"])")),
      (Lines{{"~~~````x", "a ``` b", "", "\u3000~~~"}}));
  EXPECT_EQ(roster::filter_code_replacement(Json::parse(R"([""])")), (Lines{{""}}));
  EXPECT_EQ(roster::filter_code_replacement(Json::parse(R"("x")")), std::nullopt);
  // A list without any text gives no replacement at all, whereas a single empty string above
  // counts as one valid line.
  EXPECT_EQ(roster::filter_code_replacement(Json::parse(R"([[], {}, null])")), std::nullopt);
  EXPECT_EQ(roster::filter_code_replacement(Json()), std::nullopt);
}

TEST(Verdict, FactoriesFillTheirStateOnly) {
  AIReview a;
  a.file_path = "a";
  AIReview b;
  b.file_path = "b";
  const AgentVerdict f = AgentVerdict::from_findings({a, b});
  EXPECT_TRUE(f.is_findings() && !f.is_clean() && !f.is_error());
  EXPECT_EQ(f.size(), 2u);
  // Negative indexes count from the end, so -1 is the last finding.
  EXPECT_EQ(f.at(-1), b);
  EXPECT_EQ(f.summary(), std::nullopt);
  EXPECT_EQ(f.confidence(), std::nullopt);
  std::vector<std::string> seen;
  for (const AIReview& r : f) seen.push_back(r.file_path);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  const AgentVerdict c = AgentVerdict::from_clean("s", 0.5);
  // A clean verdict is also an empty sequence, so iteration is harmless but `at(0)` throws.
  EXPECT_TRUE(c.is_clean() && c.empty());
  EXPECT_THAT([&] { (void)c.at(0); },
              ThrowsMessage<std::out_of_range>(StrEq("list index out of range")));

  const AgentVerdict e = AgentVerdict::from_error("tool_unavailable", "m");
  EXPECT_TRUE(e.is_error());
  EXPECT_EQ(e.iterations_used(), std::nullopt);
  EXPECT_EQ(AgentVerdict::from_error("x", "m", 3).iterations_used(), 3);
  EXPECT_EQ(e.summary(), std::nullopt);
  // An iteration count of 0 differs from an unset one, and equality has to keep the two apart.
  EXPECT_NE(e, AgentVerdict::from_error("tool_unavailable", "m", 0));
}

}  // namespace
