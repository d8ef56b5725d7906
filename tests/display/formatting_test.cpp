// The console text of the orchestrator's selection.
#include "praxo_core/core/formatting.hpp"

#include <gtest/gtest.h>

namespace praxo::testing {
namespace {

using praxo::core::formatting::format_selection_message;
using praxo::core::prescan::DetectedArea;
using praxo::core::prescan::OrchestratorResponse;
using praxo::core::prescan::SelectedAgent;

// Languages, risk areas and summary get fixed values that appear in no expected text, so the exact
// comparisons also show that the formatter leaves them out.
OrchestratorResponse response(std::vector<DetectedArea> areas, std::vector<SelectedAgent> agents) {
  return {.detected_areas = std::move(areas),
          .selected_agents = std::move(agents),
          .languages = {"python"},
          .risk_areas = {"auth"},
          .summary = "ignored"};
}

TEST(SelectionMessage, Layouts) {
  const DetectedArea auth{"\U0001F510", "Authentication flow"};
  // An empty emoji still keeps its separating space: two of indent plus that one give the three
  // spaces before "Docs".
  const DetectedArea empty_emoji{"", "Docs"};
  const SelectedAgent elvy{"\U0001F512", "Elvy", "checks the token handling", {"a.py"}};
  // With emoji and reason both empty, the separators remain, hence two spaces after the arrow and
  // one after "tovi".
  const SelectedAgent bare{"", "tovi", ""};
  struct Case {
    OrchestratorResponse response;
    std::string expected;
  };
  // An empty list drops its whole section, heading included. Repeated areas are printed again, not
  // merged, and a newline inside a description passes through without escaping or indenting. The
  // file list given to elvy never shows in the output.
  const std::vector<Case> cases = {
      {response({}, {}), "\U0001F50D Analyzing your changes...\n\nStarting review..."},
      {response({auth, empty_emoji, auth}, {}),
       "\U0001F50D Analyzing your changes...\n\n"
       "I've detected modifications in:\n"
       "  \U0001F510 Authentication flow\n"
       "   Docs\n"
       "  \U0001F510 Authentication flow\n"
       "\nStarting review..."},
      {response({}, {elvy, bare}),
       "\U0001F50D Analyzing your changes...\n\n"
       "To ensure quality, I'm bringing in:\n"
       "  \u2192 \U0001F512 Elvy checks the token handling\n"
       "  \u2192  tovi \n"
       "\nStarting review..."},
      {response({auth}, {elvy}),
       "\U0001F50D Analyzing your changes...\n\n"
       "I've detected modifications in:\n"
       "  \U0001F510 Authentication flow\n\n"
       "To ensure quality, I'm bringing in:\n"
       "  \u2192 \U0001F512 Elvy checks the token handling\n"
       "\nStarting review..."},
      {response({{"*", "line\nbreak"}}, {}),
       "\U0001F50D Analyzing your changes...\n\nI've detected modifications in:\n  * line\nbreak\n"
       "\nStarting review..."},
  };
  // Whole strings are compared, so blank lines and trailing spaces count too.
  for (const auto& c : cases) EXPECT_EQ(format_selection_message(c.response), c.expected);
}

}  // namespace
}  // namespace praxo::testing
