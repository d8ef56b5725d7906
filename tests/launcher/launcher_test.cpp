// The parallel runner with stub agents: records for every outcome, completion order, the shared
// deadline and who receives it, the sweep of agents still running when the budget ends, and the
// schema retries (with an injected pause, so no test waits five seconds).
#include "praxo_core/core/launcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/log_capture.hpp"

namespace {

namespace launcher = praxo::core::launcher;
namespace roster = praxo::core::roster;
using launcher::AgentRunResult;
using praxo::core::models::AIReview;
using roster::AgentOutcome;
using roster::AgentVerdict;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Stub : public roster::AgentProtocol {
 public:
  using Body = std::function<AgentOutcome(std::optional<double> deadline)>;
  Stub(std::string name, Body body, bool takes_deadline = true, bool query_throws = false)
      : name_(std::move(name)),
        body_(std::move(body)),
        takes_deadline_(takes_deadline),
        query_throws_(query_throws) {}
  const std::string& name() const override { return name_; }
  bool accepts_deadline() const override {
    if (query_throws_) throw std::logic_error("cannot tell");
    return takes_deadline_;
  }
  AgentOutcome analyse(const std::vector<praxo::core::models::FileChange>&,
                       const praxo::core::prescan::PrescanResult*,
                       std::optional<double> deadline) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      deadlines_.push_back(deadline);
    }
    return body_(deadline);
  }
  std::vector<std::optional<double>> deadlines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return deadlines_;
  }

 private:
  std::string name_;
  Body body_;
  bool takes_deadline_;
  bool query_throws_;
  mutable std::mutex lock_;
  std::vector<std::optional<double>> deadlines_;
};

std::shared_ptr<Stub> stub(std::string name, Stub::Body body, bool takes_deadline = true,
                           bool query_throws = false) {
  return std::make_shared<Stub>(std::move(name), std::move(body), takes_deadline, query_throws);
}

AIReview finding(const std::string& file) {
  AIReview r;
  r.file_path = file;
  return r;
}

Stub::Body returns(AgentOutcome outcome) {
  return [outcome](std::optional<double>) { return outcome; };
}

std::vector<std::string> names(const launcher::ParallelRunResult& r) {
  std::vector<std::string> out;
  for (const auto& a : r.agent_results) out.push_back(a.agent_name);
  return out;
}

// A fixed clock and a recorded pause: deadlines are exact and retries never wait.
struct FixedEnv {
  std::vector<double> pauses;
  launcher::RunnerEnv env() {
    return {.monotonic = [] { return 1000.0; }, .sleep = [this](double s) { pauses.push_back(s); }};
  }
};

TEST(Runner, EmptyBatchReturnsAtOnce) {
  const auto r = launcher::run_agents_parallel({}, {});
  EXPECT_THAT(r.agent_results, IsEmpty());
  EXPECT_EQ(r.total_elapsed, 0.0);
}

