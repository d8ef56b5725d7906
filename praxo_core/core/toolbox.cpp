/*
 * Builds the peek, excerpt and hunt tools for reviewers from one repository root and one set of
 * changed paths. The configuration switch is tested first; when it is off, nothing is built.
 * Otherwise the root and paths are worked out once, and each constructor runs in its own guard, so
 * one failure leaves the other tools available. The constructors are passed in as a parameter, and
 * the public call supplies the default ones. The peek-only builder takes a separate route with its
 * own handler.
 */
#include "praxo_core/core/toolbox.hpp"

#include <exception>
#include <string>
#include <utility>

#include "praxo_core/support/logging.hpp"

namespace praxo::core::toolbox {

namespace fs = std::filesystem;
namespace sup = praxo::support;

namespace {

const sup::Logger& log() {
  static const sup::Logger& lg = sup::logger("praxo_core.core.toolbox");
  return lg;
}

constexpr std::string_view kDisabled =
    "[praxo]   reviewer_tool_use disabled \u2014 skipping tool wiring";

// An empty path is treated like an absent one. fs::current_path() can throw, so where this is
// called decides who handles the error.
fs::path root_or_cwd(const std::optional<fs::path>& repo_root) {
  if (repo_root && !repo_root->empty()) return *repo_root;
  return fs::current_path();
}

PathSet allowed_paths_of(const std::vector<models::FileChange>& changes) {
  PathSet paths;
  for (const auto& change : changes) paths.insert(change.file_path);
  return paths;
}

const char* flag(bool built) { return built ? "True" : "False"; }

}  // namespace

namespace detail {

// T cannot be deduced from a lambda, so callers name the tool type explicitly.
template <class T>
std::shared_ptr<const T> safe_build(std::string_view name,
                                    const std::function<std::shared_ptr<const T>()>& factory) {
  try {
    return factory();
  } catch (const std::exception& e) {
    log().warning("[praxo]   %s init failed (%s: %s) \u2014 tool disabled for this run",
                  std::string(name), tools::peek::error_kind(e), std::string(e.what()));
  } catch (...) {
    // Something thrown that is not a std::exception has no message to read, so fixed texts fill
    // the same warning.
    log().warning("[praxo]   %s init failed (%s: %s) \u2014 tool disabled for this run",
                  std::string(name), "Exception", "unknown error");
  }
  return nullptr;
}

// The template's body is visible only in this source file, so each tool type used elsewhere needs
// an explicit instantiation here; without it, linking fails.
template std::shared_ptr<const PeekTool> safe_build<PeekTool>(
    std::string_view, const std::function<std::shared_ptr<const PeekTool>()>&);
template std::shared_ptr<const ExcerptTool> safe_build<ExcerptTool>(
    std::string_view, const std::function<std::shared_ptr<const ExcerptTool>()>&);
template std::shared_ptr<const HuntTool> safe_build<HuntTool>(
    std::string_view, const std::function<std::shared_ptr<const HuntTool>()>&);

// The lambdas follow the field order of ToolConstructors: peek, excerpt, hunt.
ToolConstructors default_constructors() {
  return ToolConstructors{[](const fs::path& root, const PathSet& paths) {
                            return std::make_shared<const PeekTool>(root, paths);
                          },
                          [](const fs::path& root, const PathSet& paths) {
                            return std::make_shared<const ExcerptTool>(root, paths);
                          },
                          [](const fs::path& root, const PathSet& paths) {
                            return std::make_shared<const HuntTool>(root, paths);
                          }};
}

ReviewerToolset build_reviewer_toolset(const tuning::Tuning& config,
                                       const std::vector<models::FileChange>& changes,
                                       const std::optional<fs::path>& repo_root,
                                       const ToolConstructors& constructors) {
  if (!config.reviewer_tool_use) {
    log().debug(kDisabled);
    return {};
  }
  // The root and paths are computed outside safe_build, so an exception from either reaches the
  // caller.
  const fs::path root = root_or_cwd(repo_root);
  const PathSet paths = allowed_paths_of(changes);

  ReviewerToolset set;
  // The lambda borrows `root` and `paths`, which is fine because safe_build calls it before
  // returning. An empty constructor slot throws std::bad_function_call inside the guard and counts
  // as a failed build.
  set.peek = safe_build<PeekTool>("PeekTool", [&]() -> std::shared_ptr<const PeekTool> {
    return constructors.peek(root, paths);
  });
  set.excerpt = safe_build<ExcerptTool>("ExcerptTool", [&]() -> std::shared_ptr<const ExcerptTool> {
    return constructors.excerpt(root, paths);
  });
  set.hunt = safe_build<HuntTool>("HuntTool", [&]() -> std::shared_ptr<const HuntTool> {
    return constructors.hunt(root, paths);
  });

  // Also reached when all three builds failed; the returned set then looks the same as with tool
  // use switched off.
  log().debug("[praxo]   ReviewerToolset built for %d file(s): peek=%s excerpt=%s hunt=%s",
              static_cast<int64_t>(paths.size()), flag(set.peek != nullptr),
              flag(set.excerpt != nullptr), flag(set.hunt != nullptr));
  return set;
}

}  // namespace detail

ReviewerToolset build_reviewer_toolset(const tuning::Tuning& config,
                                       const std::vector<models::FileChange>& changes,
                                       const std::optional<fs::path>& repo_root) {
  return detail::build_reviewer_toolset(config, changes, repo_root, detail::default_constructors());
}

std::shared_ptr<const PeekTool> build_reviewer_peek_tool(
    const tuning::Tuning& config, const std::vector<models::FileChange>& changes,
    const std::optional<fs::path>& repo_root) {
  if (!config.reviewer_tool_use) {
    log().debug(kDisabled);
    return nullptr;
  }
  try {
    PathSet paths = allowed_paths_of(changes);
    // Counted before the set is moved into the tool, since its size afterwards could not be relied
    // on.
    const auto count = static_cast<int64_t>(paths.size());
    // The root is resolved inside the try, so a failing working-directory lookup ends in the
    // warning and an empty pointer here.
    auto tool = std::make_shared<const PeekTool>(root_or_cwd(repo_root), std::move(paths));
    log().debug("[praxo]   PeekTool initialized for %d file(s)", count);
    return tool;
  } catch (const std::exception& e) {
    log().warning(
        "[praxo]   PeekTool initialisation failed (%s: %s) \u2014 reviewer tool-use "
        "disabled",
        tools::peek::error_kind(e), std::string(e.what()));
  }
  return nullptr;
}

}  // namespace praxo::core::toolbox
