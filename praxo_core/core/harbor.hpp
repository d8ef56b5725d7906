// The GitHub backend of the review side: Hostlink over the GitHub REST interface, with review
// threads resolved over GraphQL, suggested changes and webhook checks. Operations catch their
// errors, log one line on the cli channel and return their failure value; get_diff, request
// and graphql throw (see request for the error mapping).
//
//   harbor::Harbor github(token, "octo/app");
//   auto id = github.post_review_comment(7, github.resolve_position("a.py", 3, diff), "Nit");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::harbor {

inline const std::string GITHUB_API_VERSION = "2022-11-28";
// The public REST root; a GitHub Enterprise root looks like "https://ghe.example.com/api/v3".
inline const std::string DEFAULT_BASE_URL = "https://api.github.com";

class Harbor : public hostlink::Hostlink,
               public hostlink::IssueCommentSource,
               public hostlink::SuggestedChangePoster,
               public hostlink::ReviewBatchPoster,
               public hostlink::BudgetedClient {
 public:
  using Json = support::Json;

  // Trailing slashes of `base_url` are dropped; nothing is validated or sent.
  Harbor(std::string token, std::string repo, std::string base_url = DEFAULT_BASE_URL,
         std::string webhook_secret = "");

  // Authorization (bearer), Accept and X-GitHub-Api-Version, in that order.
  [[nodiscard]] support::Headers headers() const;
  // The clock whose sleep waits out GitHub's rate limits (tests pass a manual one).
  void set_clock(std::shared_ptr<support::Clock> clock) {
    clock_ = std::move(clock);
    if (!run_budget().bounded()) set_run_budget(support::RunBudget::unbounded(clock_));
  }
  // The secret every body this backend writes is sealed with, and its listings are read with
  // (hostlink::seal_body): on the Actions account, which every workflow of the repository posts
  // as, only a sealed comment is the system's. Without one no comment of that account is.
  void set_seal_key(std::string key) { seal_key_ = std::move(key); }

  // One REST exchange at base URL + `path`, rate limits waited out within a bound; the parsed
  // reply. Throws std::runtime_error "GitHub rate limit exceeded <status>: <reason> (try
  // again in <n> s)" for a limit that outlasted the waits, std::invalid_argument "GitHub auth error
  // <status>: <reason>" for other 401/403, std::runtime_error "GitHub resource not found: <url>"
  // for 404 and "GitHub server error <status>: <reason>" for 5xx, hostlink::HttpError for any other
  // error status, support::JsonError for a reply that is not JSON and support::TransportError when
  // no answer came.
  Json request(const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt) const;
  // The GraphQL endpoint of the configured server: "<root>/graphql" for the public root,
  // "<host>/api/graphql" for an Enterprise root ending in "/api/v3".
  [[nodiscard]] const std::string& graphql_url() const { return graphql_url_; }
  // One GraphQL exchange; the whole reply. Throws std::runtime_error "GraphQL HTTP error
  // <status>: <reason> — <body>" and "GraphQL error: <errors as JSON>".
  Json graphql(const std::string& query, const Json& variables) const;

  // Every changed file; one GitHub sends without a patch (binary, or too large to show) comes
  // with its `left_out_reason` and a warning, a rename without changes not at all. Throws on
  // any failure.
  [[nodiscard]] std::vector<models::FileChange> get_diff(int64_t pr_id) override;
  // After get_diff: what GitHub left out of the listing when it listed fewer files than the pull
  // request changes ("" when it listed them all), for the review to say it is incomplete.
  std::string listing_cut{};
  std::optional<std::string> post_review_comment(int64_t pr_id,
                                                 const hostlink::DiffPosition& position,
                                                 const std::string& body,
                                                 int64_t replacement_line_count = 1) override;
  std::optional<std::string> post_review_comment_with_params(
      int64_t pr_id, const Json& api_params, const std::string& body,
      int64_t replacement_line_count = 1) override;
  std::optional<std::string> post_summary_comment(int64_t pr_id, const std::string& body) override;
  bool update_comment(int64_t pr_id, const std::string& comment_id,
                      const std::string& body) override;
  // Every inline review comment of the pull request, all pages, read once a run and kept for
  // every later reader of the run's account session (the thread replies among them) until
  // forget_listings or a write of any client of the run.
  [[nodiscard]] std::vector<Json> get_existing_comments(int64_t pr_id) override;
  void forget_listings(int64_t pr_id) override;
  // Read from the listing kept by the run's first read, so that a run reads the listing once
  // whatever the number of threads it looks at.
  [[nodiscard]] support::Read<std::vector<Json>> get_thread_replies(
      int64_t pr_id, const std::string& comment_id) override;
  std::optional<std::string> reply_to_comment(int64_t pr_id, const std::string& comment_id,
                                              const std::string& body) override;
  // Every conversation comment of the pull request, all pages, read once a run as above.
  [[nodiscard]] std::vector<Json> get_issue_comments(int64_t pr_id) override;
  [[nodiscard]] hostlink::DiffPosition resolve_position(const std::string& file_path,
                                                        int64_t line_number,
                                                        const std::string& diff) override;
  bool post_suggested_change(int64_t pr_id, const hostlink::DiffPosition& position,
                             const fixsmith::CodeFix& code_fix) override;
  // One review of all `changes`. GitHub takes a review whole or refuses it whole (422): then
  // each is offered alone, so one it cannot anchor does not cost the others.
  std::vector<bool> post_suggested_changes(
      int64_t pr_id, const std::vector<hostlink::SuggestedChange>& changes) override;
  [[nodiscard]] bool verify_webhook_signature(std::string_view payload,
                                              std::string_view signature) override;
  bool resolve_inline_comment(int64_t pr_id, const std::string& comment_id,
                              const std::string& reply_body) override;

  // "sha256=<lower-case hex HMAC-SHA256>" compared in constant time; an empty secret never
  // verifies.
  [[nodiscard]] static bool verify_webhook_signature_with_secret(std::string_view payload,
                                                                 std::string_view signature,
                                                                 std::string_view secret);
  // The pull_request event record (event_type, pr_id, repo, action, installation_id) for an
  // opened, synchronize or reopened delivery; nullopt for every other one. Header names match
  // in any letter case. Throws std::invalid_argument for a malformed payload.
  [[nodiscard]] static std::optional<Json> parse_webhook_event(const support::Headers& headers,
                                                               const Json& payload);

  // One review of all `comments`, against the pull request's head commit.
  [[nodiscard]] std::optional<std::vector<std::optional<std::string>>> post_review_batch(
      int64_t pr_id, const std::vector<Json>& comments) override;

  // The token's login: GET /user; for an installation token, which GitHub refuses there, the
  // GraphQL viewer. A lookup that fails is named in failed_listings ("user") and asked again.
  [[nodiscard]] std::string own_account() override;
  void share_account(std::shared_ptr<hostlink::AccountSession> session) override;

  [[nodiscard]] hostlink::IssueCommentSource* issue_comments() override { return this; }
  [[nodiscard]] hostlink::SuggestedChangePoster* suggested_changes() override { return this; }
  [[nodiscard]] hostlink::ReviewBatchPoster* review_batches() override { return this; }

 private:
  [[nodiscard]] support::HttpResponse exchange(const std::string& method, const std::string& url,
                                               const std::optional<Json>& body) const;
  [[nodiscard]] Json read_reply(const support::HttpResponse& res, const std::string& url) const;
  [[nodiscard]] std::string repo_path() const;
  [[nodiscard]] std::string pr_path(int64_t pr_id) const;
  [[nodiscard]] std::vector<Json> list_all(const std::string& path, const char* what,
                                           int64_t pr_id) const;
  [[nodiscard]] std::optional<std::string> post_review(int64_t pr_id, const Json& comment) const;
  // The review comment of a suggested change.
  [[nodiscard]] static Json suggestion_comment(const hostlink::DiffPosition& position,
                                               const fixsmith::CodeFix& code_fix);
  // What GitHub said when it refused a request with 422, on one line and without the token.
  [[nodiscard]] std::string refusal_words(const std::string& body) const;
  // {"commit_id" (when known), "event": "COMMENT", "comments"}.
  [[nodiscard]] Json review_payload(int64_t pr_id, Json comments) const;
  // The pull request's head commit, read once; empty when it cannot be read.
  [[nodiscard]] const std::string& head_sha(int64_t pr_id) const;
  [[nodiscard]] const std::vector<Json>& review_comment_listing(int64_t pr_id) const;
  [[nodiscard]] std::optional<std::vector<Json>> read_existing_comments(int64_t pr_id);
  [[nodiscard]] std::optional<std::string> find_thread_id(int64_t pr_id,
                                                          const std::string& comment_id) const;
  // Calls `visit` with each review thread and the id of its first comment, every page, until it
  // returns true. Throws what graphql throws.
  // Whether thread `thread_id` stands resolved, read afresh (a close whose answer was lost).
  [[nodiscard]] bool thread_resolved_now(int64_t pr_id, const std::string& thread_id) const;
  void for_each_thread(int64_t pr_id,
                       const std::function<bool(const Json&, const std::string&)>& visit) const;

  std::string token_;
  std::string repo_;
  std::string base_url_;
  std::string webhook_secret_;
  std::string graphql_url_;
  std::shared_ptr<support::Clock> clock_ = support::system_clock();
  // What one run learns once and shares: head commits, review-comment listings and the
  // first-comment id -> thread id maps of the pull requests it touched.
  mutable std::map<int64_t, std::string> head_shas_;
  mutable std::map<int64_t, std::vector<Json>> listings_;
  mutable std::map<int64_t, std::map<std::string, std::string>> threads_;
  // The listing get_issue_comments answered, kept until forget_listings or the backend's next
  // write. get_existing_comments keeps its answer on the run's session, for every client of the
  // run, under existing_name.
  mutable std::map<int64_t, std::vector<Json>> issue_listings_;
  [[nodiscard]] std::string existing_name(int64_t pr_id) const;

  // The run's account decision (its own until share_account hands it the run's); nullopt while
  // a lookup fails. Also asked by const writes, which seal on the shared account.
  [[nodiscard]] std::optional<std::string> learned_account() const;
  // Whether this backend's writes are sealed: the account is the shared Actions account.
  [[nodiscard]] bool seals() const;
  std::shared_ptr<hostlink::AccountSession> account_ = std::make_shared<hostlink::AccountSession>();
  std::string seal_key_;
};

}  // namespace praxo::core::harbor
