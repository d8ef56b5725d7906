// One review through the pipeline against an in-process provider that answers by the agent that
// asks: the early returns, the orchestrated road, the all-failed rule, the rate-limit cascade,
// the single-pass review and the run attributes.
#include "praxo_core/core/pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "praxo_core/infrastructure/jotter.hpp"
#include "praxo_core/support/budget.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/pipeline/pipeline_fakes.hpp"

namespace praxo::core::pipeline {
namespace {

using fakes::CountingMetrics;
using fakes::FailingFlush;
using fakes::KeyedConduit;
using fakes::LOGGER;
using fakes::PipelineTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A file section of a unified diff that adds `lines` lines to `path`.
std::string added_file(const std::string& path, int lines) {
  std::string out = "diff --git a/" + path + " b/" + path + "\n--- /dev/null\n+++ b/" + path +
                    "\n@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  for (int i = 0; i < lines; ++i) out += "+line " + std::to_string(i) + "\n";
  return out;
}

// A file section that adds one line of `bytes` characters (a minified bundle, say).
std::string long_line_file(const std::string& path, std::size_t bytes) {
  return "diff --git a/" + path + " b/" + path + "\n--- /dev/null\n+++ b/" + path +
         "\n@@ -0,0 +1 @@\n+" + std::string(bytes, 'x') + "\n";
}

TEST_F(PipelineTest, DiffTooLargeReturnsTheAdviceAndRunsNothingElse) {
  config.max_diff_lines = 2;
  // Each file is under the cap; together they are not. The lock file is never counted.
  std::ofstream(diff_path) << added_file("app.py", 2) << added_file("lib.py", 1)
                           << added_file("yarn.lock", 50);
  praxo::testing::LogCapture logs({LOGGER});
  ReviewPipeline p = make();
  const RunOutcome out = p.run(diff_path);
  ASSERT_EQ(out.results.size(), 1U);
  EXPECT_EQ(out.results[0].file_path, "[diff-limit]");
  EXPECT_EQ(out.results[0].response,
            std::string("the diff changes 3 lines, more than review.max_diff_lines (2). "
                        "Split the change into smaller pull requests, add "
                        "generated or vendored files to review.ignore_patterns (or .aiignore), "
                        "or raise review.max_diff_lines in .praxo.yml."));
  EXPECT_THAT(out.excluded, IsEmpty());
  EXPECT_EQ(out.files_reviewed, 0);
  EXPECT_THAT(client->asked, IsEmpty());
  EXPECT_THAT(capture->flushes, IsEmpty());
}

// The size gate weighs only what would be reviewed: ignored files cost nothing, a file over the
// per-file cap is left out with a warning, and only when nothing else is left is the diff refused.
TEST_F(PipelineTest, SizeGateCountsWhatWillBeReviewed) {
  struct Case {
    const char* name;
    std::string diff;
    bool refused;
    std::vector<std::string> excluded;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"lock-file bump beside a one-line change",
       added_file("app.py", 1) + added_file("yarn.lock", 5000),
       false,
       {"yarn.lock"},
       ""},
      {"one file over the per-file cap",
       added_file("app.py", 1) + added_file("big.py", 12),
       false,
       {"big.py"},
       "WARNING [praxo]   \u26A0 big.py not reviewed: over max_diff_lines (12 changed lines)"},
      {"only a file over the cap", added_file("big.py", 12), true, {}, ""},
      // One line, but more bytes than a file may send: left out and named, never sent.
      {"one line over the per-file byte budget",
       added_file("app.py", 1) + long_line_file("dist/app.min.js", 5000),
       false,
       {"dist/app.min.js"},
       "WARNING [praxo]   \u26A0 dist/app.min.js not reviewed: over max_file_bytes (5016 "
       "bytes)"},
      {"only a file over the byte budget", long_line_file("dist/app.min.js", 5000), true, {}, ""},
      {"files each in budget, together over the review's",
       long_line_file("a.js", 3000) + long_line_file("b.js", 3000),
       true,
       {},
       ""},
  };
  config.max_diff_lines = 10;
  config.max_file_bytes = 4096;
  config.max_diff_bytes = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(diff_path) << c.diff;
    praxo::testing::LogCapture logs({LOGGER});
    ReviewPipeline p = make();
    const RunOutcome out = p.run(diff_path);
    std::vector<std::string> excluded;
    for (const auto& e : out.excluded) excluded.push_back(e.file_path);
    EXPECT_EQ(out.files_reviewed, c.refused ? 0 : 1);
    EXPECT_EQ(!out.results.empty() && out.results[0].file_path == "[diff-limit]", c.refused);
    EXPECT_EQ(excluded, c.excluded);
    if (!c.warning.empty()) {
      EXPECT_THAT(logs.lines(), Contains(c.warning));
    }
  }
  // No request of any case carried the long line.
  for (const std::string& body : client->sent) {
    EXPECT_EQ(body.find("xxxxxxxxxx"), std::string::npos);
  }
}

