/*
 * Turns the verdicts of a drift result into one mean weight and packs that score, with the
 * result's own fields, into a JSON record. Scoring and recording both put each verdict through the
 * same normalisation, so the record shows the verdict that was weighed. One table of names and
 * weights drives both steps: a word it does not hold counts as "unaddressed".
 */
#include "praxo_core/core/heading.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "praxo_core/support/utf8.hpp"

namespace praxo::core::heading {
namespace {

namespace utf8 = praxo::support::utf8;
using support::Json;

constexpr std::array<std::pair<std::string_view, double>, 4> DRIFT_WEIGHTS{{
    {"aligned", WEIGHT_ALIGNED},
    {"partial", WEIGHT_PARTIAL},
    {"unaddressed", WEIGHT_UNADDRESSED},
    {"contradicts", WEIGHT_CONTRADICTS},
}};

double weight_of(std::string_view verdict) {
  for (const auto& [name, weight] : DRIFT_WEIGHTS) {
    if (name == verdict) return weight;
  }
  // Words from coerce_verdict are all in the table, so this only keeps the fallback weight in step
  // with that function's fallback word.
  return WEIGHT_UNADDRESSED;
}

// printf rounds the exact binary value of the double, ties to even, which is the rounding the
// score promises (0.0625 -> 0.062, 0.1875 -> 0.188).
double round_to_precision(double value) {
  // A mean of weights lies between 0 and 1, so the text, such as "0.333", fits easily.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", SCORE_PRECISION, value);
  return std::strtod(text, nullptr);
}

}  // namespace

std::string detail::coerce_verdict(std::string_view raw) {
  std::string word = utf8::lower(utf8::strip(raw));
  for (const auto& entry : DRIFT_WEIGHTS) {
    if (entry.first == word) return word;
  }
  return "unaddressed";
}

std::optional<double> compute_drift_score(const std::vector<compass::ACVerdict>& per_ac) {
  if (per_ac.empty()) return std::nullopt;
  double total = 0.0;
  for (const auto& entry : per_ac) total += weight_of(detail::coerce_verdict(entry.verdict));
  // For aligned, partial and " Partial " this is (0 + 0.5 + 0.5) / 3, rounded to 0.333.
  return round_to_precision(total / static_cast<double>(per_ac.size()));
}

Json build_heading(const compass::DriftResult& result) {
  Json per_ac = Json::array();
  for (const auto& entry : result.per_ac) {
    per_ac.push_back(Json{{"ac_id", entry.ac_id},
                          {"verdict", detail::coerce_verdict(entry.verdict)},
                          {"evidence", entry.evidence}});
  }
  const auto score = compute_drift_score(result.per_ac);
  Json record = Json::object();
  record["intent_quality"] = result.intent_quality;
  record["intent_quality_coaching"] = result.intent_quality_coaching;
  record["na"] = result.na;
  // Null means nothing was scored, while 0.0 means every verdict was aligned.
  record["drift_score"] = score ? Json(*score) : Json(nullptr);
  record["per_ac"] = std::move(per_ac);
  record["summary"] = result.summary;
  return record;
}

}  // namespace praxo::core::heading
