#include "tools/praxo/target_config.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/setfile.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/http.hpp"
#include "tools/praxo/cli.hpp"
#include "tools/praxo/post_command.hpp"

namespace praxo::cli {

namespace {

namespace fs = std::filesystem;
namespace wharf = praxo::comments::wharf;
namespace hl = praxo::core::hostlink;
namespace roster = praxo::core::roster;
using praxo::core::switchboard::Log;

// `path` as a repository path ("a/b.md"), "" when it leaves the working directory.
std::string repository_path(const fs::path& path) {
  fs::path relative = path.is_absolute() ? path.lexically_relative(fs::current_path()) : path;
  relative = relative.lexically_normal();
  std::string text = relative.generic_string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty() || text == "." || text == ".." || text.starts_with("../")) return "";
  return text;
}

std::unique_ptr<wharf::Wharf> branch_reader(const PostTarget& target) {
  const auto credentials = core::venues::ci_credentials(target.platform);
  if (credentials.token.empty()) return nullptr;
  if (target.platform == "github") {
    return std::make_unique<wharf::Harbor>(
        credentials.token, target.repo_owner + "/" + target.repo_name, target.api_url);
  }
  if (target.platform == "gitlab") {
    return std::make_unique<wharf::Meridian>(credentials.token, target.api_url);
  }
  return std::make_unique<wharf::BitbucketAdapter>(credentials.username, credentials.token,
                                                   target.repo_owner, target.repo_name, "",
                                                   target.api_url);
}

std::string token_variable(const std::string& platform) {
  if (platform == "github") return "GITHUB_TOKEN";
  if (platform == "gitlab") return "GITLAB_TOKEN";
  return "BITBUCKET_API_TOKEN";
}

// Whether the roster reads a file of this name as an agent definition.
bool agent_file(const std::string& name) {
  const auto& parsers = roster::default_parsers();
  return std::any_of(parsers.begin(), parsers.end(),
                     [&](const auto& parser) { return parser->can_parse(fs::path(name)); });
}

// Whether `name` is taken as one entry of a folder: no path separator and no "..".
bool entry_name(const std::string& name) {
  return !name.empty() && name.find("..") == std::string::npos &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// Whether the platform's answer says it failed on its side, where a second try may succeed.
bool worth_retrying(const std::exception& error) {
  if (dynamic_cast<const hl::DeadlinePassed*>(&error) != nullptr) return false;
  if (const auto* http = dynamic_cast<const hl::HttpError*>(&error)) {
    return http->status() >= 500 || http->status() == 429;
  }
  return dynamic_cast<const support::TransportError*>(&error) != nullptr;
}

}  // namespace

TargetConfig::TargetConfig(const core::venues::CiJob& job,
                           const std::vector<core::models::FileChange>& changes,
                           const support::RunBudget& budget, Sleep sleep)
    : job_(job),
      deadline_(budget.bounded() ? *budget.deadline()
                                 : std::chrono::steady_clock::now() + TARGET_READ_WINDOW),
      sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  if (job.platform.empty() || !job.pr_number || !job.problem.empty()) return;
  active_ = true;
  for (const auto& change : changes) {
    paths_.push_back(change.file_path);
    if (!change.previous_path.empty()) paths_.push_back(change.previous_path);
  }
  try {
    const PostTarget target = post_target_of(job);
    owner_ = target.repo_owner;
    name_ = target.repo_name;
    reader_ = branch_reader(target);
    // Outside a run the reads still end within their window.
    if (reader_) {
      reader_->set_run_budget(budget.bounded() ? budget : budget.within(TARGET_READ_WINDOW));
    }
    if (!reader_) reader_problem_ = token_variable(target.platform) + " is not set";
  } catch (const std::exception& e) {
    reader_problem_ = e.what();
  }
}

template <typename T>
T TargetConfig::retried(const std::string& what, const std::function<T()>& read) {
  const std::string where =
      what + " on the target branch" + (job_.target_branch.empty() ? "" : " " + job_.target_branch);
  if (!reader_) throw CommandError("cannot read " + where + ": " + reader_problem_);
  std::chrono::milliseconds pause = TARGET_READ_PAUSE;
  for (int attempt = 1;; ++attempt) {
    try {
      return read();
    } catch (const std::exception& e) {
      const std::string tries =
          attempt == 1 ? "" : " (tried " + std::to_string(attempt) + " times)";
      if (!worth_retrying(e) || attempt == TARGET_READ_ATTEMPTS) {
        throw CommandError("cannot read " + where + ": " + e.what() + tries);
      }
      if (std::chrono::steady_clock::now() + pause >= deadline_) {
        throw CommandError("cannot read " + where + ": " + e.what() + tries +
                           ", and no time is left to try again");
      }
    }
    sleep_(pause);
    pause *= 2;
  }
}

