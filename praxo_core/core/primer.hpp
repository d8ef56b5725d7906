// Language priming: names the repository's primary language (the configured one, else the first
// detected) and the agent's own expertise in a section prepended to every agent's system prompt.
// Keeps no state, logs nothing and catches nothing.
//
//   std::optional<std::string> language =
//       inject_language_context(agents, config.primary_language, prescan.languages);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/roster.hpp"

namespace praxo::core::primer {

inline constexpr std::string_view PRIMING_HEADER = "## Repository Language Context";
inline constexpr std::string_view PRIMING_OPENER_WITH_EXPERTISE =
    "This repository's primary coding language is {language}. You are a senior expert in "
    "{expertise} with deep {language} fluency \u2014 you know {language}'s idioms, common bugs, "
    "ecosystem pitfalls, best practices, anti-patterns, and tooling conventions cold. You are also "
    "a competent generalist across other languages and configuration formats.";
inline constexpr std::string_view PRIMING_OPENER_LANGUAGE_ONLY =
    "This repository's primary coding language is {language}. You are a senior expert in "
    "{language} \u2014 you know its idioms, common bugs, ecosystem pitfalls, best practices, "
    "anti-patterns, and tooling conventions cold. You are also a competent generalist across "
    "other languages and configuration formats.";
inline constexpr std::string_view PRIMING_REVIEW_INSTRUCTION =
    "Review every file in the diff regardless of extension. Performance, security, architecture, "
    "and quality issues exist in configuration files, shell scripts, SQL migrations, "
    "Dockerfiles, and CI definitions too \u2014 not just source-code files.";

// The configured language trimmed when it is not blank, else the first detected one unchanged,
// else none.
[[nodiscard]] std::optional<std::string> resolve_primary_language(
    const std::optional<std::string>& configured,
    const std::optional<std::vector<std::string>>& detected);

// The priming section for one agent (`language` not blank; the caller sees to that).
[[nodiscard]] std::string build_language_prompt_section(
    std::string_view language, const std::optional<std::string>& expertise = std::nullopt);

// Primes one agent with an already chosen language. An agent without a definition throws
// std::invalid_argument.
void prime_agent(roster::AgentProtocol& agent, const std::string& language);

// Chooses the language and primes every agent of a list of agent pointers; returns the language
// as chosen, or none (then no agent is touched).
template <class AgentPointers>
std::optional<std::string> inject_language_context(
    const AgentPointers& agents, const std::optional<std::string>& primary_language,
    const std::optional<std::vector<std::string>>& detected_languages) {
  std::optional<std::string> language =
      resolve_primary_language(primary_language, detected_languages);
  if (!language || language->empty()) return std::nullopt;
  for (const auto& agent : agents) prime_agent(*agent, *language);
  return language;
}

}  // namespace praxo::core::primer
