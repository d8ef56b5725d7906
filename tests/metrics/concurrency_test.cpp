// Eight threads logging through the standard channels and recording metrics at once: no line
// of the daily log file and no event of the metrics line may be lost or torn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/infrastructure/jotter.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/regex.hpp"
#include "tests/log/log_fixture.hpp"

namespace praxo::testing {
namespace {

namespace sb = praxo::core::switchboard;
namespace j = praxo::infrastructure::jotter;

using ConcurrencyTest = LogTest;

// Starts eight threads that each log 300 lines and record 300 metric events, then counts what
// arrived at the hook, in the log folder and in the metrics totals. Even-numbered threads use
// pipeline and odd ones agent, so both channels feed the same engine and file. Each line carries
// its thread, its round and a letter of its own, which reveals lost, repeated or mixed lines.
TEST_F(ConcurrencyTest, EightThreadsLogAndRecordWithoutLosingOrTearingALine) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Atomic because the hook may run on several threads at once.
  std::atomic<int> hooked{0};
  sb::PraxoLogger::shared().setup([&](const std::string&) { hooked.fetch_add(1); });
  j::JsonlMetricsCollector metrics;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string agent = "agent" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        (t % 2 ? sb::Log::agent() : sb::Log::pipeline())
            .info("%s round %d payload %s", agent, i, std::string(120, static_cast<char>('a' + t)));
        metrics.record({.event_type = "agent_call",
                        .timestamp = "t",
                        .agent_name = agent,
                        .provider = "anthropic",
                        .model = "m",
                        .input_tokens = 1,
                        .output_tokens = 2});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Flushed only after the joins, so that the totals cover the events of all threads.
  metrics.flush("run");

  EXPECT_EQ(hooked.load(), kThreads * kRounds);
  std::vector<std::string> logged;
  // Reads every file in the folder, so the count holds even if the day changes during the run.
  for (const auto& entry : std::filesystem::directory_iterator(log_dir())) {
    for (auto& line : read_lines(entry.path())) logged.push_back(std::move(line));
  }
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(kThreads * kRounds));
  const support::Regex kWhole(
      R"(\S+ \[(pipeline|agent)\] INFO \(concurrency_test\.cpp:<lambda>:\d+\) agent(\d) round (\d+) payload ([a-h]{120}))");
  std::set<std::string> distinct;
  for (const auto& line : logged) {
    const auto m = kWhole.fullmatch(line);
    ASSERT_TRUE(m.has_value()) << line;
    // A line of thread 3 must carry 120 letters d.
    EXPECT_EQ(m->group(4), std::string(120, static_cast<char>('a' + std::stoi(m->group(2)))));
    distinct.insert(m->group(2) + "/" + m->group(3));
  }
  EXPECT_EQ(distinct.size(), logged.size());

  const auto line = support::parse_json(read_text(metrics.metrics_path()));
  // 2400 events with 1 input and 2 output tokens each give 2400 and 4800.
  EXPECT_EQ(line["totals"]["input_tokens"], kThreads * kRounds);
  EXPECT_EQ(line["totals"]["output_tokens"], 2 * kThreads * kRounds);
  ASSERT_EQ(line["agents"].size(), static_cast<std::size_t>(kThreads));
  for (const auto& agent : line["agents"]) EXPECT_EQ(agent["input_tokens"], kRounds);
}

}  // namespace
}  // namespace praxo::testing
