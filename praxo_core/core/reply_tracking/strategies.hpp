// Reply tracking per hosting platform: each strategy builds the won't-fix reply service for one
// platform from that platform's credentials, or prints a skip notice and gives none when one is
// missing. Nothing here logs or throws; errors of the adapter or the service reach the caller.
//
//   if (auto* strategy = get_strategy(briefing.platform)) {
//     auto service = strategy->build_wont_fix_svc(briefing, client);  // null: skipped
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/models.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::comments::wharf {
class Wharf;
}  // namespace praxo::comments::wharf

namespace praxo::core::reply_tracking::strategies {

using praxo::support::Json;

// What the service found in the reply threads of one pull request.
struct WontFixClassification {
  std::vector<Json> decisions;  // one map per thread with replies; "decision" is read
  std::vector<Json> state_updates;
  // Entries in the configuration's own form, {"pattern": text, "rationale": text}, so that the
  // pattern injection can render them beside the configured ones.
  std::vector<Json> patterns_to_allow;
  std::vector<Json> patterns_to_disallow;
};

// What answering the threads did: the threads whose answer was posted, the threads closed, and
// where ("path:line") an answer or close it meant to give did not land (a failed or hung
// request): work left undone, which the next run gives.
struct WontFixAnswers {
  int64_t answered = 0;
  int64_t closed = 0;
  std::vector<std::string> undone{};
};

// The won't-fix reply service the review pipeline drives in its two reply phases.
class WontFixReplyService {
 public:
  virtual ~WontFixReplyService() = default;
  [[nodiscard]] virtual WontFixClassification classify(int64_t pr_number) = 0;
  virtual void apply_state_updates(const WontFixClassification& classification,
                                   int64_t pr_number) = 0;
  virtual WontFixAnswers respond(const WontFixClassification& classification,
                                 int64_t pr_number) = 0;
  // The budget the service's later platform requests go out under: a run hands its own (or a
  // part of it) before each phase, so that they end with it and a rate limit any of them meets
  // holds every later write of the run. Unbounded until handed one; a service that sends no
  // platform request of its own has nothing to keep.
  virtual void set_run_budget(const praxo::support::RunBudget& /*budget*/) {}
};

// The six constructor arguments of a service.
struct WontFixServiceArgs {
  std::string repo_path;
  std::shared_ptr<conduit::Conduit> conduit;
  std::string repo_owner;
  std::string repo_name;
  std::string platform;  // the strategy's own key
  std::shared_ptr<comments::wharf::Wharf> adapter;
};

// The service's constructor, installed by the module that holds the service. Without one, the
// first service built loads that module (libpraxo_parley.so beside this library) and asks it to
// install its constructor.
using WontFixServiceFactory =
    std::function<std::shared_ptr<WontFixReplyService>(WontFixServiceArgs args)>;
void register_wont_fix_service_factory(WontFixServiceFactory factory);

class ReplyTrackingStrategy {
 public:
  virtual ~ReplyTrackingStrategy() = default;
  // A new service, or null after the skip notice on standard output. Its adapter addresses the
  // briefing's `api_url`, else the CI job's server (wharf::github_api_url and its siblings).
  [[nodiscard]] virtual std::shared_ptr<WontFixReplyService> build_wont_fix_svc(
      const models::Briefing& briefing, std::shared_ptr<conduit::Conduit> conduit) const = 0;
};

class BitbucketReplyTrackingStrategy : public ReplyTrackingStrategy {
 public:
  [[nodiscard]] std::shared_ptr<WontFixReplyService> build_wont_fix_svc(
      const models::Briefing& briefing, std::shared_ptr<conduit::Conduit> conduit) const override;
};

class GitHubReplyTrackingStrategy : public ReplyTrackingStrategy {
 public:
  [[nodiscard]] std::shared_ptr<WontFixReplyService> build_wont_fix_svc(
      const models::Briefing& briefing, std::shared_ptr<conduit::Conduit> conduit) const override;
};

class GitLabReplyTrackingStrategy : public ReplyTrackingStrategy {
 public:
  [[nodiscard]] std::shared_ptr<WontFixReplyService> build_wont_fix_svc(
      const models::Briefing& briefing, std::shared_ptr<conduit::Conduit> conduit) const override;
};

// The strategy registered for the platform text ("bitbucket", "github", "gitlab"), else null.
// The same instance on every call.
[[nodiscard]] const ReplyTrackingStrategy* get_strategy(std::string_view platform);

// The unmangled entry through which a module that does not load this one (the review pipeline)
// reaches get_strategy at call time: dlopen the library, dlsym this name.
inline constexpr const char* GET_STRATEGY_SYMBOL = "praxo_reply_tracking_get_strategy";
using GetStrategyFn = const ReplyTrackingStrategy* (*)(const char* platform);

namespace detail {
// Loads the service module at `library` and has it install its constructor; false (nothing
// installed) when it cannot be loaded or offers no installer.
bool load_service_module(const std::string& library);
}  // namespace detail

}  // namespace praxo::core::reply_tracking::strategies

extern "C" const praxo::core::reply_tracking::strategies::ReplyTrackingStrategy*
praxo_reply_tracking_get_strategy(const char* platform);
