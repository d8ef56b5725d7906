// The review-side platform interface: the eleven operations through which the system reads a
// pull request's diff and posts, lists, edits and resolves its comments on any hosting
// platform, the platform-neutral DiffPosition, and the pure functions that turn a new-file line
// into a GitHub diff position or a GitLab line code. The interface and records are header-only
// (other modules use them without loading this one); only extract_gitlab_version_shas raises.
//
//   DiffPosition pos = translate_github_position("src/app.py", 12, file_change.diff);
//   if (auto id = link.post_review_comment(7, pos, "Consider a guard here")) ...
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "praxo_core/core/fixsmith.hpp"
#include "praxo_core/core/models.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/read.hpp"

namespace praxo::core::hostlink {

// The position of one line in a diff, with GitHub's fields and GitLab's side by side so that
// one record can be handed to any backend.
struct DiffPosition {
  std::string file_path{};
  int64_t line_number = 0;            // line in the new version of the file
  std::string side = "RIGHT";         // every builder uses the new side
  std::string commit_id{};            // GitHub; nothing sets or reads it
  std::string diff_hunk{};            // the diff text a GitHub position was computed from
  int64_t position = 0;               // GitHub's sequential diff position, 0 when not in the diff
  std::string line_code{};            // GitLab: "<8 hex>_<old>_<new>"
  std::optional<int64_t> new_line{};  // GitLab new-side line
  std::optional<int64_t> old_line{};  // GitLab old-side line, none for an added line

  bool operator==(const DiffPosition&) const = default;
};

// The commit SHAs of a merge request's newest version, in the order the platform lists them.
struct VersionShas {
  std::string base_sha;
  std::string start_sha;
  std::string head_sha;

  bool operator==(const VersionShas&) const = default;
};

// The version-SHA operation that only the GitLab backend offers.
class MrVersionShaSource {
 public:
  virtual ~MrVersionShaSource() = default;

  // One request for the versions of merge request `pr_id`; the newest version's SHAs. Throws
  // std::invalid_argument "No MR versions found — cannot determine diff SHAs" for no version,
  // "MR version response missing expected SHA field: <key>" for a missing SHA, and the request
  // layer's std::runtime_error when the request fails.
  [[nodiscard]] virtual VersionShas get_mr_version_shas(int64_t pr_id) = 0;
};

// The conversation (issue-level) comments of a pull request, where GitHub keeps the summary
// comment; empty on failure, never throws.
class IssueCommentSource {
 public:
  virtual ~IssueCommentSource() = default;
  [[nodiscard]] virtual std::vector<support::Json> get_issue_comments(int64_t pr_id) = 0;
};

// Posting a generated fix as a one-click GitHub suggested change; false on failure.
// One suggestion of a run: where it goes and the fix it offers.
struct SuggestedChange {
  DiffPosition position;
  fixsmith::CodeFix fix;
};

class SuggestedChangePoster {
 public:
  virtual ~SuggestedChangePoster() = default;
  virtual bool post_suggested_change(int64_t pr_id, const DiffPosition& position,
                                     const fixsmith::CodeFix& code_fix) = 0;
  // Every suggestion of a run; whether each was posted, in order. One request each unless the
  // platform takes them together.
  virtual std::vector<bool> post_suggested_changes(int64_t pr_id,
                                                   const std::vector<SuggestedChange>& changes) {
    std::vector<bool> posted;
    for (const SuggestedChange& c : changes) {
      posted.push_back(post_suggested_change(pr_id, c.position, c.fix));
    }
    return posted;
  }
};

// Posting a generated fix as a GitLab suggestion discussion; false on failure.
class ApplySuggestionPoster {
 public:
  virtual ~ApplySuggestionPoster() = default;
  virtual bool post_apply_suggestion(int64_t pr_id, const DiffPosition& position,
                                     const fixsmith::CodeFix& code_fix) = 0;
};

// Posting one run's inline comments together as one review (GitHub), so that a run costs one
// content-creating request instead of one per finding.
class ReviewBatchPoster {
 public:
  virtual ~ReviewBatchPoster() = default;
  // Each element of `comments` holds a comment's position fields and its "body". The ids of the
  // posted comments in the order given (nullopt where the platform's answer did not show one);
  // nullopt when the platform refused the review, of which nothing was then posted. Logs its
  // own trouble, never throws.
  [[nodiscard]] virtual std::optional<std::vector<std::optional<std::string>>> post_review_batch(
      int64_t pr_id, const std::vector<support::Json>& comments) = 0;
};

// A platform with a per-pull-request comment limit (Bitbucket): the backend sets
// `comment_limit_reached` when an inline post is refused at the limit; the poster then asks it
// to delete the system's own resolved threads and clears the flag when something went.
class CommentLimitEvictor {
 public:
  virtual ~CommentLimitEvictor() = default;
  // The number of threads deleted, 0 when none; logs its own trouble, never throws.
  virtual int64_t evict_resolved_praxo_comments(int64_t pr_id) = 0;

