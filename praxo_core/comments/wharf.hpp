// The platform comment adapters: `Wharf`, the comment-thread operations the comment services
// need on a hosting platform, with its Bitbucket class (also the Bitbucket Hostlink, with the
// build status, webhooks and eviction of resolved threads at the comment limit) and its GitHub
// and GitLab thread classes, plus the factory. Each operation's failures are as documented on
// it: the posting and listing thread operations throw, the review side logs and returns empty.
//
//   auto wharf = get_wharf(models::Platform::BITBUCKET);
//   auto [id, thread] = wharf->post_comment("ws", "repo", 7, "a.py", 3, "body", sha);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/comments/models.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::comments::wharf {

using support::Json;

// An operation the platform class does not offer; what() is its message (empty for the stubs).
using NotImplementedError = support::NotImplementedError;

// Whether new-file line `line_number` lies inside a new-side hunk range of `file_path` in
// `diff` (a multi-file diff with "diff --git" headers, or one file's hunk text).
[[nodiscard]] bool line_in_diff(int64_t line_number, const std::string& file_path,
                                const std::string& diff);

// One entry of a folder on a branch, as its platform lists it.
struct FolderEntry {
  std::string name;  // the entry's own name
  std::string path;  // its repository path
  std::string kind;  // "file", "folder", "link", "submodule", or "other"
  bool operator==(const FolderEntry&) const = default;
};

class Wharf : public core::hostlink::BudgetedClient {
 public:
  virtual ~Wharf();

  // (the new comment's id, the thread id where the platform has one).
  virtual std::pair<std::string, std::optional<Json>> post_comment(
      const std::string& repo_owner, const std::string& repo_name, int64_t pr_number,
      const std::string& file_path, int64_t line_number, const std::string& body,
      const std::string& commit_sha) = 0;
  virtual bool resolve_comment(const std::string& repo_owner, const std::string& repo_name,
                               int64_t pr_number, const std::string& comment_id,
                               const std::optional<std::string>& thread_id = std::nullopt) = 0;
  // Why the last resolve_comment that returned false left its thread open, in this system's own
  // words; empty when no reason is known. The caller clears it.
  std::string resolve_refusal{};
  virtual std::string post_reply(const std::string& repo_owner, const std::string& repo_name,
                                 int64_t pr_number, const std::string& comment_id,
                                 const std::optional<std::string>& thread_id,
                                 const std::string& body) = 0;
  virtual std::vector<Json> get_comment_replies(const std::string& repo_owner,
                                                const std::string& repo_name, int64_t pr_number,
                                                const std::string& comment_id) = 0;
  virtual std::vector<Json> get_all_pr_comments(const std::string& repo_owner,
                                                const std::string& repo_name,
                                                int64_t pr_number) = 0;
  virtual bool is_comment_resolved(const std::string& repo_owner, const std::string& repo_name,
                                   const std::string& comment_id) = 0;
  virtual std::optional<std::string> get_pr_template(const std::string& repo_owner,
                                                     const std::string& repo_name);
  // Throws NotImplementedError "Lessons PR creation is not supported on <class>" by default.
  virtual std::string ensure_lessons_pr(const std::string& repo_owner, const std::string& repo_name,
                                        int64_t pr_number, const std::string& branch,
                                        const std::string& praxo_yml_content,
                                        const std::string& commit_message,
                                        const std::string& pr_title,
                                        const std::string& pr_description);
  // The text of `path` on the repository's default branch as the platform holds it, nullopt
  // when the branch has no such file. The lessons pull request starts from it: what a pull
  // request's author changed in the working tree must not ride along. Throws on a platform
  // error, and NotImplementedError where ensure_lessons_pr does.
  virtual std::optional<std::string> default_branch_file(const std::string& repo_owner,
                                                         const std::string& repo_name,
                                                         const std::string& path);
  // The text of `path` at the head of `branch` (the default branch when empty) as the platform
  // holds it, nullopt when the branch has no such file: what a pull request's review reads of
  // its target, never of the pull request's own tree. Throws on a platform error or an answer
  // that holds no file text; NotImplementedError "Reading a branch's files is not supported on
  // <class>" by default.
  virtual std::optional<std::string> branch_file(const std::string& repo_owner,
                                                 const std::string& repo_name,
                                                 const std::string& branch,
                                                 const std::string& path);
  // The entries directly inside the folder `path` at the head of `branch` (the default branch
  // when empty), every page of the listing, nullopt when the branch has no such folder. Throws on
  // a platform error, on an answer that is no folder listing and on a listing the platform may
  // have cut; NotImplementedError "Listing a branch's folders is not supported on <class>" by
  // default.
  virtual std::optional<std::vector<FolderEntry>> branch_folder(const std::string& repo_owner,
                                                                const std::string& repo_name,
                                                                const std::string& branch,
                                                                const std::string& path);
  virtual std::vector<core::models::FileChange> get_diff(int64_t pr_id) = 0;
  virtual bool set_pr_status(const std::string& commit_sha, const std::string& state,
                             const std::string& description = "") = 0;
  virtual bool verify_webhook_signature(std::string_view payload, std::string_view signature) = 0;
  virtual std::optional<std::string> post_summary_comment(int64_t pr_id,
                                                          const std::string& body) = 0;
  virtual bool update_comment(int64_t pr_id, const std::string& comment_id,
                              const std::string& body) = 0;
  virtual std::vector<Json> get_existing_comments(int64_t pr_id) = 0;
  virtual void resolve_conversation(const std::string& repo_owner, const std::string& repo_name,
                                    int64_t pr_number, const std::string& comment_id);
  // The account the credentials post as, as the platform names comment authors; "" while the
  // platform has not said. Only comments it wrote are the system's. Never throws.
  [[nodiscard]] virtual std::string own_account() { return ""; }
  // The same account, learnt on the pull request where the platform will not name it to these
  // credentials (Bitbucket's access tokens): "" while it is still unknown. Never throws.
  [[nodiscard]] virtual std::string own_account_on(const std::string& repo_owner,
                                                   const std::string& repo_name,
                                                   int64_t pr_number) {
    (void)repo_owner;
    (void)repo_name;
    (void)pr_number;
    return own_account();
  }
  // Takes the run's account decision for this platform in place of the adapter's own, so that
  // every client of the run reads one account.
  virtual void share_account(std::shared_ptr<core::hostlink::AccountSession> session) {
    (void)session;
  }

