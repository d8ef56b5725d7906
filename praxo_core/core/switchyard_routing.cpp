// Admission of agents by team and triggers, the reviewer floor, the orchestrator's refinement,
// and the spreading of files over agents.
#include <algorithm>
#include <stdexcept>

#include "praxo_core/core/switchyard.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"
#include "praxo_core/support/wildcard.hpp"

namespace praxo::core::switchyard {

namespace sup = praxo::support;
using sup::Json;

namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A member of the trigger mapping: absent or null is an empty list; otherwise a list of texts.
std::vector<std::string> text_list(const Json& parent, std::string_view key) {
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return {};
  if (!it->is_array()) {
    throw std::invalid_argument("trigger entry '" + std::string(key) + "' must be a list, not " +
                                sup::type_name(*it));
  }
  std::vector<std::string> out;
  for (const Json& element : *it) {
    // One element of another type rejects the whole list; nothing is skipped or converted.
    if (!element.is_string()) {
      throw std::invalid_argument("trigger entry '" + std::string(key) + "' must hold texts, not " +
                                  sup::type_name(element));
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Returns a reference into `agent_def`, or to a shared empty object when the key is absent, so the
// result must not outlive the argument. A null "triggers" throws, unlike a null list inside it,
// which text_list reads as empty.
const Json& triggers_of(const Json& agent_def) {
  static const Json empty = Json::object();
  if (!agent_def.is_object()) {
    throw std::invalid_argument("agent definition must be a mapping, not " +
                                sup::type_name(agent_def));
  }
  const auto it = agent_def.find("triggers");
  if (it == agent_def.end()) return empty;
  if (!it->is_object()) {
    throw std::invalid_argument("'triggers' must be a mapping, not " + sup::type_name(*it));
  }
  return *it;
}

}  // namespace

// Since "triggers" is empty here, evaluate_triggers falls back to the stored patterns. A null
// pointer and an empty list both lead to an agent that runs on any change.
Json agent_def_from(const std::vector<std::string>* trigger_patterns) {
  if (trigger_patterns == nullptr) return Json::object();
  return Json{{"trigger_patterns", *trigger_patterns}, {"triggers", Json::object()}};
}

bool evaluate_triggers(std::string_view /*agent_name*/, const std::vector<FileChange>& file_changes,
                       const Json& agent_def) {
  // Has to come first: it checks that `agent_def` is a mapping before text_list looks up a key in
  // it.
  const Json& triggers = triggers_of(agent_def);
  std::vector<std::string> file_patterns = text_list(triggers, "file_patterns");
  const std::vector<std::string> trigger_languages = text_list(triggers, "languages");
  // The agent's own "trigger_patterns" count only when "file_patterns" is absent or empty; the two
  // lists are never merged.
  if (file_patterns.empty()) file_patterns = text_list(agent_def, "trigger_patterns");
  if (file_patterns.empty() && trigger_languages.empty()) return true;
  for (const FileChange& change : file_changes) {
    for (const std::string& pattern : file_patterns) {
      if (detail::match_glob(change.file_path, pattern)) return true;
    }
  }
  // Languages are an alternative to patterns, not a further condition: one hit on either side is
  // enough.
  if (!trigger_languages.empty()) {
    const std::set<std::string> languages = prescan::detect_languages(file_changes);
    for (const std::string& language : trigger_languages) {
      // Only the trigger's side is lowered, so a match needs the detected name in lower case.
      if (languages.contains(sup::utf8::lower(language))) return true;
    }
  }
  return false;
}

// Works with positions in `available_agents`, so a team member that was not loaded is simply left
// out. An exception from a malformed trigger mapping passes through to the caller.
RouteResult route_views(const std::vector<FileChange>& file_changes,
                        const std::vector<AgentView>& available_agents, const PrescanResult* shared,
                        const Tuning* config) {
  TeamSelection selection = select_team(file_changes, shared, config);
  std::vector<std::size_t> filtered;
  for (std::size_t i = 0; i < available_agents.size(); ++i) {
    const AgentView& agent = available_agents[i];
    if (!contains(selection.agents, agent.name)) continue;
    // Under the override the security agent is admitted without its triggers being read. It still
    // has to be among the loaded agents.
    if ((selection.security_override && agent.name == SECURITY_AGENT_NAME) ||
        evaluate_triggers(agent.name, file_changes, agent.agent_def)) {
      filtered.push_back(i);
    }
  }
  const bool has_reviewer = std::any_of(filtered.begin(), filtered.end(), [&](std::size_t i) {
    return !is_infrastructure_agent(available_agents[i].name);
  });
  // When no reviewer passed, the team's loaded reviewers are added whatever their triggers say. No
  // position can appear twice, as `filtered` holds only infrastructure agents here. With fesk at
  // 0, orvan at 1 and fesk's triggers silent, [1] becomes [1, 0].
  if (!has_reviewer) {
    for (std::size_t i = 0; i < available_agents.size(); ++i) {
      const std::string& name = available_agents[i].name;
      if (!is_infrastructure_agent(name) && contains(selection.agents, name)) filtered.push_back(i);
    }
  }
  // Recorded before the orchestrator's picks are applied, so this list can differ from the agents
  // that finally run.
  selection.algorithm_filtered_agents.clear();
  for (std::size_t i : filtered) {
    selection.algorithm_filtered_agents.push_back(available_agents[i].name);
  }
  filtered = detail::apply_ai_routing_signal(filtered, available_agents, shared, file_changes);
  return {std::move(selection), std::move(filtered)};
}

FileAssignment assign_files_to_agents(const std::vector<std::string>& agent_names,
                                      const std::vector<FileChange>& file_changes) {
  FileAssignment assignment;
  if (agent_names.empty()) return assignment;
  // Finds or creates the entry of a name. Growing `assignment` invalidates the iterator, so it
  // must be used at once.
  auto slot_of = [&](const std::string& name) {
    auto it = std::find_if(assignment.begin(), assignment.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it == assignment.end()) {
      assignment.emplace_back(name, std::vector<std::string>{});
      return std::prev(assignment.end());
    }
    return it;
  };
  // Creating the slots first fixes the key order and leaves an empty list for an agent that gets
  // no file.
  for (const std::string& name : agent_names) (void)slot_of(name);
  for (std::size_t i = 0; i < file_changes.size(); ++i) {
    // A repeated name gets a share for each occurrence: names a, b, a with files f0 to f3 give a
    // the files f0, f2, f3 and b the file f1.
    slot_of(agent_names[i % agent_names.size()])->second.push_back(file_changes[i].file_path);
  }
  return assignment;
}

namespace detail {

bool match_glob(std::string_view file_path, std::string_view pattern) {
  if (sup::wildcard_match(pattern, file_path)) return true;
  if (pattern.find("**") == std::string_view::npos) return false;
  std::string suffix;
  for (std::size_t pos = 0; pos < pattern.size();) {
    if (pattern.compare(pos, 3, "**/") == 0) {
      pos += 3;
    } else {
      suffix += pattern[pos++];
    }
  }
  const std::size_t slash = file_path.rfind('/');
  const std::string_view basename =
      slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  return sup::wildcard_match(suffix, basename) || sup::wildcard_match(suffix, file_path);
}

bool agent_matches_ai_suggestion(std::string_view agent_name,
                                 const std::vector<std::string>& ai_suggestions) {
  const std::string canonical = sup::utf8::lower(agent_name);
  for (const std::string& suggestion : ai_suggestions) {
    const std::string ai = sup::utf8::lower(suggestion);
    // Containment in either direction counts, so both "elvy-security" and "elv" select elvy.
    if (canonical == ai || ai.find(canonical) != std::string::npos ||
        canonical.find(ai) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::size_t> apply_ai_routing_signal(const std::vector<std::size_t>& filtered,
                                                 const std::vector<AgentView>& available,
                                                 const PrescanResult* shared,
                                                 const std::vector<FileChange>& file_changes) {
  // The order of these tests matters: `shared` and then the response must be known to exist before
  // they are read. Without usable picks the algorithm's list stands.
  if (shared == nullptr || !shared->error.empty() || !shared->orchestrator_response ||
      shared->orchestrator_response->selected_agents.empty()) {
    return filtered;
  }
  std::vector<std::string> ai_suggestions;
  for (const auto& agent : shared->orchestrator_response->selected_agents) {
    ai_suggestions.push_back(agent.name);
  }
  std::vector<std::size_t> infra;
  std::vector<std::size_t> ai_non_infra;
  // Infrastructure agents stay whatever was picked; a reviewer the orchestrator did not name is
  // dropped.
  for (std::size_t i : filtered) {
    const std::string& name = available[i].name;
    if (is_infrastructure_agent(name)) {
      infra.push_back(i);
    } else if (agent_matches_ai_suggestion(name, ai_suggestions)) {
      ai_non_infra.push_back(i);
    }
  }
  for (std::size_t i = 0; i < available.size(); ++i) {
    const AgentView& agent = available[i];
    // Compared by name rather than position, so a second loaded agent with the same name is not
    // added.
    const bool already = std::any_of(filtered.begin(), filtered.end(), [&](std::size_t f) {
      return available[f].name == agent.name;
    });
    // A pick may come from outside the team, but its triggers must still fire. With orvan, tovi,
    // ilbra filtered and only jorv picked and firing, the result is orvan, ilbra, jorv.
    if (!is_infrastructure_agent(agent.name) && !already &&
        agent_matches_ai_suggestion(agent.name, ai_suggestions) &&
        evaluate_triggers(agent.name, file_changes, agent.agent_def)) {
      ai_non_infra.push_back(i);
    }
  }
  // Picks that match no runnable reviewer are ignored, which keeps the reviewers admitted earlier
  // instead of leaving infrastructure agents alone.
  if (ai_non_infra.empty()) return filtered;
  infra.insert(infra.end(), ai_non_infra.begin(), ai_non_infra.end());
  return infra;
}

}  // namespace detail

}  // namespace praxo::core::switchyard
