#include "praxo_core/core/ruling.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace praxo::core::ruling {
namespace {

// Each predicate takes (total, errors, findings, cleans); integer arithmetic only.
using Predicate = bool (*)(int64_t, int64_t, int64_t, int64_t);

bool rule_failed(int64_t total, int64_t errors, int64_t, int64_t) {
  return total == 0 || errors == total;
}
bool rule_degraded(int64_t total, int64_t errors, int64_t, int64_t) {
  return total > 0 && errors * 2 >= total;
}
bool rule_findings(int64_t, int64_t, int64_t findings, int64_t) { return findings > 0; }
bool rule_clean(int64_t total, int64_t, int64_t, int64_t cleans) {
  return cleans == total && total > 0;
}

// First match wins. A run with a few errors and no findings agent matches nothing: it is not
// clean, and falls through to "failed".
constexpr std::array<std::pair<std::string_view, Predicate>, 4> VERDICT_RULES{{
    {VERDICT_FAILED, rule_failed},
    {VERDICT_DEGRADED, rule_degraded},
    {VERDICT_FINDINGS, rule_findings},
    {VERDICT_CLEAN, rule_clean},
}};

std::string choose_verdict(int64_t total, int64_t errors, int64_t findings, int64_t cleans) {
  for (const auto& [verdict, holds] : VERDICT_RULES) {
    if (holds(total, errors, findings, cleans)) return std::string(verdict);
  }
  return VERDICT_FAILED;
}

void count_error_code(ErrorCounts& counts, const std::string& code) {
  auto it = std::find_if(counts.begin(), counts.end(),
                         [&](const auto& entry) { return entry.first == code; });
  if (it == counts.end()) {
    counts.emplace_back(code, 1);
  } else {
    ++it->second;
  }
}

}  // namespace

Ruling compute_ruling(const std::vector<AgentStatus>& statuses) {
  Ruling out;
  for (const auto& s : statuses) {
    if (s.status == "clean") {
      ++out.clean_count;
    } else if (s.status == "findings") {
      ++out.finding_count;
    } else if (s.status == "error") {
      ++out.error_count;
      if (s.error_code && !s.error_code->empty())
        count_error_code(out.errors_by_code, *s.error_code);
    }
  }
  const auto total = static_cast<int64_t>(statuses.size());
  out.verdict = choose_verdict(total, out.error_count, out.finding_count, out.clean_count);
  out.breakdown = statuses;
  return out;
}

}  // namespace praxo::core::ruling
