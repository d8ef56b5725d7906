// Which parts of a pull request's description each agent sees: a fixed table from role
// identifier to the description sections of its domain, the per-agent context it yields, and an
// estimate of the tokens that filtering saves. Pure: nothing here logs, throws or keeps state.
//
//   BriefingExtractor extractor(description);
//   std::string snippet = extractor.get_context_for_agent("security-expert").to_prompt_context();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/core/blurb.hpp"

namespace praxo::core::briefing {

using blurb::PRDescription;

// Role identifier -> description sections in display order; the order of the entries counts in
// estimate_token_savings. The agents are named by persona (elvy, ...): each persona reads the
// sections of its role (PERSONA_ROLES); any other name gets the title line only.
using SectionMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
extern const SectionMap AGENT_SECTION_MAP;
// Persona name -> its role identifier in AGENT_SECTION_MAP.
inline constexpr std::pair<std::string_view, std::string_view> PERSONA_ROLES[] = {
    {"orvan", "orchestrator"},       {"elvy", "security-expert"},
    {"jorv", "performance-expert"},  {"tovi", "code-quality-expert"},
    {"fesk", "architecture-expert"}, {"ilbra", "consolidator"}};

// One agent's share of the description.
struct AgentContext {
  std::string agent_name;
  std::string pr_title;
  // Section name -> text as the record holds it, in the agent's display order.
  std::vector<std::pair<std::string, std::string>> relevant_sections;

  // The title line, then one bold heading and stripped text per non-blank section.
  [[nodiscard]] std::string to_prompt_context() const;

  bool operator==(const AgentContext&) const = default;
};

class BriefingExtractor {
 public:
  explicit BriefingExtractor(PRDescription pr_description)
      : pr_description(std::move(pr_description)) {}

  // Never fails: a persona or role name outside the tables gets no sections.
  [[nodiscard]] AgentContext get_context_for_agent(std::string_view agent_name) const;
  // "# <title>", an empty line and the whole body.
  [[nodiscard]] std::string get_full_context() const;

  PRDescription pr_description;
};

struct TokenSavings {
  int64_t full_tokens = 0;
  int64_t full_tokens_all_agents = 0;
  int64_t filtered_tokens = 0;
  double savings_percent = 0.0;
  std::vector<std::pair<std::string, int64_t>> per_agent_breakdown{};
  bool operator==(const TokenSavings&) const = default;
};

// Characters / 4, at least 1: a rough token count without any model's tokenizer.
[[nodiscard]] int64_t estimate_tokens(std::string_view text);

// What sending each table agent its own sections saves against the whole description.
[[nodiscard]] TokenSavings estimate_token_savings(const PRDescription& pr_description);

}  // namespace praxo::core::briefing