bool TargetConfig::changes(const fs::path& path) const {
  const std::string wanted = repository_path(path);
  // A link or a submodule the pull request puts in place of a folder changes what lies in it.
  return !wanted.empty() && std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) {
    return p == wanted || wanted.starts_with(p + "/");
  });
}

std::optional<std::string> TargetConfig::read(const fs::path& path) {
  const std::string file = repository_path(path);
  return retried<std::optional<std::string>>(
      file, [&] { return reader_->branch_file(owner_, name_, job_.target_branch, file); });
}

TargetConfig::Version TargetConfig::version(const fs::path& path, const std::string& label) {
  if (!active_ || repository_path(path).empty()) return {};
  Version found{true, read(path)};
  if (changes(path)) note_changed(label);
  return found;
}

std::optional<std::vector<roster::AgentText>> TargetConfig::agents(const std::string& dir) {
  if (!active_) return std::nullopt;
  std::vector<roster::AgentText> files;
  const std::string folder = dir.empty() ? "" : repository_path(dir);
  if (folder.empty()) return files;
  const auto listing = retried<std::optional<std::vector<wharf::FolderEntry>>>(
      "the folder " + folder,
      [&] { return reader_->branch_folder(owner_, name_, job_.target_branch, folder); });
  // Only files count: a link's text is where it points, a submodule is another repository, and
  // the roster reads no subfolder. A listed name is one entry of the folder; one that would
  // name a path elsewhere is the platform's answer gone wrong, and nothing is read through it.
  for (const wharf::FolderEntry& entry : listing.value_or(std::vector<wharf::FolderEntry>{})) {
    if (!agent_file(entry.name)) continue;
    if (!entry_name(entry.name)) {
      Log::agent().warning(
          "Skipping custom agent entry \"%s\" listed in %s on the target "
          "branch: not a name of one entry of the folder",
          entry.name, folder);
      continue;
    }
    const std::string file = folder + "/" + entry.name;
    if (entry.kind == "link" || entry.kind == "submodule") {
      Log::agent().warning("Skipping custom agent %s on the target branch: a %s, not a file", file,
                           entry.kind == "link" ? "link" : "submodule");
      continue;
    }
    if (entry.kind != "file") continue;
    if (auto text = read(file)) files.push_back({entry.name, std::move(*text)});
  }
  // What the pull request changes there, as its diff shows it: a file, a link or a submodule.
  if (changes(folder)) {
    note_changed("the custom agents folder " + folder);
  } else {
    std::set<std::string> touched;
    for (const std::string& path : paths_) {
      if (!path.starts_with(folder + "/")) continue;
      const std::string name = path.substr(folder.size() + 1);
      if (name.find('/') == std::string::npos && agent_file(name)) touched.insert(name);
    }
    if (!touched.empty()) {
      note_changed(std::to_string(touched.size()) + " custom agent file" +
                   (touched.size() == 1 ? "" : "s"));
    }
  }
  return files;
}

std::string TargetConfig::note() const {
  if (changed_.empty()) return "";
  std::string list;
  for (std::size_t i = 0; i < changed_.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == changed_.size() ? " and " : ", ") + changed_[i];
  }
  return "This pull request changes the review's own configuration (" + list +
         "): it was reviewed with the target branch's.";
}

int64_t clamped_agent_timeout(int64_t seconds) {
  return std::clamp<int64_t>(seconds, SHORTEST_AGENT_TIMEOUT, LONGEST_AGENT_TIMEOUT);
}

int64_t checkout_timeout(const std::filesystem::path& path) {
  // The default is the one a run without a project file has (the surface's).
  int64_t fallback = core::tuning::Tuning{}.agent_timeout_seconds;
  try {
    fallback = core::setfile::load_config_text(std::nullopt, "").agent_timeout_seconds;
  } catch (const std::exception&) {
    // The environment's own settings fail the run where they are loaded for it.
  }
  int64_t seconds = fallback;
  std::error_code ec;
  // A link is refused by the configuration's own load; it is not followed here either.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    return clamped_agent_timeout(seconds);
  }
  try {
    seconds =
        core::setfile::load_config(path.string(), support::Json::object()).agent_timeout_seconds;
  } catch (const std::exception&) {
    // The configuration's own load says what is wrong with it.
  }
  // In a pull-request job the checkout is the pull request's: a shorter time of its own would let
  // it cut short the reads of the target's files that configure its review.
  return clamped_agent_timeout(std::max(seconds, fallback));
}

}  // namespace praxo::cli
