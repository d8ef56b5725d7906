// What applying a one-click suggestion does on the platform, for checking that a posted
// suggestion yields the intended file: the block's lines replace the commented range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "praxo_core/support/json.hpp"

namespace praxo::testing {

// The lines inside the body's suggestion block, read as a CommonMark renderer reads it: the block
// opens at a fence of three or more back-ticks whose info text starts with "suggestion", and
// closes at the first line of at least as many back-ticks and nothing else.
inline std::vector<std::string> suggestion_lines(const std::string& body) {
  std::vector<std::string> all;
  for (std::size_t from = 0;;) {
    const std::size_t nl = body.find('\n', from);
    all.push_back(body.substr(from, nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  std::vector<std::string> lines;
  std::size_t fence = 0;
  for (const std::string& line : all) {
    const std::size_t ticks = line.find_first_not_of('`');
    if (fence == 0) {
      if (ticks != std::string::npos && ticks >= 3 && line.compare(ticks, 10, "suggestion") == 0)
        fence = ticks;
      continue;
    }
    if (ticks == std::string::npos && line.size() >= fence) return lines;
    lines.push_back(line);
  }
  return lines;
}

// Replaces 1-based lines first..last of `file` with `replacement`.
inline std::vector<std::string> replace_lines(std::vector<std::string> file, int64_t first,
                                              int64_t last,
                                              const std::vector<std::string>& replacement) {
  file.erase(file.begin() + (first - 1), file.begin() + last);
  file.insert(file.begin() + (first - 1), replacement.begin(), replacement.end());
  return file;
}

// A GitHub review comment: "start_line".."line" (or "line" alone) get the block; an empty
// block line between the fences stands for deleting the range.
inline std::vector<std::string> apply_suggestion(const std::vector<std::string>& file,
                                                 const support::Json& comment) {
  const int64_t last = comment["line"].get<int64_t>();
  const int64_t first =
      comment.contains("start_line") ? comment["start_line"].get<int64_t>() : last;
  return replace_lines(file, first, last, suggestion_lines(comment["body"].get<std::string>()));
}

}  // namespace praxo::testing
