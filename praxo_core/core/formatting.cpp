#include "praxo_core/core/formatting.hpp"

#include <vector>

namespace praxo::core::formatting {

std::string format_selection_message(const prescan::OrchestratorResponse& response) {
  std::vector<std::string> lines = {"\U0001F50D Analyzing your changes...", ""};
  if (!response.detected_areas.empty()) {
    lines.emplace_back("I've detected modifications in:");
    for (const prescan::DetectedArea& area : response.detected_areas) {
      lines.push_back("  " + area.emoji + " " + area.description);
    }
    lines.emplace_back("");
  }
  if (!response.selected_agents.empty()) {
    lines.emplace_back("To ensure quality, I'm bringing in:");
    for (const prescan::SelectedAgent& agent : response.selected_agents) {
      lines.push_back("  \u2192 " + agent.emoji + " " + agent.name + " " + agent.reason);
    }
    lines.emplace_back("");
  }
  lines.emplace_back("Starting review...");

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace praxo::core::formatting
