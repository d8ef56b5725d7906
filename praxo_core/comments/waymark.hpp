// Waymark: the prior-comment state machine. It learns the earlier inline comments of a pull
// request (fingerprint store plus a live scan of the platform), decides what became of each
// earlier finding (untouched, code removed, fixed, not yet fixed, settled), answers in the
// comment's thread and leaves a hidden state marker there for the next run. Platform and
// strategy failures end in a state, never an exception; a forbidden state change throws
// InvalidStateTransitionError (a programming fault, caught nowhere).
//
//   Waymark tracker(hostlink, store, std::make_shared<IlbraSingleShotResolutionStrategy>(client));
//   Json prior = tracker.build_prior("github", 42);
//   HunkState s = tracker.resolution_status(fp, entry_with_pr_num, diff_of_file);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/comments/archive.hpp"
#include "praxo_core/comments/models.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/read.hpp"

namespace praxo::core::conduit {
class Conduit;
}  // namespace praxo::core::conduit

namespace praxo::comments::waymark {

using praxo::comments::models::HunkState;
using praxo::comments::models::ResolutionStrategy;
using praxo::support::Json;

// The beginning of the heading of the system's own summary comment.
inline constexpr std::string_view PRAXO_SUMMARY_MARKER = "## 🤖 Praxo";

// Reply bodies. Replies that close a comment begin with "✅": the Bitbucket eviction of resolved
// threads recognises them by it.
inline constexpr std::string_view CODE_REMOVED_MESSAGE =
    "The code containing this finding has been removed.";
inline constexpr std::string_view FULLY_ADDRESSED_MESSAGE = "The code change resolves this issue.";
inline constexpr std::string_view FOLLOW_UP_HEADLINE =
    "⚠️ This finding is not yet fully resolved.";
inline constexpr std::string_view NULL_WAYMARK_REPLY =
    "✅ Issue appears to be resolved in latest commit.";

// The key of a prior entry whose thread's replies could not be read this run: its state is
// unknown (a person may have re-opened what the system closed), so nothing acts on the thread.
inline constexpr const char* REPLIES_UNREAD = "replies_unread";

// The state-marker pattern; groups: state, fingerprint, timestamp.
inline constexpr std::string_view SENTINEL_PATTERN =
    R"(\[//\]: # \(praxo:state=([\w]+):fp=([a-f0-9]{16}):ts=([^ )]+?)\))";

class InvalidStateTransitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~InvalidStateTransitionError() override;
};

// One state marker as read from a body: its three fields, neither converted nor validated.
struct Sentinel {
  std::string state;
  std::string fp;
  std::string ts;
  bool operator==(const Sentinel&) const = default;
};

// ---- markers and the transition guard (steps of Waymark, usable on their own) ---------------

// "[//]: # (praxo:state=<state>:fp=<fp>:ts=<YYYY-MM-DDTHH:MM:SSZ>)". Throws std::invalid_argument
// "Invalid fingerprint format: '<fp>'" unless fp is exactly 16 lower-case hex digits.
[[nodiscard]] std::string make_sentinel(std::string_view state, std::string_view fp,
                                        std::chrono::system_clock::time_point now);

// The marker that closes the body (after an empty line, outside any code block), or nullopt:
// the same text quoted, in code or in the middle of a body is no marker.
[[nodiscard]] std::optional<Sentinel> parse_sentinel(std::string_view body);

// Whether a marker timestamp has the one form the system writes (YYYY-MM-DDTHH:MM:SSZ).
[[nodiscard]] bool is_sentinel_timestamp(std::string_view ts);

// The newest marker among the replies' "body" texts (timestamps compared as text, the first of
// equal ones kept). Markers whose timestamp is not of the system's form, or that `accept`
// refuses, are skipped with a debug line. Throws std::invalid_argument for a reply that is not
// a mapping or whose body is not text.
[[nodiscard]] std::optional<Sentinel> most_recent_sentinel(
    const std::vector<Json>& replies, const std::function<bool(const Sentinel&)>& accept = nullptr);

// Whether the guard allows the pair (18 pairs; nothing leaves AUTO_RESOLVED or PLATFORM_RESOLVED).
[[nodiscard]] bool is_legal_transition(HunkState from_state, HunkState to_state);
[[nodiscard]] bool is_finale(HunkState state);

// The guard every state change passes: a debug line, then InvalidStateTransitionError
// "'auto_resolved' is a terminal state — no transitions allowed" or
// "Forbidden transition: 'initial' → 'ilbra_called'".
void transition(HunkState from_state, HunkState to_state);

// The thread id a raw comment is answered and resolved under: `_discussion_id` when set, else
// `id`, as text; empty when neither.
[[nodiscard]] std::string effective_comment_id(const Json& comment);

