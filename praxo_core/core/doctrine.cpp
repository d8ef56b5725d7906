#include "praxo_core/core/doctrine.hpp"

#include <stdexcept>

#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::doctrine {

namespace {

namespace sup = praxo::support;

std::string text_member(const Json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key))
    throw std::out_of_range(std::string("'") + key + "'");
  const Json& value = entry[key];
  return value.is_string() ? value.get<std::string>() : sup::str_of(value);
}

std::string section(std::string_view heading, std::string_view intro,
                    const std::vector<Json>& entries) {
  std::string out = std::string(heading) + "\n" + std::string(intro);
  for (const Json& entry : entries) {
    out += "\n- " + text_member(entry, "pattern") + " \u2014 " + text_member(entry, "rationale");
  }
  return out;
}

std::vector<Json> applying(const std::vector<Json>& entries, const std::string& agent_name) {
  std::vector<Json> out;
  for (const Json& entry : entries) {
    if (pattern_matches_agent(entry, agent_name)) out.push_back(entry);
  }
  return out;
}

}  // namespace

std::string build_pattern_prompt_sections(const std::vector<Json>& allowed_patterns,
                                          const std::vector<Json>& disallowed_patterns) {
  std::string out;
  if (!allowed_patterns.empty()) out = section(ALLOWED_HEADING, ALLOWED_INTRO, allowed_patterns);
  if (!disallowed_patterns.empty()) {
    if (!out.empty()) out += "\n\n";
    out += section(DISALLOWED_HEADING, DISALLOWED_INTRO, disallowed_patterns);
  }
  return out;
}

bool pattern_matches_agent(const Json& pattern, std::string_view agent_name) {
  const auto targets = pattern.is_object() ? pattern.find("applies_to") : pattern.end();
  if (targets == pattern.end() || !sup::truthy(*targets)) return true;
  if (!targets->is_array()) {
    throw std::invalid_argument("applies_to must be a list of agent names, got " +
                                sup::type_name(*targets));
  }
  const std::string wanted = sup::utf8::lower(agent_name);
  for (const Json& name : *targets) {
    if (!name.is_string()) {
      throw std::invalid_argument("applies_to names must be text, got " + sup::type_name(name));
    }
    if (sup::utf8::lower(name.get<std::string>()) == wanted) return true;
  }
  return false;
}

void inject_patterns_into(roster::AgentProtocol& agent, const std::vector<Json>& allowed_patterns,
                          const std::vector<Json>& disallowed_patterns) {
  const std::string& name = agent.name();
  const std::string sections = build_pattern_prompt_sections(applying(allowed_patterns, name),
                                                             applying(disallowed_patterns, name));
  if (sections.empty()) return;
  roster::AgentDefinition* definition = agent.definition();
  if (definition == nullptr) throw std::invalid_argument("agent '" + name + "' has no definition");
  definition->system_prompt = sections + "\n\n" + definition->system_prompt;
}

}  // namespace praxo::core::doctrine