 protected:
  [[nodiscard]] virtual const char* class_name() const = 0;
};

// ---- Bitbucket Cloud --------------------------------------------------------------------

inline constexpr std::string_view BITBUCKET_BASE_URL = "https://api.bitbucket.org/2.0";
// The fixed opening of the tokens sent as bearer tokens: access tokens of a repository, project
// or workspace. An Atlassian API token ("ATATT…") and an app password go as basic auth.
inline constexpr std::string_view BEARER_PREFIX = core::hostlink::BITBUCKET_ACCESS_TOKEN_PREFIX;
inline constexpr std::string_view PRAXO_FP_SENTINEL = "praxo:fp:";
inline constexpr std::string_view BB_PR_TEMPLATE_PATH = ".bitbucket/pull_request_template.md";
inline constexpr std::string_view BUILD_STATUS_KEY = "praxo-io";
inline constexpr std::string_view BUILD_STATUS_NAME = "Praxo AI Review";
inline constexpr std::string_view PRODUCT_URL = "https://praxo.dev";

class BitbucketAdapter : public Wharf,
                         public core::hostlink::Hostlink,
                         public core::hostlink::CommentLimitEvictor {
 public:
  BitbucketAdapter(std::string username, std::string app_password, std::string workspace = "",
                   std::string repo_slug = "", std::string webhook_secret = "",
                   std::string base_url = std::string(BITBUCKET_BASE_URL));

  // A request carrying this adapter's credentials in the form their kind takes, new on every
  // call, bounded by `timeout`. Throws std::invalid_argument (naming BITBUCKET_USERNAME) for
  // basic auth with no user.
  [[nodiscard]] support::HttpRequest auth_request(
      std::string method, std::string url,
      std::chrono::milliseconds timeout = core::hostlink::PLATFORM_TIMEOUT) const;
  [[nodiscard]] bool is_bearer() const { return is_bearer_; }
  // Why a user name and a secret cannot be sent to Bitbucket, in one line naming the variable
  // to set; empty when they can.
  [[nodiscard]] static std::string credential_problem(std::string_view user,
                                                      std::string_view secret);

  // Hostlink (review side; the repository fixed at construction).
  std::vector<core::models::FileChange> get_diff(int64_t pr_id) override;
  std::optional<std::string> post_review_comment(int64_t pr_id,
                                                 const core::hostlink::DiffPosition& position,
                                                 const std::string& body,
                                                 int64_t replacement_line_count = 1) override;
  std::optional<std::string> post_review_comment_with_params(
      int64_t pr_id, const Json& api_params, const std::string& body,
      int64_t replacement_line_count = 1) override;
  std::optional<std::string> post_summary_comment(int64_t pr_id, const std::string& body) override;
  bool update_comment(int64_t pr_id, const std::string& comment_id,
                      const std::string& body) override;
  // Every comment of the pull request (all pages), read once and kept, for every client of the
  // run's account session, until forget_listings or a write to a comment by any of them.
  std::vector<Json> get_existing_comments(int64_t pr_id) override;
  // A write whose answer was lost may have landed: while the account is unknown, the next look
  // searches the marked comments for it again.
  void forget_listings(int64_t pr_id) override;
  core::hostlink::DiffPosition resolve_position(const std::string& file_path, int64_t line_number,
                                                const std::string& diff) override;
  bool verify_webhook_signature(std::string_view payload, std::string_view signature) override;
  [[nodiscard]] support::Read<std::vector<Json>> get_thread_replies(
      int64_t pr_id, const std::string& comment_id) override;
  std::optional<std::string> reply_to_comment(int64_t pr_id, const std::string& comment_id,
                                              const std::string& body) override;
  // Throws std::invalid_argument for a comment id that is not a decimal integer when it has a
  // reply to post.
  bool resolve_inline_comment(int64_t pr_id, const std::string& comment_id,
                              const std::string& reply_body) override;
  bool delete_comment(int64_t pr_id, const std::string& comment_id);
  // Deletes the system's own resolved threads, oldest first; the number of threads deleted.
  int64_t evict_resolved_praxo_comments(int64_t pr_id) override;
  core::hostlink::CommentLimitEvictor* comment_limit() override { return this; }
  // The credentials' account uuid: GET /user, which access tokens are refused and API tokens
  // reach only with a scope the set-up does not ask for; then the author of this adapter's
  // first comment.
  [[nodiscard]] std::string own_account() override;
  // Where GET /user would not say: the author of the newest of the system's marked comments on
  // the pull request (a summary, or a comment closed by the system's footer) that these
  // credentials may edit, found by writing its own text back. Bitbucket lets only a comment's
  // author edit it, so an accepted edit names the account, which a marker alone never does.
  // Each author is tried once a run, however many there are. With none accepted, the author of
  // the run's first post. "" while unknown; a lookup that failed (a listing, a probe that had
  // no answer) is named in failed_listings ("user") and asked again by the next reader.
  [[nodiscard]] std::string own_account_on(int64_t pr_id) override;
  [[nodiscard]] std::string own_account_on(const std::string& repo_owner,
                                           const std::string& repo_name,
                                           int64_t pr_number) override;
  void share_account(std::shared_ptr<core::hostlink::AccountSession> session) override;

  bool set_pr_status(const std::string& commit_sha, const std::string& state,
                     const std::string& description = "") override;
  // The pull-request created/updated event record, nullopt for other deliveries.
  [[nodiscard]] static std::optional<Json> parse_webhook_event(const support::Headers& headers,
                                                               const Json& payload);

  // Wharf thread operations (the repository named by the arguments).
  std::pair<std::string, std::optional<Json>> post_comment(
      const std::string& repo_owner, const std::string& repo_name, int64_t pr_number,
      const std::string& file_path, int64_t line_number, const std::string& body,
      const std::string& commit_sha) override;
  bool resolve_comment(const std::string& repo_owner, const std::string& repo_name,
                       int64_t pr_number, const std::string& comment_id,
                       const std::optional<std::string>& thread_id = std::nullopt) override;
  std::string post_reply(const std::string& repo_owner, const std::string& repo_name,
                         int64_t pr_number, const std::string& comment_id,
                         const std::optional<std::string>& thread_id,
                         const std::string& body) override;
  std::vector<Json> get_comment_replies(const std::string& repo_owner, const std::string& repo_name,
                                        int64_t pr_number, const std::string& comment_id) override;
  std::vector<Json> get_all_pr_comments(const std::string& repo_owner, const std::string& repo_name,
                                        int64_t pr_number) override;
  bool is_comment_resolved(const std::string& repo_owner, const std::string& repo_name,
                           const std::string& comment_id) override;
  void resolve_conversation(const std::string& repo_owner, const std::string& repo_name,
                            int64_t pr_number, const std::string& comment_id) override;
  std::optional<std::string> get_pr_template(const std::string& repo_owner,
                                             const std::string& repo_name) override;
  std::string ensure_lessons_pr(const std::string& repo_owner, const std::string& repo_name,
                                int64_t pr_number, const std::string& branch,
                                const std::string& praxo_yml_content,
                                const std::string& commit_message, const std::string& pr_title,
                                const std::string& pr_description) override;
  std::optional<std::string> default_branch_file(const std::string& repo_owner,
                                                 const std::string& repo_name,
                                                 const std::string& path) override;
  std::optional<std::string> branch_file(const std::string& repo_owner,
                                         const std::string& repo_name, const std::string& branch,
                                         const std::string& path) override;
  std::optional<std::vector<FolderEntry>> branch_folder(const std::string& repo_owner,
                                                        const std::string& repo_name,
                                                        const std::string& branch,
                                                        const std::string& path) override;

  const std::string username;
  const std::string app_password;
  const std::string base_url;
  const std::string workspace;
  const std::string repo_slug;
  const std::string webhook_secret;

 protected:
  const char* class_name() const override { return "BitbucketAdapter"; }

 private:
  [[nodiscard]] std::string pr_root(const std::string& owner, const std::string& repo,
                                    int64_t pr) const;
  [[nodiscard]] std::vector<Json> list_pages(const std::string& url,
                                             std::chrono::milliseconds timeout,
                                             const char* what) const;
  // The key the system's comments are sealed and read with: the run's provider key, none
  // without the run's account session. A new token is a new account; the seal still tells the
  // comments the system wrote under the earlier one.
  [[nodiscard]] std::string seal_key() const { return account_->seal_key.value_or(""); }
  // The head commit of `branch` (the main branch when empty) of the repository at `repo`: /src
  // names a revision by its commit, since a branch name with a slash would read as a folder.
  [[nodiscard]] std::string branch_head(const std::string& repo, const std::string& branch) const;
  // Takes the author of a comment this adapter posted as its account when no earlier comment
  // named it.
  void note_own_post(const Json& posted);
  // GET /user's answer; nullopt when the platform refuses to name the account to these
  // credentials (asked once a run).
  [[nodiscard]] std::optional<core::hostlink::AccountSession::Answer> user_answer();
  [[nodiscard]] core::hostlink::AccountSession::Answer probe_account(const std::string& repo_owner,
                                                                     const std::string& repo_name,
                                                                     int64_t pr_number);
  // Every comment of the pull request, kept on the run's account session until a write to a
  // comment or forget_listings. Throws on any failure.
  [[nodiscard]] std::vector<Json> read_comments(const std::string& repo_owner,
                                                const std::string& repo_name, int64_t pr_id);

  // auth_request without its effect on the kept listings: for a write that changes no comment.
  [[nodiscard]] support::HttpRequest signed_request(
      std::string method, std::string url,
      std::chrono::milliseconds timeout = core::hostlink::PLATFORM_TIMEOUT) const;

  bool is_bearer_;
  // The run's account decision, which also keeps the run's comment listing of the adapter's own
  // repository until a write to a comment by any client of the run, or forget_listings.
  std::shared_ptr<core::hostlink::AccountSession> account_ =
      std::make_shared<core::hostlink::AccountSession>();
  // The last account lookup failed at the comment listing, which its own reader names.
  bool listing_unread_ = false;
};

