// HuntTool ("hunt"): a literal search inside one changed file, returning the matching lines with
// the lines around them, capped in size. Runs ripgrep when it is installed (found on PATH, skipping
// empty and relative entries and any inside the checkout) and a built-in scan that gives the same
// output otherwise. Sandbox refusals are error results; a miss is an ordinary answer; unforeseen
// failures throw.
//
//   HuntTool hunt(repo_root, {"src/app.ts"});
//   ToolResult r = hunt.execute("src/app.ts", "parseConfig(", 3);   // "12:...\n13:...\n"
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "praxo_core/core/tools/peek.hpp"

namespace praxo::core::tools::hunt {

using peek::Deadline;
using peek::Json;
using peek::PathSet;
using peek::ToolResult;

class HuntTool {
 public:
  static constexpr int64_t DEFAULT_OUTPUT_BYTES_CAP = 10240;
  static constexpr int64_t DEFAULT_CONTEXT_LINES = 50;
  // Line feed, text, line feed; the dash is an em dash (53 characters, 55 bytes).
  static constexpr std::string_view TRUNCATION_MARKER =
      "\n... [truncated \u2014 output exceeded cap; refine query]\n";

  HuntTool(const std::filesystem::path& repo_root, PathSet allowed_paths,
           int64_t output_bytes_cap = DEFAULT_OUTPUT_BYTES_CAP);

  [[nodiscard]] static Json tool_definition();

  // `deadline`: when the search must be over; by default the one of the conversation whose tool
  // call runs on this thread (peek::current_deadline).
  [[nodiscard]] ToolResult execute(const std::string& path, const std::string& query,
                                   int64_t context_lines = DEFAULT_CONTEXT_LINES) const;
  [[nodiscard]] ToolResult execute(const std::string& path, const std::string& query,
                                   int64_t context_lines, Deadline deadline) const;
  // The handler form: binds {"path", "query", "context_lines"?}; throws ToolArgumentError.
  [[nodiscard]] ToolResult call(const Json& input) const;

 private:
  std::filesystem::path repo_root_;
  PathSet allowed_paths_;
  int64_t output_bytes_cap_;
};

// The search steps, reachable for tests and the benchmark. Both give the same text for the
// same search: "<n>:<line>" per shown line, "--" between runs that do not touch, a final LF.
namespace detail {

struct RipgrepOutcome {
  bool program_found = true;
  bool timed_out = false;
  std::optional<std::string> output;  // nullopt: no match, or the program reported an error
};

// Where a search runs: the checkout, whose PATH entries are never searched for the program, and
// the repository-relative name that the program's notices about the file show.
struct RipgrepPlace {
  std::filesystem::path repo_root;
  std::string shown_path;
};

// Runs "rg --fixed-strings --with-filename --line-number --context=N -- <query> <full_path>"
// as an argument vector, with an empty environment. With a deadline the child is ended when it
// passes. Like the built-in scan, it stops rewriting the output once it exceeds `stop_after`
// bytes.
[[nodiscard]] RipgrepOutcome run_ripgrep(const std::filesystem::path& full_path,
                                         const std::string& query, int64_t context_lines,
                                         const RipgrepPlace& place,
                                         Deadline deadline = std::nullopt,
                                         std::size_t stop_after = SIZE_MAX);

// The built-in scan. Stops writing once the output exceeds `stop_after` bytes, since only the
// first bytes up to the cap are ever shown. A failure to read names the file as `shown`.
[[nodiscard]] std::optional<std::string> literal_fallback(const std::filesystem::path& full_path,
                                                          const std::string& query,
                                                          int64_t context_lines,
                                                          std::size_t stop_after = SIZE_MAX,
                                                          std::string_view shown = {});

[[nodiscard]] std::string cap_output(const std::string& text, int64_t cap);

}  // namespace detail

}  // namespace praxo::core::tools::hunt
