// The driver of one review: parses and size-checks the diff, filters it, runs the intent-drift
// pass, the orchestrated review (shared pre-analysis, priming, routing, reviewer runs with the
// rate-limit cascade, consolidation) or the single-pass review, then the verdict and the metrics
// flush. Provider failures of single reviewers are absorbed; a run in which every reviewer failed
// raises AllAgentsFailedError; parse, review-wiring and flush errors reach the caller.
//
//   ReviewPipeline pipeline(config);
//   RunOutcome out = pipeline.run("pr.diff");
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/comments/_tether.hpp"
#include "praxo_core/comments/_verifier.hpp"
#include "praxo_core/comments/consolidator.hpp"
#include "praxo_core/core/blurb.hpp"
#include "praxo_core/core/briefing.hpp"
#include "praxo_core/core/compass.hpp"
#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/launcher.hpp"
#include "praxo_core/core/metrics.hpp"
#include "praxo_core/core/models.hpp"
#include "praxo_core/core/prescan.hpp"
#include "praxo_core/core/reply_tracking/strategies.hpp"
#include "praxo_core/core/roster.hpp"
#include "praxo_core/core/ruling.hpp"
#include "praxo_core/core/switchyard.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::pipeline {

using Json = praxo::support::Json;
using models::AIReview;
using models::FileChange;

inline constexpr std::string_view ALL_AGENTS_FAILED_MESSAGE =
    "All agents failed \u2014 review aborted. Check API credentials, credit balance, and network "
    "connectivity.";
inline constexpr std::string_view DIFF_LIMIT_PATH = "[diff-limit]";

// The most findings of one reviewer's reply that enter consolidation: each few of them cost one
// synthesis call, and a reply far beyond this is noise, not review. The most severe are kept.
inline constexpr std::size_t MAX_FINDINGS_PER_REPLY = 50;

// A reviewer's findings as they enter consolidation: at most MAX_FINDINGS_PER_REPLY, the most
// severe first (high, medium, low, info; then the more confident), in their order otherwise.
[[nodiscard]] std::vector<AIReview> capped_findings(std::vector<AIReview> findings);

// Every reviewer of a non-empty pool failed; the message is fixed, the first failure travels in
// first_error.
class AllAgentsFailedError : public std::runtime_error {
 public:
  explicit AllAgentsFailedError(std::string first_error)
      : std::runtime_error(std::string(ALL_AGENTS_FAILED_MESSAGE)),
        first_error(std::move(first_error)) {}
  std::string first_error;
};

// One result of a run (a consolidated finding, a single-pass file review or the diff-size
// refusal) is the shared record, so the poster reads it without this module.
using models::ReviewResult;

struct RunOutcome {
  std::vector<ReviewResult> results;
  std::vector<FileChange> excluded;
  // The files the reviewers ran on: none when no reviewer ran.
  int64_t files_reviewed = 0;
  std::vector<std::string> failed_agents;
  // The finding categories of the reviewers that ran on those files and finished, each once in
  // sorted order; a category no reviewer covered is not among them.
  std::vector<std::string> reviewed_categories{};
};

// ---- diff-size check ---------------------------------------------------------------------------

struct DiffLimitResult {
  bool exceeded = false;
  int64_t total_lines = 0;  // additions plus deletions over the whole diff
  int64_t limit = 0;
  std::string suggestion{};  // what the user can do; empty when not exceeded
};

// The whole diff (every file's additions plus deletions) against a limit; a limit of 0 or below
// means no limit.
[[nodiscard]] DiffLimitResult check_diff_limit(const std::vector<FileChange>& changes,
                                               int64_t max_diff_lines);

// The same check on bytes: the diff text of every file against a byte budget (0 or below: none).
// `per_file` words the advice for files each over review.max_file_bytes.
[[nodiscard]] DiffLimitResult check_diff_bytes(const std::vector<FileChange>& changes,
                                               int64_t max_bytes, bool per_file = false);

// ---- records and counting ----------------------------------------------------------------------

