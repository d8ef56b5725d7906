// The metrics collector that persists a run: it keeps the run's usage events and run data in
// memory and, at flush, appends one JSON line to <base_dir>/.praxo/metrics.jsonl (nothing when
// the run recorded no event). flush lets file-system errors through to its caller; it refuses,
// with a warning and without writing, to follow a symbolic link at .praxo or at the file.
//
//   JsonlMetricsCollector metrics;            // base directory: the working directory
//   metrics.record(event); …; metrics.flush(support::uuid4());
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/core/metrics.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::infrastructure::jotter {

using core::metrics::MetricsEvent;
using core::metrics::QuarnMetricsData;
using core::metrics::RoutingMetricsData;
using core::metrics::RulingMetricsData;
using core::metrics::SynthesisMetricsData;

// The agent key of events that carry no agent name.
inline constexpr std::string_view DEFAULT_AGENT_KEY = "__default__";

class JsonlMetricsCollector : public core::metrics::MetricsCollector {
 public:
  // A relative base directory is resolved against the working directory at each flush. No
  // clock: the real one (it stamps the line).
  explicit JsonlMetricsCollector(std::filesystem::path base_dir = ".",
                                 std::shared_ptr<support::Clock> clock = nullptr);
  ~JsonlMetricsCollector() override;

  // Safe from many threads at once.
  void record(const MetricsEvent& event) override;
  // Drops the kept run data first; with events, writes the line, then forgets the events.
  void flush(const std::string& run_id) override;
  // The "totals" of the last flush that got as far as writing; none before.
  [[nodiscard]] std::optional<support::Json> verbose_summary() override;
  void record_routing(const RoutingMetricsData& data) override;
  void record_synthesis(const SynthesisMetricsData& data) override;
  void record_quarn(const QuarnMetricsData& data) override;
  void record_ruling(const RulingMetricsData& data) override;

  [[nodiscard]] const std::filesystem::path& base_dir() const { return base_dir_; }
  [[nodiscard]] std::filesystem::path metrics_path() const;
  // A copy of the events kept since the last written line.
  [[nodiscard]] std::vector<MetricsEvent> events() const;

 private:
  std::filesystem::path base_dir_;
  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex lock_;  // guards events_
  std::vector<MetricsEvent> events_;
  std::optional<support::Json> last_totals_;
  std::optional<RoutingMetricsData> routing_;
  std::optional<SynthesisMetricsData> synthesis_;
  std::optional<QuarnMetricsData> quarn_;
  std::optional<RulingMetricsData> ruling_;
};

// The JSON object of one run's line (without the line feed), as flush writes it.
[[nodiscard]] support::Json build_metrics_record(
    const std::string& run_id, const std::string& timestamp,
    const std::vector<MetricsEvent>& events, const std::optional<RoutingMetricsData>& routing,
    const std::optional<SynthesisMetricsData>& synthesis,
    const std::optional<QuarnMetricsData>& quarn, const std::optional<RulingMetricsData>& ruling);

}  // namespace praxo::infrastructure::jotter
