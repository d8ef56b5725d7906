/*
 * Carries a review between this command and the pull request it belongs to. The flags and the CI
 * job's variables are resolved into one PostTarget, and a platform client is built from that
 * target and a token. Before the review, that path yields the diff, the briefing and the findings
 * posted earlier; after it, post_review sends the results and, on request, the fix suggestions.
 * The functions share the run's budget, from which each step cuts its own share, and the account
 * session. Bitbucket's build status has a client of its own and brackets the review from start to
 * finish.
 */
#include "tools/praxo/post_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "praxo_core/comments/ledger.hpp"
#include "praxo_core/comments/models.hpp"
#include "praxo_core/comments/poster.hpp"
#include "praxo_core/comments/recast.hpp"
#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/harbor.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/mender.hpp"
#include "praxo_core/core/meridian.hpp"
#include "praxo_core/core/patchreader.hpp"
#include "praxo_core/core/setfile.hpp"
#include "praxo_core/core/venues.hpp"
#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/guarded_dir.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/revision.hpp"
#include "praxo_core/support/text.hpp"
#include "tools/praxo/review_signals.hpp"

namespace praxo::cli {

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
namespace hl = praxo::core::hostlink;
namespace venues = praxo::core::venues;
using core::models::FileChange;
using sup::Json;

// The platform and pull request the command line names, checked before the job fills the rest.
venues::CiGiven given_target(const Options& opts) {
  // The result is the argument of detect_ci_job, so a bad flag throws before the job's variables
  // are looked at. This holds without --post too, since review_job calls it either way.
  venues::CiGiven given;
  if (auto p = opts.value("--platform")) {
    // The comparison is exact: "GitHub" with capitals is refused.
    if (*p != "github" && *p != "gitlab" && *p != "bitbucket") {
      throw UsageError("--platform is github, gitlab or bitbucket, not '" + *p + "'");
    }
    given.platform = *p;
  }
  if (auto pr = opts.value("--pr")) {
    // An unparsable number comes back empty and is refused here; left in place, it would look the
    // same as no --pr at all, and the job's number could stand in for it.
    given.pr_number = venues::parse_pr_number(*pr);
    if (!given.pr_number) throw UsageError("--pr is a pull-request number, not '" + *pr + "'");
  }
  // An absent flag and an empty one are the same from here on. The shape of the repository name is
  // checked later, in post_target_of, because how it splits depends on the platform, which may
  // come from the job.
  given.repository = opts.value("--repo").value_or("");
  given.api_url = opts.value("--api-url").value_or("");
  return given;
}

// (owner, name) of "owner/name"; GitLab's owner is every group before the last "/".
std::optional<std::pair<std::string, std::string>> split_repo(const std::string& repo,
                                                              bool nested) {
  // With `nested`, "group/sub/app" splits at its last slash into ("group/sub", "app"); without it,
  // "owner/app" splits at its first and only slash.
  const auto slash = nested ? repo.rfind('/') : repo.find('/');
  // Refuses "app" (no slash), "/app" (no owner) and "owner/" (no name), so both halves are
  // non-empty once past this line.
  if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size()) return std::nullopt;
  std::pair<std::string, std::string> out{repo.substr(0, slash), repo.substr(slash + 1)};
  // Split at the first slash, "a/b/c" leaves "b/c" as the name, which is not an owner/name pair.
  // The nested form cannot get here with a slash in the name, as it was cut at the last one.
  if (!nested && out.second.find('/') != std::string::npos) return std::nullopt;
  return out;
}

// The unified diff text of the changes, one section per file, for the fix-suggestion run.
std::string diff_text(const std::vector<FileChange>& changes) {
  std::string out;
  for (const FileChange& c : changes) {
    // Both sides of the header carry the same file_path, so a renamed file does not show its old
    // name here.
    out += "diff --git a/" + c.file_path + " b/" + c.file_path + "\n--- a/" + c.file_path +
           "\n+++ b/" + c.file_path + "\n" + c.diff;
    // Without this line feed, the last line of one diff would run into the next file's "diff
    // --git" header. The empty test comes first because back() on an empty string is undefined.
    if (!c.diff.empty() && c.diff.back() != '\n') out += "\n";
  }
  return out;
}

