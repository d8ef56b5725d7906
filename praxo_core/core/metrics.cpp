/*
 * Implements the collector base's destructor, a collector with empty bodies, and one whose record
 * methods each copy their argument onto the public list for its type under one shared mutex.
 */
#include "praxo_core/core/metrics.hpp"

namespace praxo::core::metrics {

// Derived destructors call this one, so it needs a body even though the class is abstract.
MetricsCollector::~MetricsCollector() = default;

// ---- NullMetricsCollector: accepts everything, keeps nothing.

NullMetricsCollector::~NullMetricsCollector() = default;
void NullMetricsCollector::record(const MetricsEvent&) {}
void NullMetricsCollector::flush(const std::string&) {}
std::optional<support::Json> NullMetricsCollector::verbose_summary() { return std::nullopt; }
void NullMetricsCollector::record_routing(const RoutingMetricsData&) {}
void NullMetricsCollector::record_synthesis(const SynthesisMetricsData&) {}
void NullMetricsCollector::record_quarn(const QuarnMetricsData&) {}
void NullMetricsCollector::record_ruling(const RulingMetricsData&) {}

// ---- CapturingMetricsCollector: appends every record, in call order.

CapturingMetricsCollector::~CapturingMetricsCollector() = default;

void CapturingMetricsCollector::record(const MetricsEvent& event) {
  // push_back may reallocate, so concurrent appends must take turns; code reading the public list
  // does not take this lock.
  std::lock_guard lk(lock_);
  events.push_back(event);
}

// Runs sharing a collector accumulate: three events, a flush, then two more leave five in the
// list.
void CapturingMetricsCollector::flush(const std::string&) {}

// Stays empty even after records arrive; the totals have to be worked out from the lists.
std::optional<support::Json> CapturingMetricsCollector::verbose_summary() { return std::nullopt; }

void CapturingMetricsCollector::record_routing(const RoutingMetricsData& data) {
  std::lock_guard lk(lock_);
  routing_events.push_back(data);
}

void CapturingMetricsCollector::record_synthesis(const SynthesisMetricsData& data) {
  std::lock_guard lk(lock_);
  synthesis_events.push_back(data);
}

void CapturingMetricsCollector::record_quarn(const QuarnMetricsData& data) {
  std::lock_guard lk(lock_);
  quarn_events.push_back(data);
}

// Order holds within each list only; nothing stored links a ruling to the usage events recorded
// around it.
void CapturingMetricsCollector::record_ruling(const RulingMetricsData& data) {
  std::lock_guard lk(lock_);
  ruling_events.push_back(data);
}

}  // namespace praxo::core::metrics
