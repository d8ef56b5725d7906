#include <cstdio>

#include "praxo_core/comments/composer.hpp"
#include "praxo_core/comments/recap.hpp"
#include "praxo_core/core/heading.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::recap {
namespace {

namespace utf8 = praxo::support::utf8;

std::string verdict_label(const std::string& verdict) {
  if (const auto it = DRIFT_VERDICT_DISPLAY.find(verdict); it != DRIFT_VERDICT_DISPLAY.end()) {
    return it->second;
  }
  return "\u2B55 " + (verdict.empty() ? std::string("unknown") : verdict);
}

std::string criterion_line(const ACVerdict& criterion) {
  // Every text here is the model's, drawn from the pull request's description and code.
  std::string id = composer::safe_text(utf8::strip(criterion.ac_id));
  if (id.empty()) id = "AC?";
  const std::string evidence = composer::safe_text(utf8::strip(criterion.evidence));
  return "- **" + id + ":** " +
         composer::safe_text(verdict_label(utf8::lower(utf8::strip(criterion.verdict)))) +
         " - evidence: " + (evidence.empty() ? std::string("(none in diff)") : evidence);
}

// Grade and coaching close both the scored and the not-applicable form.
void append_coaching(std::vector<std::string>& lines, const std::string& coaching) {
  if (coaching.empty()) return;
  lines.emplace_back("");
  lines.push_back("> " + composer::safe_text(coaching));
}

}  // namespace

const std::map<std::string, std::string, std::less<>> DRIFT_VERDICT_DISPLAY = {
    {"aligned", "\u2705 aligned"},
    {"partial", "\u26A0\uFE0F partial"},
    {"contradicts", "\u274C contradicts"},
    {"unaddressed", "\u2B55 unaddressed"},
};

std::vector<std::string> _render_drift_block(const std::optional<DriftResult>& drift_result) {
  if (!drift_result) return {};
  const std::vector<ACVerdict> per_ac = drift_result->per_ac;
  const std::string coaching = utf8::strip(drift_result->intent_quality_coaching);
  const std::string grade = composer::safe_text(utf8::strip(drift_result->intent_quality));
  std::vector<std::string> lines = {"### Intent Drift", ""};

  if (drift_result->na || per_ac.empty()) {
    if (drift_result->na) {
      lines.emplace_back(DRIFT_NA_LINE);
    } else {
      const std::string summary = composer::safe_text(utf8::strip(drift_result->summary));
      lines.push_back("**Drift: N/A, " + (summary.empty() ? "not assessable" : summary) + "**");
    }
    if (!grade.empty()) lines.push_back("**Intent quality:** " + grade);
    append_coaching(lines, coaching);
    lines.emplace_back("");
    return lines;
  }

  // Never none here: the list holds at least one criterion.
  const double score = core::heading::compute_drift_score(per_ac).value_or(0.0);
  char number[64];
  std::snprintf(number, sizeof number, "%.3f", score);
  lines.push_back(std::string("**Drift score:** ") + number +
                  " (0.0 = aligned, 1.0 = maximum drift)");
  if (!grade.empty()) lines.push_back("**Intent quality:** " + grade);
  lines.emplace_back("");
  for (const ACVerdict& criterion : per_ac) lines.push_back(criterion_line(criterion));
  append_coaching(lines, coaching);
  lines.emplace_back("");
  return lines;
}

}  // namespace praxo::comments::recap