// ---- GitHub and GitLab thread classes ---------------------------------------------------

class Harbor : public Wharf {
 public:
  explicit Harbor(std::string token, std::string repo = "",
                  std::string base_url = "https://api.github.com");

  std::pair<std::string, std::optional<Json>> post_comment(
      const std::string& repo_owner, const std::string& repo_name, int64_t pr_number,
      const std::string& file_path, int64_t line_number, const std::string& body,
      const std::string& commit_sha) override {
    return post_comment(repo_owner, repo_name, pr_number, file_path, line_number, body, commit_sha,
                        1);
  }
  std::pair<std::string, std::optional<Json>> post_comment(
      const std::string& repo_owner, const std::string& repo_name, int64_t pr_number,
      const std::string& file_path, int64_t line_number, const std::string& body,
      const std::string& commit_sha, int64_t replacement_line_count);
  bool resolve_comment(const std::string& repo_owner, const std::string& repo_name,
                       int64_t pr_number, const std::string& comment_id,
                       const std::optional<std::string>& thread_id = std::nullopt) override;
  std::string post_reply(const std::string& repo_owner, const std::string& repo_name,
                         int64_t pr_number, const std::string& comment_id,
                         const std::optional<std::string>& thread_id,
                         const std::string& body) override;
  // Not offered: an answer of "no replies" or "open" would be a read that never happened.
  std::vector<Json> get_comment_replies(const std::string&, const std::string&, int64_t,
                                        const std::string&) override {
    throw NotImplementedError("");
  }
  std::vector<Json> get_all_pr_comments(const std::string& repo_owner, const std::string& repo_name,
                                        int64_t pr_number) override;
  bool is_comment_resolved(const std::string&, const std::string&, const std::string&) override {
    throw NotImplementedError("");
  }
  std::vector<core::models::FileChange> get_diff(int64_t) override;
  bool set_pr_status(const std::string&, const std::string&, const std::string& = "") override;
  bool verify_webhook_signature(std::string_view, std::string_view) override;
  std::optional<std::string> post_summary_comment(int64_t, const std::string&) override;
  bool update_comment(int64_t, const std::string&, const std::string&) override;
  std::vector<Json> get_existing_comments(int64_t) override;
  [[nodiscard]] static std::optional<Json> parse_webhook_event(const support::Headers&,
                                                               const Json&);
  // The first readable of the conventional template files, without trailing whitespace.
  std::optional<std::string> get_pr_template(const std::string& repo_owner,
                                             const std::string& repo_name) override;
  std::optional<std::string> branch_file(const std::string& repo_owner,
                                         const std::string& repo_name, const std::string& branch,
                                         const std::string& path) override;
  std::optional<std::vector<FolderEntry>> branch_folder(const std::string& repo_owner,
                                                        const std::string& repo_name,
                                                        const std::string& branch,
                                                        const std::string& path) override;

