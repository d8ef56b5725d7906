// Pattern injection: the project's allowed and disallowed patterns become Markdown sections that
// are prepended to the system prompt of every agent they apply to. Keeps no state, logs nothing
// and catches nothing: a malformed entry throws, leaving the agents before it primed.
//
//   inject_patterns(agents, config.allowed_patterns, config.disallowed_patterns);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/roster.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::doctrine {

using Json = praxo::support::Json;

inline constexpr std::string_view ALLOWED_HEADING = "## Allowed Patterns \u2014 Do Not Flag";
inline constexpr std::string_view ALLOWED_INTRO =
    "The following patterns represent intentional design decisions. Do NOT report findings for "
    "these:";
inline constexpr std::string_view DISALLOWED_HEADING = "## Disallowed Patterns \u2014 Always Flag";
inline constexpr std::string_view DISALLOWED_INTRO =
    "The following patterns should always be reported, regardless of confidence:";

// The sections for these entries (each a mapping with "pattern", "rationale" and optionally
// "applies_to"), allowed first; empty text when both lists are empty. An entry without
// "pattern" or "rationale" throws std::out_of_range naming the key.
[[nodiscard]] std::string build_pattern_prompt_sections(
    const std::vector<Json>& allowed_patterns, const std::vector<Json>& disallowed_patterns);

// Whether the entry is aimed at this agent: no "applies_to" (or an empty one) means every agent;
// otherwise the names compare case-insensitively and exactly. A name that is not text throws
// std::invalid_argument.
[[nodiscard]] bool pattern_matches_agent(const Json& pattern, std::string_view agent_name);

// Prepends to one agent's prompt the sections of the entries that apply to it, if any. An agent
// without a definition throws std::invalid_argument.
void inject_patterns_into(roster::AgentProtocol& agent, const std::vector<Json>& allowed_patterns,
                          const std::vector<Json>& disallowed_patterns);

// Every agent of a list of agent pointers, in order.
template <class AgentPointers>
void inject_patterns(const AgentPointers& agents, const std::vector<Json>& allowed_patterns,
                     const std::vector<Json>& disallowed_patterns) {
  for (const auto& agent : agents)
    inject_patterns_into(*agent, allowed_patterns, disallowed_patterns);
}

}  // namespace praxo::core::doctrine
