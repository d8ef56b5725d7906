// What every fuzz target shares: the input as text, a private HOME and working folder (so log
// files and stores never touch the real ones), and a provider client that answers with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "praxo_core/core/conduit.hpp"

namespace praxo::fuzzing {

inline std::string_view as_text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A fresh folder under the system's temporary folder, made once per process; HOME points there.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "praxo-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("HOME", pattern.c_str(), 1);
    return std::filesystem::path(pattern);
  }();
  return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

// Answers every completion with one fixed reply text.
class ReplyConduit : public core::conduit::Conduit {
 public:
  explicit ReplyConduit(std::string reply) : reply_(std::move(reply)) {}
  core::conduit::CompletionResult complete(const core::conduit::Json&,
                                           const core::conduit::CompleteOptions& = {}) override {
    return {.text = reply_};
  }

 private:
  std::string reply_;
};

}  // namespace praxo::fuzzing

// Every target includes this header once: HOME moves to the private folder before any input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)praxo::fuzzing::scratch_dir();
  return 0;
}
