/*
 * Passes each store change through one guarded call, so that a failing store cannot stop the job.
 * Every writing method wraps its work in a lambda and hands it to write, which runs it at once,
 * catches standard exceptions and reports success as a bool. Stores are built afresh for each
 * change from the shared path and clock, inside the lambda, so a failure while opening one is
 * caught as well. The one piece of state that changes between calls is the flag that limits the
 * warnings.
 */
#include "praxo_core/comments/ledger.hpp"

#include <exception>
#include <utility>

#include "praxo_core/comments/cellar.hpp"
#include "praxo_core/core/switchboard.hpp"

namespace praxo::comments::ledger {

using praxo::core::switchboard::Log;
using praxo::support::Json;

// An empty path stands for the current directory, so the stores do not get an empty root.
CheckoutLedger::CheckoutLedger(std::filesystem::path repo_path,
                               std::shared_ptr<praxo::support::Clock> clock)
    : repo_path_(repo_path.empty() ? std::filesystem::path(".") : std::move(repo_path)),
      clock_(std::move(clock)) {}

// Always an empty object, so a fingerprint lookup on the result finds no earlier entry.
Json CheckoutLedger::get_unresolved_fingerprints(const std::string&, int64_t) {
  return Json::object();
}

std::optional<models::SummaryComment> CheckoutLedger::get_summary_for_pr(models::Platform,
                                                                         const std::string&,
                                                                         const std::string&,
                                                                         int64_t) {
  return std::nullopt;
}

// The text in what completes the sentence "Could not record ...", so it has to be a noun phrase.
// Only exceptions derived from std::exception are held back; anything else passes through.
bool CheckoutLedger::write(const char* what, const std::function<void()>& change) {
  try {
    change();
    return true;
  } catch (const std::exception& e) {
    // The flag is never reset and covers all stores: after one failed comment write, a failed
    // summary write gives no second warning, and only the false result tells of it.
    if (!warned_) {
      warned_ = true;
      Log::pipeline().warning(
          "Could not record %s in the checkout's .praxo/ store (%s); the job goes on, and the next "
          "run finds the system's comments on the platform.",
          what, e.what());
    }
    return false;
  }
}

// Returns nothing, so a caller learns of a failed write only through the log.
void CheckoutLedger::save_finding(const std::string& platform, int64_t pr_number,
                                  const std::string& file_path, const std::string& fingerprint,
                                  const std::string& platform_comment_id, int64_t line_number,
                                  const std::string& comment_body,
                                  const std::optional<std::string>& platform_thread_id) {
  (void)write("the posted comment", [&] {
    archive::PerPRCommentStore(repo_path_, clock_)
        .save_finding(platform, pr_number, file_path, fingerprint, platform_comment_id, line_number,
                      comment_body, platform_thread_id);
  });
}

bool CheckoutLedger::mark_resolved(const std::string& platform, int64_t pr_number,
                                   const std::string& file_path, const std::string& fingerprint,
                                   models::CommentState state,
                                   const std::optional<std::string>& reason) {
  // Starts as false and is set only when the store call returns, so a write that throws reads the
  // same as an entry that was not held.
  bool held = false;
  (void)write("a finding's new state", [&] {
    held = archive::PerPRCommentStore(repo_path_, clock_)
               .mark_resolved(platform, pr_number, file_path, fingerprint, state, reason);
  });
  return held;
}

models::SummaryComment& CheckoutLedger::create_or_update_summary(models::SummaryComment& summary) {
  (void)write("the summary comment", [&] {
    (void)shelf::CommentShelf(repo_path_, clock_).create_or_update_summary(summary);
  });
  // This is the caller's own object, not a copy, whether or not the write succeeded.
  return summary;
}

void CheckoutLedger::record_state(const std::string& platform, const std::string& repo_full_name,
                                  int64_t pr_number, const std::string& fingerprint,
                                  const std::string& platform_comment_id,
                                  const std::string& file_path, int64_t line_number,
                                  models::CommentState state, const std::string& reason,
                                  const std::optional<std::string>& developer_reply) {
  (void)mark_resolved(platform, pr_number, file_path, fingerprint, state, reason);
  (void)write("a finding's new state", [&] {
    // A separate write from mark_resolved above: if the fingerprint store fails, the comment-state
    // store is still tried. Should save_comment throw, the second transition is skipped with it.
    cellar::CommentCellar cellar(repo_path_, clock_);
    // The store's own entry is made first when it has none: a state change needs one.
    if (!cellar.transition_state(platform, repo_full_name, pr_number, fingerprint, state, reason,
                                 developer_reply)) {
      (void)cellar.save_comment(platform, repo_full_name, pr_number, fingerprint,
                                platform_comment_id, "inline", file_path, line_number);
      (void)cellar.transition_state(platform, repo_full_name, pr_number, fingerprint, state, reason,
                                    developer_reply);
    }
  });
}

void CheckoutLedger::record_counts(const std::string& platform, const std::string& repo_full_name,
                                   int64_t pr_number, int64_t fixed, int64_t discussed,
                                   int64_t remaining) {
  (void)write("the resolution counts", [&] {
    cellar::CommentCellar cellar(repo_path_, clock_);
    // The earlier summary supplies the platform comment id and the revision: revision 4 is
    // followed by 5, and without a summary the count starts at 1 with no id. The total is the sum
    // of the three counts, so 2 fixed, 1 discussed and 4 remaining give 7.
    const auto previous = cellar.get_summary_for_pr(platform, repo_full_name, pr_number);
    (void)cellar.create_or_update_summary(
        platform, repo_full_name, pr_number,
        previous ? std::optional(previous->platform_comment_id) : std::nullopt,
        fixed + discussed + remaining, fixed, discussed, remaining,
        previous ? previous->revision + 1 : 1);
  });
}

}  // namespace praxo::comments::ledger
