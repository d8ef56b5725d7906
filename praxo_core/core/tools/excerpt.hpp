// ExcerptTool ("excerpt"): a window of lines around one line of a changed file, so a reviewer
// can check a line without loading the whole file. Sandbox refusals and invalid UTF-8 are error
// results; a line outside the file is an empty window; unforeseen failures throw.
//
//   ExcerptTool excerpt(repo_root, {"src/app.ts"});
//   ToolResult r = excerpt.execute("src/app.ts", 120, 10);   // lines 110..130
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "praxo_core/core/tools/peek.hpp"

namespace praxo::core::tools::excerpt {

using peek::Json;
using peek::PathSet;
using peek::ToolResult;

class ExcerptTool {
 public:
  static constexpr int64_t MAX_CONTEXT = 500;
  static constexpr int64_t DEFAULT_CONTEXT = 50;

  ExcerptTool(const std::filesystem::path& repo_root, PathSet allowed_paths,
              int64_t max_context = MAX_CONTEXT);

  [[nodiscard]] static Json tool_definition();

  [[nodiscard]] ToolResult execute(const std::string& path, int64_t around_line,
                                   int64_t context = DEFAULT_CONTEXT) const;
  // The handler form: binds {"path", "around_line", "context"?}; throws ToolArgumentError.
  [[nodiscard]] ToolResult call(const Json& input) const;

 private:
  std::filesystem::path repo_root_;
  PathSet allowed_paths_;
  int64_t max_context_;
};

}  // namespace praxo::core::tools::excerpt
