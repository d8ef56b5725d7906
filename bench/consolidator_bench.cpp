// Consolidation of a large review without model latency: 5,000 raw findings spread over 500
// files (ten per file, clustered so that the grouping forms proximity, same-line and singleton
// groups), merged by the synthesis strategy over a client that answers at once. Timed at 1,000
// to 5,000 findings to show that the stage's own time grows linearly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "praxo_core/comments/consolidator.hpp"

namespace {

namespace cs = praxo::comments::consolidator;
namespace conduit = praxo::core::conduit;
using praxo::comments::models::AgentFinding;
using praxo::comments::models::Lines;

// Answers every request at once with one merged finding.
class InstantConduit : public conduit::Conduit {
 public:
  conduit::CompletionResult complete(const praxo::support::Json&,
                                     const conduit::CompleteOptions&) override {
    return {.text = R"([{"severity": "high", "issue": "merged issue", "suggestion": "merged fix",
                         "line": 3, "code_replacement": ["x = 1", "y = 2"]},])"};
  }
};

std::vector<AgentFinding> findings(int64_t count) {
  static const char* const agents[] = {"elvy", "jorv", "tovi", "fesk"};
  static const char* const severities[] = {"high", "medium", "low", "info"};
  std::vector<AgentFinding> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t file = i % 500;
    const int64_t slot = i / 500;
    out.emplace_back(praxo::comments::models::AgentFindingFields{
        .file_path = "src/module_" + std::to_string(file) + ".py",
        .line_number = 10 + slot * 2 + (slot % 3 == 0 ? 0 : 1),
        .severity = severities[i % 4],
        .issue = "Finding " + std::to_string(i) + " needs attention",
        .suggestion = "Apply the fix for finding " + std::to_string(i),
        .confidence = static_cast<double>(i % 10) / 10.0,
        .category = "quality",
        .agent_name = agents[i % 4],
        .code_replacement =
            i % 2 == 0 ? std::optional<Lines>(Lines{"x = 1", "y = 2"}) : std::nullopt,
        .replacement_line_count = 2,
        .snippet = "x = 1\ny = 2"});
  }
  return out;
}

void BM_Consolidate(benchmark::State& state) {
  const auto raw = findings(state.range(0));
  cs::Consolidator stage(std::make_shared<cs::ProximityAndCountGroupingStrategy>(),
                         std::make_shared<cs::IlbraSingleShotStrategy>(
                             std::make_shared<InstantConduit>(), std::nullopt, std::nullopt, "."),
                         {std::make_shared<cs::NoOpSuggestionDropper>()});
  for (auto _ : state) benchmark::DoNotOptimize(stage.consolidate(raw));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Consolidate)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

}  // namespace

// The reconciliation writes log lines: they go to a throw-away home, not the user's log folder.
int main(int argc, char** argv) {
  const auto home = std::filesystem::temp_directory_path() /
                    ("praxo-bench-consolidator-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
