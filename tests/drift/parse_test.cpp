// Reading model replies into drift results: every reply shape a model has been seen to send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "praxo_core/core/compass.hpp"

namespace {

namespace compass = praxo::core::compass;
using compass::ACVerdict;
using compass::Compass;
using compass::DriftResult;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

const DriftResult kParseError{.intent_present = false,
                              .intent_quality = "missing",
                              .summary = "drift output could not be parsed",
                              .error = "unparseable drift output"};

DriftResult na(std::string coaching = std::string(compass::detail::NA_COACHING),
               std::string summary = std::string(compass::detail::NA_SUMMARY)) {
  return {.intent_present = false,
          .intent_quality = "missing",
          .intent_quality_coaching = std::move(coaching),
          .summary = std::move(summary),
          .na = true};
}

DriftResult assessed(std::string grade, std::vector<ACVerdict> per_ac, std::string summary = "S",
                     std::string coaching = "") {
  return {.intent_present = true,
          .intent_quality = std::move(grade),
          .intent_quality_coaching = std::move(coaching),
          .per_ac = std::move(per_ac),
          .summary = std::move(summary)};
}

const char* kOne = R"({"intent_quality": "strong", "summary": "S",
  "per_ac": [{"ac_id": "AC1", "verdict": "aligned", "evidence": "a.py:1"}]})";
const std::vector<ACVerdict> kOneVerdict = {{"AC1", "aligned", "a.py:1"}};

