#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>

#include "praxo_core/comments/models.hpp"

namespace {

namespace m = praxo::comments::models;
using m::AgentFinding;
using m::AgentFindingFields;
using m::Attribution;
using m::ConsolidatedFinding;
using m::ConsolidatedFindingFields;
using m::SummaryComment;
using m::SynthesisGroup;
using m::SynthesisGroupFields;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using namespace std::chrono_literals;

AgentFindingFields raw_fields() {
  return {.file_path = "src/a.py",
          .line_number = 3,
          .severity = "high",
          .issue = "i",
          .suggestion = "s",
          .confidence = 0.5,
          .category = "security",
          .agent_name = "elvy",
          .code_replacement = std::nullopt,
          .replacement_line_count = 1};
}

ConsolidatedFindingFields consolidated_fields() {
  return {.file_path = "src/a.py",
          .line_number = 3,
          .severity = "high",
          .issue = "i",
          .suggestion = "s",
          .confidence = 0.5,
          .category = "security",
          .attribution = {Attribution("elvy", "security")},
          .code_replacement = std::nullopt,
          .replacement_line_count = 1,
          .snippet = ""};
}

struct Case {
  std::string name;
  std::function<void()> build;
  std::string message;  // empty: must be accepted
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_NO_THROW(c.build());
    } else {
      EXPECT_THAT(c.build, ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
    }
  }
}

SynthesisGroupFields group_fields() {
  return {.findings = {AgentFinding(raw_fields())},
          .file_path = "src/a.py",
          .line_range = {3, 3},
          .group_type = "singleton"};
}

// Builds a Record from valid fields changed by `edit`.
template <class Record, class Fields, class Edit>
std::function<void()> build(Fields (*valid)(), Edit edit) {
  return [valid, edit] {
    auto f = valid();
    edit(f);
    (void)Record(f);
  };
}

template <class Edit>
std::function<void()> agent(Edit edit) {
  return build<AgentFinding>(raw_fields, edit);
}
template <class Edit>
std::function<void()> consolidated(Edit edit) {
  return build<ConsolidatedFinding>(consolidated_fields, edit);
}
template <class Edit>
std::function<void()> group(Edit edit) {
  return build<SynthesisGroup>(group_fields, edit);
}

TEST(FindingRecords, ValidationRulesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string sev = "AgentFinding.severity must be one of {'high', 'medium', 'low', 'info'}";
  const std::string gt = "{'singleton', 'proximity', 'same_line'}";
  check({
      {"attribution empty agent", [] { (void)Attribution("", "c"); },
       "Attribution.agent_name must be non-empty"},
      {"attribution blank agent", [] { (void)Attribution("  ", ""); }, ""},
      {"confidence bounds", agent([](auto& f) { f.confidence = 0.0; }), ""},
      {"confidence 1.0", agent([](auto& f) { f.confidence = 1.0; }), ""},
      {"confidence 1.5", agent([](auto& f) { f.confidence = 1.5; }),
       "AgentFinding.confidence must be in [0.0, 1.0], got 1.5"},
      {"confidence -0.2", agent([](auto& f) { f.confidence = -0.2; }),
       "AgentFinding.confidence must be in [0.0, 1.0], got -0.2"},
      {"confidence nan", agent([nan](auto& f) { f.confidence = nan; }),
       "AgentFinding.confidence must be in [0.0, 1.0], got nan"},
      {"line 0", agent([](auto& f) { f.line_number = 0; }),
       "AgentFinding.line_number must be > 0, got 0"},
      {"line -3", agent([](auto& f) { f.line_number = -3; }),
       "AgentFinding.line_number must be > 0, got -3"},
      {"empty path wins over line", agent([](auto& f) {
         f.file_path = "";
         f.line_number = 0;
       }),
       "AgentFinding.file_path must be non-empty"},
      {"critical", agent([](auto& f) { f.severity = "critical"; }), sev + ", got 'critical'"},
      {"upper case", agent([](auto& f) { f.severity = "HIGH"; }), sev + ", got 'HIGH'"},
      {"severity before agent", agent([](auto& f) {
         f.severity = "x";
         f.agent_name = "";
       }),
       sev + ", got 'x'"},
      {"empty agent", agent([](auto& f) { f.agent_name = ""; }),
       "AgentFinding.agent_name must be non-empty"},
      {"blank agent", agent([](auto& f) { f.agent_name = "  "; }), ""},
      {"group (3, 3)", group([](auto&) {}), ""},
      {"group elsewhere", group([](auto& f) { f.file_path = "other.py"; }), ""},
      {"group empty path", group([](auto& f) { f.file_path = ""; }),
       "SynthesisGroup.file_path must be non-empty"},
      {"group no findings", group([](auto& f) { f.findings.clear(); }),
       "SynthesisGroup.findings must contain at least one AgentFinding"},
      {"group (0, 4)", group([](auto& f) {
         f.line_range = {0, 4};
       }),
       "SynthesisGroup.line_range must contain positive line numbers, got (0, 4)"},
      {"group (5, 3)", group([](auto& f) {
         f.line_range = {5, 3};
       }),
       "SynthesisGroup.line_range must be ordered (start ≤ end), got (5, 3)"},
      {"group type", group([](auto& f) { f.group_type = "cluster"; }),
       "SynthesisGroup.group_type must be one of " + gt + ", got 'cluster'"},
      {"consolidated critical", consolidated([](auto& f) { f.severity = "critical"; }), ""},
      {"consolidated path", consolidated([](auto& f) { f.file_path = ""; }),
       "ConsolidatedFinding.file_path must be non-empty"},
      {"consolidated line", consolidated([](auto& f) { f.line_number = 0; }),
       "ConsolidatedFinding.line_number must be > 0, got 0"},
      {"consolidated attribution", consolidated([](auto& f) { f.attribution.clear(); }),
       "ConsolidatedFinding.attribution must contain at least one Attribution"},
      {"consolidated confidence", consolidated([](auto& f) { f.confidence = 2.0; }),
       "ConsolidatedFinding.confidence must be in [0.0, 1.0], got 2.0"},
      {"consolidated group type", consolidated([](auto& f) { f.group_type = ""; }),
       "ConsolidatedFinding.group_type must be one of " + gt + ", got ''"},
  });
}