// The new text of each changed file: as the reviewed commit holds it when there is one, else
// from the checked-out tree; a path that would leave the repository, a link or anything
// unreadable is left out.
std::map<std::string, std::string> file_contents(const std::vector<FileChange>& changes,
                                                 const std::string& commit) {
  std::map<std::string, std::string> out;
  const fs::path root = fs::current_path();
  for (const FileChange& c : changes) {
    // Neither kind has a new text that a fix could be made from.
    if (c.change_type == "deleted" || c.change_type == "binary") continue;
    // Once a commit is given, the working tree is no fallback: a file that cannot be read at the
    // commit is left out, so that the map does not mix texts of two revisions.
    if (!commit.empty()) {
      if (auto text = sup::read_file_at_commit(root, commit, c.file_path)) {
        out[c.file_path] = std::move(*text);
      }
      continue;
    }
    const fs::path rel(c.file_path);
    // A path ending in a slash has no file name and is dropped here; an absolute one would replace
    // the root when joined to it.
    if (rel.empty() || rel.is_absolute() || !rel.has_filename()) continue;
    bool escapes = false;
    // Whole path parts are compared, so "src/../x" and "./x" are dropped while a file called
    // "a..b" passes.
    for (const auto& part : rel) escapes = escapes || part == ".." || part == ".";
    if (escapes) continue;
    try {
      // The parent folder is opened first, relative to the root, and the file is then read through
      // it by its bare name rather than by a joined path.
      auto dir = sup::GuardedDir::open(root, rel.parent_path(), false);
      if (!dir) continue;
      if (auto text = dir->read(rel.filename().string())) out[c.file_path] = std::move(*text);
    } catch (const std::exception&) {
      // One file that throws costs its own entry and no other; the fix run works with the texts
      // that were gathered.
      continue;
    }
  }
  return out;
}

// The findings of the review's results as the fix-suggestion run reads them.
std::vector<core::models::AIReview> review_findings(
    const std::vector<core::models::ReviewResult>& results) {
  std::vector<core::models::AIReview> out;
  for (const auto& result : results) {
    // A failed result has no response to take findings from; its loss is not reported here.
    if (!result.success()) continue;
    // Despite its name, count_findings yields the findings themselves. Elements that are not
    // objects are passed over, and each kept one is paired with its result's file path.
    for (const Json& f : core::pipeline::count_findings(result.response)) {
      if (f.is_object()) out.push_back(ai_review_of(f, result.file_path));
    }
  }
  return out;
}

// The fix-suggestion run under its deadline; false when a fix it meant to post is not on the pull
// request (not generated in time, or not posted), which it says on `err`.
bool run_fix_suggestions(const PostTarget& target, hl::Hostlink& adapter, const PostInputs& inputs,
                         std::optional<std::chrono::steady_clock::time_point> deadline,
                         std::ostream& out, std::ostream& err) {
  // This skip and the next return true: no fix was meant to be posted, so neither turns a posted
  // review into a failed run.
  if (target.platform == "bitbucket") {
    err << "[praxo] Fix suggestions are posted on GitHub and GitLab only; skipped.\n";
    return true;
  }
  if (!inputs.client) {
    err << "[praxo] Fix suggestions need the AI provider; skipped.\n";
    return true;
  }
  // Fixes are an extra: a failure here leaves the posted review standing, and fails the run.
  try {
    // The model gets three views of the same change: the findings, the diff, and the files' new
    // text at the reviewed commit or, without one, from the working tree.
    const auto summary = core::mender::run_ruvel_analysis(
        review_findings(inputs.results), diff_text(inputs.changes),
        file_contents(inputs.changes, inputs.reviewed_commit), *inputs.client, adapter,
        target.pr_number, target.platform, deadline);
    const std::string block = summary.to_markdown();
    if (!block.empty()) out << block << "\n";
    const std::string where =
        target.platform + " pull request #" + std::to_string(target.pr_number);
    // The three counts are told separately, so one run can print up to three lines, each with its
    // own cause.
    if (summary.not_in_time_count > 0) {
      err << "praxo review: " << summary.not_in_time_count
          << " fix suggestion(s) were not generated in time for " << where << "\n";
    }
    if (summary.unposted_count > 0) {
      err << "praxo review: " << summary.unposted_count << " fix suggestion(s) were not posted to "
          << where << "\n";
    }
    if (summary.failed_count > 0) {
      err << "praxo review: " << summary.failed_count
          << " fix suggestion(s) were not generated for " << where << ": the model failed ("
          << summary.failure << ")\n";
    }
    // One missing fix is enough: five posted and one not generated in time gives false, which
    // post_review turns into EXIT_FAILED.
    return summary.not_in_time_count == 0 && summary.unposted_count == 0 &&
           summary.failed_count == 0;
  } catch (const std::exception& e) {
    // The run ended before it was done: the fixes it did not make are work left undone.
    err << "[praxo] ⚠ Fix suggestions skipped: " << e.what() << "\n";
    // False although no count is known: an exception gives no summary to tell which fixes had
    // landed.
    return false;
  }
}

