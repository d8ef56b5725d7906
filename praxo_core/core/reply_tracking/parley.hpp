// The won't-fix reply service: reads the threads under the system's earlier findings, has the
// synthesis agent judge the developers' replies, turns the verdicts into taught patterns and
// comment states, and answers the threads. Only replies from the pull request's author or from
// someone with write access teach; the system recognises its acknowledgement marker only in its
// own replies. Platform errors while reading throw (the review ends); answering logs and goes on.
//
//   PlatformWontFixReplyService svc(args);            // args as a strategy builds them
//   auto found = svc.classify(7);
//   if (!found.state_updates.empty()) svc.apply_state_updates(found, 7);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/reply_tracking/strategies.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::reply_tracking::parley {

using praxo::support::Json;

// One reply under a finding, with what its author may do.
struct ThreadReply {
  std::string id;
  std::string author;  // the platform's stable account key (login, user id, account uuid)
  std::string body;
  bool own = false;     // written by the system: its account and one of its hidden markers
  bool counts = false;  // from the pull request's author or someone with write access
  bool operator==(const ThreadReply&) const = default;
};

// One earlier finding of the system (a root comment carrying a fingerprint marker).
struct FindingThread {
  std::string comment_id;
  std::optional<std::string> thread_id;  // the discussion id where the platform has one
  std::string fingerprint;
  std::string file_path;
  int64_t line = 0;
  std::string author;
  std::string body;
  std::vector<ThreadReply> replies;  // oldest first
};

// Reads the finding threads of one pull request and judges every reply's author.
class ThreadReader {
 public:
  virtual ~ThreadReader() = default;
  [[nodiscard]] virtual std::vector<FindingThread> read(int64_t pr_number) = 0;
};

// The reader for the adapter's platform ("bitbucket", "github", "gitlab"). Throws
// std::invalid_argument for another platform or an adapter of the wrong class.
[[nodiscard]] std::unique_ptr<ThreadReader> thread_reader(
    const std::string& platform, std::shared_ptr<comments::wharf::Wharf> adapter,
    const std::string& repo_owner, const std::string& repo_name);

// The branch and file of the lessons pull request.
inline constexpr std::string_view LESSONS_BRANCH_PREFIX = "praxo/lessons-pr-";
inline constexpr std::string_view PROJECT_CONFIG_FILE = ".praxo.yml";

class PlatformWontFixReplyService : public strategies::WontFixReplyService {
 public:
  explicit PlatformWontFixReplyService(strategies::WontFixServiceArgs args);
  // The same with a reader of the caller's choice.
  PlatformWontFixReplyService(strategies::WontFixServiceArgs args,
                              std::unique_ptr<ThreadReader> reader);

  // One decision per thread with replies that count; taught patterns as configuration entries
  // {"pattern", "rationale"}; state updates {"fingerprint", "comment_id", "thread_id",
  // "file_path", "line", "state", "reason", "developer_reply"}. A thread whose analysis batch
  // failed gives a decision map without "decision".
  [[nodiscard]] strategies::WontFixClassification classify(int64_t pr_number) override;
  // Records each update in the checkout's stores (written, never read back; a failed write is
  // one warning).
  void apply_state_updates(const strategies::WontFixClassification& classification,
                           int64_t pr_number) override;
  // Posts each decision's reply (with the acknowledgement marker), opens or updates the lessons
  // pull request for taught patterns, and closes the threads the developers settled. A failed
  // post is logged, named among the answers' undone work, and the next thread goes on.
  strategies::WontFixAnswers respond(const strategies::WontFixClassification& classification,
                                     int64_t pr_number) override;
  // Every request of the service goes out through its adapter, which takes the budget.
  void set_run_budget(const praxo::support::RunBudget& budget) override;

 private:
  [[nodiscard]] std::string lessons_pr_url(const strategies::WontFixClassification& found,
                                           int64_t pr_number) const;

  strategies::WontFixServiceArgs args_;
  std::unique_ptr<ThreadReader> reader_;
  std::map<std::string, FindingThread> threads_;  // by fingerprint, from the last classify
};

namespace detail {
// The thread record the analysis reads, or nullopt when no reply counts.
[[nodiscard]] std::optional<Json> thread_record(const FindingThread& thread);
// Whether the system's acknowledgement is the thread's last word (no counting reply after it).
[[nodiscard]] bool already_acknowledged(const FindingThread& thread);
// Severity and issue from the heading of a rendered finding ("**🔴 [HIGH] Issue**").
[[nodiscard]] std::pair<std::string, std::string> finding_heading(std::string_view body);
// The configuration text with the taught entries appended under sieve.allowed_patterns and
// sieve.disallowed_patterns (entries already there are not repeated); `current` may be empty.
[[nodiscard]] std::string lessons_config(std::string_view current, const std::vector<Json>& allow,
                                         const std::vector<Json>& disallow);
}  // namespace detail

}  // namespace praxo::core::reply_tracking::parley

// Installs the service's constructor in the strategies' registry; the strategies call it after
// loading this library on first use.
extern "C" void praxo_register_wont_fix_service();
