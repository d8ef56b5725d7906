#include "tests/fakes/temp_home.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace praxo::testing {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> current(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool has_prefix(const std::string& name, const std::string& prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

bool has_suffix(const std::string& name, const std::string& suffix) {
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Variables that lead to the real home, carry the system's settings, hold a real credential of
// the machine, or tell which CI service runs the job: a test must see none of them unless it
// sets them itself, so that it behaves the same on a laptop and in CI.
bool to_clear(const std::string& name) {
  // The test harness's own pointers to the source and build trees stay.
  if (name == "PRAXO_SOURCE_DIR" || name == "PRAXO_BUILD_DIR") return false;
  static const char* const exact[] = {
      "XDG_CONFIG_HOME",   "XDG_DATA_HOME", "XDG_CACHE_HOME",    "XDG_STATE_HOME",     "CI",
      "GENAI_GATEWAY_URL", "AI_MAX_TOKENS", "AZURE_API_VERSION", "RIPGREP_CONFIG_PATH"};
  for (const char* e : exact) {
    if (name == e) return true;
  }
  static const char* const prefixes[] = {"PRAXO_",     "GITHUB_",    "GITLAB_",
                                         "CI_",        "BITBUCKET_", "AZURE_OPENAI_",
                                         "ANTHROPIC_", "OPENAI_",    "OPENROUTER_"};
  for (const char* p : prefixes) {
    if (has_prefix(name, p)) return true;
  }
  return has_suffix(name, "_API_KEY") || has_suffix(name, "_TOKEN");
}

std::vector<std::string> variables_to_clear() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (to_clear(name)) names.push_back(name);
  }
  return names;
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  if (saved_.count(name) == 0) saved_.emplace(name, current(name));
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

TempHome::TempHome() {
  std::string pattern = (fs::temp_directory_path() / "praxo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder");
  }
  root_ = fs::canonical(pattern);
  home_ = root_ / "home";
  work_ = root_ / "work";
  fs::create_directories(home_);
  fs::create_directories(work_);
  old_cwd_ = fs::current_path();
  fs::current_path(work_);
  env_.set("HOME", home_.string());
  for (const auto& name : variables_to_clear()) env_.unset(name);
}

TempHome::~TempHome() {
  std::error_code ec;
  fs::current_path(old_cwd_, ec);
  fs::remove_all(root_, ec);
}

fs::path TempHome::write(const fs::path& relative, std::string_view content) {
  const fs::path path = work_ / relative;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

fs::path source_dir() {
  const char* dir = std::getenv("PRAXO_SOURCE_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error("PRAXO_SOURCE_DIR is not set: run the tests through ctest");
  }
  fs::path path = fs::path(dir).lexically_normal();
  return path.has_filename() ? path : path.parent_path();  // no trailing separator
}

fs::path test_data(std::string_view relative) {
  return source_dir() / "tests" / "data" / fs::path(relative);
}

fs::path fixtures(std::string_view relative) {
  return (source_dir() / "tests" / "data" / "fixtures" / fs::path(relative)).lexically_normal();
}

}  // namespace praxo::testing
