// What a review run reports about itself: one usage event per AI call and four run records
// (routing, synthesis, verifier tallies, verdict), the collector interface that receives them,
// a collector that drops everything and one that keeps everything in memory. Nothing here fails.
//
//   collector.record({.event_type = "agent_call", .timestamp = support::iso_utc(now),
//                     .agent_name = "elvy", .provider = "anthropic", .model = m,
//                     .input_tokens = usage.input_tokens});
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/support/json.hpp"

namespace praxo::core::metrics {

// The token usage of one AI call.
struct MetricsEvent {
  std::string event_type{};                 // "agent_call"
  std::string timestamp{};                  // ISO-8601 UTC with offset
  std::optional<std::string> agent_name{};  // none when the caller gave no label
  std::string provider{};
  std::string model{};
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  bool operator==(const MetricsEvent&) const = default;
};

// What routing decided for the run.
struct RoutingMetricsData {
  std::vector<std::string> ai_suggested_agents{};
  std::vector<std::string> algorithm_selected_agents{};
  std::vector<std::string> final_agents{};
  std::string routing_source{};  // "ai_assisted" or "algorithm_fallback"
  std::string model_used{};
  bool operator==(const RoutingMetricsData&) const = default;
};

// The outcome of consolidation.
struct SynthesisMetricsData {
  std::int64_t total_findings = 0;
  std::int64_t synthesised_count = 0;
  support::Json synthesis_events = support::Json::array();  // list of mappings
  bool operator==(const SynthesisMetricsData&) const = default;
};

// The run-level verdict and how many agents ended in each terminal state.
struct RulingMetricsData {
  std::string verdict{};  // "clean", "findings", "degraded", "failed"
  std::int64_t clean_count = 0;
  std::int64_t finding_count = 0;
  std::int64_t error_count = 0;
  support::Json errors_by_code = support::Json::object();  // error code -> count, in order
  bool operator==(const RulingMetricsData&) const = default;
};

// The verifier's tallies for one run.
struct QuarnMetricsData {
  support::Json verdict_counts = support::Json::object();  // "apply", "drop_cr_keep_prose", …
  support::Json failure_counts = support::Json::object();  // "timeout", "malformed_json", …
  std::int64_t guard_downgrade = 0;
  std::int64_t quarn_reasoning_missing = 0;
  bool operator==(const QuarnMetricsData&) const = default;
};

// The sink of a run's metrics. record may be called from many threads at once; the other
// operations come from the pipeline's own thread.
class MetricsCollector {
 public:
  virtual ~MetricsCollector();
  virtual void record(const MetricsEvent& event) = 0;
  // Ends the run: persists what was collected where the implementation has storage.
  virtual void flush(const std::string& run_id) = 0;
  // The in-memory totals of the last flush; none when there are none.
  [[nodiscard]] virtual std::optional<support::Json> verbose_summary() = 0;
  virtual void record_routing(const RoutingMetricsData& data) = 0;
  virtual void record_synthesis(const SynthesisMetricsData& data) = 0;
  virtual void record_quarn(const QuarnMetricsData& data) = 0;
  virtual void record_ruling(const RulingMetricsData& data) = 0;
};

// Drops everything (metrics switched off, or a client built without a collector).
class NullMetricsCollector : public MetricsCollector {
 public:
  ~NullMetricsCollector() override;
  void record(const MetricsEvent& event) override;
  void flush(const std::string& run_id) override;
  [[nodiscard]] std::optional<support::Json> verbose_summary() override;
  void record_routing(const RoutingMetricsData& data) override;
  void record_synthesis(const SynthesisMetricsData& data) override;
  void record_quarn(const QuarnMetricsData& data) override;
  void record_ruling(const RulingMetricsData& data) override;
};

// Keeps every call's record in memory, in call order; flush clears nothing. Read the lists
// once the concurrent work has ended.
class CapturingMetricsCollector : public MetricsCollector {
 public:
  ~CapturingMetricsCollector() override;
  void record(const MetricsEvent& event) override;
  void flush(const std::string& run_id) override;
  [[nodiscard]] std::optional<support::Json> verbose_summary() override;
  void record_routing(const RoutingMetricsData& data) override;
  void record_synthesis(const SynthesisMetricsData& data) override;
  void record_quarn(const QuarnMetricsData& data) override;
  void record_ruling(const RulingMetricsData& data) override;

  std::vector<MetricsEvent> events;
  std::vector<RoutingMetricsData> routing_events;
  std::vector<SynthesisMetricsData> synthesis_events;
  std::vector<QuarnMetricsData> quarn_events;
  std::vector<RulingMetricsData> ruling_events;

 private:
  std::mutex lock_;
};

}  // namespace praxo::core::metrics
