/*
 * Returns a numbered line's surroundings from one file of the allowed set, and builds the JSON
 * schema that describes the tool to a model. A JSON call is unpacked into typed arguments and
 * handed to execute, which resolves the path against the sandbox, reads the whole file, splits it
 * into lines and joins the requested slice. The object's state is set at construction and only
 * read afterwards.
 */
#include "praxo_core/core/tools/excerpt.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "praxo_core/support/numbers.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::tools::excerpt {

namespace fs = std::filesystem;
namespace utf8 = praxo::support::utf8;

ExcerptTool::ExcerptTool(const fs::path& repo_root, PathSet allowed_paths, int64_t max_context)
    : repo_root_(peek::resolve_root(repo_root)),
      allowed_paths_(std::move(allowed_paths)),
      max_context_(max_context) {}

// Being static, this cannot see an instance's max_context_: the 50 and 500 in these texts are
// literals, to be kept in step with DEFAULT_CONTEXT and MAX_CONTEXT by hand.
Json ExcerptTool::tool_definition() {
  Json path = Json::object();
  path["type"] = "string";
  path["description"] = "Repo-relative path. Must match a file touched by this PR.";
  Json around = Json::object();
  around["type"] = "integer";
  around["description"] =
      "1-indexed line number to centre the window on. Use the line number from the diff hunk.";
  Json context = Json::object();
  context["type"] = "integer";
  context["description"] =
      "Number of lines to include before and after around_line. Default 50. Capped at 500.";
  context["default"] = 50;
  Json props = Json::object();
  props["path"] = std::move(path);
  props["around_line"] = std::move(around);
  props["context"] = std::move(context);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"path", "around_line"});
  Json def = Json::object();
  def["name"] = "excerpt";
  def["description"] =
      "Read a window of lines around a specific line number in a PR-touched file. Use this when "
      "you know the line you want to verify (it appears in the diff hunk header) \u2014 far "
      "cheaper than peek because the tool returns only ~2 * context lines, not the whole file.";
  def["input_schema"] = std::move(schema);
  return def;
}

ToolResult ExcerptTool::execute(const std::string& path, int64_t around_line,
                                int64_t context) const {
  peek::SandboxTexts texts{"Error: '" + path +
                           "' is not in this PR's file set. excerpt can only access files "
                           "touched by the PR."};
  auto outcome = peek::sandbox_resolve(repo_root_, allowed_paths_, path, texts);
  // The outcome holds either a refusal or the resolved path, so the std::get below is reached only
  // with a path.
  if (auto* refusal = std::get_if<ToolResult>(&outcome)) return *refusal;

  std::optional<std::string> text = peek::read_text(std::get<fs::path>(outcome), path);
  if (!text) return ToolResult{peek::not_utf8_error(path), true};

  const std::vector<std::string> lines = utf8::splitlines(*text);
  const auto total = static_cast<int64_t>(lines.size());
  // A negative context becomes 0, which leaves just the line itself.
  const int64_t effective = std::clamp<int64_t>(context, 0, max_context_);

  // Saturating bounds: the model may send any integer as around_line.
  using praxo::support::saturating_add;
  // Converts the 1-indexed line to a 0-indexed half-open range [start, end). With around_line 3,
  // context 5 and six lines, start is max(0, 3 - 1 - 5) = 0 and end is min(6, 8) = 6.
  const int64_t start =
      std::max<int64_t>(0, saturating_add(saturating_add(around_line, -1), -effective));
  const int64_t end = std::min(total, saturating_add(around_line, effective));

  std::string window;
  // When around_line lies far outside the file, start is not below end and the loop never runs.
  // Since start is at least 0, the index cast cannot wrap.
  for (int64_t i = start; i < end; ++i) {
    if (i > start) window.push_back('\n');
    window += lines[static_cast<std::size_t>(i)];
  }
  return ToolResult{std::move(window), false};
}

ToolResult ExcerptTool::call(const Json& input) const {
  peek::ToolArguments args(input, {"path", "around_line", "context"});
  std::string path = args.required_text("path");
  int64_t around_line = args.required_integer("around_line");
  // An omitted context takes the default; the cap is applied in execute, so direct callers get it
  // too.
  int64_t context = args.integer_or("context", DEFAULT_CONTEXT);
  return execute(path, around_line, context);
}

}  // namespace praxo::core::tools::excerpt
