// Runs a batch of reviewer agents on a thread pool under one shared deadline and turns whatever
// each produced (a verdict, a plain list of findings, a failure, or nothing in time) into one
// uniform record per agent. Never lets an agent's failure reach the caller.
//
//   ParallelRunResult r = run_agents_parallel(agents, changes, &prescan, {.max_workers = 4});
//   for (const AgentRunResult& a : r.agent_results) if (!a.success()) report(a.error);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/core/relay.hpp"
#include "praxo_core/core/roster.hpp"

namespace praxo::core::launcher {

using models::AIReview;
using models::FileChange;
using prescan::PrescanResult;
using roster::AgentProtocol;

inline constexpr double DEFAULT_AGENT_TIMEOUT_SECONDS = 90.0;
inline constexpr int64_t SCHEMA_FAIL_MAX_RETRIES = 2;
inline constexpr double DEFAULT_FINALIZE_RESERVE_SECONDS = relay::DEFAULT_FINALIZE_RESERVE_SECONDS;
inline constexpr int64_t DEFAULT_WORKER_CAP = 8;
inline constexpr double SCHEMA_RETRY_PAUSE_SECONDS = 5.0;

// One agent's run.
struct AgentRunResult {
  std::string agent_name{};
  std::vector<AIReview> findings{};
  double elapsed_seconds = 0.0;
  bool timed_out = false;
  std::string error{};
  std::string error_type{};
  std::string call_site{};
  std::string status = "findings";
  std::optional<std::string> error_code{};
  std::optional<std::string> summary{};
  std::optional<double> confidence{};
  std::optional<int64_t> iterations_used{};

  // An "error" status never counts as success, whatever its message.
  [[nodiscard]] bool success() const { return !timed_out && error.empty() && status != "error"; }
  bool operator==(const AgentRunResult&) const = default;
};

// One batch: records in completion order, then the timed-out agents in input order.
struct ParallelRunResult {
  std::vector<AgentRunResult> agent_results{};
  double total_elapsed = 0.0;

  [[nodiscard]] std::vector<std::string> succeeded_agents() const {
    std::vector<std::string> out;
    for (const auto& r : agent_results) {
      if (r.success()) out.push_back(r.agent_name);
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> failed_agents() const {
    std::vector<std::string> out;
    for (const auto& r : agent_results) {
      if (!r.success()) out.push_back(r.agent_name);
    }
    return out;
  }
  [[nodiscard]] std::vector<AIReview> all_findings() const {
    std::vector<AIReview> out;
    for (const auto& r : agent_results) out.insert(out.end(), r.findings.begin(), r.findings.end());
    return out;
  }
};

struct RunOptions {
  double timeout_seconds = DEFAULT_AGENT_TIMEOUT_SECONDS;
  // None or 0: the smaller of the agent count and DEFAULT_WORKER_CAP; otherwise must be positive.
  std::optional<int64_t> max_workers{};
  // Accepted and not used: the tool-use loop keeps its own reserve before the deadline.
  double finalize_reserve = DEFAULT_FINALIZE_RESERVE_SECONDS;
  bool retry_on_schema_fail = false;
};

// What tests replace: the monotonic clock in seconds and the pause before a schema retry.
struct RunnerEnv {
  std::function<double()> monotonic{};
  std::function<void(double seconds)> sleep{};
};

using AgentPtr = std::shared_ptr<AgentProtocol>;

// Blocks until every worker has finished, also those reported as timed out. Throws only
// std::invalid_argument for a max_workers below 0.
[[nodiscard]] ParallelRunResult run_agents_parallel(const std::vector<AgentPtr>& agents,
                                                    const std::vector<FileChange>& changes,
                                                    const PrescanResult* shared = nullptr,
                                                    const RunOptions& options = {},
                                                    const RunnerEnv& env = {});

}  // namespace praxo::core::launcher