  // The clock whose sleep waits out GitHub's rate limits (tests pass a manual one).
  void set_clock(std::shared_ptr<support::Clock> clock) {
    clock_ = std::move(clock);
    if (!run_budget().bounded()) set_run_budget(support::RunBudget::unbounded(clock_));
  }
  // The secret bodies are sealed and listings read with, the provider key (none until set here
  // or by the run's account session): on the Actions account, shared by every workflow, only
  // sealed comments are the system's (hostlink::seal_body).
  void set_seal_key(std::string key) { seal_key_ = std::move(key); }

  // Every review comment of the pull request as GitHub lists them, every page; the run's kept
  // listing when another client of the run read it whole. Throws what the requests throw.
  [[nodiscard]] std::vector<Json> review_comments(const std::string& repo_owner,
                                                  const std::string& repo_name,
                                                  int64_t pr_number) const;
  // One GraphQL exchange (endpoint derived from the REST root); throws on any failure.
  Json graphql(const std::string& query, const Json& variables) const;
  // {"thread_id", "comment_id", "is_resolved", "resolved_by"} of every review thread (the last
  // the login of `resolvedBy`, null where GitHub names none), at most `max_pages` pages of 100.
  // Throws where threads follow that it does not read: hostlink::ListingCut past `max_pages`,
  // std::invalid_argument for a next page without a cursor or with the same one again.
  std::vector<Json> fetch_review_thread_ids(int64_t pr_number, const std::string& repo_owner,
                                            const std::string& repo_name,
                                            int64_t max_pages = 50) const;
  bool resolve_thread(const std::string& thread_id);
  // The token's login: GET /user, else the GraphQL viewer (installation tokens), else the
  // login the Actions token posts as; on that shared account hostlink::SEALED_ACTIONS_LOGIN,
  // the author listings give the sealed comments ("" without a seal key, or while a lookup
  // fails).
  [[nodiscard]] std::string own_account() override;
  void share_account(std::shared_ptr<core::hostlink::AccountSession> session) override;

