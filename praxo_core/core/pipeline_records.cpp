// Results, finding records, the diff-size check, the rate-limit cascade, error condensation and
// the pull-request context step: the pure pieces of the review pipeline.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <typeinfo>

#include "praxo_core/comments/recap.hpp"
#include "praxo_core/core/pipeline.hpp"
#include "praxo_core/core/switchyard.hpp"
#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::pipeline {

namespace utf8 = praxo::support::utf8;
using comments::models::AgentFinding;
using comments::models::AgentFindingFields;
using comments::models::ConsolidatedFinding;

// ---- diff-size check ---------------------------------------------------------------------------

DiffLimitResult check_diff_limit(const std::vector<FileChange>& changes, int64_t max_diff_lines) {
  DiffLimitResult result;
  result.limit = max_diff_lines;
  for (const FileChange& change : changes) {
    // Saturating: counts come from the diff text and are never negative, but are never trusted.
    const int64_t add = std::max<int64_t>(change.additions, 0);
    const int64_t del = std::max<int64_t>(change.deletions, 0);
    const int64_t room = INT64_MAX - result.total_lines;
    result.total_lines += std::min(room, std::min(add, INT64_MAX - del) + del);
  }
  if (max_diff_lines <= 0 || result.total_lines <= max_diff_lines) return result;
  result.exceeded = true;
  result.suggestion = "the diff changes " + std::to_string(result.total_lines) +
                      " lines, more than review.max_diff_lines (" + std::to_string(max_diff_lines) +
                      "). Split the change into smaller pull requests, add generated or vendored "
                      "files to review.ignore_patterns (or .aiignore), or raise "
                      "review.max_diff_lines in .praxo.yml.";
  return result;
}

DiffLimitResult check_diff_bytes(const std::vector<FileChange>& changes, int64_t max_bytes,
                                 bool per_file) {
  DiffLimitResult result;
  result.limit = max_bytes;
  int64_t bytes = 0;
  for (const FileChange& change : changes) {
    bytes += std::min<int64_t>(INT64_MAX - bytes, static_cast<int64_t>(change.diff.size()));
  }
  if (max_bytes <= 0 || bytes <= max_bytes) return result;
  result.exceeded = true;
  const std::string setting = per_file ? "max_file_bytes" : "max_diff_bytes";
  result.suggestion =
      (per_file
           ? "every file left to review is over review.max_file_bytes (" +
                 std::to_string(max_bytes) + " bytes of diff each). "
           : "the diff holds " + std::to_string(bytes) +
                 " bytes, more than review.max_diff_bytes (" + std::to_string(max_bytes) + "). ") +
      "Split the change into smaller pull requests, add generated, minified or vendored files "
      "to review.ignore_patterns (or .aiignore), or raise review." +
      setting + " in .praxo.yml.";
  return result;
}

// ---- records -----------------------------------------------------------------------------------

namespace {

void tell(const std::function<void(const std::string&)>& warn, const std::string& text) {
  if (warn) warn(text);
}

}  // namespace

std::optional<AgentFinding> air_to_agent_finding(
    const AIReview& air, const std::function<void(const std::string&)>& warn) {
  AgentFindingFields f;
  const std::string who = air.agent_name.empty() ? std::string("unknown") : air.agent_name;
  f.file_path = air.file_path;
  if (f.file_path.empty()) {
    tell(warn, "finding of " + who + " without a file path dropped");
    return std::nullopt;
  }
  f.line_number = std::max<int64_t>(1, air.line_number);
  std::string severity = air.severity;
  if (severity == SEVERITY_NORMALISE.first) severity = std::string(SEVERITY_NORMALISE.second);
  const auto& valid = comments::models::VALID_SEVERITIES;
  if (std::find(valid.begin(), valid.end(), severity) == valid.end()) severity = "medium";
  f.severity = severity;
  f.issue = air.issue.value_or("");
  f.suggestion = air.suggestion.value_or("");
  double confidence = air.confidence;
  if (!std::isfinite(confidence)) {
    tell(warn, "finding of " + who + " with a confidence that is not a number: 0.5");
    confidence = 0.5;
  } else if (confidence < 0.0 || confidence > 1.0) {
    // Models write 85 for 0.85: a whole percentage is read as such, anything else is clamped.
    const bool percent =
        confidence > 1.0 && confidence <= 100.0 && confidence == std::floor(confidence);
    const double fixed = percent ? confidence / 100.0 : std::clamp(confidence, 0.0, 1.0);
    tell(warn, "finding of " + who + " with confidence " +
                   comments::models::confidence_text(confidence) + " read as " +
                   comments::models::confidence_text(fixed));
    confidence = fixed;
  }
  f.confidence = confidence;
  f.category = air.category;
  f.agent_name = who;
  f.code_replacement = air.code_replacement;
  f.replacement_line_count = air.replacement_line_count;
  f.language = air.language;
  return AgentFinding(std::move(f));
}

