// Maps one file's unified-diff text to the line numbers a reviewer sees in it, tells whether a
// new-file line is part of that diff, and snaps a reported line to a valid one in three tiers.
// Nothing here fails on any diff text; an unsafe or unreadable repository file only skips the
// tier that reads it.
//
//   if (!Snapper::line_in_diff(comment_line, diff_by_file.at(path))) { /* code was removed */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace praxo::core::snapper {

// (old_line, new_line) of an added line (old_line 0) or a context line, in diff order.
using LinePair = std::pair<int64_t, int64_t>;
// Immutable, so one cached map can be handed to any number of callers and threads.
using DiffMap = std::shared_ptr<const std::vector<LinePair>>;

// Maps of the last 128 distinct diff texts are kept, shared by every thread of the process.
inline constexpr std::size_t MAP_CACHE_SIZE = 128;

class Snapper {
 public:
  Snapper() = delete;

  // The line pairs of a diff text; cached on the exact text, least recently used dropped.
  [[nodiscard]] static DiffMap map_diff_lines(std::string_view diff_content);

  // Whether `line` is the new-file number of an added or context line of the diff.
  [[nodiscard]] static bool line_in_diff(int64_t line, std::string_view diff_content);

  // No caller in the package: the poster anchors through the position rules, and reviewers' lines
  // reach it unsnapped. Kept as the entry point for embedders and the benchmark.
  // The reported line when it is a diff line; else, with a readable non-empty repository file
  // (repo_path and file_path both given, file_path relative and inside the repository), the
  // reported line clamped into that file; else the nearest diff line (1 for an empty map).
  [[nodiscard]] static int64_t snap(int64_t reported_line, std::string_view diff_content,
                                    const std::optional<std::string>& repo_path = std::nullopt,
                                    const std::optional<std::string>& file_path = std::nullopt);
};

namespace detail {
// Tests only: the number of cached maps, and emptying the cache.
[[nodiscard]] std::size_t cache_size();
void clear_cache();
}  // namespace detail

}  // namespace praxo::core::snapper