  // One JSON exchange at `url` with this adapter's credentials; the parsed reply, the raw
  // answer in `raw` when given. Throws hostlink::HttpError for a refused request (after GitHub's
  // rate limits were waited out), support::JsonError for a reply that is not JSON and
  // support::TransportError without one.
  [[nodiscard]] Json send(const std::string& method, const std::string& url,
                          const std::optional<Json>& body,
                          support::HttpResponse* raw = nullptr) const;
  // One page of a listing at `url` (a GET through send).
  [[nodiscard]] core::hostlink::Page get_page(const std::string& url) const;

  const std::string token;
  const std::string repo;
  const std::string base_url;
  const support::Headers headers;

 protected:
  const char* class_name() const override { return "Harbor"; }

 private:
  [[nodiscard]] std::string repo_root(const std::string& owner, const std::string& name,
                                      int64_t pr) const;
  // The answer to `request`, GitHub's rate limits waited out within the run's budget.
  [[nodiscard]] support::HttpResponse exchange(const support::HttpRequest& request) const;
  std::shared_ptr<support::Clock> clock_ = support::system_clock();
  // The review threads of each pull request ("owner/name#pr"), read once per run.
  mutable std::map<std::string, std::vector<Json>> thread_ids_;
  // The run's account decision (its own until share_account hands it the run's); nullopt while
  // a lookup fails. Also asked by const writes, which seal on the shared account.
  [[nodiscard]] std::optional<std::string> learned_account() const;
  std::shared_ptr<core::hostlink::AccountSession> account_ =
      std::make_shared<core::hostlink::AccountSession>();
  std::string seal_key_;
};