// One of the system's own finding comments as discovery reads it: the fingerprint of its marker
// and its prior entry (platform_comment_id, file_path, line_number, resolved, comment_body, and
// where the platform shows them the code it was written on as "snippet" and its current line).
struct OwnFinding {
  std::string fp;
  Json entry;
};

// The finding comment a raw comment is, when `account` wrote it, it opens its thread (no reply
// to another comment) and it carries a fingerprint marker; nullopt otherwise. Throws
// std::invalid_argument for a comment whose body or location parts are of the wrong kind.
[[nodiscard]] std::optional<OwnFinding> own_finding(const Json& comment, std::string_view account);

// Whether the thread a raw comment opens is closed and `account` closed it: GitLab's
// `resolved_by`, GitHub's thread closer (hostlink::github_thread_closer, kept on the thread's
// first comment as `_thread_resolved_by`), Bitbucket's `resolution.user`. A thread a person
// closed, or one whose closer is not said, is not. Never throws.
[[nodiscard]] bool closed_by(const Json& comment, std::string_view account);

// ---- one door for closing a thread and answering in it ----------------------------------------

// How many times the door sends one write (a close or a reply) at most; before each further
// send it looks whether the last one landed after all.
inline constexpr int THREAD_WRITE_TRIES = 2;

// One thread as the platform shows it now, read afresh.
struct ThreadNow {
  bool closed = false;    // the thread is closed
  bool answered = false;  // the system's reply the door is sending (or owes) is in it
};

// One thread's side of the platform, bound by the caller to its own client. `close` and `reply`
// say true only when the platform confirmed the write; false or a throw means it may still have
// landed (a refusal too: some platforms word a write that gave up after landing as one), so the
// door looks. `look` reads the thread afresh; a look that failed is a failed Read, never "open"
// or "not answered".
struct ThreadHands {
  std::string thread;  // its id, for the log
  std::function<bool()> close;
  std::function<bool()> reply;
  std::function<praxo::support::Read<ThreadNow>()> look;
  std::function<bool()> out_of_time;  // once true, nothing more is sent
};

// What the door did to one thread.
struct ThreadDone {
  bool closed = false;
  bool answered = false;
  bool operator==(const ThreadDone&) const = default;
};

// Closed first, answered after, so that a closing reply always stands for a close the platform
// confirmed (the next run tells a thread a person re-opened by it): a thread that is not closed
// gets no reply. Never throws.
[[nodiscard]] ThreadDone close_then_answer(const ThreadHands& hands);

// The reply alone: to a thread that stays open, or the closing reply a closed thread still owes
// (the caller has looked that it is not there). Whether the reply is in the thread. Never throws.
[[nodiscard]] bool answer_in_thread(const ThreadHands& hands);

// ---- the tracker ----------------------------------------------------------------------------

// An earlier finding the tracker may be asked about: resolution_status's three arguments.
struct Judgement {
  std::string fingerprint;
  Json prior_entry;
  std::string new_diff;
};

// Why an earlier finding was not judged when its judgement did not come by the deadline; any
// other reason is the model's failure ("the model failed (HTTP 503)").
inline constexpr std::string_view NOT_JUDGED_IN_TIME = "not judged in time";

// Judgements are made this many at a time.
inline constexpr std::size_t JUDGE_ROUND_SIZE = 8;

// What the poster needs of the tracker (Waymark and NullWaymark implement it; the poster does not
// load this module).
class PriorTracker {
 public:
  virtual ~PriorTracker() = default;
  [[nodiscard]] virtual Json build_prior(const std::string& platform_str, int64_t pr_num) = 0;
  // Makes ahead, a few at a time, the model judgements that resolution_status would make one
  // after another for `items`; none starts at or after `deadline` and each call ends by it.
  // resolution_status then takes the answers, and keeps a finding not judged in time as it was
  // (its thread open, ILBRA_ERROR). Returns how many were not judged in time; never throws.
  [[nodiscard]] virtual int64_t judge_ahead(
      const std::vector<Judgement>& items,
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    (void)items;
    (void)deadline;
    return 0;
  }
  [[nodiscard]] virtual HunkState resolution_status(const std::string& fingerprint,
                                                    const Json& prior_entry,
                                                    const std::string& new_diff) = 0;
  // The fingerprints of the earlier findings whose thread resolution_status meant to close with
  // its reply in this run and did not finish: the close failed, or the reply is not on the pull
  // request. The next run finishes them.
  [[nodiscard]] const std::set<std::string>& unfinished() const { return unfinished_; }
  // The fingerprints of the earlier findings not yet fixed whose follow-up reply resolution_status
  // meant to give in this run and that is not on the pull request. The next run gives it.
  [[nodiscard]] const std::set<std::string>& follow_ups_missing() const {
    return follow_ups_missing_;
  }
  // The fingerprints of the earlier findings the model did not judge in this run, each with why
  // (NOT_JUDGED_IN_TIME, or "the model failed (HTTP 503)"): their threads stay open.
  [[nodiscard]] const std::map<std::string, std::string>& unjudged() const { return unjudged_; }