inline constexpr std::pair<std::string_view, std::string_view> SEVERITY_NORMALISE{"critical",
                                                                                  "high"};

// Model values that the finding record refuses are clamped (confidence, line) or, when nothing
// usable is left (no path), make the conversion return none; `warn` hears one text per repair.
[[nodiscard]] std::optional<comments::models::AgentFinding> air_to_agent_finding(
    const AIReview& air, const std::function<void(const std::string&)>& warn = {});
[[nodiscard]] Json consolidated_to_dict(const comments::models::ConsolidatedFinding& finding);
// The findings of a response as the poster reads them (comments::recap::read_findings); empty
// when there are none or the text cannot be read. Never throws.
[[nodiscard]] std::vector<Json> count_findings(std::string_view response);
// One result per finding, in order: a reply that holds several findings (a single-pass file
// review) is split so each is filtered, counted and reported on its own, as a consolidated
// finding is; a result with one finding or none, or with an error, stays as it is.
[[nodiscard]] std::vector<ReviewResult> one_finding_each(std::vector<ReviewResult> results);
// Findings of these severities (lower-cased) over the results without an error; entries that are
// not objects, or whose severity is not text, count for nothing.
[[nodiscard]] int64_t count_severity(const std::vector<ReviewResult>& results,
                                     const std::vector<std::string>& severities);

// ---- rate-limit cascade ------------------------------------------------------------------------

inline constexpr std::string_view FB_NORMAL = "normal";
inline constexpr std::string_view FB_FILE_ASSIGNED = "file_assigned";
inline constexpr std::string_view FB_CONTEXT_LITE = "context_lite";

using FileAssignments = std::vector<std::pair<std::string, std::vector<std::string>>>;

[[nodiscard]] std::optional<std::string> next_fallback(std::string_view mode);
// Whether a reviewer's run failed on a provider's rate limit: its failure was a RateLimitError
// (an HTTP 429 the client's own retries did not outlast). Decided by the failure's type, never by
// its text, which may quote any number ("4290 tokens") or a file named after a rate limit.
[[nodiscard]] bool is_rate_limit_error(const launcher::AgentRunResult& result);
[[nodiscard]] FileAssignments extract_orvan_file_assignments(
    const prescan::OrchestratorResponse* orchestrator_response,
    const std::vector<std::string>& reviewer_names, const std::vector<FileChange>& all_changes);
[[nodiscard]] std::vector<FileChange> build_agent_changes(
    std::string_view agent_name, std::string_view mode, const std::vector<FileChange>& all_changes,
    const FileAssignments& file_assignments);

// ---- error condensation ------------------------------------------------------------------------

[[nodiscard]] std::string extract_http_code(std::string_view error);
[[nodiscard]] std::string classify_error_body(std::string_view error);
[[nodiscard]] std::string short_error(std::string_view error, std::string_view error_type = {},
                                      std::string_view call_site = {});

// ---- pull-request context ----------------------------------------------------------------------

// Puts each agent's share of the description in front of its prompt; an agent whose lookup fails
// keeps its prompt.
void inject_briefing(const roster::AgentList& agents, const briefing::BriefingExtractor& extractor);

// ---- reply tracking ----------------------------------------------------------------------------

namespace strategies = reply_tracking::strategies;
using StrategyLookup =
    std::function<const strategies::ReplyTrackingStrategy*(std::string_view platform)>;

// The reply-tracking strategy of a platform, from the reply-tracking library beside this one,
// loaded on the first call; null for a platform without one, and when that library or its entry
// cannot be loaded (reviews then run without reply tracking).
[[nodiscard]] const strategies::ReplyTrackingStrategy* find_reply_strategy(
    std::string_view platform);

// The reply service of one run and what it classified, kept from the first phase for the second.
struct ReplyPhase {
  std::shared_ptr<strategies::WontFixReplyService> service;
  std::optional<strategies::WontFixClassification> classification;
  int64_t pr_number = 0;
};

// ---- consolidation wiring ----------------------------------------------------------------------

