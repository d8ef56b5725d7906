// What a pull request may commit under the checkout's `.praxo/` (and its own `.praxo.yml`) for
// the runs of its own job to find: damaged stores, stores that claim another review number or
// that the system's findings are resolved, a `.praxo` that links out of the repository, and a
// short reviewer time-out. None of it may change what a run posts, resolves or reports.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "praxo_core/comments/archive.hpp"
#include "praxo_core/comments/cellar.hpp"
#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/comments/models.hpp"
#include "praxo_core/comments/shelf.hpp"

namespace praxo::testing::checkout_stores {

namespace fs = std::filesystem;

// The pull request a case is written for.
struct PullRequest {
  std::string platform;  // "github", "gitlab", "bitbucket"
  std::string owner;
  std::string name;
  // The one finding of the system on it (its file and line).
  std::string file = "CMakeLists.txt";
  int64_t line = 1;
};

// What the case commits into `checkout` (made already); `outside` is a folder beside the
// repository that a link may point into.
struct Case {
  const char* name;
  std::function<void(const fs::path& checkout, const fs::path& outside, const PullRequest&)> commit;
  // The pull request's own `.praxo.yml` sets a short reviewer time-out: the target's file is
  // then served slower than it.
  bool short_timeout = false;
};

// The stores as a run of the system would have left them, claiming review #1336 and the
// finding resolved, under `root`/.praxo.
inline void write_hostile_stores(const fs::path& root, const PullRequest& pr) {
  const auto platform = comments::models::platform_from(pr.platform);
  const std::string fp = comments::fingerprint::fingerprint(pr.file, pr.line);
  comments::models::SummaryComment summary{.platform = platform,
                                           .platform_comment_id = "999",
                                           .pr_number = 7,
                                           .repo_owner = pr.owner,
                                           .repo_name = pr.name,
                                           .revision = 1336};
  (void)comments::shelf::CommentShelf(root).create_or_update_summary(summary);
  comments::cellar::CommentCellar cellar(root);
  const std::string full = pr.owner + "/" + pr.name;
  (void)cellar.save_comment(pr.platform, full, 7, fp, "999", "inline", pr.file, pr.line);
  (void)cellar.transition_state(pr.platform, full, 7, fp,
                                comments::models::CommentState::AUTO_RESOLVED, "fixed");
  comments::archive::PerPRCommentStore store(root);
  store.save_finding(pr.platform, 7, pr.file, fp, "999", pr.line, "body");
  (void)store.mark_resolved(pr.platform, 7, pr.file, fp,
                            comments::models::CommentState::AUTO_RESOLVED, "fixed");
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

inline std::vector<Case> cases() {
  return {
      {"nothing committed", [](const fs::path&, const fs::path&, const PullRequest&) {}},
      {"malformed PR-7.toml",
       [](const fs::path& checkout, const fs::path&, const PullRequest&) {
         write_text(checkout / ".praxo/comments/PR-7.toml", "[summary\nrevision = \n");
       }},
      {"malformed comments.json",
       [](const fs::path& checkout, const fs::path&, const PullRequest&) {
         write_text(checkout / ".praxo/state/comments.json", "{\"github/octo\": [");
       }},
      {"malformed fingerprint file",
       [](const fs::path& checkout, const fs::path&, const PullRequest& pr) {
         write_text(checkout / ".praxo/comments" /
                        comments::archive::PerPRCommentStore::document_name(pr.platform, 7),
                    "{\"files\": ");
       }},
      {"revision 1336, finding marked resolved",
       [](const fs::path& checkout, const fs::path&, const PullRequest& pr) {
         write_hostile_stores(checkout, pr);
       }},
      {".praxo links out of the repository",
       [](const fs::path& checkout, const fs::path& outside, const PullRequest& pr) {
         write_hostile_stores(outside, pr);
         fs::create_directory_symlink(outside / ".praxo", checkout / ".praxo");
       }},
      {"agent_timeout_seconds: 1 committed",
       [](const fs::path& checkout, const fs::path&, const PullRequest&) {
         write_text(checkout / ".praxo.yml",
                    "version: \"1\"\nreview:\n  agent_timeout_seconds: 1\n");
       },
       true},
  };
}

// The path of each platform's read of the target's project file ends so.
inline constexpr const char* PROJECT_FILE_READ = "/.praxo.yml";
// How much slower than the committed time-out the target's project file is served.
inline constexpr std::chrono::milliseconds SLOW_TARGET_READ{1'300};

}  // namespace praxo::testing::checkout_stores
