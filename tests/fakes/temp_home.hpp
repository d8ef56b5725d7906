// Test isolation: a fresh temporary folder as HOME and as the working directory, with every
// PRAXO_* variable, every credential variable of the providers and platforms and the CI
// detection variables cleared; everything is restored and removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace praxo::testing {

// Sets or unsets environment variables for a scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::filesystem::path& home() const { return home_; }  // $HOME
  [[nodiscard]] const std::filesystem::path& work() const { return work_; }  // the cwd
  ScopedEnv& env() { return env_; }

  // Writes a file under the working directory (parents created); returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content);

 private:
  std::filesystem::path root_, home_, work_, old_cwd_;
  ScopedEnv env_;
};

// A fixture that gives each test its own TempHome.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override { temp_.emplace(); }
  void TearDown() override { temp_.reset(); }
  TempHome& temp() { return *temp_; }

 private:
  std::optional<TempHome> temp_;
};

// A file of the repository's tests/data, found from the source folder the build recorded
// (PRAXO_SOURCE_DIR); fixtures() is tests/data/fixtures, the real material others wrote (diffs and
// the platforms' and providers' API examples, each with its provenance note).
[[nodiscard]] std::filesystem::path source_dir();
[[nodiscard]] std::filesystem::path test_data(std::string_view relative);
[[nodiscard]] std::filesystem::path fixtures(std::string_view relative);

}  // namespace praxo::testing
