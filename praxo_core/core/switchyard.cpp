/*
 * Picks the team a review starts from and builds the registry that supplies its members. The
 * public call hands the process-wide registry to the detail function, which works out the security
 * override and then tries the cases in a fixed order: a configured team, a small diff, a large
 * diff, the main language, the default team. The first case that applies returns. The override
 * rules out the small-diff case, and on the other paths it puts the security agent in the member
 * list. Members are copied into the selection, so changing a result leaves the registry as it was.
 */
#include "praxo_core/core/switchyard.hpp"

#include <algorithm>

#include "praxo_core/core/squad.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/numbers.hpp"
#include "praxo_core/support/utf8.hpp"
#include "praxo_core/support/wildcard.hpp"

namespace praxo::core::switchyard {

namespace utf8 = praxo::support::utf8;
using switchboard::Log;

// Constructed during static initialisation, so code that runs before main in another source file
// must not call team_registry(): it could copy this table before it exists. Routing compares these
// member names exactly, so their case matters.
const TeamRegistry TEAM_PRESETS = {
    {"team-full-review", {"orvan", "elvy", "jorv", "tovi", "fesk", "ilbra", "quarn"}},
    {"team-quick", {"tovi", "ilbra", "quarn"}},
    {"team-lean", {"orvan", "elvy", "ilbra", "quarn"}},
    {"team-swift-ios", {"orvan", "elvy", "tovi", "ilbra", "quarn"}},
    {"team-security-focus", {"orvan", "elvy", "ilbra", "quarn"}},
};

namespace {

// The first entry wins if an id occurs twice. The result points into `table` and is valid only
// while that table lives and does not grow.
const std::vector<std::string>* find_team(const TeamRegistry& table, std::string_view id) {
  for (const auto& [team_id, members] : table) {
    if (team_id == id) return &members;
  }
  return nullptr;
}

// A copy of the registry's members, else the preset's, else an empty list.
std::vector<std::string> members_of(const TeamRegistry& registry, std::string_view id) {
  if (const auto* members = find_team(registry, id)) return *members;
  // The process-wide registry already starts from the presets; this step serves a registry passed
  // to select_team_in that lacks the id.
  if (const auto* members = find_team(TEAM_PRESETS, id)) return *members;
  return {};
}

int64_t total_changed_lines(const std::vector<FileChange>& changes) {
  int64_t total = 0;
  for (const FileChange& change : changes) {
    // Saturating: counts come from parsed diffs, but a sum never wraps.
    total = support::saturating_add(total, change.additions);
    // Deletions weigh as much as additions: 30 added and 25 deleted lines make 55, too many for
    // the quick team.
    total = support::saturating_add(total, change.deletions);
  }
  return total;
}

// Appends the security agent last, unless the override is off or the agent is already listed.
// Under the override, a configured "team-quick" with its preset members becomes tovi, ilbra,
// quarn, elvy.
TeamSelection with_security_agent(TeamSelection selection) {
  if (selection.security_override && std::find(selection.agents.begin(), selection.agents.end(),
                                               SECURITY_AGENT_NAME) == selection.agents.end()) {
    selection.agents.emplace_back(SECURITY_AGENT_NAME);
  }
  return selection;
}

std::string base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool is_infrastructure_agent(std::string_view name) {
  return std::find(INFRASTRUCTURE_AGENTS.begin(), INFRASTRUCTURE_AGENTS.end(), name) !=
         INFRASTRUCTURE_AGENTS.end();
}

const TeamRegistry& team_registry() {
  // The language guarantees a single initialisation even when several threads arrive here first.
  static const TeamRegistry registry = detail::build_team_registry();
  return registry;
}

TeamSelection select_team(const std::vector<FileChange>& file_changes, const PrescanResult* shared,
                          const Tuning* config) {
  return detail::select_team_in(team_registry(), file_changes, shared, config);
}

namespace detail {

TeamRegistry build_team_registry(const std::optional<std::filesystem::path>& teams_dir) {
  TeamRegistry registry = TEAM_PRESETS;
  try {
    for (const auto& [team_id, config] : squad::load_all_teams(teams_dir)) {
      auto it = std::find_if(registry.begin(), registry.end(),
                             [&](const auto& entry) { return entry.first == team_id; });
      // A team file with a preset's id replaces the whole member list but keeps the preset's
      // position; a new id goes to the end.
      if (it != registry.end()) {
        it->second = config.agents();
      } else {
        registry.emplace_back(team_id, config.agents());
      }
    }
  } catch (const std::exception& e) {
    // If loading itself throws, the registry is just the presets. Without this catch the exception
    // would leave team_registry() and stop the routing of the review.
    Log::agent().warning("Failed to load team YAMLs: %s", std::string(e.what()));
  }
  return registry;
}

bool needs_security_override(const std::vector<FileChange>& file_changes,
                             const PrescanResult* shared) {
  if (shared != nullptr) {
    for (const std::string& area : shared->risk_areas) {
      // The lowered area must equal a listed word as a whole: "Secrets" turns the override on,
      // "secrets handling" does not.
      const std::string lowered = utf8::lower(area);
      if (std::find(SECURITY_RISK_AREAS.begin(), SECURITY_RISK_AREAS.end(), lowered) !=
          SECURITY_RISK_AREAS.end()) {
        return true;
      }
    }
  }
  for (const FileChange& change : file_changes) {
    // Only the last path component is tested, in lower case: "src/User_Auth.py" matches "*auth*",
    // while "auth/readme.md" does not.
    const std::string name = utf8::lower(base_name(change.file_path));
    for (std::string_view pattern : SECURITY_FILE_PATTERNS) {
      if (support::wildcard_match(pattern, name)) return true;
    }
  }
  return false;
}

std::string detect_primary_language(const std::vector<FileChange>& file_changes) {
  std::vector<std::pair<std::string_view, int64_t>> tally;  // in order of first appearance
  for (const FileChange& change : file_changes) {
    const std::string_view language = prescan::language_of(change.file_path);
    // Files without a known language have no vote, so one swift file among ten unknown ones
    // decides.
    if (language.empty()) continue;
    auto it = std::find_if(tally.begin(), tally.end(),
                           [&](const auto& entry) { return entry.first == language; });
    if (it == tally.end()) {
      tally.emplace_back(language, 1);
    } else {
      ++it->second;
    }
  }
  const std::pair<std::string_view, int64_t>* best = nullptr;
  for (const auto& entry : tally) {
    // The strict comparison keeps the earlier entry on a tie: swift, kotlin, kotlin, swift tallies
    // 2 and 2 and gives swift.
    if (best == nullptr || entry.second > best->second) best = &entry;
  }
  return best == nullptr ? std::string() : std::string(best->first);
}

TeamSelection select_team_in(const TeamRegistry& registry,
                             const std::vector<FileChange>& file_changes,
                             const PrescanResult* shared, const Tuning* config) {
  const bool override_on = needs_security_override(file_changes, shared);
  // Naming the default team in the configuration counts as no choice, so size and language still
  // decide.
  if (config != nullptr && !config->agents_team.empty() && config->agents_team != DEFAULT_TEAM) {
    const std::string& team = config->agents_team;
    std::vector<std::string> members;
    // An id the registry lacks borrows the default team's members, while the name and reason below
    // keep the configured id.
    if (const auto* found = find_team(registry, team)) {
      members = *found;
    } else if (const auto* fallback = find_team(registry, DEFAULT_TEAM)) {
      members = *fallback;
    }
    return with_security_agent({.team_name = team,
                                .agents = members,
                                .security_override = override_on,
                                .reason = "team set by config: " + team});
  }
  const int64_t total = total_changed_lines(file_changes);
  // Totals up to 49 stop here unless the override is on; 50 to 500 go on to the language test, and
  // 501 is the first total to get the full team.
  if (total < QUICK_THRESHOLD_LINES && !override_on) {
    return {.team_name = "team-quick",
            .agents = members_of(registry, "team-quick"),
            .security_override = false,
            .reason = "small diff (" + std::to_string(total) + " lines < " +
                      std::to_string(QUICK_THRESHOLD_LINES) + " — quick review)"};
  }
  if (total > FULL_REVIEW_THRESHOLD_LINES) {
    return with_security_agent({.team_name = "team-full-review",
                                .agents = members_of(registry, "team-full-review"),
                                .security_override = override_on,
                                .reason = "large diff (" + std::to_string(total) + " lines > " +
                                          std::to_string(FULL_REVIEW_THRESHOLD_LINES) +
                                          " — full review)"});
  }
  const std::string language = detect_primary_language(file_changes);
  for (const auto& [lang, team] : LANG_TO_TEAM) {
    // The mapped team has to be a preset, yet its members are read from the registry first, so a
    // team file can still change them.
    if (language.empty() || lang != language || find_team(TEAM_PRESETS, team) == nullptr) continue;
    return with_security_agent({.team_name = std::string(team),
                                .agents = members_of(registry, team),
                                .security_override = override_on,
                                .reason = "language-based team for " + language});
  }
  return with_security_agent({.team_name = std::string(DEFAULT_TEAM),
                              .agents = members_of(registry, DEFAULT_TEAM),
                              .security_override = override_on,
                              .reason = "default full review team"});
}

}  // namespace detail

}  // namespace praxo::core::switchyard