  bool comment_limit_reached = false;
};

// The login GitHub shows as the author of what the Actions job token posts.
inline constexpr std::string_view ACTIONS_BOT_LOGIN = "github-actions[bot]";

// The account that wrote a raw comment or reply record, as the platforms name the account a
// backend posts as (own_account): GitLab `author.username`, GitHub `user.login`, Bitbucket
// `user.uuid`; "" when the record names none. Never throws.
[[nodiscard]] inline std::string comment_author(const support::Json& comment) {
  static constexpr std::pair<const char*, const char*> kAuthors[] = {
      {"author", "username"}, {"user", "login"}, {"user", "uuid"}};
  for (const auto& [holder, key] : kAuthors) {
    const support::Json& value = support::member(support::member(comment, holder), key);
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      return value.get<std::string>();
    }
  }
  return "";
}

// The member a GitLab or Bitbucket backend gives a comment it read whose seal is the run's key's
// (unseal_comments): the system wrote it, under whichever account its token was then. The
// platform's own records never carry it, so no comment's author can set it.
inline constexpr const char* SEALED_MEMBER = "_praxo_sealed";

// Whether `account` (the account the system posts as) wrote the comment, or the system wrote it
// under an earlier account: its seal verified under the run's key (SEALED_MEMBER). Anyone can copy
// the system's markers into a comment, so a marker alone never makes a comment the system's: this
// is the first test wherever comments are read. An unknown account ("") owns only sealed comments.
[[nodiscard]] inline bool written_by(const support::Json& comment, std::string_view account) {
  if (support::member(comment, SEALED_MEMBER) == support::Json(true)) return true;
  return !account.empty() && comment_author(comment) == account;
}

// Whether the system wrote the comment under another account than `account`, the one its
// credentials post as now ("" while unknown): it knows the comment by its seal alone, and the
// platform lets only a comment's author edit it.
[[nodiscard]] inline bool written_by_earlier_account(const support::Json& comment,
                                                     std::string_view account) {
  return support::member(comment, SEALED_MEMBER) == support::Json(true) &&
         (account.empty() || comment_author(comment) != account);
}

// The account a run posts as on one platform, decided once and shared by every client of the
// run that reads it (posting, earlier-comment discovery, reply tracking, resolution, fix
// suggestions, eviction), so that no two of them hold two ideas of whose comments are the
// system's. The front end makes one per run and platform and hands it to each client; a client
// given none keeps one of its own. A lookup that fails decides nothing: the next reader asks
// again, and until then nothing that depends on the account may be posted or resolved.
class AccountSession {
 public:
  // What one lookup found: the account; that no comment on the pull request is the system's yet
  // (it is then learnt from the run's first write); or nothing, the platform not having answered.
  enum class Found { ACCOUNT, NONE_YET, FAILED };
  struct Answer {
    Found found = Found::FAILED;
    std::string account{};
    bool shared = false;    // the account is shared with others (GitHub's Actions account)
    std::string problem{};  // why the lookup failed, for the caller's warning
  };

