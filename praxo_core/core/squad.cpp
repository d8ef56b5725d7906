#include "praxo_core/core/squad.hpp"

#include <algorithm>
#include <system_error>

#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"
#include "praxo_core/support/wildcard.hpp"
#include "praxo_core/support/yaml.hpp"

namespace praxo::core::squad {

namespace fs = std::filesystem;
namespace sup = praxo::support;
using sup::Json;
using switchboard::Log;

TeamNotFoundError::~TeamNotFoundError() = default;
TeamValueError::~TeamValueError() = default;
TeamTypeError::~TeamTypeError() = default;

std::vector<std::string> TeamConfig::agents() const {
  std::vector<std::string> out;
  for (const auto* list : {&primary_agents, &secondary_agents}) {
    for (const std::string& agent : *list) {
      if (std::find(out.begin(), out.end(), agent) == out.end()) out.push_back(agent);
    }
  }
  return out;
}

namespace {

// Any object of this library: its address locates the library file, and the package beside it.
const char kModuleAnchor = 0;

const Json& empty_mapping() {
  static const Json empty = Json::object();
  return empty;
}

// The section `key` of `parent`: an empty mapping when absent; present, it must be a mapping.
const Json& section(const Json& parent, std::string_view key, const std::string& path) {
  const auto it = parent.find(key);
  if (it == parent.end()) return empty_mapping();
  if (!it->is_object()) {
    throw TeamTypeError("Team file " + path + ": section '" + std::string(key) +
                        "' must be a mapping, not " + sup::type_name(*it));
  }
  return *it;
}

// description / when_to_use: false-like gives empty text, anything else must be text.
std::string optional_text(const Json& team, std::string_view key, const std::string& path) {
  const auto it = team.find(key);
  if (it == team.end() || !sup::truthy(*it)) return {};
  if (!it->is_string()) {
    throw TeamTypeError("Team file " + path + ": 'team." + std::string(key) +
                        "' must be text, not " + sup::type_name(*it));
  }
  return sup::utf8::strip(it->get<std::string>());
}

int64_t timeout_of(const Json& value, const std::string& path) {
  if (value.is_null() || value.is_array() || value.is_object()) {
    throw TeamTypeError("Team file " + path + ": 'team.timeout_seconds' must be a number, not " +
                        sup::type_name(value));
  }
  const std::optional<int64_t> seconds = sup::int_of(value);
  if (!seconds) {
    throw TeamValueError("Team file " + path +
                         ": 'team.timeout_seconds' must hold an integer, not " +
                         sup::repr_of(value));
  }
  return *seconds;
}

// A list key: absent gives an empty list; present, it must be a list of texts.
std::vector<std::string> text_list(const Json& parent, std::string_view section_name,
                                   std::string_view key, const std::string& path) {
  const auto it = parent.find(key);
  if (it == parent.end()) return {};
  // Built by appending: GCC 12 warns falsely on the one-expression form in release builds.
  std::string where(1, '\'');
  where += section_name;
  where += '.';
  where += key;
  where += '\'';
  if (!it->is_array()) {
    throw TeamTypeError("Team file " + path + ": " + where + " must be a list, not " +
                        sup::type_name(*it));
  }
  std::vector<std::string> out;
  for (const Json& element : *it) {
    if (!element.is_string()) {
      throw TeamTypeError("Team file " + path + ": " + where + " must hold texts, not " +
                          sup::type_name(element));
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : sup::str_of(value);
}

fs::path folder_of(const std::optional<fs::path>& teams_dir) {
  return teams_dir ? *teams_dir : default_teams_dir();
}

// A team id names one file inside the folder, never a path out of it.
bool is_plain_name(std::string_view team_id) {
  return team_id.find('/') == std::string_view::npos &&
         team_id.find('\0') == std::string_view::npos && team_id != "." && team_id != "..";
}

}  // namespace

fs::path default_teams_dir() { return sup::module_dir(&kModuleAnchor).parent_path() / "teams"; }

namespace detail {

TeamConfig parse_team_yaml(const Json& raw, const std::string& source_path) {
  if (!raw.is_object()) {
    throw TeamTypeError("Team file " + source_path + ": the top level must be a mapping, not " +
                        sup::type_name(raw));
  }
  const auto team_it = raw.find("team");
  if (team_it == raw.end() || !sup::truthy(*team_it)) {
    throw TeamValueError("Missing 'team:' section in " + source_path);
  }
  const Json& team = *team_it;
  if (!team.is_object()) {
    throw TeamTypeError("Team file " + source_path + ": section 'team' must be a mapping, not " +
                        sup::type_name(team));
  }
  for (std::string_view key : REQUIRED_TEAM_FIELDS) {
    const auto it = team.find(key);
    if (it == team.end() || !sup::truthy(*it)) {
      throw TeamValueError("Team file " + source_path + " missing required field 'team." +
                           std::string(key) + "'");
    }
  }
  const Json& agents = section(raw, "agents", source_path);
  const Json& triggers = section(raw, "triggers", source_path);

  TeamConfig config{.id = text_of(team.at("id")), .name = text_of(team.at("name"))};
  if (const auto it = team.find("icon"); it != team.end()) {
    config.icon = it->is_null() ? std::nullopt : std::optional<std::string>(text_of(*it));
  }
  config.description = optional_text(team, "description", source_path);
  config.when_to_use = optional_text(team, "when_to_use", source_path);
  if (const auto it = team.find("timeout_seconds"); it != team.end()) {
    config.timeout_seconds = timeout_of(*it, source_path);
  }
  config.primary_agents = text_list(agents, "agents", "primary", source_path);
  config.secondary_agents = text_list(agents, "agents", "secondary", source_path);
  config.trigger_languages = text_list(triggers, "triggers", "languages", source_path);
  config.trigger_file_patterns = text_list(triggers, "triggers", "file_patterns", source_path);
  config.trigger_keywords = text_list(triggers, "triggers", "keywords", source_path);
  return config;
}

}  // namespace detail

TeamConfig load_team(std::string_view team_id, const std::optional<fs::path>& teams_dir) {
  const fs::path path = folder_of(teams_dir) / (std::string(team_id) + ".yml");
  const std::string shown = path.string();
  if (!is_plain_name(team_id) || !fs::exists(path)) {
    throw TeamNotFoundError("Team definition not found: " + shown);
  }
  const std::string text = sup::read_file(path);
  if (!sup::utf8::is_valid(text)) {
    throw TeamValueError("Team file " + shown + " is not valid UTF-8 text");
  }
  Json raw = sup::load_yaml(text);
  if (!sup::truthy(raw)) raw = Json::object();
  TeamConfig config = detail::parse_team_yaml(raw, shown);
  // A number or a boolean id never equals the identifier, whatever its text form.
  if (!raw.at("team").at("id").is_string() || config.id != team_id) {
    throw TeamValueError("Team file " + shown + ": team.id '" + config.id +
                         "' does not match filename '" + std::string(team_id) + "'");
  }
  return config;
}

TeamTable load_all_teams(const std::optional<fs::path>& teams_dir) {
  const fs::path folder = folder_of(teams_dir);
  TeamTable teams;
  if (!fs::exists(folder)) {
    Log::agent().warning("Teams directory does not exist: %s", folder.string());
    return teams;
  }
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (sup::wildcard_match("team-*.yml", name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string team_id = name.substr(0, name.size() - 4);
    try {
      teams.emplace_back(team_id, load_team(team_id, folder));
    } catch (const std::exception& e) {
      Log::agent().warning("Skipping invalid team file %s: %s", (folder / name).string(),
                           std::string(e.what()));
    }
  }
  return teams;
}

std::vector<std::string> get_team_agents(std::string_view team_id,
                                         const std::optional<fs::path>& teams_dir) {
  try {
    return load_team(team_id, teams_dir).agents();
  } catch (const TeamNotFoundError& e) {
    Log::agent().warning("get_team_agents(%r) failed: %s", std::string(team_id),
                         std::string(e.what()));
  } catch (const TeamValueError& e) {
    Log::agent().warning("get_team_agents(%r) failed: %s", std::string(team_id),
                         std::string(e.what()));
  }
  return {};
}

}  // namespace praxo::core::squad
