// Console text of the orchestrator's selection: the areas it detected and the agents it brings
// in, emoji-marked, as the pipeline prints them after the shared pre-analysis. Pure; never fails.
//
//   for (const auto& line : support::utf8::splitlines(format_selection_message(response))) …
#pragma once

#include <string>

#include "praxo_core/core/prescan.hpp"

namespace praxo::core::formatting {

// "🔍 Analyzing your changes...", the areas and agents sections when non-empty, and
// "Starting review...", joined by "\n"; fields are written exactly as the response holds them.
[[nodiscard]] std::string format_selection_message(const prescan::OrchestratorResponse& response);

}  // namespace praxo::core::formatting