TEST(Runner, EveryOutcomeBecomesOneRecord) {
  FixedEnv fixed;
  const std::vector<launcher::AgentPtr> agents = {
      stub("findings", returns(AgentVerdict::from_findings({finding("a")}, "sum"))),
      stub("clean", returns(AgentVerdict::from_clean("fine", 0.8))),
      stub("error", returns(AgentVerdict::from_error("tool_unavailable", "tools down", 3))),
      stub("silent_error", returns(AgentVerdict::from_error("model_refusal", ""))),
      stub("list", returns(std::vector<AIReview>{finding("b"), finding("c")})),
      stub("none", returns(std::monostate{})),
      stub("raises",
           [](std::optional<double>) -> AgentOutcome { throw std::invalid_argument("bad"); }),
      stub("raises_empty",
           [](std::optional<double>) -> AgentOutcome { throw std::runtime_error(""); }),
      stub("provider", [](std::optional<double>) -> AgentOutcome {
        throw roster::AgentCallError("429", "RateLimitError", "AnthropicClient.complete", nullptr);
      })};
  const auto r =
      launcher::run_agents_parallel(agents, {}, nullptr, {.max_workers = 1}, fixed.env());
  ASSERT_EQ(r.agent_results.size(), 9u);
  auto record = [&](const std::string& name) {
    for (const auto& a : r.agent_results) {
      if (a.agent_name == name) return a;
    }
    return AgentRunResult{};
  };
  EXPECT_EQ(
      record("findings"),
      (AgentRunResult{.agent_name = "findings", .findings = {finding("a")}, .summary = "sum"}));
  EXPECT_EQ(record("clean"),
            (AgentRunResult{
                .agent_name = "clean", .status = "clean", .summary = "fine", .confidence = 0.8}));
  EXPECT_EQ(record("error"), (AgentRunResult{.agent_name = "error",
                                             .error = "tools down",
                                             .error_type = "AgentVerdictError",
                                             .status = "error",
                                             .error_code = "tool_unavailable",
                                             .iterations_used = 3}));
  EXPECT_EQ(record("silent_error").error, "model_refusal");
  EXPECT_FALSE(record("silent_error").success());
  EXPECT_EQ(record("list").findings, (std::vector<AIReview>{finding("b"), finding("c")}));
  EXPECT_EQ(record("none"), (AgentRunResult{.agent_name = "none"}));
  EXPECT_EQ(record("raises"), (AgentRunResult{.agent_name = "raises",
                                              .error = "bad",
                                              .error_type = "invalid_argument",
                                              .status = "error",
                                              .error_code = "internal_error"}));
  EXPECT_EQ(record("raises_empty").error, "runtime_error");
  EXPECT_EQ(record("provider").error_type, "RateLimitError");
  EXPECT_EQ(record("provider").call_site, "AnthropicClient.complete");
  EXPECT_THAT(r.succeeded_agents(), ElementsAre("findings", "clean", "list", "none"));
  EXPECT_EQ(r.all_findings(), (std::vector<AIReview>{finding("a"), finding("b"), finding("c")}));
}

TEST(Runner, DeadlineGoesOnlyToAgentsThatTakeIt) {
  FixedEnv fixed;
  auto modern = stub("modern", returns(std::monostate{}));
  auto legacy = stub("legacy", returns(std::monostate{}), false);
  auto opaque = stub("opaque", returns(std::monostate{}), true, true);
  (void)launcher::run_agents_parallel({modern, legacy, opaque}, {}, nullptr,
                                      {.timeout_seconds = 42.5}, fixed.env());
  EXPECT_THAT(modern->deadlines(), ElementsAre(1042.5));
  EXPECT_THAT(legacy->deadlines(), ElementsAre(std::nullopt));
  EXPECT_THAT(opaque->deadlines(), ElementsAre(std::nullopt));
}

TEST(Runner, CompletionOrderThenTimedOutAgentsInInputOrderAfterTheJoin) {
  std::atomic<bool> late_finished{false};
  auto slow = stub("slow", [&](std::optional<double> deadline) -> AgentOutcome {
    // Runs past the budget; the call must still wait for it.
    while (steady_now() < *deadline + 0.3)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    late_finished = true;
    return AgentVerdict::from_findings({finding("late")});
  });
  auto legacy_slow = stub(
      "legacy_slow",
      [](std::optional<double>) -> AgentOutcome {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return std::monostate{};
      },
      false);
  auto medium = stub("medium", [](std::optional<double>) -> AgentOutcome {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return AgentVerdict::from_clean("ok", 1.0);
  });
  auto fast = stub("fast", returns(AgentVerdict::from_findings({finding("f")})));
  const auto r = launcher::run_agents_parallel({slow, legacy_slow, medium, fast}, {}, nullptr,
                                               {.timeout_seconds = 0.2});
  EXPECT_TRUE(late_finished);
  EXPECT_THAT(names(r), ElementsAre("fast", "medium", "slow", "legacy_slow"));
  EXPECT_EQ(r.agent_results[2],
            (AgentRunResult{.agent_name = "slow", .elapsed_seconds = 0.2, .timed_out = true}));
  EXPECT_FALSE(r.agent_results[2].success());
  EXPECT_EQ(r.all_findings(), std::vector<AIReview>{finding("f")});
  EXPECT_GE(r.total_elapsed, 0.4);
}