TEST_F(PipelineTest, NothingLeftAfterFilteringReturnsTheExcludedFiles) {
  config.ignore_patterns = {"*.py", "*.lock"};
  praxo::testing::LogCapture logs({LOGGER});
  ReviewPipeline p = make();
  const RunOutcome out = p.run(diff_path);
  EXPECT_THAT(out.results, IsEmpty());
  EXPECT_EQ(out.excluded.size(), 2U);
  EXPECT_THAT(logs.lines(), ElementsAre("INFO [praxo] \u2500\u2500 Step 1/4: Parsing diff",
                                        "INFO [praxo]   2 file(s) found in diff",
                                        "INFO [praxo]   2 file(s) skipped (ignored patterns)",
                                        "INFO [praxo]   No files to review after filtering."));
  EXPECT_EQ(p.last_run_note, "no files to review after filtering");
}

TEST_F(PipelineTest, OrchestratedReviewConsolidatesFindingsIntoResults) {
  // A lone Python file is routed to the code-quality reviewer only.
  client->replies["tovi"] =
      R"({"status": "findings", "findings": [{"file_path": "app.py", "line_number": 2, )"
      R"("severity": "high", "issue": "Hard-coded password", "suggestion": "Read it from the )"
      R"(environment", "confidence": 85, "category": "security"}]})";
  client->replies["ilbra"] = "!synthesis offline";
  praxo::testing::LogCapture logs({LOGGER});
  ReviewPipeline p = make();
  const RunOutcome out = p.run(diff_path);
  ASSERT_EQ(out.results.size(), 1U);
  EXPECT_EQ(out.results[0].file_path, "app.py");
  const auto findings = count_findings(out.results[0].response);
  ASSERT_EQ(findings.size(), 1U);
  EXPECT_EQ(findings[0]["severity"], "high");
  EXPECT_EQ(findings[0]["agent_name"], "tovi");
  EXPECT_DOUBLE_EQ(findings[0]["confidence"].get<double>(), 0.85);
  EXPECT_THAT(out.excluded, ElementsAre(::testing::Field(&FileChange::file_path, "yarn.lock")));
  EXPECT_EQ(out.files_reviewed, 1);
  EXPECT_THAT(out.failed_agents, IsEmpty());
  ASSERT_TRUE(p.last_ruling);
  EXPECT_EQ(p.last_ruling->verdict, "findings");
  EXPECT_EQ(capture->flushes.size(), 1U);
  EXPECT_THAT(logs.lines(), Contains("WARNING [praxo]   \u26A0\uFE0F Escalate to human \u2014 1 "
                                     "high/medium finding(s) require attention"));
  // The finding offers no replacement, so the verifier only counts it.
  EXPECT_THAT(logs.lines(),
              Contains("INFO [praxo]   \U0001F6A6 Quarn: apply=0 drop_cr=0 reject=0 | no_cr=1 "
                       "read_err=0 timeout=0 bad_json=0 5xx=0 4xx=0 other=0 | orphan_guard=0"));
  EXPECT_THAT(logs.lines(),
              Contains("WARNING [praxo]   \u26A0 Finding repaired: finding of tovi with "
                       "confidence 85.0 read as 0.85"));
}

TEST_F(PipelineTest, EveryReviewerFailingRaisesAndSkipsTheVerdict) {
  client->fallback = "!HTTP 401 Unauthorized";
  client->replies["ilbra"] = "[]";
  ReviewPipeline p = make();
  try {
    (void)p.run(diff_path);
    FAIL() << "no error";
  } catch (const AllAgentsFailedError& e) {
    EXPECT_STREQ(e.what(), std::string(ALL_AGENTS_FAILED_MESSAGE).c_str());
    EXPECT_THAT(e.first_error, HasSubstr("401"));
  }
  EXPECT_THAT(p.last_failed_agent_details, Not(IsEmpty()));
  EXPECT_THAT(p.last_failed_agent_details[0].reason, HasSubstr("authentication error (401)"));
  EXPECT_FALSE(p.last_ruling);
  EXPECT_THAT(capture->flushes, IsEmpty());
}