Json consolidated_to_dict(const ConsolidatedFinding& finding) {
  Json attribution = Json::array();
  for (const auto& a : finding.attribution) {
    attribution.push_back(Json{{"agent_name", a.agent_name()}, {"category", a.category()}});
  }
  Json out = Json::object();
  out["file_path"] = finding.file_path;
  out["line_number"] = finding.line_number;
  out["severity"] = finding.severity;
  out["issue"] = finding.issue;
  out["suggestion"] = finding.suggestion;
  out["confidence"] = finding.confidence;
  out["category"] = finding.category;
  out["agent_name"] = finding.attribution.empty() ? "" : finding.attribution.front().agent_name();
  out["code_replacement"] = finding.code_replacement ? Json(*finding.code_replacement) : Json();
  out["replacement_line_count"] = finding.replacement_line_count;
  out["snippet"] = finding.snippet;
  out["attribution"] = std::move(attribution);
  out["group_type"] = finding.group_type;
  return out;
}

std::vector<Json> count_findings(std::string_view response) {
  // The poster's reader, so the counts printed here are the counts posted.
  try {
    return praxo::comments::recap::read_findings(response).findings;
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<ReviewResult> one_finding_each(std::vector<ReviewResult> results) {
  std::vector<ReviewResult> out;
  out.reserve(results.size());
  for (ReviewResult& result : results) {
    const std::vector<Json> findings =
        result.success() ? count_findings(result.response) : std::vector<Json>{};
    if (findings.size() < 2) {
      out.push_back(std::move(result));
      continue;
    }
    for (const Json& finding : findings) {
      Json response = Json::object();
      response["findings"] = Json::array({finding});
      out.push_back({result.file_path, praxo::support::dumps(response)});
    }
  }
  return out;
}

int64_t count_severity(const std::vector<ReviewResult>& results,
                       const std::vector<std::string>& severities) {
  int64_t total = 0;
  for (const ReviewResult& result : results) {
    if (!result.error.empty()) continue;
    for (const Json& entry : count_findings(result.response)) {
      if (!entry.is_object()) continue;
      const auto it = entry.find("severity");
      if (it == entry.end() || !it->is_string()) continue;
      const std::string severity = utf8::lower(it->get<std::string>());
      if (std::find(severities.begin(), severities.end(), severity) != severities.end()) ++total;
    }
  }
  return total;
}

// ---- rate-limit cascade ------------------------------------------------------------------------

std::optional<std::string> next_fallback(std::string_view mode) {
  if (mode == FB_NORMAL) return std::string(FB_FILE_ASSIGNED);
  if (mode == FB_FILE_ASSIGNED) return std::string(FB_CONTEXT_LITE);
  return std::nullopt;
}

bool is_rate_limit_error(const launcher::AgentRunResult& result) {
  // The runner records a failure's class by its unqualified name.
  static const std::string rate_limit = roster::detail::class_name(typeid(conduit::RateLimitError));
  return !result.success() && result.error_type == rate_limit;
}

namespace {

void assign(FileAssignments& map, const std::string& name, const std::vector<std::string>& files) {
  for (auto& [key, value] : map) {
    if (key == name) {
      value = files;
      return;
    }
  }
  map.emplace_back(name, files);
}

const std::vector<std::string>* assigned_to(const FileAssignments& map, std::string_view name) {
  for (const auto& [key, value] : map) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

FileAssignments extract_orvan_file_assignments(
    const prescan::OrchestratorResponse* orchestrator_response,
    const std::vector<std::string>& reviewer_names, const std::vector<FileChange>& all_changes) {
  if (orchestrator_response != nullptr) {
    FileAssignments map;
    bool any_files = false;
    for (const auto& entry : orchestrator_response->selected_agents) {
      if (entry.files.empty()) continue;
      any_files = true;
      const std::string wanted = utf8::lower(entry.name);
      for (const std::string& name : reviewer_names) {
        const std::string have = utf8::lower(name);
        if (have == wanted || wanted.find(have) != std::string::npos ||
            have.find(wanted) != std::string::npos) {
          assign(map, name, entry.files);
          break;
        }
      }
    }
    if (any_files) return map;
  }
  return switchyard::assign_files_to_agents(reviewer_names, all_changes);
}

std::vector<FileChange> build_agent_changes(std::string_view agent_name, std::string_view mode,
                                            const std::vector<FileChange>& all_changes,
                                            const FileAssignments& file_assignments) {
  if (mode == FB_NORMAL || file_assignments.empty()) return all_changes;
  const std::vector<std::string>* files = assigned_to(file_assignments, agent_name);
  if (files == nullptr || files->empty()) return all_changes;
  const std::set<std::string> paths(files->begin(), files->end());
  std::vector<FileChange> out;
  for (const FileChange& change : all_changes) {
    if (paths.count(change.file_path) != 0) out.push_back(change);
  }
  if (mode == FB_FILE_ASSIGNED) return out;
  for (const FileChange& change : all_changes) {
    if (paths.count(change.file_path) != 0) continue;
    FileChange lite = change;
    lite.diff = "[context-lite] " + std::to_string(change.additions) + " additions, " +
                std::to_string(change.deletions) + " deletions";
    out.push_back(std::move(lite));
  }
  return out;
}

// ---- findings entering consolidation
// -------------------------------------------------------------

std::vector<AIReview> capped_findings(std::vector<AIReview> findings) {
  if (findings.size() <= MAX_FINDINGS_PER_REPLY) return findings;
  const auto rank = [](const AIReview& f) {
    static const std::vector<std::string> order = {"high", "medium", "low", "info"};
    const auto at = std::find(order.begin(), order.end(), f.severity);
    return static_cast<std::size_t>(at - order.begin());
  };
  std::stable_sort(findings.begin(), findings.end(), [&](const AIReview& a, const AIReview& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.confidence > b.confidence;
  });
  findings.resize(MAX_FINDINGS_PER_REPLY);
  return findings;
}

// ---- error condensation ------------------------------------------------------------------------

std::string extract_http_code(std::string_view error) {
  // Word characters around the code are letters, digits and the underscore in any script.
  static const praxo::support::Regex code(R"((*UCP)\b([45]\d{2})\b)");
  const auto match = code.search(error);
  return match ? match->group(1) : std::string();
}

std::string classify_error_body(std::string_view error) {
  if (error.empty()) return "unknown error";
  const std::string test = utf8::lower(error);
  const auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return test.find(w) != std::string::npos; });
  };
  // A status code counts only as a number of its own: "max_tokens is too large: 50000" is a
  // client error that names its fix, not a server error.
  const auto has_code = [&](std::initializer_list<std::string_view> codes) {
    return std::any_of(codes.begin(), codes.end(), [&](std::string_view c) {
      for (auto at = test.find(c); at != std::string::npos; at = test.find(c, at + 1)) {
        const bool digit_before = at > 0 && std::isdigit(static_cast<unsigned char>(test[at - 1]));
        const std::size_t end = at + c.size();
        const bool digit_after =
            end < test.size() && std::isdigit(static_cast<unsigned char>(test[end]));
        if (!digit_before && !digit_after) return true;
      }
      return false;
    });
  };
  const std::string code = extract_http_code(error);
  const std::string suffix = code.empty() ? std::string() : " (" + code + ")";
  if (has({"rate_limit", "rate limit"}) || has_code({"429"})) {
    return "rate limit exceeded" + suffix + " (see \u274C RATE LIMIT ERROR above)";
  }
  if (has({"timeout", "timed out"})) return "timed out";
  if (has({"authentication", "unauthorized"}) || has_code({"401", "403"})) {
    return "authentication error" + suffix;
  }
  if (has_code({"500", "502", "503"})) return "server error" + suffix;
  const std::string_view line = error.substr(0, error.find('\n'));
  if (utf8::length(line) > 120) return utf8::slice(line, 0, 120) + "\u2026";
  return std::string(line);
}

std::string short_error(std::string_view error, std::string_view error_type,
                        std::string_view call_site) {
  std::string out;
  if (!error_type.empty()) out += "[" + std::string(error_type) + "] ";
  out += classify_error_body(error);
  if (!call_site.empty()) out += " (at " + std::string(call_site) + ")";
  return out;
}

// ---- pull-request context ----------------------------------------------------------------------

void inject_briefing(const roster::AgentList& agents,
                     const briefing::BriefingExtractor& extractor) {
  for (const auto& agent : agents) {
    try {
      const std::string snippet =
          extractor.get_context_for_agent(agent->name()).to_prompt_context();
      if (snippet.empty()) continue;
      roster::AgentDefinition* def = agent->definition();
      if (def == nullptr) continue;
      def->system_prompt = "## PR Context\n" + snippet + "\n\n" + def->system_prompt;
    } catch (const std::exception&) {
      // One agent's context is not worth the review: it keeps the prompt it had.
    }
  }
}

}  // namespace praxo::core::pipeline