TEST(FindingRecords, DefaultsAndChangedCopies) {
  ConsolidatedFinding f(consolidated_fields());
  EXPECT_EQ(f.group_type, "singleton");
  EXPECT_EQ(AgentFinding(raw_fields()).language, "unknown");

  ConsolidatedFindingFields copy = f;
  copy.line_number = 0;
  EXPECT_THAT([&] { (void)ConsolidatedFinding(copy); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("ConsolidatedFinding.line_number must be > 0, got 0")));
  copy.line_number = 9;
  ConsolidatedFinding moved(copy);
  EXPECT_EQ(moved.line_number, 9);
  EXPECT_EQ(f.line_number, 3);
  EXPECT_NE(moved, f);
}

TEST(FindingRecords, AttributionIsAHashedKey) {
  std::unordered_set<Attribution> set{Attribution("elvy", "sec"), Attribution("elvy", "sec"),
                                      Attribution("elvy", "perf")};
  EXPECT_EQ(set.size(), 2u);
  std::unordered_set<m::ResolutionResult> results{
      m::ResolutionResult(m::ResolutionVerdict::PARTIAL, "g"),
      m::ResolutionResult(m::ResolutionVerdict::PARTIAL, "g"),
      m::ResolutionResult(m::ResolutionVerdict::PARTIAL, "h")};
  EXPECT_EQ(results.size(), 2u);
}

TEST(Enumerations, ValuesAndLookups) {
  EXPECT_EQ(m::platform_from("gitlab"), m::Platform::GITLAB);
  EXPECT_EQ(m::value_of(m::Platform::GITLAB), "gitlab");
  EXPECT_EQ(m::value_of(m::CommentState::WONT_FIX), "wont_fix");
  EXPECT_EQ(m::comment_state_from("manually_resolved_no_reply"),
            m::CommentState::MANUALLY_RESOLVED_NO_REPLY);
  EXPECT_EQ(m::hunk_state_from("ilbra_called"), m::HunkState::ILBRA_CALLED);
  EXPECT_EQ(m::value_of(m::HunkState::RESOLVE_REPLY_POSTED), "resolve_reply_posted");
  EXPECT_EQ(m::resolution_verdict_from("not"), m::ResolutionVerdict::UNRESOLVED);
  EXPECT_EQ(m::value_of(m::HunkState::AUTO_RESOLVED), m::value_of(m::CommentState::AUTO_RESOLVED));
  for (auto s : m::ALL_HUNK_STATES) EXPECT_EQ(m::hunk_state_from(m::value_of(s)), s);
  EXPECT_THAT(
      [] { (void)m::resolution_verdict_from("unresolved"); },
      ThrowsMessage<std::invalid_argument>(StrEq("'unresolved' is not a valid ResolutionVerdict")));
  EXPECT_THAT([] { (void)m::platform_from("GitHub"); },
              ThrowsMessage<std::invalid_argument>(StrEq("'GitHub' is not a valid Platform")));
}