  // The account once decided ("" for NONE_YET until a write names it), running `lookup` while
  // nothing is; nullopt when this lookup failed. One lookup at a time.
  [[nodiscard]] std::optional<std::string> decide(const std::function<Answer()>& lookup) {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (decided_) return account_;
    Answer answer = lookup();
    last_problem_ = answer.problem;
    if (answer.found == Found::FAILED) return std::nullopt;
    decided_ = true;
    account_ = std::move(answer.account);
    shared_ = answer.shared;
    return account_;
  }
  // The run's first write names the account when no earlier comment did.
  void learn_from_write(const std::string& author) {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (decided_ && account_.empty() && !author.empty()) account_ = author;
  }
  // A write whose answer was lost may have landed as the only comment that can name the account:
  // while none is known, the next reader looks again.
  void reopen_while_unknown() {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (account_.empty()) decided_ = false;
  }
  [[nodiscard]] bool decided() const {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return decided_;
  }
  [[nodiscard]] bool shared() const {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return shared_;
  }
  [[nodiscard]] std::string last_problem() const {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return last_problem_;
  }

  // The comment listings of the pull request read this run, kept for every client that shares
  // the session, so that a listing is read once whoever reads it (the earlier-findings scan,
  // reply tracking, posting). `name` says which listing; each is kept in one shape, the one all
  // its readers take (see github_comments_listing). Only a listing read whole is kept: one whose
  // read failed is never taken for an empty one, and its next reader asks the platform again.
  [[nodiscard]] std::optional<std::vector<support::Json>> kept_listing(
      const std::string& name) const {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto it = listings_.find(name); it != listings_.end()) return it->second;
    return std::nullopt;
  }
  void keep_listing(const std::string& name, std::vector<support::Json> items) {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    listings_[name] = std::move(items);
  }
  // Any client's write to a comment (a post, a reply, an edit, a close, a deletion), or a look
  // after a write whose answer was lost: every kept listing is stale.
  void comments_changed() {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    listings_.clear();
  }

  // Where the account is learnt by trying what only it may do (Bitbucket's edit probe): the
  // authors already refused, never tried twice in a run, and whether the platform refused to
  // name the account outright.
  std::set<std::string> refused_authors{};
  bool lookup_refused = false;
  // The key the system's comments are sealed with where its account is shared: the provider
  // key, from its one resolution. nullopt: each client keeps its own.
  std::optional<std::string> seal_key{};

 private:
  mutable std::recursive_mutex mutex_;
  bool decided_ = false;
  bool shared_ = false;
  std::string account_{};
  std::string last_problem_{};
  std::map<std::string, std::vector<support::Json>> listings_{};
};

// The names the run's session keeps the comment listings under (AccountSession::kept_listing),
// one per platform and pull request. A session serves a run on one pull request; its clients
// address the project each in their own way (GitLab's by id or by path), which must not split
// one listing into two.
[[nodiscard]] inline std::string github_comments_listing(int64_t pr_id) {
  return "github pulls/" + std::to_string(pr_id) + "/comments";
}
// GitLab's is kept as the notes of every discussion in order, each with its discussion's
// "_discussion_id" and "_discussion_resolved".
[[nodiscard]] inline std::string gitlab_discussions_listing(int64_t pr_id) {
  return "gitlab merge_requests/" + std::to_string(pr_id) + "/discussions";
}
// The discussions, {"id", "notes"} in the listing's order, that a kept GitLab listing holds: each
// note as GitLab sent it, without the two keys the listing added. Never throws on odd notes: one
// that is no object, or names no discussion, opens a discussion of its own.
[[nodiscard]] std::vector<support::Json> gitlab_discussions_of(
    const std::vector<support::Json>& notes);

// The eleven platform operations. Failure values are part of the contract: std::nullopt for
// the posts and replies, false for update/verify/resolve, an empty list for the listings (named
// in failed_listings), a failed Read for a thread's replies.
// get_diff may throw; resolve_position is pure computation and never sends a request.
class Hostlink {
 public:
  virtual ~Hostlink() = 0;

