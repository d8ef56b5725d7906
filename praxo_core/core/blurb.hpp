// A pull request's description: the PRDescription record with the seven sections cut out of its
// Markdown body, and the fetchers that read it from Bitbucket Cloud, GitHub or GitLab. Parsing
// never fails; fetching is best effort: every failure logs one "[blurb] Error fetching ..."
// warning on standard error (never a token) and answers none.
//
//   auto pr = PRDescription::parse("Add cache", "## Summary\nAdds a cache.");   // pr.summary
//   auto fetched = get_pr_description_from_env(42);   // none outside a CI job
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "praxo_core/core/venues.hpp"
#include "praxo_core/support/budget.hpp"

namespace praxo::core::blurb {

struct PRDescription {
  std::string title;
  std::string raw_description;
  std::string summary{};
  std::string background{};
  std::string changes{};
  std::string acceptance_criteria{};
  std::string testing{};
  std::string out_of_scope{};
  std::string dependencies{};

  // The record for `title` with the sections of `body` (a Markdown text).
  [[nodiscard]] static PRDescription parse(std::string title, std::string body);

  // The section of that field name ("summary", "out_of_scope", ...); null for any other name.
  [[nodiscard]] const std::string* section(std::string_view name) const;

  bool operator==(const PRDescription&) const = default;
};

inline constexpr std::string_view DEFAULT_GITLAB_URL = venues::PUBLIC_GITLAB_URL;
inline constexpr int64_t FETCH_TIMEOUT_SECONDS = 10;

// `api_root`: the platform's API root (Bitbucket: with or without "/2.0"); empty takes the run's
// root from the environment (venues::platform_api_root). The read goes out under `budget`, the
// run's when it is part of one: it ends with it, and a rate limit it meets holds the run's later
// writes to that platform.
[[nodiscard]] std::optional<PRDescription> get_bitbucket_pr_description(
    std::string_view workspace, std::string_view repo_slug, int64_t pr_id,
    std::string_view username, std::string_view token, std::string_view api_root = {},
    const support::RunBudget& budget = {});
[[nodiscard]] std::optional<PRDescription> get_github_pr_description(
    std::string_view owner, std::string_view repo, int64_t pr_id, std::string_view token,
    std::string_view api_root = {}, const support::RunBudget& budget = {});
[[nodiscard]] std::optional<PRDescription> get_gitlab_pr_description(
    std::string_view project_id, int64_t mr_id, std::string_view token,
    std::string_view base_url = DEFAULT_GITLAB_URL, const support::RunBudget& budget = {});

// "bitbucket", "github" or "gitlab" from the CI variables (venues::detect_ci_job); else none.
[[nodiscard]] std::optional<std::string> detect_platform_from_env();

// The description of the job's pull request, read from the job's API root with its credentials;
// none, silently, when the job lacks the pull request, the repository or the token. Under
// `budget` as the fetchers above.
[[nodiscard]] std::optional<PRDescription> get_pr_description(
    const venues::CiJob& job, const support::RunBudget& budget = {});

// The description of pull request `pr_id` of the CI job's repository; none, silently, when the
// platform's variables are incomplete.
[[nodiscard]] std::optional<PRDescription> get_pr_description_from_env(int64_t pr_id);

namespace detail {
// `text` percent-escaped as one path segment: "/" and every byte outside the unreserved set are
// escaped, and a segment of dots alone ("." or "..") is escaped too, so it is never resolved.
[[nodiscard]] std::string path_segment(std::string_view text);
// Whether a credential may travel to this address: https, or http to a loopback host.
[[nodiscard]] bool may_carry_token(std::string_view url);
}  // namespace detail

}  // namespace praxo::core::blurb
