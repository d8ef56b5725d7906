// Puts a finished review on its pull request: one inline comment per file and line (anchored to
// an added line, never posted twice, evicting resolved threads once at a platform's comment
// limit), automatic resolution of earlier comments whose finding is gone, and one summary comment
// kept current under a growing review revision. What is on the pull request decides: a comment
// listing that cannot be read posts nothing (named in the counts), a write whose answer was lost
// is looked for on the pull request before anything is sent again, and a summary that cannot be
// updated is never replaced by a second one. Platform failures are counted and reported as
// result lines; a finding that cannot be read or rendered is skipped with one warning; store
// errors and the tracker's own errors reach the caller of `post`.
//
//   Poster poster(hostlink, "github", Platform::GITHUB, fingerprints, shelf, diffs, tracker);
//   auto [posted, failed] = poster.post(7, results, "per-issue", "owner", "repo");
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/comments/archive.hpp"
#include "praxo_core/comments/composer.hpp"
#include "praxo_core/comments/models.hpp"
#include "praxo_core/comments/recap.hpp"
#include "praxo_core/comments/shelf.hpp"
#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/core/models.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/read.hpp"
#include "praxo_core/support/regex.hpp"

namespace praxo::comments::poster {

using praxo::core::models::ReviewResult;
using praxo::support::Json;
using recap::DriftResult;

// The opening of every summary comment's heading: "<marker> (Review #<n>)".
inline constexpr std::string_view PRAXO_SUMMARY_MARKER = "## 🤖 Praxo — Code Review";
// Group 1: the revision of a summary comment (searched, first occurrence).
inline constexpr std::string_view REVISION_PATTERN = R"(Review #(\d+))";
// Platforms that list the newest comment first: the summary is written once, after the inline
// comments, so that it stays on top.
inline constexpr std::array<std::string_view, 2> NEWEST_FIRST_PLATFORMS = {"bitbucket", "gitlab"};
// Platforms whose findings are anchored through a pinpoint.
inline constexpr std::array<std::string_view, 3> PINPOINT_PLATFORMS = {"bitbucket", "gitlab",
                                                                       "github"};
// Bitbucket's documented limit of comments on one pull request, named in the result line.
inline constexpr int64_t BITBUCKET_COMMENT_LIMIT = 200;
// Reads of the pull request's comment listings before a run gives up on one, and the pause
// before the second (doubled before each further one).
inline constexpr int LISTING_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds LISTING_RETRY_PAUSE{500};

// The compiled patterns (built once, when the library loads). The severity pattern reads
// "**<emoji> [HIGH]" back out of an earlier comment; its emoji alternation is the display table's.
[[nodiscard]] const support::Regex& revision_re();
[[nodiscard]] const support::Regex& finding_sev_re();

// The four severity counts, keyed "high", "medium", "low" and "info"; keys are never added.
using SeverityTotals = std::map<std::string, int64_t>;
[[nodiscard]] SeverityTotals zero_totals();
// The sum of the counts, saturating.
[[nodiscard]] int64_t sum_totals(const SeverityTotals& totals);

// ---- finding extraction ---------------------------------------------------------------------

struct FindingFields {
  std::string severity;  // lower-cased, "info" when absent; not mapped to the four levels
  std::string issue;
  std::string details;
  std::string recommendation;
  std::string category;
  int64_t line = 1;
  bool operator==(const FindingFields&) const = default;
};

// The normalised fields of one finding object (alias keys, first non-empty wins). Throws
// std::invalid_argument "finding is not a mapping" or "finding field '<key>' is not text".
[[nodiscard]] FindingFields extract_finding_fields(const Json& finding);

// One finding of a file-and-line group, recommendation before details.
struct GroupItem {
  std::string severity;
  std::string issue;
  std::string recommendation;
  std::string details;
  std::string category;
  Json finding;
};

// ---- the poster -----------------------------------------------------------------------------

// The summary renderer: the system's one by default, replaceable in tests.
using SummaryRenderer = std::function<std::string(const recap::SummaryArgs&)>;
// The system's summary renderer.
[[nodiscard]] SummaryRenderer default_summary_renderer();

// The arguments of `post` after the pull request and its results.
struct PostOptions {
  std::string comment_style = "per-issue";
  std::string repo_owner{};
  std::string repo_name{};
  std::string pr_label = "PR";
  std::string fallback_mode = "normal";
  bool show_reviewed_files = true;
  std::optional<Json> rating_cfg{};
  const DriftResult* drift_result = nullptr;  // passed unread to the renderer
};

struct PostCounts {
  int64_t posted = 0;
  int64_t failed = 0;
  // Whether the summary comment is on the platform after the run, and where each inline comment
  // that could not be posted would have gone ("path:line"): what a caller must report as lost.
  bool summary_posted = true;
  std::vector<std::string> lost{};
  // The comment listings that could not be read (as the platform names them): nothing that
  // depends on them was posted. `unread_by_deadline`: their read was cut by the deadline the
  // adapter's requests are sent under (time ran out; no platform refused them).
  std::vector<std::string> unread_listings{};
  bool unread_by_deadline = false;
  // The summary comment on the platform that could not be updated (it stays as it was), and
  // whether what it shows is this run's first draft of it rather than an earlier review.
  bool summary_not_updated = false;
  // Earlier findings gone from the review whose judgement did not come by its deadline: their
  // threads stay as they were.
  int64_t not_judged = 0;
  // Earlier findings gone from the review whose judgement the model failed to give (an error
  // status, a rate limit, an answer that could not be used), and why the first one failed:
  // their threads stay as they were too.
  int64_t judge_failed = 0;
  std::string judge_failure{};
  // The threads of fixed findings ("path:line") this run meant to close with their reply and did
  // not finish (a close or reply that failed, not a close the platform refuses the token): the
  // next run finishes them.
  std::vector<std::string> unfinished{};
  // The threads of earlier findings not yet fixed ("path:line") whose follow-up reply this run
  // meant to give and that is not on the platform: the next run gives it.
  std::vector<std::string> follow_ups_missing{};
  // The threads of earlier findings gone from the review ("path:line") whose replies could not be
  // read, so that whether the system or a person left them as they are is unknown: nothing was
  // closed or answered there. The next run looks again.
  std::vector<std::string> unread_threads{};
  bool summary_shows_first_draft = false;
  bool operator==(const PostCounts&) const = default;
};

// The summary comment found on the platform: its id as text and its revision. `earlier_id`: a
// summary the system wrote under an earlier token's account (known by its seal; only its author
// can edit it), the one found when the present account has none.
struct ScannedSummary {
  std::string comment_id;
  int64_t revision = 1;
  std::string earlier_id{};
  bool operator==(const ScannedSummary&) const = default;
};

class Poster {
 public:
  using DiffByFile = std::map<std::string, std::string>;