  // The changed files of the pull request.
  [[nodiscard]] virtual std::vector<models::FileChange> get_diff(int64_t pr_id) = 0;
  // One inline comment at `position`; `replacement_line_count` is the number of lines a
  // suggested replacement in `body` covers. The platform's comment id, std::nullopt on failure;
  // the empty id for a comment that landed but whose id could not be learned.
  virtual std::optional<std::string> post_review_comment(int64_t pr_id,
                                                         const DiffPosition& position,
                                                         const std::string& body,
                                                         int64_t replacement_line_count = 1) = 0;
  // The second name of post_review_comment, on every backend.
  std::optional<std::string> post_inline_comment(int64_t pr_id, const DiffPosition& position,
                                                 const std::string& body,
                                                 int64_t replacement_line_count = 1) {
    return post_review_comment(pr_id, position, body, replacement_line_count);
  }
  // As post_review_comment, with the platform-native position fields ready-made.
  virtual std::optional<std::string> post_review_comment_with_params(
      int64_t pr_id, const support::Json& api_params, const std::string& body,
      int64_t replacement_line_count = 1) = 0;
  // One top-level comment; its id, std::nullopt on failure.
  virtual std::optional<std::string> post_summary_comment(int64_t pr_id,
                                                          const std::string& body) = 0;
  virtual bool update_comment(int64_t pr_id, const std::string& comment_id,
                              const std::string& body) = 0;
  // The pull request's comments in the platform's own shape; empty on failure.
  [[nodiscard]] virtual std::vector<support::Json> get_existing_comments(int64_t pr_id) = 0;
  // Places new-file line `line_number` of `file_path` within the diff text `diff`.
  [[nodiscard]] virtual DiffPosition resolve_position(const std::string& file_path,
                                                      int64_t line_number,
                                                      const std::string& diff) = 0;
  // True only for a valid signature of `payload` under the configured secret (compared in
  // constant time); false when no secret is configured.
  [[nodiscard]] virtual bool verify_webhook_signature(std::string_view payload,
                                                      std::string_view signature) = 0;
  // The replies of one inline thread, each {"id", "body", "created_at"} and its author as the
  // platform names it ("user" or "author"); a failed read when the thread could not be read,
  // which never stands for a thread without replies. Never throws.
  [[nodiscard]] virtual support::Read<std::vector<support::Json>> get_thread_replies(
      int64_t pr_id, const std::string& comment_id) = 0;
  // Posts `body` in the thread of `comment_id` without resolving it; the reply id or nullopt.
  virtual std::optional<std::string> reply_to_comment(int64_t pr_id, const std::string& comment_id,
                                                      const std::string& body) = 0;
  // Resolves the thread of `comment_id`, first posting `reply_body` there when not empty.
  virtual bool resolve_inline_comment(int64_t pr_id, const std::string& comment_id,
                                      const std::string& reply_body) = 0;

  // The extras that only some platforms offer; nullptr where the platform lacks them.
  [[nodiscard]] virtual MrVersionShaSource* mr_version_shas() { return nullptr; }
  [[nodiscard]] virtual IssueCommentSource* issue_comments() { return nullptr; }
  [[nodiscard]] virtual SuggestedChangePoster* suggested_changes() { return nullptr; }
  [[nodiscard]] virtual ApplySuggestionPoster* apply_suggestions() { return nullptr; }
  [[nodiscard]] virtual CommentLimitEvictor* comment_limit() { return nullptr; }
  [[nodiscard]] virtual ReviewBatchPoster* review_batches() { return nullptr; }

  // The account this backend's credentials post as, named as the platform names comment
  // authors (GitHub login, GitLab username, Bitbucket uuid); "" while the platform has not said.
  // Only comments this account wrote are the system's. Asked of the platform once; never throws.
  [[nodiscard]] virtual std::string own_account() { return ""; }

  // A backend reads each comment listing of a pull request once and keeps it for every later
  // reader of the run. Forgetting it makes the next read ask the platform again: a look at the
  // pull request after a write whose answer was lost, or a listing that failed tried again.
  virtual void forget_listings(int64_t /*pr_id*/) {}

  // The listings whose read failed, named as the platform's path ("pulls/7/comments"): a
  // listing operation that returns empty after a failure adds its name, so that "nothing there"
  // and "could not be read" stay apart. The caller clears it.
  std::vector<std::string> failed_listings{};
  // Why the last resolve_inline_comment that returned false left its thread open, in this
  // system's own words for the summary (what the platform refused, and what the credentials
  // lack where that is known); empty when no reason is known. The caller clears it.
  std::string resolve_refusal{};

