// The orchestrator's shared pre-analysis. For now: the records of its parsed reply, which the
// selection message reads. Plain data; nothing here fails.
#pragma once

#include <string>
#include <vector>

namespace praxo::core::prescan {

// One area of the change that the orchestrator detected.
struct DetectedArea {
  std::string emoji{};
  std::string description{};
  bool operator==(const DetectedArea&) const = default;
};

// One agent the orchestrator brings in, named and marked as the orchestrator wrote it.
struct SelectedAgent {
  std::string emoji{};
  std::string name{};
  std::string reason{};
  std::vector<std::string> files{};
  bool operator==(const SelectedAgent&) const = default;
};

// The orchestrator's parsed reply, items in the reply's order.
struct OrchestratorResponse {
  std::vector<DetectedArea> detected_areas{};
  std::vector<SelectedAgent> selected_agents{};
  std::vector<std::string> languages{};
  std::vector<std::string> risk_areas{};
  std::string summary{};
  bool operator==(const OrchestratorResponse&) const = default;
};

}  // namespace praxo::core::prescan