  // Keeps references to the collaborators (they must outlive the poster) and builds one
  // Composer; reads no file and sends no request.
  Poster(core::hostlink::Hostlink& adapter, std::string platform_str,
         models::Platform platform_enum, archive::FingerprintStore& dedup_store,
         shelf::SummaryStore& summary_store, DiffByFile diff_by_file,
         waymark::PriorTracker& waymark,
         std::shared_ptr<support::Clock> clock = support::system_clock());

  // Posts the review in the given style ("per-issue", anything else: the summary alone) and
  // returns the comments posted and failed (per-issue) or the results counted and unreadable.
  PostCounts post(int64_t pr_id, const std::vector<ReviewResult>& review_results,
                  const std::string& comment_style, const std::string& repo_owner,
                  const std::string& repo_name, const std::string& pr_label = "PR",
                  const std::string& fallback_mode = "normal", bool show_reviewed_files = true,
                  const Json* rating_cfg = nullptr, const DriftResult* drift_result = nullptr);
  PostCounts post(int64_t pr_id, const std::vector<ReviewResult>& review_results,
                  const PostOptions& options);

  // The changed files the review did not read, with their reasons: named in every summary this
  // poster writes.
  std::vector<recap::LeftOutFile> left_out_files{};
  // Findings of this run that the noise filters set aside: neither posted nor counted, and not
  // gone either, so the earlier comment of each is not offered for resolution.
  void set_set_aside(std::vector<ReviewResult> set_aside) { set_aside_ = std::move(set_aside); }
  // When the model's judgements of earlier findings gone from the review must be made by (on the
  // monotonic clock); none: each call has its own time-out.
  void set_judgement_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    judgement_deadline_ = deadline;
  }

  // Replaces the summary renderer (tests; the default is the system's summary renderer).
  void set_summary_renderer(SummaryRenderer renderer) { renderer_ = std::move(renderer); }

  [[nodiscard]] core::hostlink::Hostlink& adapter() const { return adapter_; }
  [[nodiscard]] const std::string& platform_str() const { return platform_str_; }
  [[nodiscard]] models::Platform platform_enum() const { return platform_enum_; }
  [[nodiscard]] archive::FingerprintStore& dedup_store() const { return dedup_store_; }
  [[nodiscard]] shelf::SummaryStore& summary_store() const { return summary_store_; }
  [[nodiscard]] const DiffByFile& diff_by_file() const { return diff_by_file_; }
  [[nodiscard]] waymark::PriorTracker& waymark() const { return waymark_; }
  [[nodiscard]] const composer::Composer& builder() const { return builder_; }

