// What the review command adds around the pipeline's run: the project's noise filters over the
// consolidated findings, the pull request's description from its platform, and the drift record
// with the drift gate's outcome. Nothing here throws for a platform or a finding: a description
// that cannot be read is a warning, a finding that cannot be judged is kept.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "praxo_core/core/blurb.hpp"
#include "praxo_core/core/compass.hpp"
#include "praxo_core/core/models.hpp"
#include "praxo_core/core/sieve.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/core/turnstile.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/json.hpp"
#include "tools/praxo/post_command.hpp"

namespace praxo::cli {

// The first finding of a result's response, or null for a single-pass reply, the size refusal
// and a failed result.
[[nodiscard]] support::Json finding_of(const core::models::ReviewResult& result);

// One finding dictionary as the reviewers' record; `fallback_path` when it names no file.
[[nodiscard]] core::models::AIReview ai_review_of(const support::Json& finding,
                                                  const std::string& fallback_path);

struct SuppressedResult {
  core::models::ReviewResult result;
  std::string filter;  // the id of the noise filter that suppressed it
};

struct SiftedResults {
  std::vector<core::models::ReviewResult> kept;  // in the run's order
  std::vector<SuppressedResult> suppressed;
};

// The noise filters of the project's `sieve` section, built once per review.
[[nodiscard]] core::sieve::FilterList report_filters(const core::tuning::Tuning& config);
// The id of the filter that suppresses the result's finding; none keeps the result, as it does
// one that carries no finding (a failure, a single-pass reply, the size refusal).
[[nodiscard]] std::optional<std::string> suppressing_filter(
    const core::sieve::FilterList& filters, const core::models::ReviewResult& result);

// The suppressed findings for the JSON report: file, line, filter id and the finding itself.
[[nodiscard]] support::Json suppressed_json(const std::vector<SuppressedResult>& suppressed);
// "noise filters suppressed N finding(s): id count, ..." for the text report; empty for none.
[[nodiscard]] std::string suppressed_line(const std::vector<SuppressedResult>& suppressed);

// The description of the job's pull request, read from its platform with the job's token under
// the run's `budget`; none when the review runs for no pull request or without the token, and
// none with a warning on `err` when it cannot be read.
[[nodiscard]] std::optional<core::blurb::PRDescription> fetch_description(
    const core::venues::CiJob& job, const support::RunBudget& budget, std::ostream& err);

struct DriftGate {
  core::turnstile::TurnstileOutcome outcome = core::turnstile::TurnstileOutcome::OFF;
  std::optional<double> score;      // the run's drift score, when it has one
  std::optional<double> threshold;  // signals.drift.gate.max_drift_score, when set
};

[[nodiscard]] DriftGate evaluate_drift_gate(const core::tuning::Tuning& config,
                                            const std::optional<core::compass::DriftResult>& drift);
// The drift record of the run (null without a drift pass) and the gate's outcome.
[[nodiscard]] support::Json drift_json(const std::optional<core::compass::DriftResult>& drift);
[[nodiscard]] support::Json drift_gate_json(const DriftGate& gate);
// "drift gate: fail (drift score 1.0 is above the threshold 0.1)"; empty while the gate is off.
[[nodiscard]] std::string drift_gate_line(const DriftGate& gate);
// The one line that ends a review the gate failed, naming the score and the threshold.
[[nodiscard]] std::string drift_gate_failure(const DriftGate& gate);

}  // namespace praxo::cli
