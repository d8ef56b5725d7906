// The drift aggregate: a DriftResult reduced to one score (0.0 no drift .. 1.0 most drift,
// rounded to 3 places; none when there is no verdict to score) and to one machine-readable
// record. Pure computation over the result it is handed: nothing throws, logs or is read.
//
//   std::optional<double> score = compute_drift_score(result.per_ac);   // none, never 0.0
//   Json record = build_heading(result);   // the six keys, in order
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/compass.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::heading {

// Weight of each verdict; anything else weighs what "unaddressed" does.
inline constexpr double WEIGHT_ALIGNED = 0.0;
inline constexpr double WEIGHT_PARTIAL = 0.5;
inline constexpr double WEIGHT_UNADDRESSED = 0.75;
inline constexpr double WEIGHT_CONTRADICTS = 1.0;
inline constexpr int SCORE_PRECISION = 3;

// The mean weight of the verdicts, rounded half to even on its exact stored value; none for an
// empty list, so that missing intent or an unreadable reply never passes for a clean result.
[[nodiscard]] std::optional<double> compute_drift_score(
    const std::vector<compass::ACVerdict>& per_ac);

// {"intent_quality", "intent_quality_coaching", "na", "drift_score", "per_ac", "summary"};
// each per_ac entry {"ac_id", "verdict", "evidence"} with the verdict as it was scored.
[[nodiscard]] support::Json build_heading(const compass::DriftResult& result);

namespace detail {
// Trimmed and lower-cased verdict, or "unaddressed" when it is not one of the four.
[[nodiscard]] std::string coerce_verdict(std::string_view raw);
}  // namespace detail

}  // namespace praxo::core::heading
