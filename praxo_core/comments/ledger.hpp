// The checkout's `.praxo/` stores as a pull-request job keeps them: written where the README says
// praxo writes, never read back. In a pull-request job the checkout is the pull request's own tree,
// so whatever it commits under `.praxo/` (a damaged or hostile document, a link out of the
// repository) could otherwise decide what was posted, what is resolved or the review's number:
// the platform is the record, and this is the one door every store access of such a job passes.
// Its reads give nothing; a write that fails is one warning on the job log and the job goes on,
// since the next run finds the system's comments on the platform, not here.
//
//   CheckoutLedger ledger(repo);
//   Poster poster(adapter, "github", Platform::GITHUB, ledger, ledger, diffs, tracker);
//   ledger.record_state("github", "acme/shop", 7, fp, "1001", "a.py", 3, CommentState::WONT_FIX,
//                       reason, reply);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "praxo_core/comments/archive.hpp"
#include "praxo_core/comments/models.hpp"
#include "praxo_core/comments/shelf.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::comments::ledger {

class CheckoutLedger : public archive::FingerprintStore, public shelf::SummaryStore {
 public:
  explicit CheckoutLedger(
      std::filesystem::path repo_path,
      std::shared_ptr<praxo::support::Clock> clock = praxo::support::system_clock());

  // Nothing: what earlier runs posted is read from the platform.
  [[nodiscard]] praxo::support::Json get_unresolved_fingerprints(const std::string& platform,
                                                                 int64_t pr_number) override;
  [[nodiscard]] std::optional<models::SummaryComment> get_summary_for_pr(
      models::Platform platform, const std::string& repo_owner, const std::string& repo_name,
      int64_t pr_number) override;

  // The fingerprint store's writes (`<platform>-PR-<n>.json`); mark_resolved says whether the
  // store held the entry, false when the write failed.
  void save_finding(const std::string& platform, int64_t pr_number, const std::string& file_path,
                    const std::string& fingerprint, const std::string& platform_comment_id,
                    int64_t line_number, const std::string& comment_body,
                    const std::optional<std::string>& platform_thread_id = std::nullopt) override;
  bool mark_resolved(const std::string& platform, int64_t pr_number, const std::string& file_path,
                     const std::string& fingerprint, models::CommentState state,
                     const std::optional<std::string>& reason = std::nullopt) override;
  // The summary store's write (`PR-<n>.toml`); the record is returned as given when it failed.
  models::SummaryComment& create_or_update_summary(models::SummaryComment& summary) override;

  // A finding's new state in the comment-state store (`comments.json`, an entry made for it
  // when it has none) and in the fingerprint store.
  void record_state(const std::string& platform, const std::string& repo_full_name,
                    int64_t pr_number, const std::string& fingerprint,
                    const std::string& platform_comment_id, const std::string& file_path,
                    int64_t line_number, models::CommentState state, const std::string& reason,
                    const std::optional<std::string>& developer_reply = std::nullopt);
  // The counts of a resolution run in the comment-state store.
  void record_counts(const std::string& platform, const std::string& repo_full_name,
                     int64_t pr_number, int64_t fixed, int64_t discussed, int64_t remaining);

 private:
  // Runs one write; a failure is warned of once per ledger.
  bool write(const char* what, const std::function<void()>& change);

  std::filesystem::path repo_path_;
  std::shared_ptr<praxo::support::Clock> clock_;
  bool warned_ = false;
};

}  // namespace praxo::comments::ledger
