// The `resolve` command a CI step runs for a pull request: it detects the platform, repository and
// pull request from the CI variables, has the comment-resolution service resolve the fixed
// findings and prints one line of counts. A run that could not do its job (the platform's
// comments or the account could not be read, the configuration or the new findings could not
// be used) names why on standard error and exits 1, without the counts line; a fixed finding
// whose thread the platform refused to resolve is named with the reason and exits 1 (the thread
// stays open), as does a closed thread whose reply did not land; a usage error exits with 2.
//
//   int status = resolve::main({"--repo-path", ".", "--ticket", "PROJ-1"}, std::cout, std::cerr,
//                              "praxo resolve", make_service);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/comments/models.hpp"
#include "praxo_core/comments/resolution.hpp"
#include "praxo_core/core/venues.hpp"

namespace praxo::comments::resolve {

inline constexpr std::string_view DESCRIPTION = "Auto-resolve PR comments for fixed findings";
inline constexpr std::string_view NO_CONTEXT =
    "No PR context detected, skipping comment resolution.";
inline constexpr std::string_view FAILURE_PREFIX = "Warning: comment resolution failed: ";

// The service the command drives, built from the --repo-path value.
using ServiceFactory =
    std::function<std::unique_ptr<resolution::CommentResolutionService>(const std::string&)>;

// Runs the command once on `argv` (without the program name) with the service `service` builds;
// returns the exit status. `program` names the command in the usage text. The front end's
// `praxo resolve` is the one caller that builds the run's service (its budget, its key, the
// target's project file); the resolve program hands its step to it.
[[nodiscard]] int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                       std::string_view program, const ServiceFactory& service);

// The help text: usage, description and the options.
[[nodiscard]] std::string help_text(std::string_view program = "resolve");

// The CI context: all four set, or all four empty.
struct DetectedContext {
  std::optional<models::Platform> platform;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_name;
  std::optional<int64_t> pr_number;
  bool operator==(const DetectedContext&) const = default;
};

namespace detail {
// The CI job of core::venues::detect_ci_job as the command uses it: a job without a pull-request
// number (none, or one that names no pull request) or with a repository without "/" gives no
// context; the name keeps every "/" after the first.
[[nodiscard]] DetectedContext context_of(const core::venues::CiJob& job);
[[nodiscard]] DetectedContext detect_briefing();
}  // namespace detail

}  // namespace praxo::comments::resolve