  // The same account, learnt on pull request `pr_id` where the platform will not name it to
  // these credentials (Bitbucket's access tokens): "" while it is still unknown. Never throws.
  [[nodiscard]] virtual std::string own_account_on(int64_t pr_id) {
    (void)pr_id;
    return own_account();
  }

  // Takes the run's account decision for this platform in place of the backend's own, so that
  // every client of the run reads one account.
  virtual void share_account(std::shared_ptr<AccountSession> session) { (void)session; }
};

inline Hostlink::~Hostlink() = default;

// One of `link`'s comment listings of pull request `pr_id`, read by `list`, as a read its reader
// must check: a listing that threw or that the backend named in failed_listings is a failed
// Read, never "no comments". The names it added to failed_listings are taken back out, so a later
// reader of them is not told of a failure it did not meet.
[[nodiscard]] inline support::Read<std::vector<support::Json>> checked_listing(
    Hostlink& link, int64_t pr_id, const std::function<std::vector<support::Json>()>& list) {
  using Listing = support::Read<std::vector<support::Json>>;
  const std::size_t before = link.failed_listings.size();
  std::string why;
  try {
    auto comments = list();
    if (link.failed_listings.size() == before) return Listing::of(std::move(comments));
  } catch (const std::exception& e) {
    why = e.what();
  }
  for (std::size_t i = before; i < link.failed_listings.size(); ++i) {
    why += (why.empty() ? "" : ", ") + link.failed_listings[i];
  }
  link.failed_listings.resize(before);
  return Listing::failed("the comments of pull request " + std::to_string(pr_id) +
                         " could not be read (" + why + ")");
}

// The pull request's comments (get_existing_comments), checked as above.
[[nodiscard]] inline support::Read<std::vector<support::Json>> read_comments(Hostlink& link,
                                                                             int64_t pr_id) {
  return checked_listing(link, pr_id, [&] { return link.get_existing_comments(pr_id); });
}

// The pull request's top-level comments where the platform keeps them apart (GitHub's issue
// comments), checked as above; none where it does not.
[[nodiscard]] inline support::Read<std::vector<support::Json>> read_issue_comments(Hostlink& link,
                                                                                   int64_t pr_id) {
  IssueCommentSource* source = link.issue_comments();
  if (source == nullptr) return support::Read<std::vector<support::Json>>::of({});
  return checked_listing(link, pr_id, [&] { return source->get_issue_comments(pr_id); });
}

// --- Diff position helpers (libpraxo_hostlink) ---------------------------------------------

// GitHub's sequential diff position of new-file line `line_number` in one file's diff text
// (the first hunk header is position 0); position 0 when the line is not in the diff.
[[nodiscard]] DiffPosition translate_github_position(const std::string& file_path,
                                                     int64_t line_number,
                                                     const std::string& diff_hunk);

// The newest version's base, start and head SHAs from a merge request's versions listing
// (newest first). Throws std::invalid_argument "No MR versions found — cannot determine diff
// SHAs" when empty or not a list, "MR version response missing expected SHA field: '<key>'"
// for the first missing key (or a value that is not text).
[[nodiscard]] VersionShas extract_gitlab_version_shas(const support::Json& versions);

// The GitLab line code of new-file line `new_line`, snapped to the nearest line of the diff
// (the line above on a tie) when it is not in it: (line code, resolved new line, old line).
[[nodiscard]] std::tuple<std::string, int64_t, int64_t> compute_gitlab_line_code(
    const std::string& file_path, const std::string& diff_content, int64_t new_line);

// The older line-code form "<path hash>_0_<line>"; the SHAs and line type take no part.
[[nodiscard]] std::string translate_gitlab_line_code(const std::string& base_commit_sha,
                                                     const std::string& head_commit_sha,
                                                     const std::string& file_path,
                                                     int64_t line_number,
                                                     const std::string& line_type = "new");

// ---- the seal of the system's comments where its account is shared --------------------------

// The author the listings give the system's sealed comments on the shared Actions account, and
// the account the GitHub backends then post as. A GitHub login holds no blank, so no comment of
// another workflow, nor of anyone, can carry it.
inline constexpr std::string_view SEALED_ACTIONS_LOGIN = "github-actions[bot] (praxo)";

