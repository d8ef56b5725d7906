// The agent runner's own cost: N stub agents that each wait 200 ms, run on N workers. The wall
// time of a batch should stay within 10% of one agent's 200 ms, and what the runner adds per agent
// (pool, records, collection) under 1 ms. Reported as counters next to the plain timings.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "praxo_core/core/launcher.hpp"

namespace {

namespace launcher = praxo::core::launcher;
namespace roster = praxo::core::roster;

constexpr auto kAgentWait = std::chrono::milliseconds(200);
constexpr double kAgentSeconds = 0.2;

class WaitingAgent : public roster::AgentProtocol {
 public:
  explicit WaitingAgent(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  roster::AgentOutcome analyse(const std::vector<praxo::core::models::FileChange>&,
                               const praxo::core::prescan::PrescanResult*,
                               std::optional<double>) override {
    std::this_thread::sleep_for(kAgentWait);
    return roster::AgentVerdict::from_clean("waited", 1.0);
  }

 private:
  std::string name_;
};

// One agent called directly: the yardstick.
void BM_OneAgentDirect(benchmark::State& state) {
  WaitingAgent agent("solo");
  for (auto _ : state) benchmark::DoNotOptimize(agent.analyse({}, nullptr, std::nullopt));
}
BENCHMARK(BM_OneAgentDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RunnerNAgentsNWorkers(benchmark::State& state) {
  const auto count = state.range(0);
  std::vector<launcher::AgentPtr> agents;
  for (int64_t i = 0; i < count; ++i) {
    agents.push_back(std::make_shared<WaitingAgent>("agent" + std::to_string(i)));
  }
  double worst = 0.0;
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = launcher::run_agents_parallel(agents, {}, nullptr, {.max_workers = count});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
    worst = std::max(worst, wall);
    total += wall;
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["wall_vs_one_agent"] = mean / kAgentSeconds;
  state.counters["worst_vs_one_agent"] = worst / kAgentSeconds;
  state.counters["overhead_ms_per_agent"] =
      (mean - kAgentSeconds) * 1000.0 / static_cast<double>(count);
}
BENCHMARK(BM_RunnerNAgentsNWorkers)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// Agents that answer at once: what remains is the runner's own work per agent (threads, records,
// collection), without the scheduler's wake-up delay after a sleep.
class InstantAgent : public WaitingAgent {
 public:
  using WaitingAgent::WaitingAgent;
  roster::AgentOutcome analyse(const std::vector<praxo::core::models::FileChange>&,
                               const praxo::core::prescan::PrescanResult*,
                               std::optional<double>) override {
    return roster::AgentVerdict::from_clean("instant", 1.0);
  }
};

void BM_RunnerInstantAgents(benchmark::State& state) {
  const auto count = state.range(0);
  std::vector<launcher::AgentPtr> agents;
  for (int64_t i = 0; i < count; ++i) {
    agents.push_back(std::make_shared<InstantAgent>("agent" + std::to_string(i)));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        launcher::run_agents_parallel(agents, {}, nullptr, {.max_workers = count}));
  }
  state.counters["per_agent"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunnerInstantAgents)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