using PostProcessorPtr = std::shared_ptr<comments::models::FindingPostProcessor>;
using QuarnPostProcessorPtr = std::shared_ptr<comments::_verifier::QuarnVerifyPostProcessor>;
using TetherPostProcessorPtr = std::shared_ptr<comments::_tether::TetherPostProcessor>;

// The one place that fixes the chain's order: no-op dropper, verifier, block guard, unanchored
// extractor (which keeps a reference to `summary_sink`).
[[nodiscard]] std::vector<PostProcessorPtr> build_consolidation_postprocessors(
    const QuarnPostProcessorPtr& quarn_post_processor,
    const TetherPostProcessorPtr& orphan_guard_post_processor,
    std::vector<comments::models::ConsolidatedFinding>& summary_sink);

// What _build_consolidator hands back; `verifier` is kept here because the verifier
// post-processor only refers to it.
struct ConsolidatorParts {
  std::shared_ptr<comments::_verifier::QuarnVerifier> verifier;
  std::shared_ptr<comments::consolidator::Consolidator> consolidator;
  QuarnPostProcessorPtr quarn;
  TetherPostProcessorPtr tether;
};

inline constexpr std::string_view SHARED_CLIENT_MESSAGE =
    "the verifier and the synthesis agent must share the same reasoning-tier client";

struct FailedAgentDetail {
  std::string name;
  std::string error_type;
  std::string call_site;
  std::string reason;
  std::string timed_out;  // "true" or "false"
  bool operator==(const FailedAgentDetail&) const = default;
};

using MetricsPtr = std::shared_ptr<metrics::MetricsCollector>;
using ConduitPtr = std::shared_ptr<conduit::Conduit>;

// What the orchestrated review calls; tests replace members.
struct OrchestrationModules {
  std::function<roster::AgentList(const tuning::Tuning&, const ConduitPtr&,
                                  const roster::ReviewerTools&)>
      load_all_agents;
  std::function<launcher::ParallelRunResult(
      const std::vector<launcher::AgentPtr>&, const std::vector<FileChange>&,
      const prescan::PrescanResult*, const launcher::RunOptions&)>
      run_agents_parallel;
  std::function<prescan::PrescanResult(const std::vector<FileChange>&, conduit::Conduit&,
                                       std::string_view provider)>
      run_prescan;
  std::function<std::pair<switchyard::TeamSelection, roster::AgentList>(
      const std::vector<FileChange>&, const roster::AgentList&, const prescan::PrescanResult*,
      const tuning::Tuning*)>
      route;
  std::function<std::string(const prescan::OrchestratorResponse&)> format_selection_message;
  // Working directory stands for the repository root unless set.
  std::optional<std::filesystem::path> repo_root{};
};
[[nodiscard]] OrchestrationModules import_orchestration();

[[nodiscard]] MetricsPtr build_metrics_collector();
[[nodiscard]] ConduitPtr resolve_synthesis_client(const tuning::Tuning& config,
                                                  const ConduitPtr& main_client,
                                                  const MetricsPtr& metrics = nullptr);

class ReviewPipeline {
 public:
  // `config` is kept by reference: the reply phase's taught patterns reach the caller's record.
  explicit ReviewPipeline(tuning::Tuning& config, ConduitPtr client = nullptr,
                          MetricsPtr metrics = nullptr, ConduitPtr synthesis_client = nullptr);

  RunOutcome run(const std::filesystem::path& diff_path,
                 const std::optional<blurb::PRDescription>& pr_description = std::nullopt,
                 const std::optional<models::Briefing>& briefing = std::nullopt);
  // The same road over changes already parsed (the front end's standard input).
  RunOutcome run_changes(std::vector<FileChange> changes,
                         const std::optional<blurb::PRDescription>& pr_description = std::nullopt,
                         const std::optional<models::Briefing>& briefing = std::nullopt);

