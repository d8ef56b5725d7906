// The comment-resolution service behind the `resolve` command: it finds the system's earlier
// findings on a pull request, resolves those a new review no longer reports (the thread closed,
// then a reply naming the commit, through the one door the review's closes pass too, and the
// checkout's stores record it), and counts what is resolved, dismissed in discussion and still
// open. What became of each finding is read from the platform alone, never from the checkout's
// stores (the pull request's own files). Platform errors reach the caller, a store that cannot be
// written is a warning; a thread that cannot be closed stays open, and one closed without its
// reply is named.
//
//   CommentResolutionService service(repo);
//   auto s = service.process_new_review(Platform::GITHUB, "acme", "shop", 7, findings, sha, who);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/comments/models.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::comments::wharf {
class Wharf;
}  // namespace praxo::comments::wharf

namespace praxo::core::hostlink {
class AccountSession;
}  // namespace praxo::core::hostlink

namespace praxo::comments::resolution {

using praxo::support::Json;

struct ResolutionSummary {
  int64_t fixed_count = 0;      // resolved: by this run, earlier, or on the platform
  int64_t discussed_count = 0;  // dismissed in the thread (won't fix, deferred, ignored)
  int64_t remaining_count = 0;  // still open
  // Threads this run meant to close and the platform would not; open, tried again next run.
  std::vector<std::string> unresolved_comment_ids{};
  // Why each of them stayed open, in the same order ("" where the platform gave no reason).
  std::vector<std::string> unresolved_reasons{};
  // Threads this run closed whose reply saying so did not reach the platform.
  std::vector<std::string> unanswered_comment_ids{};
  bool operator==(const ResolutionSummary&) const = default;
};

// The platform adapter for the job's credentials (BITBUCKET_USERNAME and BITBUCKET_API_TOKEN,
// GITHUB_TOKEN, GITLAB_TOKEN), addressing the CI job's server (wharf::get_wharf), so the job's
// token stays on its own server. Throws std::invalid_argument naming the missing variable.
using AdapterFactory = std::function<std::shared_ptr<wharf::Wharf>(models::Platform)>;
[[nodiscard]] std::shared_ptr<wharf::Wharf> platform_adapter(models::Platform platform);

class CommentResolutionService {
 public:
  explicit CommentResolutionService(
      std::string repo_path, AdapterFactory adapters = platform_adapter,
      std::shared_ptr<support::Clock> clock = support::system_clock());
  virtual ~CommentResolutionService();

  // Resolves the earlier findings that `new_findings` no longer holds: a list of findings (each
  // with a "fingerprint" or a "file_path" and a "line_number"), or the report of `praxo review
  // --format json`, whose failed reviewers and unreviewed files keep their earlier findings
  // open. Throws std::invalid_argument for findings it cannot read (a failed review's report
  // among them), before anything is resolved.
  [[nodiscard]] virtual ResolutionSummary process_new_review(
      models::Platform platform, const std::string& repo_owner, const std::string& repo_name,
      int64_t pr_number, const Json& new_findings, const std::string& commit_sha = "",
      const std::string& commit_author = "");
  // The run's account decision (with the key its comments are sealed with), which every adapter
  // the service makes then reads; without it each adapter decides alone. With it, an account
  // the platform would not name, or a shared account without the key that tells the system's
  // comments, throws support::PlatformError: nothing is taken for not the system's.
  void set_account(std::shared_ptr<core::hostlink::AccountSession> account) {
    account_ = std::move(account);
  }

  // Counts only; nothing is resolved.
  [[nodiscard]] virtual ResolutionSummary process_pr_scan(models::Platform platform,
                                                          const std::string& repo_owner,
                                                          const std::string& repo_name,
                                                          int64_t pr_number);

 private:
  struct Fresh;
  ResolutionSummary process(models::Platform platform, const std::string& repo_owner,
                            const std::string& repo_name, int64_t pr_number, const Fresh* fresh);

  std::string repo_path_;
  AdapterFactory adapters_;
  std::shared_ptr<support::Clock> clock_;
  std::shared_ptr<core::hostlink::AccountSession> account_;
};

// The pseudo-file of a review refused for its size.
inline constexpr std::string_view DIFF_LIMIT_PATH = "[diff-limit]";

namespace detail {
// What a new review says: every fingerprint under which its findings may match an earlier
// comment, and what it could not judge (reviewers that failed, files without findings records).
struct NewReview {
  std::set<std::string> fingerprints;
  std::set<std::string> failed_agents;  // lower-cased names
  std::set<std::string> unreviewed_files;
};
[[nodiscard]] NewReview read_new_review(const Json& new_findings);
// Whether an earlier comment on `file_path` with this body is beyond what the review judged.
[[nodiscard]] bool left_alone(const NewReview& review, std::string_view file_path,
                              std::string_view body);
// The reply that closes a fixed finding (one line; the commit and author cut to size).
[[nodiscard]] std::string resolved_message(std::string_view commit_sha,
                                           std::string_view commit_author);
}  // namespace detail

}  // namespace praxo::comments::resolution
