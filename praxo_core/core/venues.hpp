// Deployment surfaces and the per-surface agent time-outs: which surface this process runs in,
// and the time-out of a surface with the project's own values laid over the built-in ones; and
// the CI job the process runs for (platform, pull request, repository, API root, credentials),
// read in this one place so every platform client of a run addresses the same server. Nothing
// here throws: a CI value that is there but unusable is reported in the job's `problem`.
//
//   int64_t secs = resolve_surface_timeout(config.venues, detect_surface());   // 600 by default
//   CiJob job = detect_ci_job({.api_url = "http://127.0.0.1:8080"});      // job.api_url
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace praxo::core::venues {

// Surface names: "/praxo-local" (never detected), "ci", "cli".
using Surface = std::string;
// "ci" or "cli".
using DetectedSurface = std::string;
// Surface name -> seconds, in the order given.
using SurfaceTimeouts = std::vector<std::pair<std::string, int64_t>>;

// "/praxo-local" 1200, "ci" 600, "cli" 600.
extern const SurfaceTimeouts BUILT_IN_VENUES;

// "ci" when BITBUCKET_BUILD_NUMBER is set and not empty, else "cli"; read at every call.
[[nodiscard]] DetectedSurface detect_surface();

// The project's value for `surface`, else the built-in one, else the built-in "cli" value.
[[nodiscard]] int64_t resolve_surface_timeout(const SurfaceTimeouts& user_venues,
                                              std::string_view surface);

// The public services, where a run goes when neither the command line nor the job names a server.
inline constexpr std::string_view PUBLIC_GITHUB_API_URL = "https://api.github.com";
inline constexpr std::string_view PUBLIC_GITLAB_URL = "https://gitlab.com";
inline constexpr std::string_view PUBLIC_BITBUCKET_API_URL = "https://api.bitbucket.org/2.0";

// What the command line says about the job; each non-empty value wins over the job's variables.
struct CiGiven {
  std::string platform{};              // "github", "gitlab" or "bitbucket"
  std::optional<int64_t> pr_number{};  // already checked with `parse_pr_number`
  std::string repository{};            // "owner/name"; GitLab: the project's full path
  std::string api_url{};               // the platform's API root (GitLab: the server)
};

struct CiCredentials {
  std::string username;  // Bitbucket: the user name or the account's e-mail; "" elsewhere
  std::string token;     // GITHUB_TOKEN, GITLAB_TOKEN or BITBUCKET_API_TOKEN; "" when unset
  bool operator==(const CiCredentials&) const = default;
};

struct CiJob {
  std::string platform;              // "" when neither the command line nor a CI job names one
  std::optional<int64_t> pr_number;  // none when the job is no pull-request job
  std::string repository;            // "" when unknown; not split, callers split as they need
  std::string project;               // GitLab: the project id when the job gives one, else
                                     // `repository`
  std::string api_url;               // the one API root of the run; "" without a platform
  CiCredentials credentials;
  // Why a number the job hands over was not taken ("CI_MERGE_REQUEST_IID is not a pull-request
  // number: '1e3'"); "" when there is none. `pr_number` is then none.
  std::string problem;
  // The pull request's head commit as the job names it (GitHub: the event's
  // pull_request.head.sha; GitLab: CI_MERGE_REQUEST_SOURCE_BRANCH_SHA in a merged-results
  // pipeline, else CI_COMMIT_SHA; Bitbucket: BITBUCKET_COMMIT), which may differ from what the job
  // checked out (a merge result). "" when the job names none or the pull request is not the job's.
  std::string head_commit{};
  // The branch the pull request goes into, as the CI job names it (GITHUB_BASE_REF,
  // CI_MERGE_REQUEST_TARGET_BRANCH_NAME, BITBUCKET_PR_DESTINATION_BRANCH); "" when the job names
  // none or the pull request was given on the command line.
  std::string target_branch{};
  bool operator==(const CiJob&) const = default;
};

// The job from `given` and, for what it leaves open, the CI variables of GitHub Actions
// (GITHUB_ACTIONS, GITHUB_PR_NUMBER, GITHUB_REPOSITORY), Bitbucket Pipelines (BITBUCKET_PR_ID,
// BITBUCKET_WORKSPACE) or GitLab CI (GITLAB_CI, CI_MERGE_REQUEST_IID, GITLAB_MR_IID), tested in
// the order Bitbucket, GitHub, GitLab; read at every call.
[[nodiscard]] CiJob detect_ci_job(const CiGiven& given = {});

// The API root of `platform` for this run: `given` when not empty, else PRAXO_GITHUB_API_URL /
// PRAXO_BITBUCKET_API_URL, else the CI job's own variable (GITHUB_API_URL; CI_API_V4_URL, then
// CI_SERVER_URL), else the public service. Without trailing "/"; GitLab's is the server (no
// "/api/v4"), Bitbucket's ends in "/2.0". "" for a platform that is none of the three.
[[nodiscard]] std::string platform_api_root(std::string_view platform, std::string_view given = {});

// The credentials the CI job holds for `platform`.
[[nodiscard]] CiCredentials ci_credentials(std::string_view platform);

// A pull-request number from outside: a whole number from 1 up, in decimal digits alone (blanks
// around it allowed); none for anything else, so "1e300" or "-5" never names a pull request.
[[nodiscard]] std::optional<int64_t> parse_pr_number(std::string_view text);

}  // namespace praxo::core::venues