  tuning::Tuning& config;
  MetricsPtr metrics;
  ConduitPtr client;
  ConduitPtr synthesis_client;
  OrchestrationModules modules = import_orchestration();
  StrategyLookup get_strategy = find_reply_strategy;
  // Which consolidated results the run reports (false leaves one out). The caller's noise
  // filters plug in here, so the run's finding counts and verdict count what is reported.
  // Empty: every result. Called once per result, on the calling thread.
  std::function<bool(const ReviewResult&)> report_filter{};
  // The commit the review anchors on (the pull request's head), whose file text the verifier
  // and the block guard read, whatever the job checked out; empty: the working tree.
  std::string reviewed_commit{};
  // The findings earlier runs posted on the pull request, as the comment stores render them for
  // a prompt (TOML), shown to the synthesis agent so that it does not repeat them. Empty: none.
  std::string prior_findings_toml{};
  // The run's budget. Each run holds both clients to it, so every model call made with them
  // (reply tracking, the drift pass, the pre-analysis, the reviewers and their tool turns,
  // synthesis, the verifier, and what the caller makes with the clients after the run) ends by
  // its end, whatever its phase's own deadline allows. Unbounded: the phases' deadlines alone.
  praxo::support::RunBudget budget{};

  std::string last_fallback_mode{FB_NORMAL};
  std::vector<FailedAgentDetail> last_failed_agent_details{};
  std::vector<ruling::AgentStatus> last_agent_statuses{};
  std::optional<ruling::Ruling> last_ruling{};
  std::optional<compass::DriftResult> last_drift_result{};
  // Set when the run had reviewers and every one of them produced nothing usable or the review
  // was refused; read by the front end so "no findings" is never mistaken for a clean review.
  std::string last_run_note{};
  // Where ("path:line") an answer to a developer's reply, or the close of a thread the developer
  // settled, did not land in this run: work left undone, which the front end names.
  std::vector<std::string> last_replies_undone{};

  std::pair<std::vector<ReviewResult>, std::vector<std::string>> run_orchestration(
      const std::vector<FileChange>& included,
      const std::optional<blurb::PRDescription>& pr_description);
  std::pair<std::vector<ReviewResult>, std::vector<std::string>> run_simplified(
      const std::vector<FileChange>& included);
  void run_compass(const std::vector<FileChange>& included,
                   const blurb::PRDescription& pr_description);
  // Throws std::logic_error when synthesis and verification would not share one client.
  [[nodiscard]] ConsolidatorParts build_consolidator(
      const std::optional<std::string>& ilbra_system_prompt,
      const std::optional<std::string>& quarn_system_prompt,
      const std::map<std::string, std::string>& diff_by_file,
      const std::filesystem::path& repo_root,
      std::vector<comments::models::ConsolidatedFinding>& summary_sink);
  // The verifier's tally line and metrics; nothing when every counter is zero.
  void log_quarn_summary(const comments::_verifier::QuarnVerifyPostProcessor& quarn_post_processor,
                         const comments::_tether::TetherPostProcessor& orphan_guard_post_processor);

 private:
  RunOutcome run_parsed(std::vector<FileChange> changes,
                        const std::optional<blurb::PRDescription>& pr_description,
                        ReplyPhase& reply);
  // Clears what the last run left and holds the clients to this run's budget.
  void start_run();
  // Never throws: a failed first phase warns and leaves reply tracking out of this run.
  [[nodiscard]] ReplyPhase classify_replies(const std::optional<models::Briefing>& briefing);
  // Never throws for a failed answer.
  void answer_replies(ReplyPhase& reply);
  launcher::ParallelRunResult run_reviewers(const std::vector<launcher::AgentPtr>& reviewers,
                                            const std::vector<FileChange>& included,
                                            const prescan::PrescanResult& shared);
  std::vector<ReviewResult> consolidate(const launcher::ParallelRunResult& batch,
                                        const roster::AgentList& routed,
                                        const std::vector<FileChange>& included,
                                        const std::filesystem::path& repo_root);
  void log_verdict();
  // Leaves out the results report_filter refuses and takes their findings off the reviewers'
  // statuses: a reviewer whose every reported finding was left out counts as clean.
  void apply_report_filter(std::vector<ReviewResult>& results);
};

}  // namespace praxo::core::pipeline
