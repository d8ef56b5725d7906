#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "praxo_core/comments/resolution.hpp"
#include "praxo_core/comments/resolve.hpp"
#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/core/setfile.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/core/venues.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/json.hpp"
#include "tools/praxo/cli.hpp"
#include "tools/praxo/target_config.hpp"

namespace praxo::cli {

namespace {

namespace fs = std::filesystem;
namespace hl = praxo::core::hostlink;
namespace resolution = praxo::comments::resolution;
using praxo::core::tuning::Tuning;

// The project's configuration as the pull request's review takes it: `.praxo.yml` of the target
// branch, read through the platform, never from the checkout the pull request controls. A target
// that cannot be read, or a file the loader refuses (as the review refuses it), leaves the key
// and the time-out unknown: nothing is resolved.
Tuning project_config(const core::venues::CiJob& job, const support::RunBudget& reads) {
  TargetConfig target(job, {}, reads);
  std::optional<std::string> text;
  try {
    text = target.read(".praxo.yml");
  } catch (const std::exception& e) {
    throw support::PlatformError(std::string(e.what()) + "; no thread was resolved");
  }
  try {
    return core::setfile::load_config_text(text, ".praxo.yml (target branch)");
  } catch (const std::exception& e) {
    throw support::ConfigurationError(std::string("cannot load the configuration: ") + e.what() +
                                      "; no thread was resolved");
  }
}

// The resolution service of one step's run. The run's budget starts with the step: one T for
// reading the target's configuration (the default, or the checkout's when longer), then
// RESOLVE_BUDGET_FACTOR · T of the target's from the start for all of it. Every adapter the service
// makes is handed that budget, and the run's one account decision, sealed with the provider key as
// the review seals.
std::unique_ptr<resolution::CommentResolutionService> resolve_service(
    const std::string& repo_path, const std::shared_ptr<support::Clock>& clock,
    const support::RunBudget& origin, std::chrono::steady_clock::time_point started) {
  const auto reads = origin.within(std::chrono::seconds(
      checkout_timeout(fs::path(repo_path.empty() ? "." : repo_path) / ".praxo.yml")));
  const Tuning config = project_config(core::venues::detect_ci_job(), reads);
  const auto run = origin.earlier(support::RunBudget::until(
      started + resolve_budget_span(config.agent_timeout_seconds), clock));
  auto account = std::make_shared<hl::AccountSession>();
  account->seal_key = config.find_api_key().value_or("");
  auto service = std::make_unique<resolution::CommentResolutionService>(
      repo_path, [run](comments::models::Platform platform) {
        std::shared_ptr<comments::wharf::Wharf> adapter = comments::wharf::get_wharf(platform);
        adapter->set_run_budget(run);
        return adapter;
      });
  service->set_account(std::move(account));
  return service;
}

}  // namespace

std::chrono::seconds resolve_budget_span(int64_t agent_timeout_seconds) {
  return std::chrono::seconds(RESOLVE_BUDGET_FACTOR * clamped_agent_timeout(agent_timeout_seconds));
}

// The resolve program's own command: it prints its usage errors itself.
Command resolve_entry() {
  return Command{"resolve the review comments whose findings were fixed (CI step)",
                 comments::resolve::help_text("praxo resolve"),
                 [](const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
                   const auto clock = support::system_clock();
                   const auto started = clock->monotonic();
                   const auto origin = support::RunBudget::unbounded(clock);
                   return comments::resolve::main(
                       args, out, err, "praxo resolve", [&](const std::string& repo_path) {
                         return resolve_service(repo_path, clock, origin, started);
                       });
                 }};
}

}  // namespace praxo::cli