class Meridian : public Wharf {
 public:
  explicit Meridian(std::string token, const std::string& base_url = "https://gitlab.com");

  std::pair<std::string, std::optional<Json>> post_comment(
      const std::string& repo_owner, const std::string& repo_name, int64_t pr_number,
      const std::string& file_path, int64_t line_number, const std::string& body,
      const std::string& commit_sha) override;
  bool resolve_comment(const std::string& repo_owner, const std::string& repo_name,
                       int64_t pr_number, const std::string& comment_id,
                       const std::optional<std::string>& thread_id = std::nullopt) override;
  bool resolve_discussion(const std::string& repo_owner, const std::string& repo_name,
                          int64_t pr_number, const std::string& discussion_id);
  std::string post_reply(const std::string& repo_owner, const std::string& repo_name,
                         int64_t pr_number, const std::string& comment_id,
                         const std::optional<std::string>& thread_id,
                         const std::string& body) override;
  std::vector<Json> get_comment_replies(const std::string& repo_owner, const std::string& repo_name,
                                        int64_t pr_number, const std::string& comment_id) override;
  std::vector<Json> get_all_pr_comments(const std::string& repo_owner, const std::string& repo_name,
                                        int64_t pr_number) override;
  // Not offered: an answer of "open" would be a read that never happened.
  bool is_comment_resolved(const std::string&, const std::string&, const std::string&) override {
    throw NotImplementedError("");
  }
  std::vector<core::models::FileChange> get_diff(int64_t) override;
  bool set_pr_status(const std::string&, const std::string&, const std::string& = "") override;
  bool verify_webhook_signature(std::string_view, std::string_view) override;
  std::optional<std::string> post_summary_comment(int64_t, const std::string&) override;
  bool update_comment(int64_t, const std::string&, const std::string&) override;
  std::vector<Json> get_existing_comments(int64_t) override;
  [[nodiscard]] static std::optional<Json> parse_webhook_event(const support::Headers&,
                                                               const Json&);

