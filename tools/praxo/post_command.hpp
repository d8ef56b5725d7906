// `praxo review --post`: where the pull request lives (the CI job's own variables, or --platform,
// --pr, --repo and --api-url), its diff fetched from the platform, and the posting of a finished
// review through the platform backend, the stores, the tracker and the poster, optionally followed
// by the fix-suggestion run. Missing or contradictory settings are usage errors; a platform that
// cannot be reached is a CommandError; no token is ever printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "praxo_core/comments/recap.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/core/models.hpp"
#include "praxo_core/core/pipeline.hpp"
#include "praxo_core/core/roster.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/core/venues.hpp"
#include "praxo_core/support/budget.hpp"
#include "tools/praxo/cli.hpp"

namespace praxo::comments::wharf {
class BitbucketAdapter;
}  // namespace praxo::comments::wharf

namespace praxo::cli {

// Posting's deadline is this many times the reviewer time-out (agent_timeout_seconds, at least
// 1 s): a platform that hangs or keeps rate-limiting ends the posting then, whatever the
// number of comments, and what is left is reported lost.
inline constexpr int64_t POSTING_BUDGET_FACTOR = 2;
[[nodiscard]] std::chrono::seconds posting_budget(int64_t agent_timeout_seconds);
// The last part of posting, held back from its writes: a write whose answer is lost (a hang, a
// cut connection) is looked for on the pull request then, so that the run reports lost only
// what is not there. Half a reviewer time-out.
[[nodiscard]] std::chrono::milliseconds look_reserve(int64_t agent_timeout_seconds);
// One reviewer time-out (at least 1 s): the deadline of the judgements of earlier findings inside
// posting, and of the whole fix-suggestion run after it.
[[nodiscard]] std::chrono::seconds step_budget(int64_t agent_timeout_seconds);

// The whole run's budget, counted in reviewer time-outs T (agent_timeout_seconds, at least
// 1 s) from the run's start: one T each for the reads before the review (the diff, the
// description, the target branch's files), reply tracking, the drift pass, the pre-analysis, the
// verifier, the resolution judgements, the fix suggestions and the build status's last word;
// two for synthesis and two for posting (RUN_BUDGET_PHASES in all); and two per reviewer when
// they run one after another, two for all of them when they run in parallel. Each phase keeps
// its own bound inside it; the run's bound catches whatever a phase's does not.
inline constexpr int64_t RUN_BUDGET_PHASES = 12;
// The reviewers of the built-in agents; each custom agent definition adds one.
inline constexpr int64_t BUILT_IN_REVIEWERS = 4;
// How many reviewers a run may start at most, the N of run_budget_span: the built-in ones and
// each custom agent definition the roster would read, the target branch's (`target`) in a
// pull-request job, else the files of `custom_agents_dir`.
[[nodiscard]] int64_t reviewer_bound(
    const std::string& custom_agents_dir,
    const std::optional<std::vector<core::roster::AgentText>>& target);
[[nodiscard]] std::chrono::seconds run_budget_span(int64_t agent_timeout_seconds, int64_t reviewers,
                                                   bool parallel);

// The options --post adds to the review command.
[[nodiscard]] std::vector<std::string> post_valued_options();  // --platform --pr --repo --api-url
[[nodiscard]] std::vector<std::string> post_flags();           // --post --fix-suggestions
// The lines of the review's --help that describe them.
[[nodiscard]] std::string post_usage();

// The pull request to post to.
struct PostTarget {
  std::string platform;  // "github", "gitlab" or "bitbucket"
  int64_t pr_number = 0;
  std::string repo_owner;
  std::string repo_name;
  std::string project;  // GitLab: the project id or full path the API addresses
  std::string api_url;  // the platform's API root (GitLab: the server)
  bool operator==(const PostTarget&) const = default;
};

// From the flags, else the CI job's variables. Throws UsageError naming what is missing, and
// CommandError for a number of the job that names no pull request.
[[nodiscard]] PostTarget resolve_post_target(const Options& opts);
[[nodiscard]] PostTarget post_target_of(const core::venues::CiJob& job);

// The CI job the review runs for, from the flags and the job's variables: with --post checked as
// resolve_post_target checks it; without, possibly no pull request at all.
[[nodiscard]] core::venues::CiJob review_job(const Options& opts);

// The platform backend with the token from the environment (GITHUB_TOKEN, GITLAB_TOKEN,
// BITBUCKET_USERNAME and BITBUCKET_API_TOKEN), reading the run's `account` decision when given.
// Throws CommandError when the token is missing. Its requests are sent under `budget`.
[[nodiscard]] std::unique_ptr<core::hostlink::Hostlink> make_post_adapter(
    const PostTarget& target, const support::RunBudget& budget = {},
    std::shared_ptr<core::hostlink::AccountSession> account = nullptr);

// Where the pull request lives, for the review's reply tracking, with the run's account decision
// that every client of the run shares; none without --post. Throws UsageError for
// --fix-suggestions without --post.
[[nodiscard]] std::optional<core::models::Briefing> post_briefing(const Options& opts);

// With --post, the pull request's head commit the job names, when the checkout holds it: the
// review's suggestions are anchored on its lines, whatever the job checked out (a merge result).
// "" otherwise (the working tree stands in), with a warning when the checkout lacks it.
[[nodiscard]] std::string reviewed_commit(const Options& opts, std::ostream& err);

// The pull request's changed files, fetched from the platform (used when --diff is not given).
// A file GitLab sends without its diff is read from the job's checkout (the current folder)
// when that holds both commits; a file left without a diff carries its reason.
// Every request of it is sent under `budget`. `cut`, when given, is set to what the platform
// left out of a listing it cut ("" when whole).
[[nodiscard]] std::vector<core::models::FileChange> fetch_post_diff(
    const Options& opts, const support::RunBudget& budget = {}, std::string* cut = nullptr);

// The Bitbucket build status of the commit under review (BITBUCKET_COMMIT, which a Pipelines
// job sets to the pull request's head): in progress from the start of the review, then its
// outcome. A run that ends before `finish` (an error on the way) leaves it failed, never in
// progress. Failures to set it are warnings; the review goes on. Each status is sent under the
// budget the status was last handed, and within one reviewer time-out of its own.
class BuildStatus {
 public:
  // Null unless the review is posted to Bitbucket; says on `err` when no commit is known. The
  // first status is sent under `budget`, within `timeout` of its own.
  [[nodiscard]] static std::unique_ptr<BuildStatus> start(
      const Options& opts, std::ostream& err, const support::RunBudget& budget = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  BuildStatus(std::unique_ptr<comments::wharf::BitbucketAdapter> adapter, std::string commit);
  ~BuildStatus();
  BuildStatus(const BuildStatus&) = delete;
  BuildStatus& operator=(const BuildStatus&) = delete;
  // The run's budget once it is known; the outcome is sent under it.
  void set_run_budget(const support::RunBudget& budget);
  void finish(bool passed, const std::string& description);
  // How long one status may take at most (T).
  void set_status_timeout(std::chrono::milliseconds timeout) { status_timeout_ = timeout; }

 private:
  void send(const std::string& state, const std::string& description);
  std::unique_ptr<comments::wharf::BitbucketAdapter> adapter_;
  std::string commit_;
  support::RunBudget budget_{};
  std::chrono::milliseconds status_timeout_{60'000};
  bool finished_ = false;
};

// The findings earlier runs posted on the pull request, read back from the system's own
// comments on the platform (never from a file the pull request could commit), as the synthesis
// agent reads them (TOML); empty without a posting or a finding comment. A listing that cannot
// be read is warned of on `err` and shows nothing. Read under `budget`, as the run's `account`
// decides whose comments are the system's; the listing read is kept on `account` for the
// run's other readers before the review (Bitbucket's reply tracking) until a client of the run
// writes a comment. Posting looks afresh.
[[nodiscard]] std::string prior_findings_toml(
    const Options& opts, std::ostream& err, const support::RunBudget& budget = {},
    std::shared_ptr<core::hostlink::AccountSession> account = nullptr);

// What a finished review hands to the posting.
struct PostInputs {
  const std::vector<core::models::ReviewResult>& results;
  const std::vector<core::models::FileChange>& changes;
  std::string fallback_mode = "normal";
  const core::compass::DriftResult* drift_result = nullptr;
  // The fix run's model, and the tracker's (the synthesis client when there is one); without
  // either, earlier comments whose finding is gone are resolved without asking a model.
  std::shared_ptr<core::conduit::Conduit> client{};
  std::shared_ptr<core::conduit::Conduit> synthesis_client{};
  // The commit whose file text the fix suggestions are made from; empty: the working tree.
  std::string reviewed_commit{};
  // A line of the system's own the summary comment ends with ("" for none).
  std::string summary_note{};
  // The changed files the review did not read, named in the summary with their reasons.
  std::vector<comments::recap::LeftOutFile> left_out{};
  // What the noise filters set aside this run: not posted, and not taken for fixed either.
  std::vector<core::models::ReviewResult> set_aside{};
  // The run's budget: posting takes its share of it (posting_budget), the fix suggestions one
  // time-out after (step_budget).
  support::RunBudget budget{};
  // When given, receives the line that says what did not reach the pull request ("" when all
  // did), as it goes to standard error.
  std::string* failure = nullptr;
  // Why the review is incomplete (a cut listing), for the summary's verdict; "" when whole.
  std::string incomplete{};
  // The run's account decision for the platform (post_briefing's); none: the posting decides
  // its own.
  std::shared_ptr<core::hostlink::AccountSession> account{};
  // The finding categories the review's reviewers covered (RunOutcome::reviewed_categories):
  // only these are shown clean in the summary, and none means no file was reviewed.
  std::vector<std::string> reviewed_categories{};
};

// The files a run left out, as the summary names them.
[[nodiscard]] std::vector<comments::recap::LeftOutFile> left_out_files(
    const std::vector<core::models::FileChange>& excluded);

// Posts the review; with --fix-suggestions also runs the fix-suggestion run on GitHub and
// GitLab. The poster's result lines go to standard output. EXIT_FAILED when any post failed.
[[nodiscard]] int post_review(const Options& opts, const core::tuning::Tuning& config,
                              const PostInputs& inputs, std::ostream& out, std::ostream& err);
[[nodiscard]] int post_review(const Options& opts, const core::tuning::Tuning& config,
                              const std::vector<core::models::FileChange>& changes,
                              const core::pipeline::RunOutcome& outcome,
                              const core::pipeline::ReviewPipeline& pipe,
                              std::vector<core::models::ReviewResult> set_aside, std::ostream& out,
                              std::ostream& err, const std::string& summary_note = "",
                              const std::string& incomplete = "",
                              const support::RunBudget& budget = {}, std::string* failure = nullptr,
                              std::shared_ptr<core::hostlink::AccountSession> account = nullptr);

}  // namespace praxo::cli