// A review that did not fully reach the pull request has failed, and the user is told what is
// missing there: the summary, and where each inline comment that could not be posted belongs.
// The lines that say so; empty when everything is there.
std::string losses(const comments::poster::PostCounts& counts, const PostTarget& target) {
  // The text returned here decides the exit code as well: post_review treats any line in it as a
  // failure, so a purely informative line must not be added.
  const std::string where = target.platform + " pull request #" + std::to_string(target.pr_number);
  std::ostringstream err;
  // The five blocks up to the early return concern findings of earlier runs. They are written
  // whatever became of this review's own comments.
  if (counts.not_judged > 0) {
    err << "praxo review: " << counts.not_judged
        << " earlier finding(s) were not judged in time; their threads on " << where
        << " stay open\n";
  }
  if (counts.judge_failed > 0) {
    err << "praxo review: " << counts.judge_failed << " earlier finding(s) were not judged, "
        << counts.judge_failure << "; their threads on " << where << " stay open\n";
  }
  if (!counts.unfinished.empty()) {
    err << "praxo review: " << counts.unfinished.size() << " thread(s) of fixed findings on "
        << where << " were not closed with their reply:";
    for (const std::string& location : counts.unfinished) err << " " << location;
    err << " (the next run finishes them)\n";
  }
  if (!counts.follow_ups_missing.empty()) {
    err << "praxo review: " << counts.follow_ups_missing.size()
        << " follow-up reply(ies) to findings not yet fixed were not posted to " << where << ":";
    for (const std::string& location : counts.follow_ups_missing) err << " " << location;
    err << " (the next run gives them)\n";
  }
  if (!counts.unread_threads.empty()) {
    err << "praxo review: the replies of " << counts.unread_threads.size()
        << " thread(s) of earlier findings on " << where
        << " could not be read; they were left as they stand:";
    for (const std::string& location : counts.unread_threads) err << " " << location;
    err << " (the next run looks again)\n";
  }
  // The text may be non-empty here. With the summary posted, no failed result and two earlier
  // findings not judged, it holds one line, and the run still counts as failed.
  if (counts.summary_posted && counts.failed == 0) return err.str();
  // Returns from inside: when the existing comments could not be read nothing was posted, and the
  // lines below on the summary and the single comments would only say so again.
  if (!counts.unread_listings.empty()) {
    // A read cut by posting's deadline was not refused: time ran out (the poster tells which).
    err << "praxo review: nothing was posted to " << where
        << (counts.unread_by_deadline
                ? ": posting reached its deadline (twice agent_timeout_seconds) "
                  "before the comments already there were read:"
                : ": the comments already there could not be read:");
    for (const std::string& listing : counts.unread_listings) err << " " << listing;
    err << "\n";
    return err.str();
  }
  // A summary that is there but out of date is told apart from one that is not there, and the
  // reader learns which state the old text shows.
  if (counts.summary_not_updated) {
    err << "praxo review: the summary comment on " << where << " could not be updated; "
        << (counts.summary_shows_first_draft
                ? "it shows this review as it stood before its comments were posted\n"
                : "it still shows an earlier review\n");
  } else if (!counts.summary_posted) {
    err << "praxo review: the summary comment was not posted to " << where << "\n";
  }
  // `lost` knows the places, `failed` is just a number. The bare count is used when no place is
  // known, so the same loss is not reported twice.
  if (!counts.lost.empty()) {
    err << "praxo review: " << counts.lost.size() << " finding comment(s) were not posted to "
        << where << ":";
    for (const std::string& location : counts.lost) err << " " << location;
    err << "\n";
  } else if (counts.failed > 0) {
    err << "praxo review: " << counts.failed << " result(s) could not be posted to " << where
        << "\n";
  }
  return err.str();
}

// The budget's requests of `adapter`, where it is a client that takes one.
void hand_budget(hl::Hostlink& adapter, const sup::RunBudget& budget) {
  // post_review uses this a second time on the same adapter, to replace posting's budget with that
  // of the fix run. An adapter of another kind is left as it is.
  if (auto* client = dynamic_cast<hl::BudgetedClient*>(&adapter)) client->set_run_budget(budget);
}

}  // namespace

// Zero and negative time-outs become 1 s, so no budget derived from this one starts out already
// spent.
std::chrono::seconds step_budget(int64_t agent_timeout_seconds) {
  constexpr int64_t kLongest = int64_t{1} << 40;  // far beyond any job, far from overflow
  return std::chrono::seconds(std::clamp<int64_t>(agent_timeout_seconds, 1, kLongest));
}

// Converting to milliseconds before halving keeps the fraction: a time-out of 5 s gives 2500 ms,
// where whole seconds would give 2. The largest step, 2^40 s, is about 1.1e15 ms and still fits 64
// bits.
std::chrono::milliseconds look_reserve(int64_t agent_timeout_seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(step_budget(agent_timeout_seconds)) /
         2;
}

// A time-out of 300 s gives 600 s. The clamping happens in step_budget, so a time-out of 0 gives 2
// s.
std::chrono::seconds posting_budget(int64_t agent_timeout_seconds) {
  return step_budget(agent_timeout_seconds) * POSTING_BUDGET_FACTOR;
}