TEST(Runner, QueuedAgentsThatMissTheBudgetStillRunAndAreReportedTimedOut) {
  std::atomic<int> ran{0};
  auto busy = [&](std::optional<double>) -> AgentOutcome {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ++ran;
    return std::monostate{};
  };
  const auto r =
      launcher::run_agents_parallel({stub("a", busy), stub("b", busy), stub("c", busy)}, {},
                                    nullptr, {.timeout_seconds = 0.05, .max_workers = 1});
  EXPECT_EQ(ran.load(), 3);
  EXPECT_THAT(names(r), ElementsAre("a", "b", "c"));
  for (const auto& a : r.agent_results) EXPECT_TRUE(a.timed_out);
}

TEST(Runner, WorkerCountDefaultsToTheAgentsUpToEight) {
  for (const auto& [count, workers, expected] :
       {std::tuple{3, std::optional<int64_t>{}, 3}, std::tuple{12, std::optional<int64_t>{0}, 8},
        std::tuple{4, std::optional<int64_t>{2}, 2}}) {
    // A gate instead of sleeps: the first agents hold until `expected` of them run at once, so
    // a runner with that many workers always reaches the peak however slowly threads start, and
    // one with fewer never does (the wait gives up after a while and the count falls short).
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0, peak = 0;
    bool open = false;
    std::vector<launcher::AgentPtr> agents;
    for (int i = 0; i < count; ++i) {
      agents.push_back(stub("a" + std::to_string(i), [&](std::optional<double>) -> AgentOutcome {
        std::unique_lock lock(mutex);
        peak = std::max(peak, ++active);
        if (active == expected) open = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
        --active;
        return std::monostate{};
      }));
    }
    (void)launcher::run_agents_parallel(agents, {}, nullptr, {.max_workers = workers});
    EXPECT_EQ(peak, expected) << count;
  }
  EXPECT_THAT(
      [] {
        (void)launcher::run_agents_parallel({stub("a", returns(std::monostate{}))}, {}, nullptr,
                                            {.max_workers = -1});
      },
      ThrowsMessage<std::invalid_argument>(StrEq("max_workers must be positive, got -1")));
}

TEST(SchemaRetry, RetriesOnlyTheSchemaCodeAtMostTwiceFiveSecondsApart) {
  praxo::testing::LogCapture log{"praxo_core.core.launcher"};
  const auto schema = AgentVerdict::from_error("invalid_response_schema", "not JSON", 1);
  auto sequence = [](std::vector<AgentOutcome> outcomes) {
    auto next = std::make_shared<std::size_t>(0);
    return [outcomes, next](std::optional<double>) {
      return outcomes[std::min((*next)++, outcomes.size() - 1)];
    };
  };
  FixedEnv fixed;
  const auto recovered = launcher::run_agents_parallel(
      {stub("tovi", sequence({schema, AgentVerdict::from_clean("ok", 1.0)}))}, {}, nullptr,
      {.retry_on_schema_fail = true}, fixed.env());
  EXPECT_EQ(recovered.agent_results[0].status, "clean");
  EXPECT_THAT(fixed.pauses, ElementsAre(5.0));
  EXPECT_THAT(log.lines(), ElementsAre("WARNING [tovi] not JSON",
                                       "WARNING [tovi] Retrying in 5s (attempt 1/2)..."));

  FixedEnv exhausted;
  const auto failed = launcher::run_agents_parallel(
      {stub("jorv", sequence({schema, schema,
                              AgentVerdict::from_error("invalid_response_schema", "third", 1)}))},
      {}, nullptr, {.retry_on_schema_fail = true}, exhausted.env());
  EXPECT_EQ(failed.agent_results[0].error, "third");
  EXPECT_THAT(exhausted.pauses, ElementsAre(5.0, 5.0));

  FixedEnv off, other;
  (void)launcher::run_agents_parallel({stub("x", returns(schema))}, {}, nullptr, {}, off.env());
  (void)launcher::run_agents_parallel(
      {stub("y", returns(AgentVerdict::from_error("tool_unavailable", "t")))}, {}, nullptr,
      {.retry_on_schema_fail = true}, other.env());
  EXPECT_THAT(off.pauses, IsEmpty());
  EXPECT_THAT(other.pauses, IsEmpty());
}

}  // namespace
