// The GitLab backend of the review side: Hostlink over the GitLab REST interface (v4), plus the
// merge-request version SHAs, approvals, applicable suggestions and webhook checks. Operations
// catch their errors, log one warning on the cli channel and return their failure value;
// request, get_diff and get_mr_version_shas throw.
//
//   meridian::Meridian gitlab(token, "group/sub/project", "https://gitlab.example.com", "pat");
//   for (const auto& note : gitlab.get_existing_comments(7)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::meridian {

inline const std::string DEFAULT_BASE_URL = "https://gitlab.com";

class Meridian : public hostlink::Hostlink,
                 public hostlink::MrVersionShaSource,
                 public hostlink::ApplySuggestionPoster,
                 public hostlink::BudgetedClient {
 public:
  using Json = support::Json;

  // `project_id` is the numeric id in decimal or the full path "group/sub/project"; trailing
  // slashes of `base_url` are dropped; token_type "pat" sends PRIVATE-TOKEN, any other value a
  // bearer token. Nothing is validated or sent.
  Meridian(std::string token, std::string project_id, std::string base_url = DEFAULT_BASE_URL,
           std::string token_type = "oauth", std::string webhook_secret = "");

  [[nodiscard]] support::Headers headers() const;
  // base URL + "/api/v4/projects/" + the project id as one escaped path segment.
  [[nodiscard]] std::string api_base() const;
  // One exchange at api_base() + `path` (30 s); the parsed reply. Throws std::invalid_argument
  // "GitLab auth error <code>: <reason>" (401/403) and for a reply that is not JSON,
  // std::runtime_error "GitLab resource not found: <url>" (404), "GitLab 400 Bad Request —
  // <url>\n  Response: <text>" (400), "GitLab server error <code>: <reason>" (5xx),
  // hostlink::HttpError for other statuses and support::TransportError without an answer.
  Json request(const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt) const;

  // The changed files, read page by page from the merge request's diffs; throws (after one
  // warning) when they cannot be fetched. A file GitLab sends without its diff (flagged
  // too_large or collapsed) is read through `withheld_diff` when that is set and can; otherwise
  // it is listed with its `left_out_reason` and a warning naming it. A binary file (git's
  // "Binary files ... differ" in place of hunks) is listed the same way.
  [[nodiscard]] std::vector<models::FileChange> get_diff(int64_t pr_id) override;
  // After get_diff: what GitLab left out when it listed fewer files than the merge request
  // changes ("" when it listed them all), for the review to say it is incomplete.
  std::string listing_cut{};

  // Another way to a file's diff between the merge request's base and head commits (the job's
  // own checkout): its hunks, or none when it cannot; when the way lacks one of the commits it
  // says so in `missing_commit`, which then stands as the file's reason for being left out.
  // Called from get_diff's thread.
  using WithheldDiff = std::function<std::optional<std::string>(
      const hostlink::VersionShas& shas, const std::string& old_path, const std::string& new_path,
      std::string& missing_commit)>;
  WithheldDiff withheld_diff{};
  // The diffs the review read, by new path: where one is given, a comment's position is placed
  // on it rather than on GitLab's own diff (which is empty for a file GitLab withholds).
  void use_reviewed_diffs(std::map<std::string, std::string> by_path) {
    reviewed_diffs_ = std::move(by_path);
  }
  // Read once per merge request and kept until forget_listings; a failed read is recorded in
  // failed_listings as "merge_requests/<iid>/versions" and throws.
  [[nodiscard]] hostlink::VersionShas get_mr_version_shas(int64_t pr_id) override;
  // The three posts below send text positions completed from the merge request's diff (read
  // once per merge request): `old_path` is the file's path before the change, an added line
  // goes with `new_line` alone and an unchanged line with both lines, as GitLab requires.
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
  // Every note of every discussion (all pages), each with "_discussion_id" and
  // "_discussion_resolved" added.
  [[nodiscard]] std::vector<Json> get_existing_comments(int64_t pr_id) override;
  void forget_listings(int64_t pr_id) override;
  [[nodiscard]] support::Read<std::vector<Json>> get_thread_replies(
      int64_t pr_id, const std::string& comment_id) override;
  std::optional<std::string> reply_to_comment(int64_t pr_id, const std::string& comment_id,
                                              const std::string& body) override;
  [[nodiscard]] hostlink::DiffPosition resolve_position(const std::string& file_path,
                                                        int64_t line_number,
                                                        const std::string& diff) override;
  // "approved" or "unapproved"; false (with a warning) for anything else or a failed request.
  bool set_review_status(int64_t pr_id, const std::string& status);
  bool post_apply_suggestion(int64_t pr_id, const hostlink::DiffPosition& position,
                             const fixsmith::CodeFix& code_fix) override;
  // The X-Gitlab-Token value compared with the secret in constant time; an empty secret
  // rejects.
  [[nodiscard]] static bool verify_webhook_token(std::string_view token_header,
                                                 std::string_view expected_token);
  [[nodiscard]] bool verify_webhook_signature(std::string_view payload,
                                              std::string_view signature) override;
  bool resolve_inline_comment(int64_t pr_id, const std::string& comment_id,
                              const std::string& reply_body) override;
  // The merge_request event record (event_type, pr_id, project_id, action) for an open, update
  // or reopen delivery; nullopt for every other one. Header names match in any letter case.
  // Throws std::invalid_argument for a malformed payload.
  [[nodiscard]] static std::optional<Json> parse_webhook_event(const support::Headers& headers,
                                                               const Json& payload);
  // (additions, deletions) of one file's diff text.
  [[nodiscard]] static std::pair<int64_t, int64_t> count_diff_lines(std::string_view diff_text);

  // The token's username (GET /user; a project or group access token answers with its bot
  // user); "" while the platform would not say, the read then named in failed_listings.
  [[nodiscard]] std::string own_account() override;
  void share_account(std::shared_ptr<hostlink::AccountSession> session) override;

  [[nodiscard]] hostlink::MrVersionShaSource* mr_version_shas() override { return this; }
  [[nodiscard]] hostlink::ApplySuggestionPoster* apply_suggestions() override { return this; }

 private:
  [[nodiscard]] support::HttpResponse exchange(const std::string& method, const std::string& url,
                                               const std::optional<Json>& body) const;
  [[nodiscard]] static Json read_reply(const support::HttpResponse& res, const std::string& url);
  // An answer with the comments the system sealed under the run's key marked as its own.
  [[nodiscard]] Json unsealed(Json answer) const;
  [[nodiscard]] std::string mr_path(int64_t pr_id) const;
  [[nodiscard]] std::vector<Json> read_pages(const std::string& path, int per_page,
                                             const char* what) const;
  // The merge request's diff entries, and what the listing left out ("" when nothing).
  struct DiffListing {
    std::vector<Json> files{};
    std::string cut{};
  };
  [[nodiscard]] DiffListing fetch_diff_files(int64_t pr_id) const;
  // The merge request's diff entries, read once per merge request and kept for the positions.
  [[nodiscard]] std::shared_ptr<const DiffListing> diff_files(int64_t pr_id);
  [[nodiscard]] Json placed(int64_t pr_id, Json position);

  std::string token_;
  std::string project_id_;
  std::string base_url_;
  std::string token_type_;
  std::string webhook_secret_;
  std::mutex diff_mutex_;
  std::map<int64_t, std::shared_ptr<const DiffListing>> diff_files_;
  std::set<int64_t> unreadable_diffs_;
  std::map<int64_t, hostlink::VersionShas> version_shas_;
  std::map<std::string, std::string> reviewed_diffs_;
  // The run's account decision, its own until share_account hands it the run's; it also keeps
  // the run's listing of every note of the merge request's discussions (get_existing_comments)
  // until forget_listings or a write of any client of the run.
  std::shared_ptr<hostlink::AccountSession> account_ = std::make_shared<hostlink::AccountSession>();
};

// The suggestion body of a fix anchored at new-file line `line`: the fence counts the replaced
// lines above and below that line ("suggestion:-<above>+<below>"), taken from the fix's range.
[[nodiscard]] std::string suggestion_body(const fixsmith::CodeFix& code_fix, int64_t line);
// The line a suggestion for `code_fix` is anchored on: `line` when it lies inside the fix's
// range, else the range's first line.
[[nodiscard]] int64_t suggestion_anchor(const fixsmith::CodeFix& code_fix, int64_t line);

}  // namespace praxo::core::meridian
