// A temporary repository for the reviewer tools: files, links and helpers to write them.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "praxo_core/core/tools/peek.hpp"
#include "tests/fakes/temp_home.hpp"

namespace praxo::testing {

class ToolRepoTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    repo_ = temp().work() / "repo";
    std::filesystem::create_directories(repo_);
  }
  const std::filesystem::path& repo() const { return repo_; }
  std::filesystem::path put(const std::string& relative, std::string_view content) {
    return temp().write(std::filesystem::path("repo") / relative, content);
  }
  void link(const std::string& relative, const std::filesystem::path& target) {
    std::filesystem::path at = repo_ / relative;
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(target, at);
  }
  // "1\n2\n...\nN\n" (or without the final line end).
  static std::string numbered_lines(int count, bool final_newline = true) {
    std::string out;
    for (int i = 1; i <= count; ++i) {
      out += std::to_string(i);
      if (i < count || final_newline) out += "\n";
    }
    return out;
  }

 private:
  std::filesystem::path repo_;
};

}  // namespace praxo::testing

namespace praxo::core::tools::peek {
inline void PrintTo(const ToolResult& r, std::ostream* os) {
  *os << (r.is_error ? "error " : "ok ") << ::testing::PrintToString(r.content);
}
}  // namespace praxo::core::tools::peek