TEST_F(PipelineTest, RateLimitedReviewersStepThroughTheFallbackModes) {
  std::vector<std::pair<std::string, std::size_t>> runs;
  ReviewPipeline p = make();
  // Every loaded agent is routed: four reviewers after the infrastructure agents leave.
  p.modules.route = [](const std::vector<FileChange>&, const roster::AgentList& loaded,
                       const prescan::PrescanResult*, const tuning::Tuning*) {
    return std::make_pair(switchyard::TeamSelection{}, loaded);
  };
  int calls = 0;
  p.modules.run_agents_parallel = [&](const std::vector<launcher::AgentPtr>& agents,
                                      const std::vector<FileChange>& changes,
                                      const prescan::PrescanResult*, const launcher::RunOptions&) {
    runs.emplace_back(agents[0]->name(), changes.size());
    launcher::ParallelRunResult r;
    launcher::AgentRunResult one;
    one.agent_name = agents[0]->name();
    // Every first run of a reviewer is refused with a 429; re-runs succeed.
    if (++calls % 2 == 1) {
      one.error = "anthropic rate limit exceeded (HTTP 429): slow down";
      one.error_type = "RateLimitError";
      one.status = "error";
    }
    r.agent_results.push_back(one);
    return r;
  };
  praxo::testing::LogCapture logs({LOGGER});
  const RunOutcome out = p.run(diff_path);
  EXPECT_EQ(p.last_fallback_mode, "context_lite");
  EXPECT_THAT(logs.lines(), Contains("WARNING [praxo]   \u26A0 Rate limit hit on " + runs[0].first +
                                     " \u2014 switching to file-assigned mode (reduced context)"));
  // elvy and fesk each push the mode one step and pass on their re-run; jorv is refused again in
  // the last mode and stays failed; tovi starts in that mode.
  EXPECT_THAT(logs.lines(), Contains("WARNING [praxo]   \u26A0 Rate limit hit on fesk \u2014 "
                                     "switching to context-lite mode (reduced context)"));
  std::vector<std::string> order;
  for (const auto& run : runs) order.push_back(run.first);
  EXPECT_THAT(order, ElementsAre("elvy", "elvy", "fesk", "fesk", "jorv", "tovi"));
  EXPECT_THAT(out.failed_agents, ElementsAre("jorv"));
}

TEST_F(PipelineTest, NoReviewerRoutedIsNeverCalledLooksGood) {
  ReviewPipeline p = make();
  p.modules.route = [](const std::vector<FileChange>&, const roster::AgentList& loaded,
                       const prescan::PrescanResult*, const tuning::Tuning*) {
    roster::AgentList infrastructure;
    for (const auto& agent : loaded) {
      if (switchyard::is_infrastructure_agent(agent->name())) infrastructure.push_back(agent);
    }
    return std::make_pair(switchyard::TeamSelection{}, infrastructure);
  };
  praxo::testing::LogCapture logs({LOGGER});
  const RunOutcome out = p.run(diff_path);
  EXPECT_THAT(out.results, IsEmpty());
  EXPECT_THAT(out.failed_agents, IsEmpty());
  EXPECT_FALSE(p.last_ruling);
  EXPECT_EQ(p.last_run_note, "no reviewer agent was routed to this diff");
  EXPECT_THAT(logs.lines(), Contains("INFO [praxo]   Running 0 reviewer(s) sequentially..."));
  EXPECT_THAT(logs.lines(), Contains("WARNING [praxo]   \u26A0 No findings, but no reviewer agent "
                                     "was routed to this diff"));
  EXPECT_THAT(logs.lines(), Not(Contains("INFO [praxo]   \u2713 Looks good \u2014 no findings")));
}