// With a time-out of 300 s and four reviewers in turn, the span is 300 * (12 + 8) = 6000 s; in
// parallel it is 300 * (12 + 2) = 4200 s, whatever the number of reviewers.
std::chrono::seconds run_budget_span(int64_t agent_timeout_seconds, int64_t reviewers,
                                     bool parallel) {
  constexpr int64_t kLongest = int64_t{1} << 30;  // far beyond any job, far from overflow
  const int64_t t = std::clamp<int64_t>(agent_timeout_seconds, 1, kLongest);
  // Both factors are bounded before they are multiplied: 2^30 * (12 + 2 * 65536) is about 1.4e14,
  // well inside 64 bits. A reviewer count of 0 is taken as 1.
  const int64_t review = parallel ? 2 : 2 * std::clamp<int64_t>(reviewers, 1, 1 << 16);
  return std::chrono::seconds(t * (RUN_BUDGET_PHASES + review));
}

int64_t reviewer_bound(const std::string& custom_agents_dir,
                       const std::optional<std::vector<core::roster::AgentText>>& target) {
  const auto& parsers = core::roster::default_parsers();
  // A name counts once however many parsers accept it, as any_of stops at the first that does.
  const auto definition = [&](const fs::path& name) {
    return std::any_of(parsers.begin(), parsers.end(),
                       [&](const auto& parser) { return parser->can_parse(name); });
  };
  int64_t count = BUILT_IN_REVIEWERS;
  // Whether `target` is set decides, not whether it has entries: an empty list gives the built-in
  // count alone, and `custom_agents_dir` is not looked at.
  if (target) {
    for (const auto& file : *target) count += definition(file.name) ? 1 : 0;
    return count;
  }
  if (custom_agents_dir.empty()) return count;
  std::error_code ec;
  // A folder that cannot be opened gives an end iterator through `ec` instead of an exception, so
  // the built-in count stands. Subfolders are not descended into; a folder with three entries, two
  // of them accepted by a parser, gives 4 + 2 = 6.
  for (const auto& entry : fs::directory_iterator(custom_agents_dir, ec)) {
    count += definition(entry.path()) ? 1 : 0;
  }
  return count;
}

std::vector<std::string> post_valued_options() {
  // The same four names are read in given_target; a name changed in one place must change in the
  // other.
  return {"--platform", "--pr", "--repo", "--api-url"};
}

std::vector<std::string> post_flags() { return {"--post", "--fix-suggestions"}; }

std::string post_usage() {
  // Descriptions begin after 22 characters, and continuation lines are padded to the same column;
  // a new row has to keep to it.
  return "  --post              post the review to its pull request: inline comments and one\n"
         "                      summary comment; the platform, pull request and repository\n"
         "                      come from the CI job (GitHub Actions, GitLab CI, Bitbucket\n"
         "                      Pipelines) or from the flags below; without --diff the diff is\n"
         "                      fetched from the platform. Tokens: GITHUB_TOKEN, GITLAB_TOKEN,\n"
         "                      BITBUCKET_USERNAME and BITBUCKET_API_TOKEN\n"
         "  --platform NAME     github, gitlab or bitbucket\n"
         "  --pr N              the pull (merge) request number\n"
         "  --repo OWNER/NAME   the repository (GitLab: the project's full path)\n"
         "  --api-url URL       the platform's API root (GitLab: the server)\n"
         "  --fix-suggestions   with --post, on GitHub and GitLab: generate fixes for the\n"
         "                      fixable findings and post them as one-click suggestions\n";
}

PostTarget resolve_post_target(const Options& opts) {
  // Nothing is cached: each caller resolves the target anew from the same options and environment,
  // and so arrives at the same pull request as long as neither changes.
  return post_target_of(venues::detect_ci_job(given_target(opts)));
}

venues::CiJob review_job(const Options& opts) {
  venues::CiJob job = venues::detect_ci_job(given_target(opts));
  // Called for its exceptions alone; the target is thrown away. Without --post, a job that names
  // no pull request passes.
  if (opts.flag("--post")) (void)post_target_of(job);
  return job;
}

PostTarget post_target_of(const venues::CiJob& job) {
  if (job.platform.empty()) {
    throw UsageError(
        "--post needs the platform: run in a GitHub Actions, GitLab CI or Bitbucket Pipelines "
        "job, or pass --platform github|gitlab|bitbucket");
  }
  // Comes before the missing-number check so that the user is told what is wrong with the job's
  // own value, not just that a number is needed.
  if (!job.problem.empty()) throw CommandError(job.problem);
  if (!job.pr_number) {
    throw UsageError(
        "--post needs the pull request: run in a pull-request pipeline or pass --pr N");
  }
  // Only GitLab has groups within groups. "a/b/c" is thus a valid repository there and a usage
  // error on the other two platforms.
  const auto parts = split_repo(job.repository, job.platform == "gitlab");
  if (!parts) {
    // The refused value is quoted when there is one, for example ", not 'a/b/c'"; with no
    // repository at all the sentence ends at the advice.
    throw UsageError("--post needs the repository: run in the CI job or pass --repo OWNER/NAME" +
                     (job.repository.empty() ? std::string() : ", not '" + job.repository + "'"));
  }
  // `project` travels beside the split name because the GitLab client is addressed by it, while
  // the GitHub and Bitbucket clients are built from owner and name.
  return PostTarget{.platform = job.platform,
                    .pr_number = *job.pr_number,
                    .repo_owner = parts->first,
                    .repo_name = parts->second,
                    .project = job.project,
                    .api_url = job.api_url};
}

