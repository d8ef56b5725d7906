// The run verdict: the outcomes of every reviewer of one run reduced to one closed-set value
// ("clean", "findings", "degraded", "failed") with counts and a per-agent breakdown in run order.
// Pure and total: every input, the empty one included, yields a Ruling; nothing throws.
//
//   Ruling r = compute_ruling({{.agent_name = "elvy", .status = "clean"}});   // r.verdict "clean"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace praxo::core::ruling {

// The four verdict values.
inline constexpr const char* VERDICT_CLEAN = "clean";
inline constexpr const char* VERDICT_FINDINGS = "findings";
inline constexpr const char* VERDICT_DEGRADED = "degraded";
inline constexpr const char* VERDICT_FAILED = "failed";

// What the verdict needs to know of one reviewer's outcome. `status` is "clean", "findings" or
// "error"; any other text is kept and counts toward nothing but the breakdown.
struct AgentStatus {
  std::string agent_name;
  std::string status;
  int64_t finding_count = 0;  // for display only
  std::optional<std::string> error_code{};
  std::optional<double> confidence{};
  std::optional<std::string> summary{};
  bool operator==(const AgentStatus&) const = default;
};

// Error code and how many error statuses carried it, in order of first appearance.
using ErrorCounts = std::vector<std::pair<std::string, int64_t>>;

struct Ruling {
  std::string verdict;
  int64_t clean_count = 0;
  int64_t finding_count = 0;  // agents with status "findings", not findings
  int64_t error_count = 0;
  ErrorCounts errors_by_code;
  std::vector<AgentStatus> breakdown{};

  // Statuses with an unknown text are left out, so this can be below breakdown.size().
  [[nodiscard]] int64_t total_agents() const { return clean_count + finding_count + error_count; }
  bool operator==(const Ruling&) const = default;
};

[[nodiscard]] Ruling compute_ruling(const std::vector<AgentStatus>& statuses);

}  // namespace praxo::core::ruling