TEST_F(PipelineTest, DriftPassRunsOnlyWithADescriptionAndNeverEndsTheRun) {
  const auto description = blurb::PRDescription::parse(
      "Hide the password", "## Acceptance Criteria\n- The password is read from the environment\n");
  ReviewPipeline p = make();
  (void)p.run(diff_path);
  EXPECT_THAT(client->asked, Not(Contains("drift")));
  EXPECT_FALSE(p.last_drift_result);

  client->replies["drift"] = "!provider down";
  praxo::testing::LogCapture logs({LOGGER});
  const RunOutcome out = p.run(diff_path, description);
  EXPECT_THAT(client->asked, Contains("drift"));
  EXPECT_FALSE(p.last_drift_result);
  EXPECT_EQ(out.files_reviewed, 1);
  EXPECT_THAT(logs.lines(), Contains("WARNING [praxo]   \u26A0 Drift pass failed (provider down); "
                                     "skipping drift signal."));
}

TEST_F(PipelineTest, ADescriptionPutsEachReviewersContextAboveItsOwnPrompt) {
  config.allowed_patterns = {Json{{"pattern", "early returns"}, {"rationale", "house style"}}};
  const auto description =
      blurb::PRDescription::parse("Hide the password", "## Summary\nReads it from the env.\n");
  ReviewPipeline p = make();
  (void)p.run(diff_path);
  ASSERT_EQ(client->systems.count("tovi"), 1U);
  EXPECT_THAT(client->systems["tovi"], Not(HasSubstr("## PR Context")));
  (void)p.run(diff_path, description);
  const std::string system = client->systems["tovi"];
  const auto context = system.find("## PR Context\\n");
  const auto patterns = system.find("early returns");
  const auto own = system.find("You are Tovi");
  ASSERT_NE(context, std::string::npos) << system;
  ASSERT_NE(patterns, std::string::npos);
  // Patterns go in front of the context, the context in front of the agent's own prompt.
  EXPECT_LT(patterns, context);
  EXPECT_LT(context, own);
  EXPECT_EQ(system.find("## PR Context", context + 1), std::string::npos);
}

TEST_F(PipelineTest, SinglePassReviewWhenNoAgentLoads) {
  client->replies["orvan"] = "plain words, not JSON";
  ReviewPipeline p = make();
  p.modules.load_all_agents = [](const tuning::Tuning&, const ConduitPtr&,
                                 const roster::ReviewerTools&) { return roster::AgentList{}; };
  praxo::testing::LogCapture logs({LOGGER});
  const RunOutcome out = p.run(diff_path);
  ASSERT_EQ(out.results.size(), 1U);
  EXPECT_EQ(out.results[0], (ReviewResult{"app.py", "plain words, not JSON"}));
  EXPECT_EQ(client->last_messages[0]["content"],
            "Review this code diff for app.py:\n\n@@ -1,2 +1,3 @@\n import os\n+password = "
            "'hunter2'\n print(os)\n\n\nProvide findings as JSON.");
  EXPECT_FALSE(p.last_ruling);
  EXPECT_THAT(logs.lines(), Contains("INFO [praxo]   \u2713 Looks good \u2014 no findings"));
}

// A single-pass reply with several findings: each is judged alone by the report's filter, so a
// doubtful first finding is dropped without taking the certain second one with it.
TEST_F(PipelineTest, SinglePassFindingsAreJudgedOneByOne) {
  client->replies["orvan"] =
      R"({"findings": [{"line_number": 1, "severity": "low", "issue": "maybe", "confidence": 0.2},)"
      R"( {"line_number": 2, "severity": "high", "issue": "password in code", "confidence": 0.9},)"
      R"( {"line_number": 3, "severity": "low", "issue": "naming", "confidence": 0.8}]})";
  ReviewPipeline p = make();
  p.modules.load_all_agents = [](const tuning::Tuning&, const ConduitPtr&,
                                 const roster::ReviewerTools&) { return roster::AgentList{}; };
  std::vector<std::string> judged;
  p.report_filter = [&](const ReviewResult& result) {
    const auto findings = count_findings(result.response);
    judged.push_back(findings.empty() ? "" : findings[0].value("issue", ""));
    return findings.size() == 1 && findings[0].value("confidence", 0.0) >= 0.5;
  };
  praxo::testing::LogCapture logs({LOGGER});
  const RunOutcome out = p.run(diff_path);
  EXPECT_THAT(judged, ElementsAre("maybe", "password in code", "naming"));
  ASSERT_EQ(out.results.size(), 2U);
  for (const ReviewResult& result : out.results) EXPECT_EQ(result.file_path, "app.py");
  EXPECT_EQ(count_findings(out.results[0].response)[0]["issue"], "password in code");
  EXPECT_EQ(count_findings(out.results[1].response)[0]["issue"], "naming");
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("1 high/medium finding(s) require attention")));
}