  std::string ensure_lessons_pr(const std::string& repo_owner, const std::string& repo_name,
                                int64_t pr_number, const std::string& branch,
                                const std::string& praxo_yml_content,
                                const std::string& commit_message, const std::string& pr_title,
                                const std::string& pr_description) override;
  std::optional<std::string> default_branch_file(const std::string& repo_owner,
                                                 const std::string& repo_name,
                                                 const std::string& path) override;
  std::optional<std::string> branch_file(const std::string& repo_owner,
                                         const std::string& repo_name, const std::string& branch,
                                         const std::string& path) override;
  std::optional<std::vector<FolderEntry>> branch_folder(const std::string& repo_owner,
                                                        const std::string& repo_name,
                                                        const std::string& branch,
                                                        const std::string& path) override;
  // The merge-request template "Default", else the first listed one. Only status failures
  // yield nullopt; a failed request or a malformed answer throws.
  std::optional<std::string> get_pr_template(const std::string& repo_owner,
                                             const std::string& repo_name) override;
  // All discussions of the merge request, every page (X-Next-Page); the run's kept listing when
  // another client of the run read it whole. Throws what the requests throw.
  std::vector<Json> fetch_discussions(const std::string& repo_owner, const std::string& repo_name,
                                      int64_t pr_number) const;
  // The token's username (GET /user); "" while the platform would not say.
  [[nodiscard]] std::string own_account() override;
  void share_account(std::shared_ptr<core::hostlink::AccountSession> session) override;

  // One JSON exchange at `url` with this adapter's credentials; the parsed reply, the raw
  // answer in `raw` when given. Throws hostlink::HttpError for a refused request,
  // support::JsonError for a reply that is not JSON and support::TransportError without one.
  [[nodiscard]] Json send(const std::string& method, const std::string& url,
                          const std::optional<Json>& body,
                          support::HttpResponse* raw = nullptr) const;
  // One page of a listing at `url` (a GET through send).
  [[nodiscard]] core::hostlink::Page get_page(const std::string& url) const;

  const std::string token;
  const std::string base_url;  // the root followed by "/api/v4"
  const support::Headers headers;

 protected:
  const char* class_name() const override { return "Meridian"; }

 private:
  [[nodiscard]] std::string mr_root(const std::string& owner, const std::string& name,
                                    int64_t pr) const;
  std::shared_ptr<core::hostlink::AccountSession> account_ =
      std::make_shared<core::hostlink::AccountSession>();
};

// The server a CI job's token belongs to (core::venues::platform_api_root): a self-hosted
// server's token must never reach the public one. GitLab's is the server, Bitbucket's the REST
// root with its version folder.
[[nodiscard]] std::string github_api_url();
[[nodiscard]] std::string gitlab_server_url();
[[nodiscard]] std::string bitbucket_api_url();

// A new adapter for `platform` with credentials from the environment, addressing the server
// above. Throws
// std::invalid_argument "BITBUCKET_USERNAME and BITBUCKET_API_TOKEN must be set", "GITHUB_TOKEN
// must be set" or "GITLAB_TOKEN must be set".
[[nodiscard]] std::unique_ptr<Wharf> get_wharf(models::Platform platform);

}  // namespace praxo::comments::wharf
