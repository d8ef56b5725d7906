#include "tools/praxo/review_signals.hpp"

#include <cmath>
#include <map>

#include "praxo_core/core/heading.hpp"
#include "praxo_core/core/pipeline.hpp"
#include "praxo_core/core/sieve.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::cli {

namespace {

namespace sup = praxo::support;
namespace models = praxo::core::models;
namespace ts = praxo::core::turnstile;
using sup::Json;

std::string text_at(const Json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : sup::str_of(*it);
}

// A text member the agent may have sent as null: the empty-issue filter tells the two apart.
std::optional<std::string> optional_text_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : sup::str_of(*it);
}

std::string score_text(double value) { return sup::str_of(Json(value)); }

}  // namespace

Json finding_of(const models::ReviewResult& result) {
  if (!result.success()) return Json();
  const auto findings = core::pipeline::count_findings(result.response);
  return findings.empty() || !findings.front().is_object() ? Json() : findings.front();
}

models::AIReview ai_review_of(const Json& f, const std::string& fallback_path) {
  models::AIReview r;
  r.file_path = text_at(f, "file_path", fallback_path);
  r.line_number = sup::int_of(f.value("line_number", Json(0))).value_or(0);
  r.severity = text_at(f, "severity", "low");
  r.issue = optional_text_at(f, "issue");
  r.suggestion = optional_text_at(f, "suggestion");
  const Json confidence = f.value("confidence", Json(0.7));
  r.confidence = confidence.is_number() ? confidence.get<double>() : 0.7;
  r.category = text_at(f, "category", "code-quality");
  r.agent_name = text_at(f, "agent_name", "");
  if (auto it = f.find("code_replacement"); it != f.end() && it->is_array()) {
    std::vector<std::string> lines;
    for (const Json& line : *it) {
      if (line.is_string()) lines.push_back(line.get<std::string>());
    }
    if (!lines.empty()) r.code_replacement = std::move(lines);
  }
  r.replacement_line_count = sup::int_of(f.value("replacement_line_count", Json(1))).value_or(1);
  return r;
}

core::sieve::FilterList report_filters(const core::tuning::Tuning& config) {
  return core::sieve::build_filters(config.disabled_sieve,
                                    config.noise_filter_confidence_threshold);
}

std::optional<std::string> suppressing_filter(const core::sieve::FilterList& filters,
                                              const models::ReviewResult& result) {
  const Json finding = finding_of(result);
  if (finding.is_null()) return std::nullopt;
  // One finding per call keeps each verdict tied to its own result.
  const auto judged = core::sieve::apply_sieve({ai_review_of(finding, result.file_path)}, filters);
  if (judged.suppressed.empty()) return std::nullopt;
  return judged.suppressed.front().second;
}

Json suppressed_json(const std::vector<SuppressedResult>& suppressed) {
  Json out = Json::array();
  for (const auto& s : suppressed) {
    const Json finding = finding_of(s.result);
    out.push_back(Json{{"file_path", s.result.file_path},
                       {"line_number", finding.value("line_number", Json())},
                       {"filter", s.filter},
                       {"finding", finding}});
  }
  return out;
}

std::string suppressed_line(const std::vector<SuppressedResult>& suppressed) {
  if (suppressed.empty()) return "";
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& s : suppressed) {
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& c) { return c.first == s.filter; });
    if (it == counts.end()) {
      counts.emplace_back(s.filter, 1);
    } else {
      ++it->second;
    }
  }
  std::string line =
      "noise filters suppressed " + std::to_string(suppressed.size()) + " finding(s):";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    line += (i == 0 ? " " : ", ") + counts[i].first + " " + std::to_string(counts[i].second);
  }
  return line;
}

std::optional<core::blurb::PRDescription> fetch_description(const core::venues::CiJob& job,
                                                            const support::RunBudget& budget,
                                                            std::ostream& err) {
  static constexpr std::string_view kGoesOn =
      "the review goes on without it (no intent-drift pass, no pull-request context for the "
      "reviewers).\n";
  if (!job.problem.empty()) {
    err << "[praxo] \u26A0 The pull request's description was not read (" << job.problem << "); "
        << kGoesOn;
    return std::nullopt;
  }
  if (job.platform.empty() || !job.pr_number || job.credentials.token.empty()) return std::nullopt;
  auto description = core::blurb::get_pr_description(job, budget);
  if (!description)
    err << "[praxo] \u26A0 The pull request's description could not be read; " << kGoesOn;
  return description;
}

DriftGate evaluate_drift_gate(const core::tuning::Tuning& config,
                              const std::optional<core::compass::DriftResult>& drift) {
  DriftGate gate;
  if (config.turnstile_max_score.is_number()) {
    gate.threshold = config.turnstile_max_score.get<double>();
  }
  if (drift) gate.score = core::heading::compute_drift_score(drift->per_ac);
  gate.outcome = ts::evaluate_turnstile(gate.score, gate.threshold);
  return gate;
}

Json drift_json(const std::optional<core::compass::DriftResult>& drift) {
  return drift ? core::heading::build_heading(*drift) : Json();
}

Json drift_gate_json(const DriftGate& gate) {
  return Json{{"outcome", std::string(ts::to_string(gate.outcome))},
              {"drift_score", gate.score ? Json(*gate.score) : Json()},
              {"threshold", gate.threshold ? Json(*gate.threshold) : Json()}};
}

std::string drift_gate_line(const DriftGate& gate) {
  switch (gate.outcome) {
    case ts::TurnstileOutcome::OFF:
      return "";
    case ts::TurnstileOutcome::NOT_ASSESSABLE:
      return "drift gate: not assessable (no drift score: the review had no acceptance criteria "
             "to judge; threshold " +
             score_text(*gate.threshold) + ")";
    case ts::TurnstileOutcome::PASS:
      return "drift gate: pass (drift score " + score_text(*gate.score) + ", threshold " +
             score_text(*gate.threshold) + ")";
    case ts::TurnstileOutcome::FAIL:
      return "drift gate: fail (drift score " + score_text(*gate.score) +
             " is above the threshold " + score_text(*gate.threshold) + ")";
  }
  return "";
}

std::string drift_gate_failure(const DriftGate& gate) {
  return "the intent drift score " + score_text(gate.score.value_or(0.0)) +
         " is above the drift gate's threshold " + score_text(gate.threshold.value_or(0.0)) +
         " (signals.drift.gate.max_drift_score)";
}

}  // namespace praxo::cli