namespace {

std::string posting_token(const venues::CiCredentials& credentials, const char* name) {
  // The error holds the name of the variable, which is all that `name` is used for.
  if (credentials.token.empty())
    throw CommandError(std::string(name) + " is not set: --post needs it");
  return credentials.token;
}

// Returns the concrete type, since BuildStatus calls set_pr_status on it; make_post_adapter stores
// the same object behind the general interface.
std::unique_ptr<comments::wharf::BitbucketAdapter> make_bitbucket_adapter(
    const PostTarget& target) {
  const venues::CiCredentials credentials = venues::ci_credentials(target.platform);
  const std::string secret = posting_token(credentials, "BITBUCKET_API_TOKEN");
  // A reference into `credentials`, which therefore has to live until the adapter is built.
  const std::string& user = credentials.username;
  // Checks user name and token as a pair before any client exists. The returned text is the error
  // message, and an empty one means no problem was found.
  if (auto problem = comments::wharf::BitbucketAdapter::credential_problem(user, secret);
      !problem.empty()) {
    throw CommandError(problem);
  }
  return std::make_unique<comments::wharf::BitbucketAdapter>(user, secret, target.repo_owner,
                                                             target.repo_name, "", target.api_url);
}

}  // namespace

std::unique_ptr<hl::Hostlink> make_post_adapter(const PostTarget& target,
                                                const sup::RunBudget& budget,
                                                std::shared_ptr<hl::AccountSession> account) {
  const venues::CiCredentials credentials = venues::ci_credentials(target.platform);
  std::unique_ptr<hl::Hostlink> adapter;
  // The last branch takes every other name as Bitbucket, so support for a further platform needs a
  // branch of its own ahead of it.
  if (target.platform == "github") {
    auto harbor = std::make_unique<core::harbor::Harbor>(posting_token(credentials, "GITHUB_TOKEN"),
                                                         target.repo_owner + "/" + target.repo_name,
                                                         target.api_url);
    adapter = std::move(harbor);
  } else if (target.platform == "gitlab") {
    adapter = std::make_unique<core::meridian::Meridian>(posting_token(credentials, "GITLAB_TOKEN"),
                                                         target.project, target.api_url, "pat");
  } else {
    adapter = make_bitbucket_adapter(target);
  }
  // Set before the adapter is returned, so that the first request a caller makes already runs
  // under the budget.
  hand_budget(*adapter, budget);
  // Also called with a null session when the caller has none to share, as fetch_post_diff does.
  adapter->share_account(std::move(account));
  return adapter;
}

std::string prior_findings_toml(const Options& opts, std::ostream& err,
                                const sup::RunBudget& budget,
                                std::shared_ptr<hl::AccountSession> account) {
  if (!opts.flag("--post")) return "";
  // Resolving the target and building the client are inside the try as well: a standard exception
  // from either becomes a warning and an empty result, and the review goes on without earlier
  // findings.
  try {
    const PostTarget target = resolve_post_target(opts);
    auto adapter = make_post_adapter(target, budget, std::move(account));
    // What earlier runs posted comes from the platform alone, from the system's own comments
    // there: the checkout's stores are files the pull request can commit.
    comments::ledger::CheckoutLedger ledger(fs::current_path());
    // The tracker without a model is enough, as the comments are only read here and nothing is
    // judged.
    comments::waymark::NullWaymark scan(*adapter, ledger);
    const Json found = scan.build_api_fingerprint_map(target.pr_number);
    // A listing that failed is noted on the adapter and need not throw. Unchecked, a partial map
    // would pass for the full set of earlier findings.
    if (!adapter->failed_listings.empty()) {
      throw std::runtime_error("the listing " + adapter->failed_listings.front() + " failed");
    }
    Json files = Json::object();
    // Regroups the map from fingerprint to entry into file path, then fingerprint, then finding.
    // An entry without a string path has no file to stand under and is dropped.
    for (const auto& [fp, entry] : found.items()) {
      const Json& path = sup::member(entry, "file_path");
      if (!path.is_string()) continue;
      const Json& marked = sup::member(entry, "sentinel_state");
      // A state marked as text wins over the `resolved` value. Without one, a truthy `resolved`
      // gives "resolved", and a false or missing one gives "unresolved".
      const std::string state = marked.is_string() ? marked.get<std::string>()
                                : sup::truthy(sup::member(entry, "resolved")) ? "resolved"
                                                                              : "unresolved";
      Json finding{{"state", state},
                   {"platform_comment_id", sup::member(entry, "platform_comment_id")},
                   {"comment_body", sup::member(entry, "comment_body")}};
      // The key is left out rather than written as null, since TOML has no null value.
      if (const Json& line = sup::member(entry, "line_number"); !line.is_null()) {
        finding["line_number"] = line;
      }
      // Indexing by path creates the file's object at its first finding; later findings in the
      // same file join it under their own fingerprints.
      files[path.get<std::string>()][fp] = std::move(finding);
    }
    // With nothing found the result is "", not a document that holds just the number and the
    // platform.
    if (files.empty()) return "";
    return comments::recast::comment_json_to_toml(
        Json{{"pr_number", target.pr_number}, {"platform", target.platform}, {"files", files}});
  } catch (const std::exception& e) {
    err << "[praxo] ⚠ The findings posted earlier could not be read: " << e.what() << "\n";
    return "";
  }
}

