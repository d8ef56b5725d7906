// What applying a one-click suggestion does on the platform, for checking that a posted
// suggestion yields the intended file: the block's lines replace the commented range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "praxo_core/support/json.hpp"

namespace praxo::testing {

// The lines inside the body's suggestion fence (the fence opens with "```suggestion").
inline std::vector<std::string> suggestion_lines(const std::string& body) {
  const std::size_t open = body.find("```suggestion");
  const std::size_t start = body.find('\n', open) + 1;
  const std::size_t close = body.find("\n```", start - 1);
  std::vector<std::string> lines;
  std::string block = body.substr(start, close - start);
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = block.find('\n', from);
    lines.push_back(block.substr(from, nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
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
