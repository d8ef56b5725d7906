// The fix generator's record of one generated fix. Only the record lives here so far: the
// platform backends read it without loading the generator. Plain data: nothing validates.
//
//   praxo::core::fixsmith::CodeFix fix{.original_lines = {"x = 1"}, .fixed_lines = {"x = 2"}};
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace praxo::core::fixsmith {

// One generated fix: `original_lines` are the file's lines `start_line`..`end_line` (1-based,
// inclusive) that `fixed_lines` replace; `confidence` is a percentage from 0 to 100.
struct CodeFix {
  std::vector<std::string> original_lines;
  std::vector<std::string> fixed_lines;
  int64_t start_line = 0;
  int64_t end_line = 0;
  double confidence = 0.0;
  std::string explanation;

  bool operator==(const CodeFix&) const = default;
};

}  // namespace praxo::core::fixsmith
