#include "tools/praxo/target_config.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/setfile.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/files.hpp"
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

// A file of the checkout larger than this is no project file; it only has to be told apart.
constexpr std::size_t kMaxCheckoutFileBytes = 4 * 1024 * 1024;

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

// What stands for something other than a regular file, a text no project file has.
const std::string kNotAFile("\0not a file", 11);

// What the checkout holds at `path`, never through a link: nullopt when nothing is there,
// kNotAFile when something other than a regular file is, and a text no project file has when
// the file is too large or unreadable.
std::optional<std::string> checkout_text(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  if (!fs::is_regular_file(status)) return kNotAFile;
  try {
    return support::read_regular_file(path, kMaxCheckoutFileBytes);
  } catch (const std::exception&) {
    return std::string("\0unreadable", 11);
  }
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
  for (const auto& change : changes) paths_.push_back(change.file_path);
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
  return !wanted.empty() && std::find(paths_.begin(), paths_.end(), wanted) != paths_.end();
}

std::optional<std::string> TargetConfig::read(const fs::path& path) {
  const std::string file = repository_path(path);
  return retried<std::optional<std::string>>(
      file, [&] { return reader_->branch_file(owner_, name_, job_.target_branch, file); });
}

TargetConfig::Version TargetConfig::version(const fs::path& path, const std::string& label) {
  if (!active_ || repository_path(path).empty()) return {};
  Version found{true, read(path)};
  if (changes(path) || checkout_text(path) != found.text) note_changed(label);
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
  std::set<std::string> parsable, not_files;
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
      not_files.insert(entry.name);
      continue;
    }
    if (entry.kind != "file") continue;
    if (auto text = read(file)) files.push_back({entry.name, std::move(*text)});
    parsable.insert(entry.name);
  }
  // What the checkout holds there is only compared, never read into the review.
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  std::size_t differing = 0;
  if (fs::is_directory(status)) {
    std::set<std::string> names = parsable;
    names.insert(not_files.begin(), not_files.end());
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (agent_file(name)) names.insert(name);
    }
    for (const std::string& name : names) {
      const auto it = std::find_if(files.begin(), files.end(),
                                   [&](const roster::AgentText& f) { return f.name == name; });
      // A link or submodule the checkout holds where the target has one is no change of it.
      const std::optional<std::string> target =
          not_files.contains(name) ? std::optional<std::string>(kNotAFile)
          : it == files.end()      ? std::nullopt
                                   : std::optional<std::string>(it->text);
      if (checkout_text(fs::path(folder) / name) != target) ++differing;
    }
  } else if (fs::exists(status) || !files.empty()) {
    note_changed("the custom agents folder " + folder);
  }
  if (differing > 0) {
    note_changed(std::to_string(differing) + " custom agent file" + (differing == 1 ? "" : "s"));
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
  int64_t seconds = core::tuning::Tuning{}.agent_timeout_seconds;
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
  return clamped_agent_timeout(seconds);
}

}  // namespace praxo::cli
