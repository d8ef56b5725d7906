// One whole orchestrated review of a 2,000-line, 40-file diff with four reviewers, synthesis and
// verification, against an in-process provider. With a provider that answers at once, what is
// left is the system's own work: the process CPU time per review should stay under 50 ms. With
// a provider whose every completion takes 200 ms and four parallel reviewers, the reviewer stage
// should take about one completion's time, not four.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "praxo_core/core/patchreader.hpp"
#include "praxo_core/core/pipeline.hpp"
#include "praxo_core/support/logging.hpp"

namespace {

namespace pipeline = praxo::core::pipeline;
namespace conduit = praxo::core::conduit;
using praxo::support::Json;

constexpr int kFiles = 40;
constexpr int kLinesPerFile = 50;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string file_name(int i) { return "src/module_" + std::to_string(i) + ".py"; }

// 40 new files of 50 lines each, and the files themselves under `root` for the verifier.
std::string make_diff(const std::filesystem::path& root) {
  std::string diff;
  for (int f = 0; f < kFiles; ++f) {
    const std::string name = file_name(f);
    std::filesystem::create_directories((root / name).parent_path());
    std::ofstream file(root / name);
    diff += "diff --git a/" + name + " b/" + name +
            "\nnew file mode 100644\n--- /dev/null\n+++ b/" + name + "\n@@ -0,0 +1," +
            std::to_string(kLinesPerFile) + " @@\n";
    for (int l = 1; l <= kLinesPerFile; ++l) {
      const std::string line = "value_" + std::to_string(l) + " = compute(" + std::to_string(l) +
                               ")  # step " + std::to_string(f);
      diff += "+" + line + "\n";
      file << line << "\n";
    }
  }
  return diff;
}

// Each reviewer reports five findings on its own files, each with a replacement to verify.
std::string reviewer_reply(int reviewer) {
  Json findings = Json::array();
  for (int i = 0; i < 5; ++i) {
    const int file = (reviewer * 5 + i) % kFiles;
    findings.push_back(Json{{"file_path", file_name(file)},
                            {"line_number", 10 + i},
                            {"severity", i % 2 == 0 ? "medium" : "low"},
                            {"issue", "The computed value is never checked"},
                            {"suggestion", "Check the value before use"},
                            {"confidence", 0.8},
                            {"category", "code-quality"},
                            {"code_replacement", Json::array({"value = checked(compute(1))"})},
                            {"replacement_line_count", 1}});
  }
  return praxo::support::dumps(
      Json{{"status", "findings"}, {"summary", "s"}, {"findings", findings}});
}

// Answers by the asking agent, after an optional fixed latency.
class InProcessProvider : public conduit::Conduit {
 public:
  explicit InProcessProvider(std::chrono::milliseconds latency) : latency_(latency) {}
  conduit::CompletionResult complete(const Json&,
                                     const conduit::CompleteOptions& options) override {
    if (latency_.count() > 0) std::this_thread::sleep_for(latency_);
    const std::string agent = options.agent_name.value_or("");
    conduit::CompletionResult result;
    if (agent == "quarn") {
      result.text = R"({"verdict": "apply", "reason": "fits"})";
    } else if (agent == "ilbra") {
      result.text = R"([{"line": 10, "severity": "medium", "issue": "merged", "suggestion": "s"}])";
    } else if (agent == "elvy" || agent == "jorv" || agent == "tovi" || agent == "fesk") {
      result.text = reviewer_reply(agent == "elvy"   ? 0
                                   : agent == "jorv" ? 1
                                   : agent == "tovi" ? 2
                                                     : 3);
    } else {
      result.text = R"({"summary": "new modules", "languages": ["python"]})";
    }
    return result;
  }

 private:
  std::chrono::milliseconds latency_;
};

struct Setup {
  std::filesystem::path root;
  std::vector<praxo::core::models::FileChange> changes;
  Setup() {
    root = std::filesystem::temp_directory_path() /
           ("praxo_bench_review_" + std::to_string(::getpid()));
    changes = praxo::core::patchreader::parse_diff(make_diff(root));
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

pipeline::ReviewPipeline make_pipeline(praxo::core::tuning::Tuning& config,
                                       std::chrono::milliseconds latency, const Setup& setup) {
  config.reviewer_tool_use = false;
  config.max_parallel_agents = 4;
  config.max_diff_lines = 5000;
  auto client = std::make_shared<InProcessProvider>(latency);
  pipeline::ReviewPipeline p(config, client,
                             std::make_shared<praxo::core::metrics::NullMetricsCollector>());
  p.modules.repo_root = setup.root;
  // The four reviewers (and the infrastructure agents) review every run.
  p.modules.route = [](const std::vector<praxo::core::models::FileChange>&,
                       const praxo::core::roster::AgentList& loaded,
                       const praxo::core::prescan::PrescanResult*,
                       const praxo::core::tuning::Tuning*) {
    return std::make_pair(praxo::core::switchyard::TeamSelection{}, loaded);
  };
  return p;
}

void quiet_logs() {
  praxo::support::set_log_sink([](const praxo::support::LogRecord&) {});
}

void BM_WholeReviewZeroLatency(benchmark::State& state) {
  quiet_logs();
  const Setup setup;
  praxo::core::tuning::Tuning config;
  pipeline::ReviewPipeline p = make_pipeline(config, std::chrono::milliseconds(0), setup);
  double cpu = 0.0;
  std::size_t results = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    const pipeline::RunOutcome out = p.run_changes(setup.changes);
    cpu += process_cpu_seconds() - before;
    results = out.results.size();
  }
  state.counters["cpu_ms_per_review"] = cpu * 1000.0 / static_cast<double>(state.iterations());
  state.counters["results"] = static_cast<double>(results);
  state.counters["diff_lines"] = kFiles * kLinesPerFile;
}
BENCHMARK(BM_WholeReviewZeroLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReviewerStageWith200msCompletions(benchmark::State& state) {
  quiet_logs();
  const Setup setup;
  praxo::core::tuning::Tuning config;
  pipeline::ReviewPipeline p = make_pipeline(config, std::chrono::milliseconds(200), setup);
  double stage = 0.0;
  const auto runner = p.modules.run_agents_parallel;
  p.modules.run_agents_parallel = [&](const auto& agents, const auto& changes, const auto* shared,
                                      const auto& options) {
    const auto start = std::chrono::steady_clock::now();
    auto result = runner(agents, changes, shared, options);
    stage += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
  };
  for (auto _ : state) benchmark::DoNotOptimize(p.run_changes(setup.changes));
  state.counters["reviewer_stage_vs_one_completion"] =
      stage / static_cast<double>(state.iterations()) / 0.2;
}
BENCHMARK(BM_ReviewerStageWith200msCompletions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