SummaryComment summary(int64_t total, int64_t fixed, int64_t discussed, int64_t remaining) {
  return {.id = 1,
          .platform = m::Platform::GITHUB,
          .platform_comment_id = "c",
          .pr_number = 4,
          .repo_owner = "o",
          .repo_name = "r",
          .total_issues = total,
          .fixed_count = fixed,
          .discussed_count = discussed,
          .remaining_count = remaining};
}

TEST(SummaryProgress, PercentageBarAndEncouragement) {
  struct Row {
    int64_t total, fixed, discussed, remaining, percent;
    std::string bar, encouragement;
  };
  const std::string full = "██████████";
  const std::vector<Row> rows = {
      {0, 0, 0, 0, 0, "░░░░░░░░░░", "0 issues to review."},
      {3, 1, 0, 2, 33, "███░░░░░░░", "2 issues to review."},
      {3, 2, 0, 1, 66, "██████░░░░", "Keep going! 1 issues remaining."},
      {100, 29, 0, 9, 28, "██░░░░░░░░", "9 issues to review."},
      {100, 57, 0, 5, 56, "█████░░░░░", "Keep going! 5 issues remaining."},
      {100, 49, 0, 9, 49, "████░░░░░░", "9 issues to review."},
      {100, 79, 0, 5, 79, "███████░░░", "Keep going! 5 issues remaining."},
      {100, 40, 40, 2, 80, "████████░░", "Great progress! 🎉 2 issues left before merge."},
      {4, 4, 0, 0, 100, full, "🎉 All issues resolved! Ready to merge."},
      {10, 12, 0, 0, 120, full + "██", "Great progress! 🎉 0 issues left before merge."},
      {2, 3, 0, 0, 150, full + "█████", "Great progress! 🎉 0 issues left before merge."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.percent);
    auto s = summary(r.total, r.fixed, r.discussed, r.remaining);
    EXPECT_EQ(s.progress_percentage(), r.percent);
    EXPECT_EQ(s.generate_progress_bar(), r.bar);
    EXPECT_EQ(s.encouragement_message(), r.encouragement);
  }
}

TEST(SummaryProgress, TimeAgo) {
  auto s = summary(1, 0, 0, 1);
  s.last_updated_at = std::chrono::system_clock::time_point{} + 1000000s;
  const std::vector<std::pair<std::chrono::seconds, std::string>> rows = {
      {-30s, "just now"}, {59s, "just now"},   {60s, "1 min ago"}, {3599s, "59 min ago"},
      {3600s, "1h ago"},  {86399s, "23h ago"}, {86400s, "1d ago"}, {2 * 86400s + 300s, "2d ago"}};
  for (const auto& [elapsed, text] : rows) {
    EXPECT_EQ(s.format_time_ago(s.last_updated_at + elapsed), text) << elapsed.count();
  }
  EXPECT_EQ(s.format_time_ago(s.last_updated_at - 500ms), "just now");
}

TEST(SummaryProgress, WholeText) {
  auto s = summary(4, 3, 0, 1);
  s.last_updated_at = std::chrono::system_clock::time_point{} + 1000s;
  EXPECT_EQ(s.format_summary(s.last_updated_at + 10s),
            "🤖 Praxo Code Review — Updated just now\n"
            "\n"
            "Progress: ███████░░░ 75% complete\n"
            "\n"
            "✅ 3 fixed\n"
            "💬 0 discussed\n"
            "⏳ 1 remaining\n"
            "🔍 Total reviewed: 4 issues\n"
            "\n"
            "---\n"
            "Keep going! 1 issues remaining.\n");
}

TEST(SummaryProgress, AbsurdCountersStayBounded) {
  auto s = summary(1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 0);
  EXPECT_EQ(s.progress_percentage(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(s.generate_progress_bar().size(), 1000u * std::string("█").size());
}

}  // namespace
