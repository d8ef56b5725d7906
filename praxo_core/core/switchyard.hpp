// Routing: which team a review starts from (configuration, diff size, language, the security
// override), which of the loaded agents run (team membership, trigger rules, a floor of
// reviewers, the orchestrator's picks), and how changed files are spread over agents. Pure
// functions over their arguments and a team registry built once per process; nothing here logs
// or catches, except the registry build, which logs one warning when team files fail to load.
//
//   auto [selection, agents] = route(changes, loaded, describe, &prescan, &config);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/core/models.hpp"
#include "praxo_core/core/prescan.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::switchyard {

using models::FileChange;
using prescan::PrescanResult;
using tuning::Tuning;

// An ordered table from team id to its ordered member agent ids.
using TeamRegistry = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The built-in teams, in this order: full review, quick, lean, mobile, security focus.
extern const TeamRegistry TEAM_PRESETS;

inline constexpr std::string_view DEFAULT_TEAM = "team-full-review";
inline constexpr std::string_view SECURITY_AGENT_NAME = "elvy";
inline constexpr int64_t QUICK_THRESHOLD_LINES = 50;
inline constexpr int64_t FULL_REVIEW_THRESHOLD_LINES = 500;

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> LANG_TO_TEAM{{
    {"swift", "team-swift-ios"},
    {"kotlin", "team-swift-ios"},
}};
inline constexpr std::array<std::string_view, 7> SECURITY_RISK_AREAS{
    "authentication", "authorization", "authorisation", "cryptographic",
    "secrets",        "injection",     "credentials"};
inline constexpr std::array<std::string_view, 9> SECURITY_FILE_PATTERNS{
    "*.env", "*.cert", "*.sql", "*.pem", "*.key", "*password*", "*token*", "*auth*", "*secret*"};

// The orchestrator, the synthesis agent and the verifier: never counted as reviewers.
inline constexpr std::array<std::string_view, 3> INFRASTRUCTURE_AGENTS{"orvan", "ilbra", "quarn"};
[[nodiscard]] bool is_infrastructure_agent(std::string_view name);

// The team chosen for one review and, after routing, the agents its algorithm kept.
struct TeamSelection {
  std::string team_name;
  std::vector<std::string> agents;
  bool security_override = false;
  std::string reason;
  std::vector<std::string> algorithm_filtered_agents{};
  bool operator==(const TeamSelection&) const = default;
};

// The process-wide registry: the presets overlaid by the delivered team files, built on first
// use and never rebuilt.
[[nodiscard]] const TeamRegistry& team_registry();

// `shared` and `config` may be null (no prescan, no configuration).
[[nodiscard]] TeamSelection select_team(const std::vector<FileChange>& file_changes,
                                        const PrescanResult* shared = nullptr,
                                        const Tuning* config = nullptr);

// What routing reads of one agent: its name and its trigger mapping ({"trigger_patterns": [...],
// "triggers": {...}}, empty for an agent without a definition).
struct AgentView {
  std::string name;
  support::Json agent_def = support::Json::object();
};

// The trigger mapping of an agent: empty without a definition (null), else its trigger patterns
// and an empty "triggers" mapping.
[[nodiscard]] support::Json agent_def_from(const std::vector<std::string>* trigger_patterns);

// Whether an agent's triggers fire on the changes; an agent without triggers always runs.
// Throws std::invalid_argument when the mapping's entries have the wrong shape.
[[nodiscard]] bool evaluate_triggers(std::string_view agent_name,
                                     const std::vector<FileChange>& file_changes,
                                     const support::Json& agent_def);

// The selection and the positions in `available_agents` of the agents to run, in order.
struct RouteResult {
  TeamSelection selection;
  std::vector<std::size_t> agents;
};
[[nodiscard]] RouteResult route_views(const std::vector<FileChange>& file_changes,
                                      const std::vector<AgentView>& available_agents,
                                      const PrescanResult* shared = nullptr,
                                      const Tuning* config = nullptr);

// Routing over the caller's own agent objects: `describe(agent)` gives the AgentView of each;
// the returned list holds the same objects (copies of the handles) as `available_agents`.
template <class Agent, class Describe>
[[nodiscard]] std::pair<TeamSelection, std::vector<Agent>> route(
    const std::vector<FileChange>& file_changes, const std::vector<Agent>& available_agents,
    Describe&& describe, const PrescanResult* shared = nullptr, const Tuning* config = nullptr) {
  std::vector<AgentView> views;
  views.reserve(available_agents.size());
  for (const Agent& agent : available_agents) views.push_back(describe(agent));
  RouteResult routed = route_views(file_changes, views, shared, config);
  std::vector<Agent> chosen;
  chosen.reserve(routed.agents.size());
  for (std::size_t index : routed.agents) chosen.push_back(available_agents[index]);
  return {std::move(routed.selection), std::move(chosen)};
}

// Agent name -> the paths of the changes at its positions (i modulo the number of names), keys in
// order of first appearance; empty when there are no names.
using FileAssignment = std::vector<std::pair<std::string, std::vector<std::string>>>;
[[nodiscard]] FileAssignment assign_files_to_agents(const std::vector<std::string>& agent_names,
                                                    const std::vector<FileChange>& file_changes);

namespace detail {
// The presets overlaid by the team files of `teams_dir` (none: the delivered folder); a failure
// logs "Failed to load team YAMLs: %s" on the agent channel and keeps what was built so far.
[[nodiscard]] TeamRegistry build_team_registry(
    const std::optional<std::filesystem::path>& teams_dir = std::nullopt);
[[nodiscard]] TeamSelection select_team_in(const TeamRegistry& registry,
                                           const std::vector<FileChange>& file_changes,
                                           const PrescanResult* shared, const Tuning* config);
[[nodiscard]] bool needs_security_override(const std::vector<FileChange>& file_changes,
                                           const PrescanResult* shared);
// The most common language of the changes (ties: the one met first); empty when none is known.
[[nodiscard]] std::string detect_primary_language(const std::vector<FileChange>& file_changes);
[[nodiscard]] bool match_glob(std::string_view file_path, std::string_view pattern);
[[nodiscard]] bool agent_matches_ai_suggestion(std::string_view agent_name,
                                               const std::vector<std::string>& ai_suggestions);
// The refinement by the orchestrator's picks, over positions in `available`.
[[nodiscard]] std::vector<std::size_t> apply_ai_routing_signal(
    const std::vector<std::size_t>& filtered, const std::vector<AgentView>& available,
    const PrescanResult* shared, const std::vector<FileChange>& file_changes);
}  // namespace detail

}  // namespace praxo::core::switchyard
