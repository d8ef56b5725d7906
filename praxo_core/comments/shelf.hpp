// The TOML comment and summary store: one file per pull request,
// <repo>/.praxo/comments/PR-<number>.toml, holding its identity, the summary comment's state and
// the inline comments with their transition history. Every error reaches the caller: a file
// that is not valid TOML fails the operation (support TomlError) and is never replaced. Folders
// and files are never reached through a symbolic link (a linked file reads as empty, with one
// warning), and every read-modify-write holds the lock "PR-<number>.toml.lock". A time point
// of zero (the epoch) stands for "no time" in the records.
//
//   CommentShelf shelf(repo);
//   auto summary = shelf.get_summary_for_pr(Platform::GITHUB, "owner", "repo", 7);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/comments/models.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::comments::shelf {

// The summary operations the poster needs (CommentShelf implements them; the poster does not
// load the store).
class SummaryStore {
 public:
  virtual ~SummaryStore() = default;
  [[nodiscard]] virtual std::optional<models::SummaryComment> get_summary_for_pr(
      models::Platform platform, const std::string& repo_owner, const std::string& repo_name,
      int64_t pr_number) = 0;
  virtual models::SummaryComment& create_or_update_summary(models::SummaryComment& summary) = 0;
};

class CommentShelf : public SummaryStore {
 public:
  explicit CommentShelf(
      std::filesystem::path repo_path,
      std::shared_ptr<praxo::support::Clock> clock = praxo::support::system_clock());

  [[nodiscard]] const std::filesystem::path& repo_path() const { return repo_path_; }
  [[nodiscard]] const std::filesystem::path& comments_dir() const { return comments_dir_; }

  // The pull request's comments in file order, carrying the arguments' identity.
  [[nodiscard]] std::vector<models::PRComment> get_comments_for_pr(models::Platform platform,
                                                                   const std::string& repo_owner,
                                                                   const std::string& repo_name,
                                                                   int64_t pr_number);

  // Stores a new comment with the next id of its file; sets the record's id (and its times when
  // they are zero) and returns it.
  models::PRComment& create_comment(models::PRComment& comment);

  // Changes a stored comment's state and appends the transition. Ids are numbered per file:
  // when several files hold the id, the one of the lowest pull-request number is changed, and
  // files whose name is not "PR-<integer>.toml" are skipped. Throws std::invalid_argument
  // "Comment <id> not found".
  models::CommentStateTransition transition_state(
      int64_t comment_id, models::CommentState to_state,
      const std::optional<std::string>& reason = std::nullopt,
      const std::optional<std::string>& developer_reply = std::nullopt);

  // None until a summary comment id is stored.
  [[nodiscard]] std::optional<models::SummaryComment> get_summary_for_pr(
      models::Platform platform, const std::string& repo_owner, const std::string& repo_name,
      int64_t pr_number) override;

  // Replaces the summary table whole; sets the record's last_updated_at (and a zero created_at)
  // and returns the same record.
  models::SummaryComment& create_or_update_summary(models::SummaryComment& summary) override;

  // "PR-<number>.toml".
  [[nodiscard]] static std::string file_name(int64_t pr_number);

 private:
  [[nodiscard]] praxo::support::Json read_toml(int64_t pr_number);
  void write_toml(int64_t pr_number, const praxo::support::Json& data);
  [[nodiscard]] std::optional<int64_t> find_comment_file(int64_t comment_id);

  std::filesystem::path repo_path_;
  std::filesystem::path comments_dir_;
  std::shared_ptr<praxo::support::Clock> clock_;
};

}  // namespace praxo::comments::shelf