 protected:
  std::set<std::string> unfinished_;
  std::set<std::string> follow_ups_missing_;
  std::map<std::string, std::string> unjudged_;
};

class Waymark : public PriorTracker {
 public:
  using Clock = praxo::support::Clock;

  // Stores the three collaborators as given (not owned: the adapter and the store must outlive
  // the tracker); checks and calls nothing. The clock stamps the state markers.
  Waymark(praxo::core::hostlink::Hostlink& adapter,
          praxo::comments::archive::UnresolvedFingerprintSource& dedup_store,
          std::shared_ptr<ResolutionStrategy> resolution_strategy,
          std::shared_ptr<Clock> clock = praxo::support::system_clock());
  ~Waymark() override;
  Waymark(const Waymark&) = delete;
  Waymark& operator=(const Waymark&) = delete;

  // Fingerprint -> prior entry: the store's unresolved entries joined with the live scan of the
  // platform, the scan's newest state marker merged into the store's entry. Throws only what the
  // store throws for an unreadable file.
  [[nodiscard]] Json build_prior(const std::string& platform_str, int64_t pr_num) override;

  // What became of one earlier finding, acting on its thread on the way. `prior_entry` is the
  // entry of build_prior with "pr_num" added; `new_diff` the file's current diff ("" when the
  // file is not in the review). Never throws except from the guard.
  [[nodiscard]] HunkState resolution_status(const std::string& fingerprint, const Json& prior_entry,
                                            const std::string& new_diff) override;

  [[nodiscard]] int64_t judge_ahead(
      const std::vector<Judgement>& items,
      std::optional<std::chrono::steady_clock::time_point> deadline) override;

  [[nodiscard]] praxo::core::hostlink::Hostlink& adapter() const { return adapter_; }
  [[nodiscard]] praxo::comments::archive::UnresolvedFingerprintSource& dedup_store() const {
    return dedup_store_;
  }
  [[nodiscard]] const std::shared_ptr<ResolutionStrategy>& resolution_strategy() const {
    return resolution_strategy_;
  }

  // The scan alone: fingerprint -> entry from the system's own finding comments on the platform
  // and the state markers of its own replies in their threads. Where one finding has several
  // threads, an open one is taken before a resolved one, else the first.
  [[nodiscard]] Json build_api_fingerprint_map(int64_t pr_num);

 protected:
  // Accepts one of the system's own replies in a thread.
  using ReplyMatch = std::function<bool(const Json& reply)>;

  // Closes the thread, then answers in it with `reply`, through the one door
  // (close_then_answer). Whatever of the two does not come through leaves the thread unfinished.
  // Returns whether the platform confirmed the close.
  bool close_with_reply(int64_t pr_num, const std::string& comment_id,
                        const std::string& fingerprint, const std::string& reply);
  // The closing reply of a thread this system closed in an earlier run without it, unless the
  // thread already holds one.
  void finish_close(const std::string& comment_id, int64_t pr_num, const std::string& fingerprint,
                    const std::string& reply);

 private:
  HunkState settled_marker(const std::string& fingerprint, const std::string& comment_id,
                           int64_t pr_num);
  HunkState auto_resolve(const std::string& comment_id, int64_t pr_num,
                         const std::string& fingerprint, std::string_view message);
  HunkState post_full_resolution(const std::string& comment_id, int64_t pr_num,
                                 const std::string& fingerprint);
  HunkState resolve_with_reply(HunkState from_state, const char* step,
                               const std::string& comment_id, int64_t pr_num,
                               const std::string& fingerprint, std::string_view message);
  HunkState call_ilbra(const std::string& comment_id, int64_t pr_num,
                       const std::string& fingerprint, const Json& prior_entry,
                       const std::string& new_diff, HunkState prior_state);
  HunkState post_follow_up(const std::string& comment_id, int64_t pr_num,
                           const std::string& fingerprint, const std::string& guidance);
  // The thread of `comment_id` as the door reaches it through the adapter: closed by
  // resolve_inline_comment, answered with `body`, and looked at afresh for its state and for a
  // reply of the system's account that passes `match`.
  [[nodiscard]] ThreadHands hands(int64_t pr_num, const std::string& comment_id,
                                  const std::string& body, const ReplyMatch& match);
  // The door's look: the thread of `comment_id` read afresh (the kept listings dropped first);
  // a failed Read when the listing or the thread's replies cannot be read.
  [[nodiscard]] praxo::support::Read<ThreadNow> look_at(int64_t pr_num,
                                                        const std::string& comment_id,
                                                        const ReplyMatch& match);
  // Whether a reply of the system's account in the thread of `comment_id` passes `match`; nullopt
  // when the thread or the account cannot be read. `fresh` drops the kept listings first.
  std::optional<bool> reply_in_thread(int64_t pr_num, const std::string& comment_id,
                                      const ReplyMatch& match, bool fresh);
  // The reply that closes the thread of `fingerprint`: the closing marker, or the fixed reply of
  // the tracker without a model, which carries none.
  [[nodiscard]] static ReplyMatch closing_reply(const std::string& fingerprint);
  // The marker line for a reply, or nullopt (after a warning) when the fingerprint is unusable.
  std::optional<std::string> reply_sentinel(std::string_view state, const std::string& fingerprint,
                                            const std::string& comment_id);

