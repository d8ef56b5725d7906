/*
 * Runs compute_ruling over small lists of agent statuses and checks the verdict, the counts per
 * status and the copy of the input it hands back. A value-parameterised table covers the verdict
 * rules and their precedence. Separate tests then cover error codes, fields that have no say in
 * the verdict, and the order of the breakdown.
 */
#include "praxo_core/core/ruling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using praxo::core::ruling::AgentStatus;
using praxo::core::ruling::compute_ruling;
using praxo::core::ruling::ErrorCounts;

AgentStatus status(std::string text, std::optional<std::string> code = std::nullopt) {
  // The counter gives each status its own agent name, so the breakdown comparison would notice two
  // swapped entries even when their statuses are equal.
  static int n = 0;
  return AgentStatus{.agent_name = "agent" + std::to_string(++n),
                     .status = std::move(text),
                     .error_code = std::move(code)};
}

struct VerdictCase {
  const char* name;
  std::vector<std::string> statuses;
  std::string verdict;
  // The total is the sum of the three counts, not the input size: a status outside clean, findings
  // and error adds to none of them.
  int64_t cleans, findings, errors, total;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class VerdictTable : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTable, ChoosesTheFirstMatchingRule) {
  const auto& c = GetParam();
  std::vector<AgentStatus> input;
  for (const auto& s : c.statuses) input.push_back(status(s));
  const auto r = compute_ruling(input);
  EXPECT_EQ(r.verdict, c.verdict);
  EXPECT_EQ(r.clean_count, c.cleans);
  EXPECT_EQ(r.finding_count, c.findings);
  EXPECT_EQ(r.error_count, c.errors);
  EXPECT_EQ(r.total_agents(), c.total);
  // Entries with an unknown status must still be here, although no count includes them.
  EXPECT_EQ(r.breakdown, input);
}

// Errors are weighed first: all errors, or no input, is failed, and half or more is degraded. So 2
// of 4 is degraded despite two findings, while 1 of 3 lets a finding decide. Clean needs each
// status to be exactly "clean"; one error beside two cleans falls through to failed.
INSTANTIATE_TEST_SUITE_P(
    Rules, VerdictTable,
    ::testing::Values(
        VerdictCase{"empty", {}, "failed", 0, 0, 0, 0},
        VerdictCase{"all_errors", {"error", "error", "error"}, "failed", 0, 0, 3, 3},
        VerdictCase{"exactly_half_errors_beats_findings",
                    {"error", "findings", "error", "findings"},
                    "degraded",
                    0,
                    2,
                    2,
                    4},
        VerdictCase{"one_error_one_clean", {"error", "clean"}, "degraded", 1, 0, 1, 2},
        VerdictCase{
            "minority_error_with_findings", {"error", "findings", "clean"}, "findings", 1, 1, 1, 3},
        VerdictCase{"minority_error_no_findings_is_not_clean",
                    {"error", "clean", "clean"},
                    "failed",
                    2,
                    0,
                    1,
                    3},
        VerdictCase{"all_clean", {"clean", "clean", "clean"}, "clean", 3, 0, 0, 3},
        VerdictCase{"findings_only", {"findings"}, "findings", 0, 1, 0, 1},
        VerdictCase{"unknown_status_blocks_clean", {"clean", "skipped"}, "failed", 1, 0, 0, 1},
        VerdictCase{
            "status_compared_case_sensitively", {"findings", "Clean"}, "findings", 0, 1, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ruling, CountsErrorCodesInOrderOfFirstAppearance) {
  const auto r =
      compute_ruling({status("error", "internal_error"), status("error", "model_refusal"),
                      status("error", "internal_error"), status("error"), status("error", ""),
                      status("clean", "ignored_on_clean")});
  // Two of the five errors have a null or empty code. They raise error_count but get no entry
  // here, and the code on the clean agent is ignored.
  EXPECT_EQ(r.errors_by_code, (ErrorCounts{{"internal_error", 2}, {"model_refusal", 1}}));
  EXPECT_EQ(r.error_count, 5);
  // Five errors among six agents is at least half but not all, hence degraded and not failed.
  EXPECT_EQ(r.verdict, "degraded");
}

// The status text alone decides: "findings" with a count of 0 still gives findings, and "clean"
// with a count of 5 stays clean.
TEST(Ruling, FindingCountOfAnAgentNeverDecides) {
  auto findings = status("findings");
  findings.finding_count = 0;
  auto clean = status("clean");
  clean.finding_count = 5;
  EXPECT_EQ(compute_ruling({findings}).verdict, "findings");
  EXPECT_EQ(compute_ruling({clean}).verdict, "clean");
}

TEST(Ruling, BreakdownKeepsTheCallersOrderAndEveryField) {
  const AgentStatus error{.agent_name = "elvy",
                          .status = "error",
                          .finding_count = 0,
                          .error_code = "internal_error",
                          .confidence = std::nullopt,
                          .summary = "timed out"};
  const AgentStatus clean{.agent_name = "jorv", .status = "clean", .confidence = 0.9};
  const AgentStatus findings{.agent_name = "tovi", .status = "findings", .finding_count = 3};
  const auto r = compute_ruling({error, clean, findings});
  EXPECT_EQ(r.breakdown, (std::vector<AgentStatus>{error, clean, findings}));
  // One error in three is below half, so the finding decides.
  EXPECT_EQ(r.verdict, "findings");
}

}  // namespace
