// The configuration a pull request is reviewed with is its target branch's: in a pull-request
// job, the project file, `.aiignore` and every custom agent file are read from the target branch
// through the platform (the agents folder listed there), never from the checkout, whatever the
// pull request's diff listing says or leaves out. A local review keeps the working tree. A
// target that cannot be read throws CommandError naming the read that failed: a review
// configured by the pull request it reviews would not be the project's review.
//
//   TargetConfig target(review_job(opts), changes, deadline);
//   if (target.active()) text = target.read(".praxo.yml");
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/models.hpp"
#include "praxo_core/core/roster.hpp"
#include "praxo_core/core/venues.hpp"
#include "praxo_core/support/budget.hpp"

namespace praxo::cli {

// A read of the target's files that fails on the platform's side (a 5xx, a 429, no answer) is
// tried this many times in all, with a pause before each further try that doubles from the
// first, never past the reads' deadline.
inline constexpr int TARGET_READ_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds TARGET_READ_PAUSE{250};
// How long the reads of the target's files may take in all.
inline constexpr std::chrono::seconds TARGET_READ_WINDOW{60};

// The range the configuration check holds agent_timeout_seconds in, and a time-out held there.
inline constexpr int64_t SHORTEST_AGENT_TIMEOUT = 1;
inline constexpr int64_t LONGEST_AGENT_TIMEOUT = 1800;
[[nodiscard]] int64_t clamped_agent_timeout(int64_t seconds);

// The bound of the reads made before the configuration that applies is known (a pull request's
// comes from its target branch, read by them): the default reviewer time-out, or the one of the
// checkout's own configuration file `path` when that is longer; never shorter, since in a
// pull-request job the checkout is the pull request's. A link is not followed.
[[nodiscard]] int64_t checkout_timeout(const std::filesystem::path& path);

class TargetConfig {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // `changes` are the pull request's changed files as listed (its diff from the merge base),
  // used only to say what it changes; outside a pull-request job nothing is read from a target.
  // Every read and every try ends within `budget` (TARGET_READ_WINDOW when it is unbounded);
  // `sleep` waits between tries (a real sleep when empty).
  TargetConfig(const core::venues::CiJob& job, const std::vector<core::models::FileChange>& changes,
               const support::RunBudget& budget, Sleep sleep = {});

  // Whether this is a pull-request job: the review's own files come from the target.
  [[nodiscard]] bool active() const { return active_; }
  // Whether the pull request's listed changes include the repository file `path` (under its new
  // or its former name), or a link or submodule in place of a folder holding it.
  [[nodiscard]] bool changes(const std::filesystem::path& path) const;
  // The text of `path` on the target branch; nullopt when the target has no such file.
  [[nodiscard]] std::optional<std::string> read(const std::filesystem::path& path);

  // Which version of `path` the review reads. In a pull-request job the target's (`text`,
  // nullopt when the target has none) for any path inside the repository, noted as changed under
  // `label` when the pull request's diff touches it; otherwise `from_target` is false and the
  // working tree's is read. What the checkout holds is no sign: a pull request branched before
  // the target's file changed holds the older one.
  struct Version {
    bool from_target = false;
    std::optional<std::string> text{};
  };
  [[nodiscard]] Version version(const std::filesystem::path& path, const std::string& label);

  // The custom agent files of the folder `dir` on the target branch (none when the target has
  // no such folder, or `dir` leaves the repository); nullopt outside a pull-request job. The
  // agent files (files, links or submodules alike) the pull request's diff touches there are
  // noted as changed, and so is the folder itself when the diff touches it.
  [[nodiscard]] std::optional<std::vector<core::roster::AgentText>> agents(const std::string& dir);

  // Names what the pull request changes of the review's configuration (noted by the caller).
  void note_changed(const std::string& what) { changed_.push_back(what); }
  [[nodiscard]] const std::vector<std::string>& changed() const { return changed_; }
  // One line for the job log and the summary comment; "" when nothing was changed.
  [[nodiscard]] std::string note() const;

 private:
  // Runs `read` (one platform request or listing) with the retries; `what` names it in errors.
  template <typename T>
  T retried(const std::string& what, const std::function<T()>& read);

  core::venues::CiJob job_;
  bool active_ = false;
  std::string owner_, name_;
  std::vector<std::string> paths_;
  std::unique_ptr<comments::wharf::Wharf> reader_;
  std::string reader_problem_;
  std::chrono::steady_clock::time_point deadline_;
  Sleep sleep_;
  std::vector<std::string> changed_;
};

}  // namespace praxo::cli