  // ---- the steps of `post`, public so that each can be driven on its own --------------------

  struct IssueRun;  // the state of one per-issue run (defined with the flow)

  struct FlowArgs {
    int64_t pr_num = 0;
    const std::vector<ReviewResult>& review_results;
    std::string repo_owner;
    std::string repo_name;
    std::string pr_label = "PR";
    std::string fallback_mode = "normal";
    bool show_reviewed_files = true;
    const Json* rating_cfg = nullptr;
    std::optional<models::SummaryComment> existing_summary{};
    std::optional<ScannedSummary> scanned{};
    int64_t revision = 1;
    const DriftResult* drift_result = nullptr;
    const std::vector<recap::LeftOutFile>* left_out = nullptr;
  };
  PostCounts post_per_issue(FlowArgs args);
  PostCounts post_summary_mode(const FlowArgs& args);

  // One inline post; at the platform's comment limit, once per run (`eviction_spent`), the
  // system's resolved threads are deleted and, when any went, the post is retried once.
  std::optional<std::string> post_with_params_or_evict_and_retry(int64_t pr_num,
                                                                 const Json& api_params,
                                                                 const std::string& body,
                                                                 bool& eviction_spent,
                                                                 int64_t replacement_line_count);
  std::optional<std::string> post_or_evict_and_retry(int64_t pr_num,
                                                     const core::hostlink::DiffPosition& position,
                                                     const std::string& body, bool& eviction_spent,
                                                     int64_t replacement_line_count);

  // The position of a line through the platform's resolver (GitLab's line code) or the
  // adapter's own.
  [[nodiscard]] core::hostlink::DiffPosition resolve_position(const std::string& file_path,
                                                              int64_t line_number,
                                                              const std::string& diff_content);

  // The summary comment on the platform (issue comments first where the platform has them):
  // the first comment whose body begins with the summary marker, none when there is none; a
  // failed Read when a listing or the account could not be read, which never stands for "no
  // summary" (a second one would be posted beside it). A revision beyond the integer range
  // saturates.
  [[nodiscard]] praxo::support::Read<std::optional<ScannedSummary>> scan_for_existing_summary(
      int64_t pr_num);

  struct SummaryWrite {
    int64_t pr_num = 0;
    std::string body;
    std::optional<models::SummaryComment> existing_summary{};
    std::optional<ScannedSummary> scanned{};
    int64_t revision = 1;
    const SeverityTotals& total_findings;
    std::string repo_owner;
    std::string repo_name;
  };
  // Whether the summary is on the platform afterwards.
  bool post_or_update_summary(const SummaryWrite& write);
  // post_or_update_summary for this flow's pull request, stored record and revision.
  bool write_summary(const FlowArgs& args, std::string body, const SeverityTotals& totals);
  // The rendered summary; when the renderer fails, one warning and a short body that still
  // carries the marker and the revision. Over the platform's size limit, unanchored findings
  // are left out from the end until it fits, and a closing line says how many.
  [[nodiscard]] std::string build_summary_body(const recap::SummaryArgs& request);

  // The body of one group's inline comment and the replacement line count to post it with.
  // Throws the validation errors of the finding records and std::invalid_argument for a
  // confidence that is not a number.
  [[nodiscard]] std::pair<std::string, int64_t> build_comment_body(
      const std::string& file_path, int64_t line, const std::vector<GroupItem>& group_items,
      const std::string& fp) const;

