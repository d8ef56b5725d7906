// The metrics records and the two in-memory collectors.
#include "praxo_core/core/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace praxo::testing {
namespace {

namespace m = praxo::core::metrics;

m::MetricsEvent event(std::optional<std::string> agent, std::int64_t input = 0) {
  return {.event_type = "agent_call",
          .timestamp = "2025-03-01T09:15:02+00:00",
          .agent_name = std::move(agent),
          .provider = "anthropic",
          .model = "claude",
          .input_tokens = input};
}

TEST(MetricsRecords, DefaultsAreZeroAndFresh) {
  const m::MetricsEvent e = event(std::nullopt);
  EXPECT_EQ(e.cache_creation_tokens + e.cache_read_tokens + e.input_tokens + e.output_tokens, 0);
  EXPECT_EQ(e, event(std::nullopt));
  EXPECT_NE(e, event("elvy"));

  const m::QuarnMetricsData quarn;
  EXPECT_EQ(quarn.verdict_counts, support::Json::object());
  EXPECT_EQ(quarn.failure_counts, support::Json::object());
  EXPECT_EQ(quarn.guard_downgrade + quarn.quarn_reasoning_missing, 0);

  EXPECT_TRUE(m::RulingMetricsData{.verdict = "clean"}.errors_by_code.empty());
  EXPECT_TRUE(m::SynthesisMetricsData{}.synthesis_events.is_array());
}

TEST(NullMetricsCollector, KeepsNothing) {
  m::NullMetricsCollector null;
  EXPECT_EQ(null.verbose_summary(), std::nullopt);
  null.record(event("elvy", 5));
  null.record_routing({});
  null.record_synthesis({});
  null.record_quarn({});
  null.record_ruling({});
  null.flush("run");
  EXPECT_EQ(null.verbose_summary(), std::nullopt);
}

TEST(CapturingMetricsCollector, AppendsEveryCallAndFlushClearsNothing) {
  m::CapturingMetricsCollector capturing;
  EXPECT_TRUE(capturing.events.empty() && capturing.routing_events.empty() &&
              capturing.synthesis_events.empty() && capturing.quarn_events.empty() &&
              capturing.ruling_events.empty());
  capturing.record(event("elvy", 1));
  capturing.record(event("elvy", 1));
  capturing.record_routing({.routing_source = "ai_assisted"});
  capturing.record_routing({.routing_source = "algorithm_fallback"});
  capturing.record_synthesis({.total_findings = 2});
  capturing.record_quarn({.guard_downgrade = 1});
  capturing.record_ruling({.verdict = "findings"});
  capturing.flush("a");
  capturing.flush("b");
  EXPECT_EQ(capturing.events.size(), 2u);
  ASSERT_EQ(capturing.routing_events.size(), 2u);
  EXPECT_EQ(capturing.routing_events[1].routing_source, "algorithm_fallback");
  EXPECT_EQ(capturing.synthesis_events.size(), 1u);
  EXPECT_EQ(capturing.quarn_events.size(), 1u);
  EXPECT_EQ(capturing.ruling_events.size(), 1u);
  EXPECT_EQ(capturing.verbose_summary(), std::nullopt);
}

TEST(CapturingMetricsCollector, KeepsEachConcurrentEventOnce) {
  m::CapturingMetricsCollector capturing;
  constexpr int kThreads = 8;
  constexpr int kEvents = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) capturing.record(event(std::to_string(t), i));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(capturing.events.size(), static_cast<std::size_t>(kThreads * kEvents));
  std::vector<int> next(kThreads, 0);
  for (const auto& e : capturing.events) {
    const int t = std::stoi(*e.agent_name);
    EXPECT_EQ(e.input_tokens, next[t]++) << "each thread's events in its own order";
  }
}

}  // namespace
}  // namespace praxo::testing
