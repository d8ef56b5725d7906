// The package's shared records: one changed file of a diff (FileChange), one reviewer finding
// (AIReview), where a pull request lives (Briefing) and one per-file result of a review
// (ReviewResult). Plain data: nothing here validates, throws or keeps state.
//
//   praxo::core::models::FileChange change{.file_path = "src/app.py", .change_type = "added"};
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/support/shared_text.hpp"

namespace praxo::core::hostlink {
class AccountSession;
}  // namespace praxo::core::hostlink

namespace praxo::core::models {

// One changed file of a pull request.
struct FileChange {
  std::string file_path;    // without git's side prefix; the new path of a moved file
  std::string change_type;  // "added", "deleted", "modified" or "binary"
  int64_t additions = 0;
  int64_t deletions = 0;
  // The file's hunks, from the first "@@" line to the end of its part of the diff; empty when
  // the file has no hunk; "[binary]" for a binary file. A diff file's records view the one
  // buffer holding the file, which lives as long as any of them.
  praxo::support::SharedText diff;
  std::string language = "unknown";
  // Why a review does not read this file, named wherever the review's files are listed; empty
  // while nothing has left it out (the platform that sent no diff for it, or a gate).
  std::string left_out_reason{};
  // The file's path before the change when the change moved it; empty otherwise.
  std::string previous_path{};

  bool operator==(const FileChange&) const = default;
};

// One reviewer finding as the agents report it. `issue` and `suggestion` hold what the agent
// sent: std::nullopt stands for an explicit null, which readers must not mistake for text.
struct AIReview {
  std::string file_path = "unknown";
  int64_t line_number = 0;
  std::string severity = "low";  // "high", "medium", "low" or "info"
  std::optional<std::string> issue = std::string();
  std::optional<std::string> suggestion = std::string();
  double confidence = 0.7;
  std::string category = "code-quality";
  std::string agent_name;
  std::optional<std::vector<std::string>> code_replacement;  // never an empty list
  int64_t replacement_line_count = 1;
  std::string language = "unknown";

  bool operator==(const AIReview&) const = default;
};

// Where a pull request lives.
struct Briefing {
  std::string platform;  // "bitbucket", "github" or "gitlab"
  int64_t pr_number = 0;
  std::string repo_owner;
  std::string repo_name;
  std::string repo_path;  // local root of the reviewed repository; "" when unknown
  // The platform's API root the run was pointed at (GitLab: the server); "" when the run names
  // none. Every platform client of the run uses it, so a credential never reaches another host.
  std::string api_url{};
  // The run's account decision for this platform, shared by every client the run makes for it;
  // none: each client decides its own.
  std::shared_ptr<hostlink::AccountSession> account{};

  bool operator==(const Briefing&) const = default;
};

// One result of a review, the unit the pipeline returns and the poster consumes: `response` is
// the JSON text of an object whose "findings" member lists finding objects; a non-empty `error`
// marks a failed result.
struct ReviewResult {
  std::string file_path;
  std::string response;
  std::string error{};
  [[nodiscard]] bool success() const { return error.empty(); }
  bool operator==(const ReviewResult&) const = default;
};

}  // namespace praxo::core::models
