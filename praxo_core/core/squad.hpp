// Team files: one YAML file per team ("teams/team-<name>.yml" beside core/), the TeamConfig record
// each becomes, and three loaders. load_team throws (TeamNotFoundError, TeamValueError,
// TeamTypeError, or the YAML reader's and the file system's own errors); load_all_teams logs and
// skips a bad file; get_team_agents logs and answers empty for a missing or malformed team.
//
//   auto teams = praxo::core::squad::load_all_teams();   // {"team-quick": TeamConfig, ...}
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::squad {

// Keys of the `team` section that a file must give, tested in this order.
inline constexpr std::array<std::string_view, 2> REQUIRED_TEAM_FIELDS{"name", "id"};
inline constexpr std::string_view DEFAULT_TEAM_ICON = "🔍";
inline constexpr int64_t DEFAULT_TEAM_TIMEOUT_SECONDS = 90;

// One parsed team file.
struct TeamConfig {
  std::string id;
  std::string name;
  std::optional<std::string> icon = std::string(DEFAULT_TEAM_ICON);  // none: the file said null
  std::string description{};
  std::string when_to_use{};
  int64_t timeout_seconds = DEFAULT_TEAM_TIMEOUT_SECONDS;
  std::vector<std::string> primary_agents{};
  std::vector<std::string> secondary_agents{};
  std::vector<std::string> trigger_languages{};
  std::vector<std::string> trigger_file_patterns{};
  std::vector<std::string> trigger_keywords{};

  // Primary then secondary agents, each name once at its first place; a new list on every call.
  [[nodiscard]] std::vector<std::string> agents() const;

  bool operator==(const TeamConfig&) const = default;
};

// No team file at the path.
class TeamNotFoundError : public praxo::support::ConfigurationError {
 public:
  using ConfigurationError::ConfigurationError;
  ~TeamNotFoundError() override;
};

// The file breaks the team schema (missing section or field, wrong id, bad number, not UTF-8).
class TeamValueError : public praxo::support::ConfigurationError {
 public:
  using ConfigurationError::ConfigurationError;
  ~TeamValueError() override;
};

// A section or value of the wrong kind (a list where a mapping belongs, a null list, ...).
class TeamTypeError : public praxo::support::ConfigurationError {
 public:
  using ConfigurationError::ConfigurationError;
  ~TeamTypeError() override;
};

// An ordered mapping from team id to its record, in loading order.
using TeamTable = std::vector<std::pair<std::string, TeamConfig>>;

// The teams folder delivered with the package: "teams" beside the folder of this library.
[[nodiscard]] std::filesystem::path default_teams_dir();

// Reads "<teams_dir>/<team_id>.yml". The id must name a file inside the folder: one holding a
// path separator, or being "." or "..", is reported as not found.
[[nodiscard]] TeamConfig load_team(std::string_view team_id,
                                   const std::optional<std::filesystem::path>& teams_dir = {});

// Every "team-*.yml" of the folder that loads, in file-name order; bad files are logged on the
// agent channel and left out, a missing folder gives an empty table after a warning.
[[nodiscard]] TeamTable load_all_teams(const std::optional<std::filesystem::path>& teams_dir = {});

// The team's agents, or an empty list after a warning when the file is missing or breaks the
// schema; YAML, type and file-system errors reach the caller.
[[nodiscard]] std::vector<std::string> get_team_agents(
    std::string_view team_id, const std::optional<std::filesystem::path>& teams_dir = {});

namespace detail {
// One team document's top-level value; `source_path` is used in messages only.
[[nodiscard]] TeamConfig parse_team_yaml(const support::Json& raw, const std::string& source_path);
}  // namespace detail

}  // namespace praxo::core::squad