std::unique_ptr<BuildStatus> BuildStatus::start(const Options& opts, std::ostream& err,
                                                const sup::RunBudget& budget,
                                                std::chrono::milliseconds timeout) {
  // Null is an ordinary result here, also for the other platforms and for a job without a commit,
  // so callers must test the pointer before using it.
  if (!opts.flag("--post")) return nullptr;
  const PostTarget target = resolve_post_target(opts);
  if (target.platform != "bitbucket") return nullptr;
  const std::string commit = sup::env_or("BITBUCKET_COMMIT", "");
  if (commit.empty()) {
    err << "[praxo] ⚠ No build status: BITBUCKET_COMMIT names no commit to set it on\n";
    return nullptr;
  }
  auto status = std::make_unique<BuildStatus>(make_bitbucket_adapter(target), commit);
  // Budget and time-out must be in place before the first send, which reads both; otherwise that
  // status would go out under the defaults.
  status->set_run_budget(budget);
  status->set_status_timeout(timeout);
  // From here on the commit shows a review in progress, and either finish or the destructor has to
  // replace that.
  status->send("INPROGRESS", "Praxo review in progress");
  return status;
}

BuildStatus::BuildStatus(std::unique_ptr<comments::wharf::BitbucketAdapter> adapter,
                         std::string commit)
    : adapter_(std::move(adapter)), commit_(std::move(commit)) {}

BuildStatus::~BuildStatus() {
  // The flag keeps the destructor from overwriting the outcome that finish has already sent.
  if (!finished_) send("FAILED", "Praxo review failed");
}

// Only stored. It takes effect at the next send, so it can be called at any time before finish.
void BuildStatus::set_run_budget(const sup::RunBudget& budget) { budget_ = budget; }

void BuildStatus::finish(bool passed, const std::string& description) {
  // Set before sending, so that an exception from send does not make the destructor send a second
  // outcome.
  finished_ = true;
  send(passed ? "SUCCESSFUL" : "FAILED", description);
}

// The budget is narrowed again at each call, so the time-out applies to this status and not to the
// time since start. The adapter belongs to this object, so narrowing it does not touch the
// requests of posting. The result is dropped: a status that was not set does not change the
// review's outcome.
void BuildStatus::send(const std::string& state, const std::string& description) {
  // A status endpoint that hangs holds the run for one reviewer time-out at most, and never
  // past the run's end.
  adapter_->set_run_budget(budget_.within(status_timeout_));
  (void)adapter_->set_pr_status(commit_, state, description);
}

std::optional<core::models::Briefing> post_briefing(const Options& opts) {
  if (!opts.flag("--post")) {
    // Without this check the flag would be ignored in silence, as only post_review acts on it.
    if (opts.flag("--fix-suggestions")) throw UsageError("--fix-suggestions needs --post");
    return std::nullopt;
  }
  const PostTarget t = resolve_post_target(opts);
  // Each call makes a new account session. One briefing should serve the whole run, or its clients
  // would not share one decision.
  return core::models::Briefing{.platform = t.platform,
                                .pr_number = t.pr_number,
                                .repo_owner = t.repo_owner,
                                .repo_name = t.repo_name,
                                .repo_path = fs::current_path().string(),
                                .api_url = t.api_url,
                                .account = std::make_shared<hl::AccountSession>()};
}

std::string reviewed_commit(const Options& opts, std::ostream& err) {
  if (!opts.flag("--post")) return "";
  const venues::CiJob job = review_job(opts);
  // A job that names no head commit gives "" without a warning; the warning below is for a commit
  // that is named but cannot be read.
  if (job.head_commit.empty()) return "";
  if (sup::has_commit(fs::current_path(), job.head_commit)) return job.head_commit;
  err << "[praxo] ⚠ git cannot read the pull request's head commit " << job.head_commit
      << " from the checkout (not fetched, or a folder git does not trust): one-click "
         "replacements are checked against the working tree, whose lines may differ from the "
         "reviewed ones (check out the head, as the example jobs do).\n";
  return "";
}

std::vector<comments::recap::LeftOutFile> left_out_files(const std::vector<FileChange>& excluded) {
  std::vector<comments::recap::LeftOutFile> out;
  out.reserve(excluded.size());
  for (const FileChange& c : excluded) {
    // The order of the list is kept, and a file without a recorded reason still gets a wording, so
    // the summary has no blank there.
    out.push_back({c.file_path, c.left_out_reason.empty() ? "left out" : c.left_out_reason});
  }
  return out;
}

