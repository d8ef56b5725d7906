#include "praxo_core/core/briefing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "praxo_core/support/utf8.hpp"

namespace praxo::core::briefing {

namespace utf8 = praxo::support::utf8;

const SectionMap AGENT_SECTION_MAP = {
    {"orchestrator", {"summary", "background", "out_of_scope"}},
    {"code-quality-expert", {"changes", "acceptance_criteria", "testing"}},
    {"security-expert", {"changes", "dependencies", "out_of_scope"}},
    {"performance-expert", {"changes", "acceptance_criteria", "background"}},
    {"architecture-expert", {"summary", "changes", "dependencies", "background"}},
    {"documentation-expert", {"summary", "changes", "acceptance_criteria"}},
    {"consolidator", {"summary", "acceptance_criteria", "out_of_scope"}},
};

namespace {

constexpr std::string_view TITLE_PREFIX = "**PR Title:** ";

// "out_of_scope" -> "Out Of Scope": words split at underscores, each capitalised.
std::string display_heading(std::string_view section) {
  std::string heading;
  bool word_start = true;
  for (char c : section) {
    if (c == '_') {
      heading += ' ';
      word_start = true;
      continue;
    }
    const auto letter = static_cast<unsigned char>(c);
    heading += static_cast<char>(word_start ? std::toupper(letter) : std::tolower(letter));
    word_start = false;
  }
  return heading;
}

// The nearest tenth of the exact binary value, halves to even, as printf rounds.
double round_tenth(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return std::strtod(text, nullptr);
}

}  // namespace

std::string AgentContext::to_prompt_context() const {
  const std::string title_line = std::string(TITLE_PREFIX) + pr_title;
  if (relevant_sections.empty()) return title_line;
  std::string text = title_line + "\n";
  for (const auto& [section, body] : relevant_sections) {
    const std::string stripped = utf8::strip(body);
    if (stripped.empty()) continue;
    text += "\n**" + display_heading(section) + ":**\n" + stripped + "\n";
  }
  return utf8::strip(text);
}

AgentContext BriefingExtractor::get_context_for_agent(std::string_view agent_name) const {
  AgentContext context{.agent_name = std::string(agent_name),
                       .pr_title = pr_description.title,
                       .relevant_sections = {}};
  std::string_view key = agent_name;
  for (const auto& [persona, role] : PERSONA_ROLES) {
    if (persona == agent_name) key = role;
  }
  const auto entry = std::find_if(AGENT_SECTION_MAP.begin(), AGENT_SECTION_MAP.end(),
                                  [&](const auto& e) { return e.first == key; });
  if (entry == AGENT_SECTION_MAP.end()) return context;
  for (const std::string& section : entry->second) {
    const std::string* value = pr_description.section(section);
    if (value != nullptr && !value->empty()) {
      context.relevant_sections.emplace_back(section, *value);
    }
  }
  return context;
}

std::string BriefingExtractor::get_full_context() const {
  return "# " + pr_description.title + "\n\n" + pr_description.raw_description;
}

int64_t estimate_tokens(std::string_view text) {
  return std::max<int64_t>(1, static_cast<int64_t>(utf8::length(text) / 4));
}

TokenSavings estimate_token_savings(const PRDescription& pr_description) {
  TokenSavings savings;
  savings.full_tokens =
      estimate_tokens(pr_description.title + "\n" + pr_description.raw_description);
  const BriefingExtractor extractor(pr_description);
  for (const auto& [agent, sections] : AGENT_SECTION_MAP) {
    const int64_t tokens =
        estimate_tokens(extractor.get_context_for_agent(agent).to_prompt_context());
    savings.per_agent_breakdown.emplace_back(agent, tokens);
    savings.filtered_tokens += tokens;
  }
  savings.full_tokens_all_agents =
      savings.full_tokens * static_cast<int64_t>(AGENT_SECTION_MAP.size());
  if (savings.full_tokens_all_agents > 0) {
    const auto all = static_cast<double>(savings.full_tokens_all_agents);
    const double percent = (all - static_cast<double>(savings.filtered_tokens)) / all * 100;
    savings.savings_percent = round_tenth(std::max(0.0, percent));
  }
  return savings;
}

}  // namespace praxo::core::briefing
