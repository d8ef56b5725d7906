// The JSON comment-state store: one document, <repo>/.praxo/state/comments.json, holding per
// pull request (key "<platform>/<owner>/<name>/<number>") its identity, times, summary state and
// inline comments with their transition history. Every error reaches the caller: a state file
// that is not valid JSON fails the operation (support JsonError) and is never replaced. The
// folders and the file are never reached through a symbolic link (a linked state file reads as
// empty, with one warning), and every read-modify-write holds the lock "comments.json.lock".
//
//   CommentCellar cellar(repo);
//   cellar.save_comment(Platform::GITHUB, "owner/repo", 7, fp, "1001");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "praxo_core/comments/models.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::comments::cellar {

// A platform member, or any text (used verbatim in the key).
using PlatformArg = std::variant<models::Platform, std::string>;

class CommentCellar {
 public:
  explicit CommentCellar(
      std::filesystem::path repo_path,
      std::shared_ptr<praxo::support::Clock> clock = praxo::support::system_clock());

  [[nodiscard]] const std::filesystem::path& repo_path() const { return repo_path_; }
  [[nodiscard]] const std::filesystem::path& state_dir() const { return state_dir_; }
  [[nodiscard]] const std::filesystem::path& state_file() const { return state_file_; }

  // The pull request's inline comments in saving order; empty without a record.
  [[nodiscard]] std::vector<models::PRComment> get_comments_for_pr(
      const PlatformArg& platform, const std::string& repo_full_name, int64_t pr_number);

  // Appends an "active" entry with the next id (`comment_type` has no effect).
  models::PRComment save_comment(const PlatformArg& platform, const std::string& repo_full_name,
                                 int64_t pr_number, const std::string& fingerprint,
                                 const std::string& platform_comment_id,
                                 const std::string& comment_type = "inline",
                                 const std::string& file_path = "", int64_t line_number = 0,
                                 const std::string& comment_body = "");

  // Moves the first entry with the fingerprint to `to_state` and records the transition; false,
  // writing nothing, when there is no such entry.
  bool transition_state(const PlatformArg& platform, const std::string& repo_full_name,
                        int64_t pr_number, const std::string& fingerprint,
                        models::CommentState to_state,
                        const std::optional<std::string>& reason = std::nullopt,
                        const std::optional<std::string>& developer_reply = std::nullopt);

  [[nodiscard]] std::optional<models::SummaryComment> get_summary_for_pr(
      const PlatformArg& platform, const std::string& repo_full_name, int64_t pr_number);

  // Replaces the summary object whole; its progress counts fixed findings only.
  models::SummaryComment create_or_update_summary(
      const PlatformArg& platform, const std::string& repo_full_name, int64_t pr_number,
      const std::optional<std::string>& platform_comment_id, int64_t total_issues,
      int64_t fixed_count, int64_t discussed_count, int64_t remaining_count, int64_t revision = 1);

  // "<platform>/<repo_full_name>/<number>".
  [[nodiscard]] static std::string pr_key(const std::string& platform,
                                          const std::string& repo_full_name, int64_t pr_number);

 private:
  [[nodiscard]] praxo::support::Json read_state();
  void write_state(const praxo::support::Json& data);
  // One read-modify-write of a pull request's record (made when missing) under the lock, at one
  // instant: `change` gets the record, the instant and its text; the record's "updated_at" is
  // then stamped and the document written back.
  using RecordChange = std::function<void(praxo::support::Json& record, models::TimePoint at,
                                          const std::string& at_text)>;
  void change_record(const std::string& platform, const std::string& repo_full_name,
                     int64_t pr_number, const RecordChange& change);

  std::filesystem::path repo_path_;
  std::filesystem::path state_dir_;
  std::filesystem::path state_file_;
  std::shared_ptr<praxo::support::Clock> clock_;
};

}  // namespace praxo::comments::cellar