 private:
  void early_summary(FlowArgs& args);
  void post_group(IssueRun& run, int64_t pr_num, const std::string& file_path, int64_t line,
                  std::vector<GroupItem> group_items);
  // The body of a group, leaving out (with one warning each) findings that cannot be rendered;
  // none when nothing of the group is left.
  std::optional<std::pair<std::string, int64_t>> render_group(const std::string& file_path,
                                                              int64_t line,
                                                              std::vector<GroupItem>& group_items,
                                                              const std::string& fp) const;
  // Posts the held-back comments as one review; when the platform refuses the review, posts
  // them one by one, so that one bad anchor costs only its own comment.
  void flush_review(IssueRun& run, int64_t pr_num);
  // The failed inline comments that the pull request shows all the same move to the posted.
  void settle_lost(IssueRun& run, int64_t pr_num);
  // The bookkeeping of one posted comment.
  void record_posted(IssueRun& run, int64_t pr_num, const std::string& file_path, int64_t line,
                     const std::string& fp, const std::string& comment_id, const std::string& body);
  // The renderer's body, or the short fallback when the renderer fails.
  [[nodiscard]] std::string render_summary(const recap::SummaryArgs& request);
  // Returns how many earlier findings were not judged in time.
  int64_t auto_resolve(IssueRun& run, int64_t pr_num, const std::vector<ReviewResult>& results);
  // Reads the pull request's comment listings for the run (the backend keeps them for every
  // later reader), a failed one again up to LISTING_ATTEMPTS times; the names of those that
  // still could not be read.
  std::vector<std::string> read_listings(int64_t pr_num);
  // Whether the deadline the adapter's requests are sent under has passed: what failed then was
  // cut by it. False for an adapter that sends under no run budget.
  [[nodiscard]] bool out_of_time() const;
  // After a write whose outcome is unknown (an error answer, a lost answer, a time-out): the pull
  // request's listings read afresh, so that what landed counts as posted and is never sent
  // again. False when the look itself failed.
  bool look_again(int64_t pr_num);
  // The id of a comment of the system's carrying `fp` that was not on the pull request when the
  // run began (it landed since); nullopt when there is none.
  [[nodiscard]] std::optional<std::string> landed(const std::string& fp) const;
  // Marks the earlier comments of the set-aside findings as still reported.
  void hold_set_aside(IssueRun& run) const;
  // Runs one write to a store. A store that cannot be used (a link where its folder should be,
  // a full or read-only disk) costs only the bookkeeping: one warning, and the posting goes on.
  void store_write(const char* what, const std::function<void()>& write);
  void print_result_lines(const IssueRun& run, int64_t pr_num, const std::string& pr_label);

  // Ids of the platform's copies of the system's own comments, learnt once per run: inline
  // comments by the fingerprints of their markers, and summary comments.
  struct OwnComments {
    bool loaded = false;
    // Why the listings could not be read; empty when they were. Unread, nothing is known of what
    // the system wrote, which is not "it wrote nothing".
    std::string unread;
    std::map<std::string, std::vector<std::string>> marker_fps;  // comment id -> fingerprints
    std::vector<std::string> summary_ids;
    std::map<std::string, std::string> summary_bodies;  // summary comment id -> its body
    std::map<std::string, std::string> thread_ids;      // comment id -> the id the poster keeps
    // The system's comments written under another account than the one its credentials post
    // as now (an earlier token's), known by their seal: the platform lets only their author
    // edit them.
    std::set<std::string> earlier_account_ids;
  };
  const OwnComments& own_comments(int64_t pr_num);
  [[nodiscard]] bool carries_fingerprint(int64_t pr_num, const std::string& comment_id,
                                         const std::string& fp);
  // The entries of `prior` whose comment on the platform is the system's own of that finding.
  [[nodiscard]] Json own_prior(Json prior, int64_t pr_num);
  // The earlier finding a finding at `line` repeats (its fingerprint and entry; nullptr when
  // none): by the comment's current position where the platform reports it, else by
  // fingerprint within the drift window.
  [[nodiscard]] std::pair<std::string, const Json*> match_own_prior(
      const Json& prior, const std::string& file_path, int64_t line,
      const std::string& diff_content) const;
  [[nodiscard]] bool is_own_summary(int64_t pr_num, const std::string& comment_id);

  core::hostlink::Hostlink& adapter_;
  std::string platform_str_;
  models::Platform platform_enum_;
  archive::FingerprintStore& dedup_store_;
  shelf::SummaryStore& summary_store_;
  DiffByFile diff_by_file_;
  waymark::PriorTracker& waymark_;
  composer::Composer builder_{};
  std::shared_ptr<support::Clock> clock_;
  SummaryRenderer renderer_;
  OwnComments own_{};
  // The ids of the system's comments on the pull request when the run began.
  std::set<std::string> known_before_{};
  // The summary comment this run posted or updated: every later write of the run goes to it,
  // whatever the store could keep.
  std::optional<std::string> run_summary_id_{};
  // What this run last wrote to that comment: the same body is not sent again.
  std::optional<std::string> run_summary_body_{};
  bool summary_not_updated_ = false;
  bool summary_shows_first_draft_ = false;
  bool store_warned_ = false;
  std::vector<ReviewResult> set_aside_;
  std::optional<std::chrono::steady_clock::time_point> judgement_deadline_{};
};

// The resolver of GitLab positions: the line snapped to the diff, with its line code.
[[nodiscard]] core::hostlink::DiffPosition gitlab_position_resolver(
    core::hostlink::Hostlink& adapter, const std::string& file_path, int64_t line_number,
    const std::string& diff_content);

using PositionResolver = core::hostlink::DiffPosition (*)(core::hostlink::Hostlink&,
                                                          const std::string&, int64_t,
                                                          const std::string&);
// Platform text -> its own resolver; other platforms use the adapter's resolve_position.
[[nodiscard]] const std::map<std::string, PositionResolver, std::less<>>& position_resolvers();

}  // namespace praxo::comments::poster
