// Child processes from an argument vector (never a shell), with captured output and a
// time-out that ends the child. Failing to start throws ProcessError; a non-zero exit is a value.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace praxo::support {

class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~ProcessError() override;
};

struct ProcessOptions {
  std::filesystem::path cwd{};                // empty: the current folder
  std::chrono::milliseconds timeout{0};       // 0: none; else the child is killed after it
  std::string stdin_data{};                   // written to the child's standard input
  std::size_t max_output = 64 * 1024 * 1024;  // bytes kept per stream; the rest is drained
  // The child's whole environment ("NAME=value" entries); none: this process's environment.
  std::optional<std::vector<std::string>> environment{};
  // Sees each block of standard output as it arrives, instead of `out` keeping it; returning
  // false ends the child at once (a reader that has what it needs stops the writer).
  std::function<bool(std::string_view)> on_output{};
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int term_signal = 0;
  bool timed_out = false;
  bool stopped = false;  // on_output asked to stop; the child was ended
  std::string out;
  std::string err;
};

// argv[0] is the program: a path, or a name looked up with find_program. An argument holding a
// NUL byte throws std::invalid_argument ("embedded null byte") instead of being cut short.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv,
                                        const ProcessOptions& options = {});

// Looks `name` up on PATH, skipping empty and relative entries (so a program committed in the
// working tree is never found); nullopt when missing.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);
// As above, also skipping every entry, and every program, that resolves under `untrusted_root`
// (a checkout whose committed programs must never run, e.g. <repo>/node_modules/.bin).
[[nodiscard]] std::optional<std::filesystem::path> find_program(
    std::string_view name, const std::filesystem::path& untrusted_root);

}  // namespace praxo::support