TEST_F(PipelineTest, SinglePassFailureWithoutMessageIsStillAFailure) {
  ReviewPipeline p = make(std::make_shared<FailingFlush>());
  p.modules.load_all_agents = [](const tuning::Tuning&, const ConduitPtr&,
                                 const roster::ReviewerTools&) { return roster::AgentList{}; };
  client->replies["orvan"] = "!";
  praxo::testing::LogCapture logs({LOGGER});
  const RunOutcome out = p.run(diff_path);
  ASSERT_EQ(out.results.size(), 1U);
  EXPECT_EQ(out.results[0].error, "runtime_error");
  EXPECT_EQ(p.last_run_note, "every file's review completion failed");
  EXPECT_THAT(logs.lines(), Contains("WARNING [praxo]   \u26A0 No findings, but every file's "
                                     "review completion failed"));
  EXPECT_THAT(logs.lines(),
              Contains("WARNING [praxo]   \u26A0 Metrics flush failed (disk full); results kept."));
}

TEST_F(PipelineTest, ARunStartsFromFreshAttributes) {
  ReviewPipeline p = make();
  p.last_ruling = ruling::Ruling{};
  p.last_ruling->verdict = "failed";
  p.last_fallback_mode = "context_lite";
  p.modules.load_all_agents = [](const tuning::Tuning&, const ConduitPtr&,
                                 const roster::ReviewerTools&) { return roster::AgentList{}; };
  (void)p.run(diff_path);
  EXPECT_FALSE(p.last_ruling);
  EXPECT_EQ(p.last_fallback_mode, "normal");
}

// Every model call of a run ends with the run's budget, whatever its phase's own deadline. The
// provider never answers and each phase alone would wait out its agent time-out of 30 s; a run
// held to one second ends soon after it: the pre-analysis is cut at the run's end, and the
// reviewers' calls, due after it, are not sent, so every reviewer fails.
TEST_F(PipelineTest, EveryModelCallEndsWithTheRunsBudget) {
  praxo::testing::OpenAIFake provider;
  provider.push(praxo::testing::openai_wire::slow(
      praxo::testing::openai_wire::completion(praxo::testing::openai_wire::text_message("late")),
      std::chrono::minutes(10)));
  config.provider = "openai";
  config.api_key = "sk-test";
  config.model = "gpt-4o";
  config.base_url = provider.base_url();
  config.agent_timeout_seconds = 30;
  ReviewPipeline p(config, nullptr, capture);
  p.modules.repo_root = temp().home();
  p.budget = praxo::support::RunBudget::lasting(std::chrono::seconds(1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)p.run(diff_path), AllAgentsFailedError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(provider.count(), 1u);
}

TEST(SynthesisClient, SameModelSharesTheReviewerClient) {
  tuning::Tuning config;
  auto main = std::make_shared<KeyedConduit>();
  config.synthesis_model = config.model;
  EXPECT_EQ(resolve_synthesis_client(config, main), main);
  config.synthesis_model = "";
  EXPECT_EQ(resolve_synthesis_client(config, main), main);
}

TEST_F(PipelineTest, ASynthesisModelOfAnotherSpellingGetsItsOwnClient) {
  config.provider = "openai";
  config.api_key = "sk-test";
  config.model = "gpt-4o";
  config.synthesis_model = "GPT-4o";
  const ConduitPtr second = resolve_synthesis_client(config, client);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, client);
  auto* built = dynamic_cast<conduit::OpenAICompatibleClient*>(second.get());
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->model(), "GPT-4o");
  EXPECT_EQ(config.model, "gpt-4o");
}

TEST_F(PipelineTest, AnyMetricsSwitchValueWritesMetrics) {
  praxo::testing::ScopedEnv env;
  env.unset("PRAXO_METRICS_ENABLED");
  EXPECT_NE(dynamic_cast<metrics::NullMetricsCollector*>(build_metrics_collector().get()), nullptr);
  env.set("PRAXO_METRICS_ENABLED", "0");
  EXPECT_NE(
      dynamic_cast<infrastructure::jotter::JsonlMetricsCollector*>(build_metrics_collector().get()),
      nullptr);
}

}  // namespace
}  // namespace praxo::core::pipeline
