#include "praxo_core/core/launcher.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/pool.hpp"

namespace praxo::core::launcher {

namespace {

namespace sup = praxo::support;

const sup::Logger& module_logger() {
  static const sup::Logger& lg = sup::logger("praxo_core.core.launcher");
  return lg;
}

// The failure's text and class name; an empty text is replaced by the name, so that a failure
// never reads as success.
struct FailureInfo {
  std::string message;
  std::string type;
  std::string call_site;
};

FailureInfo describe(const std::exception_ptr& failure) {
  FailureInfo info;
  try {
    std::rethrow_exception(failure);
  } catch (const roster::AgentCallError& e) {
    info = {e.what(), e.kind(), e.call_site()};
  } catch (const std::exception& e) {
    info = {e.what(), roster::detail::class_name(typeid(e)), ""};
  } catch (...) {
    info = {"", "UnknownError", ""};
  }
  if (info.message.empty()) info.message = info.type;
  return info;
}

// The collection wait as a time point; an absurd or non-finite budget is capped at a year.
sup::TaskPool::time_point wait_until(double seconds) {
  constexpr double kYear = 365.0 * 24 * 3600;
  const double bounded = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kYear);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(bounded));
}

class Batch {
 public:
  Batch(const std::vector<FileChange>& changes, const PrescanResult* shared,
        const RunOptions& options, const RunnerEnv& env)
      : changes_(changes), shared_(shared), options_(options), env_(env) {}

  double now() const {
    return env_.monotonic ? env_.monotonic()
                          : sup::steady_seconds(std::chrono::steady_clock::now());
  }
  void set_deadline(double deadline) { deadline_ = deadline; }

  AgentRunResult run_one(AgentProtocol& agent) const {
    const double t0 = now();
    AgentRunResult result = execute_once(agent, t0);
    for (int64_t attempt = 1;
         options_.retry_on_schema_fail && result.status == "error" &&
         result.error_code == "invalid_response_schema" && attempt <= SCHEMA_FAIL_MAX_RETRIES;
         ++attempt) {
      module_logger().warning("[%s] %s", agent.name(), result.error);
      module_logger().warning("[%s] Retrying in 5s (attempt %d/%d)...", agent.name(), attempt,
                              SCHEMA_FAIL_MAX_RETRIES);
      pause(SCHEMA_RETRY_PAUSE_SECONDS);
      result = execute_once(agent, t0);
    }
    return result;
  }

 private:
  void pause(double seconds) const {
    if (env_.sleep) {
      env_.sleep(seconds);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
  }

  // Older agents take no deadline; one whose answer cannot be had is treated the same.
  static bool accepts_deadline(const AgentProtocol& agent) {
    try {
      return agent.accepts_deadline();
    } catch (...) {
      return false;
    }
  }

  AgentRunResult execute_once(AgentProtocol& agent, double t0) const {
    AgentRunResult record;
    record.agent_name = agent.name();
    try {
      const std::optional<double> deadline =
          accepts_deadline(agent) ? std::optional<double>(deadline_) : std::nullopt;
      fill(record, agent.analyse(changes_, shared_, deadline));
    } catch (...) {
      const FailureInfo info = describe(std::current_exception());
      record = AgentRunResult{.agent_name = agent.name(),
                              .error = info.message,
                              .error_type = info.type,
                              .call_site = info.call_site,
                              .status = "error",
                              .error_code = "internal_error"};
    }
    record.elapsed_seconds = now() - t0;
    return record;
  }

  static void fill(AgentRunResult& record, roster::AgentOutcome outcome) {
    if (auto* list = std::get_if<std::vector<AIReview>>(&outcome)) {
      record.findings = std::move(*list);
      return;
    }
    auto* verdict = std::get_if<roster::AgentVerdict>(&outcome);
    if (verdict == nullptr) return;
    record.findings = verdict->findings();
    record.status = verdict->status();
    record.error_code = verdict->error_code();
    record.summary = verdict->summary();
    record.confidence = verdict->confidence();
    record.iterations_used = verdict->iterations_used();
    if (record.status != "error") return;
    record.error_type = "AgentVerdictError";
    // An error verdict without a message still names its kind.
    record.error = verdict->error_message().value_or("");
    if (record.error.empty()) record.error = verdict->error_code().value_or("");
    if (record.error.empty()) record.error = record.error_type;
  }

  const std::vector<FileChange>& changes_;
  const PrescanResult* shared_;
  const RunOptions& options_;
  const RunnerEnv& env_;
  double deadline_ = 0.0;
};

std::size_t worker_count(const RunOptions& options, std::size_t agents) {
  if (options.max_workers && *options.max_workers < 0) {
    throw std::invalid_argument("max_workers must be positive, got " +
                                std::to_string(*options.max_workers));
  }
  if (options.max_workers && *options.max_workers > 0) {
    return static_cast<std::size_t>(*options.max_workers);
  }
  return std::min<std::size_t>(agents, static_cast<std::size_t>(DEFAULT_WORKER_CAP));
}

}  // namespace

ParallelRunResult run_agents_parallel(const std::vector<AgentPtr>& agents,
                                      const std::vector<FileChange>& changes,
                                      const PrescanResult* shared, const RunOptions& options,
                                      const RunnerEnv& env) {
  Batch batch(changes, shared, options, env);
  const double start_total = batch.now();
  if (agents.empty()) return {};
  const std::size_t workers = worker_count(options, agents.size());
  batch.set_deadline(start_total + options.timeout_seconds);

  ParallelRunResult out;
  // Each slot is written by its own task only; the calling thread reads a slot once the pool
  // has handed its task back.
  std::vector<AgentRunResult> slots(agents.size());
  {
    sup::TaskPool pool(std::min(workers, agents.size()));
    for (std::size_t i = 0; i < agents.size(); ++i) {
      pool.submit([&batch, &slots, &agents, i] { slots[i] = batch.run_one(*agents[i]); });
    }
    const auto collection_end = wait_until(options.timeout_seconds);
    std::set<std::string> collected;
    std::size_t taken = 0;
    while (taken < agents.size()) {
      const auto done = pool.next(collection_end);
      if (!done) break;
      ++taken;
      if (done->error) {
        const FailureInfo info = describe(done->error);
        slots[done->index] = AgentRunResult{.agent_name = agents[done->index]->name(),
                                            .error = info.message,
                                            .error_type = info.type,
                                            .call_site = info.call_site};
      }
      collected.insert(slots[done->index].agent_name);
      out.agent_results.push_back(slots[done->index]);
    }
    if (taken < agents.size()) {
      for (const AgentPtr& agent : agents) {
        if (collected.contains(agent->name())) continue;
        out.agent_results.push_back(AgentRunResult{.agent_name = agent->name(),
                                                   .elapsed_seconds = options.timeout_seconds,
                                                   .timed_out = true});
      }
    }
    // Late agents are not interrupted and queued ones still start; their results are dropped.
    pool.join();
  }
  out.total_elapsed = batch.now() - start_total;
  return out;
}

}  // namespace praxo::core::launcher