std::vector<FileChange> fetch_post_diff(const Options& opts, const sup::RunBudget& budget,
                                        std::string* cut) {
  const PostTarget target = resolve_post_target(opts);
  // No account session is passed: only the diff is read through this client, which is gone when
  // the function returns.
  auto adapter = make_post_adapter(target, budget);
  // The callback has to be installed before get_diff, which is the call that runs into files sent
  // without a diff. It holds its own copy of the root path and reports a commit the checkout lacks
  // through `missing_commit`.
  if (auto* gitlab = dynamic_cast<core::meridian::Meridian*>(adapter.get())) {
    gitlab->withheld_diff = [root = fs::current_path()](
                                const hl::VersionShas& shas, const std::string& old_path,
                                const std::string& new_path, std::string& missing_commit) {
      // Any size the checkout gives is read: the review's own byte budget decides after.
      return core::patchreader::checkout_diff(
          root, shas.base_sha, shas.head_sha, old_path, new_path,
          static_cast<std::size_t>(core::setfile::MAX_DIFF_BYTES_HARD_CAP), &missing_commit);
    };
  }
  try {
    // Kept in a variable because the cut notes are filled by this call and must be read after it,
    // before the adapter goes away.
    auto changes = adapter->get_diff(target.pr_number);
    // `cut` may be null. For Bitbucket neither cast matches, so the caller's string keeps the
    // value it had.
    if (const auto* github = dynamic_cast<core::harbor::Harbor*>(adapter.get()); github && cut) {
      *cut = github->listing_cut;
    }
    if (const auto* gitlab = dynamic_cast<core::meridian::Meridian*>(adapter.get());
        gitlab && cut) {
      *cut = gitlab->listing_cut;
    }
    return changes;
  } catch (const std::exception& e) {
    // Wraps errors of the fetch alone; a missing token or an incomplete target is thrown before
    // the try and keeps its own message and type.
    throw CommandError("cannot fetch the diff of " + target.platform + " pull request #" +
                       std::to_string(target.pr_number) + ": " + e.what());
  }
}

int post_review(const Options& opts, const core::tuning::Tuning& config,
                const std::vector<FileChange>& changes, const core::pipeline::RunOutcome& outcome,
                const core::pipeline::ReviewPipeline& pipe,
                std::vector<core::models::ReviewResult> set_aside, std::ostream& out,
                std::ostream& err, const std::string& summary_note, const std::string& incomplete,
                const sup::RunBudget& budget, std::string* failure,
                std::shared_ptr<hl::AccountSession> account) {
  // `results` and `changes` are held as references and the drift result as a pointer into `pipe`,
  // so the PostInputs built here must not outlive this call.
  return post_review(
      opts, config,
      PostInputs{.results = outcome.results,
                 .changes = changes,
                 .fallback_mode = pipe.last_fallback_mode,
                 .drift_result = pipe.last_drift_result ? &*pipe.last_drift_result : nullptr,
                 .client = pipe.client,
                 .synthesis_client = pipe.synthesis_client,
                 .reviewed_commit = pipe.reviewed_commit,
                 .summary_note = summary_note,
                 .left_out = left_out_files(outcome.excluded),
                 .set_aside = std::move(set_aside),
                 .budget = budget,
                 .failure = failure,
                 .incomplete = incomplete,
                 .account = std::move(account),
                 .reviewed_categories = outcome.reviewed_categories},
      out, err);
}

