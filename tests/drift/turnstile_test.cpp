#include "praxo_core/core/turnstile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

using praxo::core::turnstile::evaluate_turnstile;
using praxo::core::turnstile::fails_build;
using praxo::core::turnstile::TurnstileOutcome;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct GateCase {
  const char* name;
  std::optional<double> score;
  std::optional<double> threshold;
  std::string outcome;
  bool fails;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, DecidesTheOutcomeAndWhetherTheBuildFails) {
  const auto& c = GetParam();
  const TurnstileOutcome outcome = evaluate_turnstile(c.score, c.threshold);
  EXPECT_EQ(to_string(outcome), c.outcome);
  EXPECT_EQ(fails_build(outcome), c.fails);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, Gate,
    ::testing::Values(GateCase{"off_with_score", 0.9, std::nullopt, "off", false},
                      GateCase{"off_without_score", std::nullopt, std::nullopt, "off", false},
                      GateCase{"off_with_nan", kNaN, std::nullopt, "off", false},
                      GateCase{"no_score", std::nullopt, 0.5, "not_assessable", false},
                      GateCase{"nan_score", kNaN, 0.5, "not_assessable", false},
                      GateCase{"infinite_score", kInf, 0.5, "not_assessable", false},
                      GateCase{"negative_infinite_score", -kInf, 0.5, "not_assessable", false},
                      GateCase{"equal_passes", 0.5, 0.5, "pass", false},
                      GateCase{"just_above_fails", 0.501, 0.5, "fail", true},
                      GateCase{"zero_passes", 0.0, 0.5, "pass", false},
                      GateCase{"zero_threshold_zero_score", 0.0, 0.0, "pass", false},
                      GateCase{"zero_threshold_any_drift", 0.001, 0.0, "fail", true},
                      GateCase{"full_threshold_top", 1.0, 1.0, "pass", false},
                      GateCase{"infinite_threshold", 1.0, kInf, "pass", false},
                      GateCase{"negative_infinite_threshold", 0.0, -kInf, "fail", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gate, OutcomesSerialiseAsTheirTexts) {
  EXPECT_EQ(to_string(TurnstileOutcome::OFF), "off");
  EXPECT_EQ(to_string(TurnstileOutcome::PASS), "pass");
  EXPECT_EQ(to_string(TurnstileOutcome::FAIL), "fail");
  EXPECT_EQ(to_string(TurnstileOutcome::NOT_ASSESSABLE), "not_assessable");
}

}  // namespace