// Who resolved the GitHub review thread that `first` (its first comment, as a listing gives it)
// opens, as GitHub names a comment's author: `resolved_by`, the thread's `resolvedBy.login`.
// `resolvedBy` is typed User, so a thread an app resolved has none; on the shared Actions account
// the system's own sealed thread was then resolved by the Actions app, which is how the system
// resolves. Any other thread an app resolved names nobody (""). Never throws.
[[nodiscard]] inline std::string github_thread_closer(const support::Json& first,
                                                      const support::Json& resolved_by) {
  if (resolved_by.is_string()) return resolved_by.get<std::string>();
  const std::string author = comment_author(first);
  return author == SEALED_ACTIONS_LOGIN ? author : std::string();
}

// `body` with a last hidden line only the holder of `key` can write for it:
// "\n\n[//]: # (praxo:seal:<32 hex>)", an HMAC-SHA256 of the body under the key. `body` unchanged
// when the key is empty.
[[nodiscard]] std::string seal_body(std::string_view key, std::string_view body);
// The body without its seal when the last line is `key`'s seal for the rest; nullopt otherwise
// (no seal, another key's, or a body changed since).
[[nodiscard]] std::optional<std::string> unseal_body(std::string_view key, std::string_view body);
// Seals what a write sends: the payload's "body", the "body" of each of its "comments" and
// Bitbucket's "content" "raw".
void seal_payload(std::string_view key, support::Json& payload);
// Reads a GitLab or Bitbucket answer (a listing page, a discussion, a comment): every comment in
// it, however deep, whose text (GitLab "body", Bitbucket "content" "raw") carries `key`'s seal
// loses the seal line and is marked SEALED_MEMBER. There a token is an account of its own, and a
// new token a new account: the seal is what still tells the system's comments by the earlier one.
void unseal_comments(std::string_view key, support::Json& answer);
// Reads a listing page of comments (an array; anything else is left alone): a comment whose seal
// is `key`'s loses the seal line and, when the shared Actions account wrote it, is given
// SEALED_ACTIONS_LOGIN as its author. Another workflow's comment keeps ACTIONS_BOT_LOGIN.
void unseal_listing(std::string_view key, support::Json& page);

// Whose comments are the system's, given the login its token posts as ("" when none was named):
// the shared Actions login stands for the sealed comments alone, and for none without a key.
struct SystemAccount {
  std::string account;
  bool shared = false;
};
[[nodiscard]] SystemAccount system_account(std::string_view login, std::string_view seal_key);
// Said once when the shared login holds no key to tell the system's comments by.
inline constexpr std::string_view UNSEALED_SHARED_ACCOUNT =
    "github-actions[bot] is shared by every workflow of the repository and no AI provider key is "
    "set to seal this system's comments with: no earlier comment is taken as its own";

// GitHub's account lookup for both GitHub clients: `user` reads GET /user and `viewer` the
// GraphQL viewer's login, each throwing on failure (HttpError for a refused answer). An
// installation token (the Actions job token among them) is refused /user with 403 and asks the
// viewer. Any other failure, of either read, is a failed lookup: neither a 5xx nor a lost answer
// says which account the token is, and taking the shared login for it would make another
// workflow's comments the system's or the system's foreign.
[[nodiscard]] AccountSession::Answer github_account_lookup(
    const std::function<support::Json()>& user, const std::function<support::Json()>& viewer,
    std::string_view seal_key);

// GitLab's account lookup for both GitLab clients: `user` reads GET /user (throwing on failure);
// its `username` is the account. A failed read, or an answer that names nobody, decides nothing.
[[nodiscard]] AccountSession::Answer gitlab_account_lookup(
    const std::function<support::Json()>& user);

namespace detail {
// (old line, new line) of every line a comment can sit on, in diff order; added lines have 0.
[[nodiscard]] std::vector<std::pair<int64_t, int64_t>> map_diff_lines(
    const std::string& diff_content);
// First eight lower-case hex digits of SHA-1 of the path.
[[nodiscard]] std::string path_hash(const std::string& file_path);
}  // namespace detail

}  // namespace praxo::core::hostlink