int post_review(const Options& opts, const core::tuning::Tuning& config, const PostInputs& inputs,
                std::ostream& out, std::ostream& err) {
  const PostTarget target = resolve_post_target(opts);
  // Posting has its own share of the run; the fix suggestions get what is left after it.
  const sup::RunBudget posting = inputs.budget.within(posting_budget(config.agent_timeout_seconds));
  // The run's session is used when there is one; a caller without it gets a session that lasts for
  // this posting.
  auto account = inputs.account ? inputs.account : std::make_shared<hl::AccountSession>();
  // A key already set on the shared session is kept. It is filled in before the adapter is made,
  // which receives this same session.
  if (!account->seal_key) account->seal_key = config.find_api_key().value_or("");
  auto adapter = make_post_adapter(target, posting, account);
  const fs::path repo = fs::current_path();
  // The checkout is the pull request's own tree: what was posted, what is resolved and the
  // review's number come from the platform; its stores are written, never read.
  comments::ledger::CheckoutLedger ledger(repo);
  std::unique_ptr<comments::waymark::Waymark> tracker;
  // The synthesis client is preferred and the fix run's client stands in for it. Both trackers get
  // the adapter and ledger declared above, so they are destroyed before what they were given.
  if (const auto client = inputs.synthesis_client ? inputs.synthesis_client : inputs.client) {
    tracker = std::make_unique<comments::waymark::Waymark>(
        *adapter, ledger,
        std::make_shared<comments::waymark::IlbraSingleShotResolutionStrategy>(
            comments::waymark::conduit_prompt_client(client)));
  } else {
    tracker = std::make_unique<comments::waymark::NullWaymark>(*adapter, ledger);
  }
  comments::poster::Poster::DiffByFile diffs;
  // Keyed by path: if a path came twice, the later diff would replace the earlier one.
  for (const FileChange& c : inputs.changes) diffs[c.file_path] = c.diff;
  // GitLab checks a position against the file's real diff: it is placed on the diff reviewed.
  if (auto* gitlab = dynamic_cast<core::meridian::Meridian*>(adapter.get())) {
    // Must come before the poster is built, since `diffs` is moved into it there and cannot be
    // relied on afterwards.
    gitlab->use_reviewed_diffs(diffs);
  }
  // The one ledger fills two of the poster's parameters, so both write to the same checkout
  // stores.
  comments::poster::Poster poster(*adapter, target.platform,
                                  comments::models::platform_from(target.platform), ledger, ledger,
                                  std::move(diffs), *tracker);
  // Wraps the default renderer to add what the poster is not told: why the review is incomplete,
  // the categories covered, and the closing note after a blank line. The values are captured by
  // copy, so the renderer does not depend on `inputs`.
  poster.set_summary_renderer(
      [render = comments::poster::default_summary_renderer(), note = inputs.summary_note,
       incomplete = inputs.incomplete,
       categories = std::set<std::string, std::less<>>(inputs.reviewed_categories.begin(),
                                                       inputs.reviewed_categories.end())](
          comments::recap::SummaryArgs args) {
        args.incomplete = incomplete;
        args.reviewed_categories = categories;
        return render(args) + (note.empty() ? "" : "\n\n\u2699\uFE0F " + note);
      });
  poster.left_out_files = inputs.left_out;
  poster.set_set_aside(inputs.set_aside);
  // post receives this by address, so it has to stay in place until that call returns.
  Json rating = Json::object();
  for (const auto& [key, weight] : config.rating_weights) rating[key] = weight;
  comments::poster::PostCounts counts;
  try {
    // Posting ends by its deadline whatever the platform does (hangs, rate limits, 5xx): its
    // adapter sends under posting's budget, so no request, retry or wait of it runs past; what
    // is left then is reported lost. Its writes end earlier, keeping time to look for a write
    // whose answer was lost. The judgements of earlier findings take at most one time-out of
    // posting's two, so that the summary written after them has its time.
    const hl::WritesEnd writes(
        posting.keeping(look_reserve(config.agent_timeout_seconds)).deadline());
    // With a time-out of 300 s and enough of the run's budget left, posting has 600 s: judgements
    // end at about 300 s, writes at 600 - 150 = 450 s, and the last 150 s are for looking up
    // writes whose answer was lost.
    poster.set_judgement_deadline(
        posting.within(step_budget(config.agent_timeout_seconds)).deadline());
    // What another run posted while this one reviewed is on the pull request by now: posting
    // looks at it afresh rather than through a listing read before the review.
    adapter->forget_listings(target.pr_number);
    counts =
        poster.post(target.pr_number, inputs.results, config.comment_style, target.repo_owner,
                    target.repo_name, target.platform == "gitlab" ? "MR" : "PR",
                    inputs.fallback_mode, config.show_reviewed_files, &rating, inputs.drift_result);
  } catch (const std::exception& e) {
    // This ends the function: no fix suggestions are tried and `inputs.failure` is not filled, so
    // the caller has to take the reason from the exception.
    throw CommandError(std::string("posting the review failed: ") + e.what());
  }
  const std::string lost = losses(counts, target);
  err << lost;
  bool fixes_landed = true;
  // Runs even when posting lost something: the fixes do not depend on every comment having landed.
  if (opts.flag("--fix-suggestions")) {
    // The fix suggestions have one time-out of their own, counted when they start: each of
    // their requests, model calls and waits ends with it, never at a client's own time-out.
    const sup::RunBudget fixing = inputs.budget.within(step_budget(config.agent_timeout_seconds));
    // The adapter still carries posting's budget, which may be used up by now; without the new one
    // the fix requests would end with it.
    hand_budget(*adapter, fixing);
    fixes_landed = run_fix_suggestions(target, *adapter, inputs, fixing.deadline(), out, err);
  }
  if (inputs.failure) {
    // One line for the report: the lines joined, without the trailing line feed.
    std::string line = lost;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::replace(line.begin(), line.end(), '\n', ' ');
    // Used when posting itself lost nothing. If both fell short, the report carries posting's
    // lines, and the fixes are told on `err` alone.
    if (line.empty() && !fixes_landed) line = "not every fix suggestion reached the pull request";
    *inputs.failure = line;
  }
  // Any line from losses fails the run, also one about threads of earlier findings while this
  // review's own comments are all there.
  return lost.empty() && fixes_landed ? EXIT_OK : EXIT_FAILED;
}

}  // namespace praxo::cli
