// Decides, once per review, which sandboxed repository tools the reviewer agents get, and builds
// them over the changed files. Never fails a review: a tool whose construction throws is logged
// and left out (an empty pointer); only an error while collecting the paths reaches the caller.
//
//   ReviewerToolset tools = build_reviewer_toolset(config, changes);   // root: the cwd
//   if (tools.peek) ... offer "peek" ...
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "praxo_core/core/models.hpp"
#include "praxo_core/core/tools/excerpt.hpp"
#include "praxo_core/core/tools/hunt.hpp"
#include "praxo_core/core/tools/peek.hpp"
#include "praxo_core/core/tuning.hpp"

namespace praxo::core::toolbox {

using tools::excerpt::ExcerptTool;
using tools::hunt::HuntTool;
using tools::peek::PathSet;
using tools::peek::PeekTool;

// A field is empty when tool use is off for the run or that tool failed to build. The tools are
// immutable and shared by every reviewer of the review, on several threads at once.
struct ReviewerToolset {
  std::shared_ptr<const PeekTool> peek;
  std::shared_ptr<const ExcerptTool> excerpt;
  std::shared_ptr<const HuntTool> hunt;
};

// `repo_root` empty or absent: the working directory at the moment of the call.
[[nodiscard]] ReviewerToolset build_reviewer_toolset(
    const tuning::Tuning& config, const std::vector<models::FileChange>& changes,
    const std::optional<std::filesystem::path>& repo_root = std::nullopt);

// The whole-file tool alone; any failure after the switch test gives an empty pointer.
[[nodiscard]] std::shared_ptr<const PeekTool> build_reviewer_peek_tool(
    const tuning::Tuning& config, const std::vector<models::FileChange>& changes,
    const std::optional<std::filesystem::path>& repo_root = std::nullopt);

namespace detail {

// The constructors the factory calls, replaceable so tests can make one of them fail.
struct ToolConstructors {
  std::function<std::shared_ptr<const PeekTool>(const std::filesystem::path&, const PathSet&)> peek;
  std::function<std::shared_ptr<const ExcerptTool>(const std::filesystem::path&, const PathSet&)>
      excerpt;
  std::function<std::shared_ptr<const HuntTool>(const std::filesystem::path&, const PathSet&)> hunt;
};
[[nodiscard]] ToolConstructors default_constructors();

[[nodiscard]] ReviewerToolset build_reviewer_toolset(
    const tuning::Tuning& config, const std::vector<models::FileChange>& changes,
    const std::optional<std::filesystem::path>& repo_root, const ToolConstructors& constructors);

// Calls `factory`; on an error logs the "init failed" warning naming `name` and returns empty.
template <class T>
[[nodiscard]] std::shared_ptr<const T> safe_build(
    std::string_view name, const std::function<std::shared_ptr<const T>()>& factory);

}  // namespace detail

}  // namespace praxo::core::toolbox
