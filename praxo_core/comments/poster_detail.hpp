// Helpers the poster's sources share; not part of the module's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "praxo_core/comments/models.hpp"
#include "praxo_core/comments/pinpoint.hpp"
#include "praxo_core/comments/poster.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/logging.hpp"

namespace praxo::comments::poster {

// The poster's result lines: progress for the user, never part of a command's report.
[[nodiscard]] inline const praxo::support::Logger& result_log() {
  return praxo::support::logger("praxo_core.comments.poster");
}

// The state of one per-issue run; nothing of it outlives the call.
struct Poster::IssueRun {
  Json merged_prior = Json::object();
  SeverityTotals total_findings = zero_totals();
  std::vector<models::ConsolidatedFinding> summary_sink;
  // Threads of fixed findings the platform refused to resolve, for the summary to name.
  std::vector<recap::UnresolvedThread> unresolved;
  // Threads of fixed findings whose close or closing reply did not come through ("path:line").
  std::vector<std::string> unfinished;
  // Earlier findings not yet fixed whose follow-up reply did not come through ("path:line").
  std::vector<std::string> follow_ups_missing;
  // Threads of earlier findings gone from the review whose replies could not be read
  // ("path:line"): left as they stand.
  std::vector<std::string> unread_threads;
  bool eviction_spent = false;
  std::set<std::string> seen_hunk_fps;
  std::vector<std::pair<std::pair<std::string, int64_t>, std::vector<GroupItem>>> groups;
  int64_t posted = 0;
  int64_t failed = 0;
  // Each inline comment that failed: where it would have gone ("path:line") and its fingerprint.
  std::vector<std::pair<std::string, std::string>> lost;
  bool summary_posted = true;
  int64_t skipped = 0;
  int64_t previously_tracked = 0;
  std::unique_ptr<pinpoint::Pinpoint> pinpoint;
  // Anchored comments held back to go out together as one review, where the platform can.
  struct Pending {
    Json api_params;
    std::string body;
    std::string file_path;
    int64_t line = 0;
    std::string fp;
    int64_t replacement_line_count = 1;
  };
  std::vector<Pending> pending;
};

namespace detail {

extern const std::string EMPTY;

using praxo::support::member;
// A text as itself, anything else in its text form.
[[nodiscard]] std::string text_of(const Json& value);
// The finding's "confidence" as a number, 0.8 when missing; throws std::invalid_argument for a
// value that is not a number or numeric text.
[[nodiscard]] double finding_confidence(const Json& finding);
// The finding's "replacement_line_count", 1 when missing or not a whole number.
[[nodiscard]] int64_t finding_rlc(const Json& finding);
// The record of one finding of a same-line group (its own agent, "same_line"); throws the
// records' validation errors.
[[nodiscard]] models::ConsolidatedFinding group_item_finding(const std::string& file_path,
                                                             int64_t line, const GroupItem& item);
// The body of a platform comment: content.raw when non-empty, else body; "" when neither.
// Throws std::invalid_argument for a comment or content member that is not a mapping.
[[nodiscard]] std::string comment_body(const Json& comment);
// Whether the body opens with the summary marker (leading white space aside).
[[nodiscard]] bool is_summary_body(std::string_view body);
// Adds every finding's severity ("info" when empty, lower-cased) of the readable results to the
// totals; a result stops counting at its first unreadable finding. The number of results
// counted and of those that failed.
std::pair<int64_t, int64_t> count_severities(const std::vector<ReviewResult>& results,
                                             SeverityTotals& totals);
// Whether an earlier finding's thread was closed by the system and is closed still.
[[nodiscard]] bool closed_by_system(const Json& entry);
// The renderer's arguments for one summary write of a flow.
[[nodiscard]] recap::SummaryArgs summary_args(
    const Poster::FlowArgs& args, const SeverityTotals& totals, int64_t previously_tracked = 0,
    const std::vector<models::ConsolidatedFinding>& summary_sink = {});

}  // namespace detail

}  // namespace praxo::comments::poster