  praxo::core::hostlink::Hostlink& adapter_;
  praxo::comments::archive::UnresolvedFingerprintSource& dedup_store_;
  std::shared_ptr<ResolutionStrategy> resolution_strategy_;
  std::shared_ptr<Clock> clock_;
  // judge_ahead's answers by fingerprint (nullopt: the call failed) and what it could not judge.
  std::map<std::string, std::optional<models::ResolutionResult>> judged_;
  std::set<std::string> not_judged_;
};

// A strategy that must never be asked: NullWaymark holds it so that it always has one.
class NullResolutionStrategy : public ResolutionStrategy {
 public:
  // Throws std::runtime_error "_NullResolutionStrategy.resolve() called — this is a bug".
  [[nodiscard]] models::ResolutionResult resolve(
      const models::OriginalFinding& original_finding, const std::string& new_hunk,
      const std::optional<std::string>& prior_follow_up = std::nullopt) override;
};

// The tracker without a model: discovery as Waymark, and every earlier thread asked about is
// resolved with a fixed reply, without markers or guard. Its threads are finished and reported
// unfinished as Waymark's are.
class NullWaymark : public Waymark {
 public:
  NullWaymark(praxo::core::hostlink::Hostlink& adapter,
              praxo::comments::archive::UnresolvedFingerprintSource& dedup_store);

  [[nodiscard]] HunkState resolution_status(const std::string& fingerprint, const Json& prior_entry,
                                            const std::string& new_diff) override;
  // Asks no model.
  [[nodiscard]] int64_t judge_ahead(
      const std::vector<Judgement>& items,
      std::optional<std::chrono::steady_clock::time_point> deadline) override;
};

// ---- the single-shot resolution strategy ----------------------------------------------------

// The model client the strategy needs: the prompt text in, the reply text out (nullopt: none);
// the call ends by the deadline (seconds on the monotonic clock) when one is given.
using PromptClient = std::function<std::optional<std::string>(const std::string& prompt,
                                                              std::optional<double> deadline)>;

// A PromptClient over a provider client: the prompt as the one user message of a completion
// labelled with the synthesis agent's name, under the deadline; the reply is the completion's
// text.
[[nodiscard]] PromptClient conduit_prompt_client(
    std::shared_ptr<praxo::core::conduit::Conduit> client);

// Asks the ilbra model once whether an earlier finding is fully, partly or not addressed by the
// file's new diff. Every failure throws (the tracker records it as ILBRA_ERROR).
class IlbraSingleShotResolutionStrategy : public ResolutionStrategy {
 public:
  // Throws std::invalid_argument "ilbra_client is required; use NullWaymark when Ilbra is
  // unavailable" for an empty client.
  explicit IlbraSingleShotResolutionStrategy(PromptClient ilbra_client);

  // Throws the client's error, or std::runtime_error "IlbraSingleShotResolutionStrategy:
  // unexpected verdict '<word>'" when the reply's first line is not fully / partial / not.
  [[nodiscard]] models::ResolutionResult resolve(
      const models::OriginalFinding& original_finding, const std::string& new_hunk,
      const std::optional<std::string>& prior_follow_up = std::nullopt) override;
  [[nodiscard]] models::ResolutionResult resolve_by(
      const models::OriginalFinding& original_finding, const std::string& new_hunk,
      const std::optional<std::string>& prior_follow_up, std::optional<double> deadline) override;

  // One prompt line per inserted value: carriage returns removed, line feeds turned to blanks.
  [[nodiscard]] static std::string sanitize(const std::optional<std::string>& text);
  // The filled prompt, fourteen lines.
  [[nodiscard]] static std::string build_prompt(const std::string& issue, const std::string& code,
                                                const std::string& new_hunk,
                                                const std::string& prior_guidance);
  // The verdict and guidance of a reply; throws as resolve does.
  [[nodiscard]] static models::ResolutionResult parse_reply(const std::string& reply);

 private:
  PromptClient ilbra_;
};

}  // namespace praxo::comments::waymark