struct ParseCase {
  const char* name;
  std::string reply;
  DriftResult expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ReplyShapes : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ReplyShapes, ReadAsExpected) {
  EXPECT_EQ(Compass::parse(GetParam().reply), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Parse, ReplyShapes,
    ::testing::Values(
        // Where the object is found.
        ParseCase{"empty", "", kParseError}, ParseCase{"whitespace_only", " \n\t ", kParseError},
        ParseCase{"prose_only", "I could not judge this change.", kParseError},
        ParseCase{"bare_object", kOne, assessed("strong", kOneVerdict)},
        ParseCase{"prose_then_json_fence",
                  std::string("Verdict follows.\n```json\n") + kOne + "\n```\nThanks.",
                  assessed("strong", kOneVerdict)},
        ParseCase{"untagged_fence", std::string("```\n") + kOne + "\n```",
                  assessed("strong", kOneVerdict)},
        ParseCase{"upper_case_fence_falls_back_to_braces",
                  std::string("```JSON\n") + kOne + "\n```", assessed("strong", kOneVerdict)},
        ParseCase{"brace_in_prose_before_widens_the_candidate",
                  std::string("Use {braces} carefully: ") + kOne, kParseError},
        ParseCase{"brace_in_prose_after_widens_the_candidate", std::string(kOne) + " (see })",
                  kParseError},
        ParseCase{"broken_fence_is_not_retried",
                  std::string("```json\n{\"intent_quality\": \"strong\",}\n```\n") + kOne,
                  kParseError},
        ParseCase{"list_holding_one_object", std::string("[") + kOne + "]",
                  assessed("strong", kOneVerdict)},
        ParseCase{"list_holding_two_objects", std::string("[") + kOne + ", " + kOne + "]",
                  kParseError},
        ParseCase{"truncated", std::string(kOne).substr(0, 60), kParseError},
        ParseCase{"closing_brace_before_opening", "} and then {", kParseError},
        ParseCase{"object_without_contract_members", "```json\n{\"a\": 1}\n``` and [1, 2]", na()},
        // Grades and the not-applicable path.
        ParseCase{"grade_case_and_spaces",
                  R"({"intent_quality": "  STRONG ", "summary": "S", "per_ac": []})",
                  assessed("strong", {})},
        ParseCase{"grade_template_text", R"({"intent_quality": "strong | weak | missing"})", na()},
        ParseCase{"grade_not_a_string", R"({"intent_quality": ["strong"]})", na()},
        ParseCase{"weak_but_declared_absent",
                  R"({"intent_quality": "weak", "intent_present": false, "per_ac": [
                      {"ac_id": "AC1", "verdict": "aligned"}]})",
                  na()},
        ParseCase{"string_false_is_truthy",
                  R"({"intent_quality": "weak", "intent_present": "false", "summary": "S"})",
                  assessed("weak", {})},
        ParseCase{"missing_drops_fabricated_passes",
                  R"({"intent_quality": "missing", "coaching": " Say what b returns. ",
                      "summary": "Cannot assess.",
                      "per_ac": [{"ac_id": "AC1", "verdict": "aligned"}]})",
                  na("Say what b returns.", "Cannot assess.")},
        ParseCase{"coaching_prefers_the_truthy_main_member",
                  R"({"intent_quality": "weak", "intent_quality_coaching": "  ",
                      "coaching": "other", "summary": "S"})",
                  assessed("weak", {}, "S", "")},
        ParseCase{"coaching_falls_back_to_alias",
                  R"({"intent_quality": "weak", "intent_quality_coaching": "",
                      "coaching": "be concrete", "summary": "S"})",
                  assessed("weak", {}, "S", "be concrete")},
        // Per-criterion entries.
        ParseCase{"verdicts_normalised",
                  R"({"intent_quality": "strong", "summary": "S", "per_ac": [
                      {"id": "AC1", "verdict": " Aligned "},
                      {"ac_id": "AC2", "verdict": "pass", "evidence": " b.py:2 "},
                      {"ac_id": "AC3"},
                      {"ac_id": "AC4", "verdict": 1},
                      {"verdict": "contradicts"},
                      "AC5", 7, null, ["AC6"],
                      {"ac_id": "", "id": 9, "verdict": "partial", "evidence": null}]})",
                  assessed("strong", {{"AC1", "aligned", ""},
                                      {"AC2", "unaddressed", "b.py:2"},
                                      {"AC3", "unaddressed", ""},
                                      {"AC4", "unaddressed", ""},
                                      {"", "contradicts", ""},
                                      {"9", "partial", ""}})},
        ParseCase{"per_ac_null", R"({"intent_quality": "strong", "summary": "S", "per_ac": null})",
                  assessed("strong", {})},
        ParseCase{"per_ac_string_or_object",
                  R"({"intent_quality": "strong", "summary": "S", "per_ac": {"ac_id": "AC1"}})",
                  assessed("strong", {})},
        ParseCase{"non_finite_and_huge_numbers_are_text",
                  R"({"intent_quality": "weak", "summary": NaN, "per_ac": [
                      {"ac_id": 1e999, "verdict": "partial", "evidence": -Infinity}]})",
                  assessed("weak", {{"Infinity", "partial", "-Infinity"}}, "NaN")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parse, PerAcThatIsANumberOrBooleanRaises) {
  EXPECT_THAT([] { (void)Compass::parse(R"({"intent_quality": "strong", "per_ac": 3})"); },
              ThrowsMessage<std::invalid_argument>(StrEq("per_ac must be a list, got int")));
  EXPECT_THAT([] { (void)Compass::parse(R"({"intent_quality": "strong", "per_ac": true})"); },
              ThrowsMessage<std::invalid_argument>(StrEq("per_ac must be a list, got bool")));
}

TEST(Parse, NestedFencedObjectIsCapturedWhole) {
  const auto r = Compass::parse(
      "```json\n{\"intent_quality\": \"weak\", \"summary\": \"S\", \"per_ac\": [{\"ac_id\": "
      "\"AC1\", \"verdict\": \"partial\"}], \"extra\": {\"k\": {}}}\n```");
  EXPECT_EQ(r, assessed("weak", {{"AC1", "partial", ""}}));
}

TEST(Parse, InvalidUtf8AndDeepNestingNeverCrash) {
  EXPECT_EQ(Compass::parse("{\"intent_quality\": \"strong\", \"summary\": \"caf\xe9\"}").summary,
            "caf\xef\xbf\xbd");
  EXPECT_EQ(Compass::parse("{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}"),
            kParseError);
}

}  // namespace
