#include "praxo_core/core/primer.hpp"

#include <stdexcept>

#include "praxo_core/support/utf8.hpp"

namespace praxo::core::primer {

namespace {

namespace sup = praxo::support;

// One pass over the template: the values are inserted as they are and never searched again.
std::string fill(std::string_view pattern, std::string_view language, std::string_view expertise) {
  static constexpr std::string_view kLanguage = "{language}";
  static constexpr std::string_view kExpertise = "{expertise}";
  std::string out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    if (pattern.substr(pos).starts_with(kLanguage)) {
      out += language;
      pos += kLanguage.size();
    } else if (pattern.substr(pos).starts_with(kExpertise)) {
      out += expertise;
      pos += kExpertise.size();
    } else {
      out += pattern[pos++];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_primary_language(
    const std::optional<std::string>& configured,
    const std::optional<std::vector<std::string>>& detected) {
  if (configured && !configured->empty()) {
    std::string trimmed = sup::utf8::strip(*configured);
    if (!trimmed.empty()) return trimmed;
  }
  if (detected && !detected->empty()) return detected->front();
  return std::nullopt;
}

std::string build_language_prompt_section(std::string_view language,
                                          const std::optional<std::string>& expertise) {
  const std::string lang = sup::utf8::strip(language);
  const std::string field = sup::utf8::strip(expertise.value_or(""));
  const std::string opener = field.empty() ? fill(PRIMING_OPENER_LANGUAGE_ONLY, lang, "")
                                           : fill(PRIMING_OPENER_WITH_EXPERTISE, lang, field);
  return std::string(PRIMING_HEADER) + "\n" + opener + "\n\n" +
         std::string(PRIMING_REVIEW_INSTRUCTION);
}

void prime_agent(roster::AgentProtocol& agent, const std::string& language) {
  roster::AgentDefinition* definition = agent.definition();
  if (definition == nullptr) {
    throw std::invalid_argument("agent '" + agent.name() + "' has no definition");
  }
  definition->system_prompt = build_language_prompt_section(language, definition->expertise) +
                              "\n\n" + definition->system_prompt;
}

}  // namespace praxo::core::primer
