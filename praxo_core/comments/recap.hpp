// The one summary comment of a pull request: heading with the review's revision, overall
// verdict with a star rating, reduced-context banner, intent-drift block, quality breakdown by
// category, reviewed files, findings block and the unanchored-findings section. Pure text: no
// I/O, no state. A rating configuration that is not a mapping of numbers (or numeric text)
// throws std::invalid_argument; unreadable review responses are left out of the breakdown.
//
//   std::string body = build_enhanced_summary({.review_results = reviewed_files(results),
//                                              .total_findings = counts, .revision = 2,
//                                              .last_updated_at = "just now"});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/comments/_badges.hpp"
#include "praxo_core/comments/composer.hpp"
#include "praxo_core/comments/models.hpp"
#include "praxo_core/core/compass.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::comments::recap {

using composer::ConsolidatedFinding;
using core::compass::ACVerdict;
using core::compass::DriftResult;
using support::Json;

// The pipeline's log lines take the agents' emojis from here.
using _badges::AGENT_EMOJIS;

// What the summary reads of one reviewed file's result: the path, the response text (the JSON
// of an object holding "findings", or a model's raw reply) and the failure text (empty on
// success).
struct ReviewedFile {
  std::string file_path;
  std::string response;
  std::string error{};
  bool operator==(const ReviewedFile&) const = default;
};

// The three members of any result record that carries them, in order.
template <class Result>
[[nodiscard]] std::vector<ReviewedFile> reviewed_files(const std::vector<Result>& results) {
  std::vector<ReviewedFile> out;
  out.reserve(results.size());
  for (const Result& r : results) out.push_back({r.file_path, r.response, r.error});
  return out;
}

// A changed file the review did not read, and why ("binary", "ignored (ignore_patterns)", ...).
struct LeftOutFile {
  std::string file_path;
  std::string reason;
  bool operator==(const LeftOutFile&) const = default;
};

// The thread of a fixed finding that stayed open, and why (the system's own words).
struct UnresolvedThread {
  std::string file_path;
  int64_t line = 0;
  std::string reason;
  bool operator==(const UnresolvedThread&) const = default;
};

struct SummaryArgs {
  std::vector<ReviewedFile> review_results{};
  // Counts of the findings that need attention, normally keyed "high", "medium", "low",
  // "info"; every value counts toward the total.
  std::map<std::string, int64_t> total_findings{};
  int64_t revision = 1;
  std::string last_updated_at{};
  std::string fallback_mode = "normal";  // "normal", "file_assigned", "context_lite"
  bool show_reviewed_files = true;
  Json rating_cfg = nullptr;  // rating weights; null or {} for the defaults
  int64_t previously_tracked = 0;
  std::vector<ConsolidatedFinding> summary_sink{};  // findings that could not be anchored
  std::optional<DriftResult> drift_result{};
  // Named after the reviewed files, whether or not those are shown: a file nobody read must
  // never pass as reviewed.
  std::vector<LeftOutFile> left_out{};
  // How many of left_out the list names (every one when unset); the rest are counted, as left
  // out of the comment to fit the platform's size limit.
  std::optional<std::size_t> left_out_shown{};
  std::vector<UnresolvedThread> unresolved{};
  // Why the review did not see the whole pull request (the platform cut its file listing); ""
  // when it did. An incomplete review is never approved.
  std::string incomplete{};
  // The categories (CATEGORY_MAP keys) of the reviewers that ran on the pull request's files.
  // A category outside them with no finding is shown as not reviewed, never as clean; when none
  // ran on any file the summary says no file was reviewed, and nothing is approved or rated.
  std::set<std::string, std::less<>> reviewed_categories{};
};

// The summary comment body: lines joined by "\n", no line feed after the last; the unanchored
// section follows after an empty line when the sink holds any finding.
[[nodiscard]] std::string build_enhanced_summary(const SummaryArgs& args);

// Display label and its text when no finding falls into the category, in breakdown order.
struct CategoryRow {
  std::string_view key;
  std::string_view label;
  std::string_view clean_text;
};
extern const std::vector<CategoryRow> CATEGORY_MAP;

// The findings list and summary text of one reviewer reply (fences allowed, a "review" wrapper
// object, or a bare array). Every reader of reply text goes through here, so the counts the run
// prints, the summary's breakdown and what is posted agree. Throws support::JsonError for text
// that is not exactly one JSON value (an empty text included), std::invalid_argument for a
// top-level value that is neither object nor array, or when "findings" is not an array.
struct FindingsText {
  std::vector<Json> findings;
  std::string summary;  // "summary" when non-empty, else "message", else empty
};
[[nodiscard]] FindingsText read_findings(std::string_view response);

// Up to five stars for the findings still needing attention, e.g. "⭐⭐⭐⭐✨ 4.7/5.0". Weights
// "high", "medium", "low", "info" (penalty per finding; 1.5, 0.3, 0.05, 0.0) and "floor"
// (1.0) come from `rating_cfg` when given. Throws std::invalid_argument for a configuration
// that is not a mapping, a value that is neither a number nor numeric text, and a configured
// floor that leaves the score not finite or beyond a hundred stars.
[[nodiscard]] std::string _star_rating(int64_t total, int64_t high, int64_t medium, int64_t low = 0,
                                       int64_t info = 0, const Json& rating_cfg = nullptr);

// Acceptance-criterion verdict (trimmed, lower-cased) to its label.
extern const std::map<std::string, std::string, std::less<>> DRIFT_VERDICT_DISPLAY;
inline constexpr std::string_view DRIFT_NA_LINE =
    "**Drift: N/A, no declared intent to check against**";

// The intent-drift lines of the summary: empty for no result; else from "### Intent Drift" and
// an empty line to a closing empty line. Never shows a score when no criterion was assessed.
[[nodiscard]] std::vector<std::string> _render_drift_block(
    const std::optional<DriftResult>& drift_result);

}  // namespace praxo::comments::recap
