/*
 * Checks how a list of verdicts becomes one drift score and how a DriftResult becomes the heading
 * JSON. The score tests run a table of verdict lists through compute_drift_score, forwards and
 * reversed. The heading tests pass hand-built and parsed results to build_heading, where that
 * score appears as drift_score, or as null when there is no verdict to average.
 */
#include "praxo_core/core/heading.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/support/json.hpp"

namespace {

namespace compass = praxo::core::compass;
namespace heading = praxo::core::heading;
using compass::ACVerdict;
using compass::DriftResult;
using heading::build_heading;
using heading::compute_drift_score;
using praxo::support::dumps;
using praxo::support::Json;

// Numbers the ids from the current size, so the first word becomes AC1; evidence keeps its
// default.
std::vector<ACVerdict> verdicts(const std::vector<std::string>& words) {
  std::vector<ACVerdict> out;
  for (const auto& w : words) out.push_back({"AC" + std::to_string(out.size() + 1), w});
  return out;
}

struct ScoreCase {
  const char* name;
  std::vector<std::string> verdicts;
  // An empty optional means no score at all, which differs from 0.0, the score of fully aligned
  // criteria.
  std::optional<double> score;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScoreCase; failures then print the case name.
void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

class Score : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(Score, IsTheRoundedMeanWeightInAnyOrder) {
  auto input = verdicts(GetParam().verdicts);
  EXPECT_EQ(compute_drift_score(input), GetParam().score);
  // The same verdicts reversed must give the identical double.
  std::reverse(input.begin(), input.end());
  EXPECT_EQ(compute_drift_score(input), GetParam().score);
}

// The weights are aligned 0, partial 0.5, unaddressed 0.75 and contradicts 1, averaged and rounded
// to three decimals. The "thirds" case is 1.25 / 3, giving 0.417. Exact ties go to the even digit:
// 0.5 / 8 = 0.0625 gives 0.062, while 0.75 / 4 = 0.1875 gives 0.188. Names become test name
// suffixes, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Weights, Score,
    ::testing::Values(
        ScoreCase{"none_is_not_zero", {}, std::nullopt}, ScoreCase{"aligned", {"aligned"}, 0.0},
        ScoreCase{"contradicts", {"contradicts"}, 1.0},
        ScoreCase{"aligned_contradicts", {"aligned", "contradicts"}, 0.5},
        ScoreCase{"thirds", {"aligned", "partial", "unaddressed"}, 0.417},
        ScoreCase{"tie_to_even_down",
                  {"aligned", "aligned", "aligned", "aligned", "aligned", "aligned", "aligned",
                   "partial"},
                  0.062},
        ScoreCase{"tie_to_even_up",
                  {"aligned", "aligned", "partial", "unaddressed"},  // 1.25 / 4 = 0.3125
                  0.312},
        ScoreCase{"three_sixteenths", {"aligned", "aligned", "aligned", "unaddressed"}, 0.188},
        ScoreCase{"five_thirty_seconds",
                  {"aligned", "aligned", "aligned", "aligned", "aligned", "aligned", "partial",
                   "unaddressed"},
                  0.156},
        ScoreCase{"padded_capitalised", {" Contradicts "}, 1.0},
        ScoreCase{"unknown_and_empty_weigh_as_unaddressed", {"pass", ""}, 0.75}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Heading, JudgedResultKeepsKeyOrderAndCoercesVerdicts) {
  const DriftResult result{.intent_present = true,
                           .intent_quality = "weak",
                           .intent_quality_coaching = "Name the output.",
                           .per_ac = {{"AC1", " Contradicts ", "a.py:4"}, {"AC2", "pass"}},
                           .summary = "Drifts."};
  // Comparing dumped text pins the key order too. " Contradicts " is trimmed and lowercased, the
  // unknown "pass" becomes unaddressed, and the score is (1 + 0.75) / 2 = 0.875.
  EXPECT_EQ(
      dumps(build_heading(result)),
      R"({"intent_quality": "weak", "intent_quality_coaching": "Name the output.", )"
      R"("na": false, "drift_score": 0.875, "per_ac": [)"
      R"({"ac_id": "AC1", "verdict": "contradicts", "evidence": "a.py:4"}, )"
      R"({"ac_id": "AC2", "verdict": "unaddressed", "evidence": ""}], "summary": "Drifts."})");
}

TEST(Heading, NotApplicableAndErrorResultsHaveNoScore) {
  // A missing intent quality alone makes the parsed result not applicable, with the standard
  // coaching and summary filled in.
  const auto na_result = compass::Compass::parse(R"({"intent_quality": "missing"})");
  EXPECT_EQ(build_heading(na_result),
            (Json{{"intent_quality", "missing"},
                  {"intent_quality_coaching", std::string(compass::detail::NA_COACHING)},
                  {"na", true},
                  {"drift_score", nullptr},
                  {"per_ac", Json::array()},
                  {"summary", "no declared intent to check against"}}));
  const auto error_result = compass::Compass::parse("no json here");
  // A parse failure also has a null score, but na stays false; only the summary tells the reader
  // what happened.
  EXPECT_EQ(dumps(build_heading(error_result)),
            R"({"intent_quality": "missing", "intent_quality_coaching": "", "na": false, )"
            R"("drift_score": null, "per_ac": [], "summary": "drift output could not be parsed"})");
}

TEST(Heading, AssessedReplyWithoutCriteriaHasNoScore) {
  const DriftResult result{.intent_present = true, .intent_quality = "strong", .summary = "S"};
  // Strong intent does not imply a score: without verdicts there is no mean, so the value is null
  // and not 0.
  EXPECT_EQ(build_heading(result)["drift_score"], nullptr);
}

}  // namespace
