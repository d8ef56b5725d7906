// The two won't-fix reply phases around a review, against a scripted strategy and service, and
// the lookup of the real strategies through the library beside the pipeline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "praxo_core/core/pipeline.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/pipeline/pipeline_fakes.hpp"

namespace praxo::core::pipeline {
namespace {

using fakes::LOGGER;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Each call is recorded as one line of text, so a test can check order and arguments with a single
// list. For example, answering three decisions on pull request 42 leaves "respond 3 42".
class ScriptedService : public strategies::WontFixReplyService {
 public:
  // Returned unchanged by `classify`; a test fills it before the run to choose which later phases
  // have work. Left empty, it means no developer replied.
  strategies::WontFixClassification found;
  bool fail_respond = false;
  std::vector<std::string> calls;
  strategies::WontFixClassification classify(int64_t pr_number) override {
    calls.push_back("classify " + std::to_string(pr_number));
    return found;
  }
  void apply_state_updates(const strategies::WontFixClassification& c, int64_t pr_number) override {
    // The entry holds the number of updates, not their content: one update on pull request 42
    // gives "apply 1 42".
    calls.push_back("apply " + std::to_string(c.state_updates.size()) + " " +
                    std::to_string(pr_number));
  }
  strategies::WontFixAnswers respond(const strategies::WontFixClassification& c,
                                     int64_t pr_number) override {
    // Recorded before the possible throw, so a failing answer still shows up in `calls`.
    calls.push_back("respond " + std::to_string(c.decisions.size()) + " " +
                    std::to_string(pr_number));
    if (fail_respond) throw std::runtime_error("thread locked");
    // Each decision counts as answered and each state update as closed: three decisions and one
    // update return 3 and 1.
    return {.answered = static_cast<int64_t>(c.decisions.size()),
            .closed = static_cast<int64_t>(c.state_updates.size())};
  }
};

class ScriptedStrategy : public strategies::ReplyTrackingStrategy {
 public:
  // Shared with the pipeline: `build_wont_fix_svc` hands out this same object, so the test can
  // read `calls` after the run.
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  bool build_none = false;
  // Mutable because `build_wont_fix_svc` is const in the interface, yet has to note the client it
  // was given.
  mutable std::shared_ptr<conduit::Conduit> given_client;
  std::shared_ptr<strategies::WontFixReplyService> build_wont_fix_svc(
      const models::Briefing&, std::shared_ptr<conduit::Conduit> client) const override {
    given_client = client;
    // The client is noted first, so it is recorded even when no service is built.
    if (build_none) return nullptr;
    return service;
  }
};

Json decision(const char* value) { return Json{{"thread", 1}, {"decision", value}}; }

class ReplyPhases : public fakes::PipelineTest {
 protected:
  // The base set-up runs first. The values set here are the ones the expected log lines spell out
  // as "PR #42 (acme/shop)".
  void SetUp() override {
    PipelineTest::SetUp();
    briefing.platform = "github";
    briefing.pr_number = 42;
    briefing.repo_owner = "acme";
    briefing.repo_name = "shop";
  }
  // The lookup lambda captures the fixture and not the local pipeline, so returning the pipeline
  // by value is fine, but it must not outlive the fixture.
  ReviewPipeline make_with_strategy() {
    ReviewPipeline p = make();
    p.get_strategy = [this](std::string_view platform) -> const strategies::ReplyTrackingStrategy* {
      asked_platforms.emplace_back(platform);
      // A plain pointer to the fixture's own member: the pipeline does not own it. Any name other
      // than "github" gets null, which is how the unsupported-platform case arises.
      return platform == "github" ? &strategy : nullptr;
    };
    // The loader yields an empty list whatever the tuning says, so these runs do not depend on
    // agents loaded from it.
    p.modules.load_all_agents = [](const tuning::Tuning&, const ConduitPtr&,
                                   const roster::ReviewerTools&) { return roster::AgentList{}; };
    return p;
  }
  // The lines of the reply phases only: every line with the speech-balloon sign, the failure
  // warning and the error line.
  static std::vector<std::string> reply_lines(const praxo::testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const std::string& line : logs.lines()) {
      // Three tests are needed because the lines differ: progress lines carry the balloon, the
      // failure warnings carry another sign but contain "Won't-fix", and the error line has
      // neither and is known by its start. `rfind` with position 0 matches at the beginning only.
      if (line.find("\U0001F4AC") != std::string::npos ||
          line.find("Won't-fix") != std::string::npos || line.rfind("ERROR", 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }

 public:  // the case table below arranges these through a reference
  models::Briefing briefing;
  ScriptedStrategy strategy;
  std::vector<std::string> asked_platforms;
};

TEST_F(ReplyPhases, ClassifyTeachAndAnswer) {
  // One pattern is there beforehand, so the taught one must land at index 1 and leave this one in
  // place.
  config.allowed_patterns = {Json{{"pattern", "early returns"}, {"rationale", "house style"}}};
  auto& found = strategy.service->found;
  // The third entry has no "decision" member. It still counts as a thread and is answered, but
  // adds to neither kind in the closing line: 3 answered, 1 awaiting reason, 1 reaffirmed.
  found.decisions = {decision("reason_missing"), decision("not_acknowledged"), Json{{"thread", 3}}};
  found.state_updates = {Json{{"comment", 7}}};
  found.patterns_to_allow = {Json{{"pattern", "raw SQL in migrations"}, {"rationale", "r"}}};
  found.patterns_to_disallow = {Json{{"pattern", "print debugging"}, {"rationale", "r"}}};
  praxo::testing::LogCapture logs({LOGGER});
  ReviewPipeline p = make_with_strategy();
  const RunOutcome out = p.run(diff_path, std::nullopt, briefing);
  EXPECT_EQ(out.results.size(), 1U);
  EXPECT_EQ(strategy.given_client, client);
  // State updates are applied before the answers, and all three decisions are handed over, the one
  // without a kind included.
  EXPECT_THAT(strategy.service->calls, ElementsAre("classify 42", "apply 1 42", "respond 3 42"));
  // The caller's own record keeps the taught patterns behind its own.
  EXPECT_EQ(config.allowed_patterns.size(), 2U);
  EXPECT_EQ(config.allowed_patterns[1]["pattern"], "raw SQL in migrations");
  EXPECT_EQ(config.disallowed_patterns,
            (std::vector<Json>{Json{{"pattern", "print debugging"}, {"rationale", "r"}}}));
  EXPECT_THAT(
      reply_lines(logs),
      ElementsAre(
          "INFO [praxo]   \U0001F4AC Won't-fix classify: PR #42 (acme/shop)",
          "INFO [praxo]   \U0001F4AC Won't-fix classify result: 3 decision(s), 1 state "
          "update(s), 1 pattern(s) to allow.",
          "INFO [praxo]   \U0001F4AC Won't-fix reply tracking: 3 thread(s) with replies \u2014 "
          "responding...",
          "INFO [praxo]   \U0001F4AC Won't-fix reply tracking complete \u2014 3 answered, 1 "
          "resolved (won't-fix), 1 awaiting reason, 1 reaffirmed."));
  // The answers come after the verdict and before the flush.
  const std::vector<std::string> lines = logs.lines();
  // Gives the index of the first line starting with `prefix`, or `lines.size()` when there is
  // none. The exact list checked above has already shown that the reply line exists.
  const auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           lines.begin();
  };
  EXPECT_LT(at("INFO [praxo] \u2500\u2500 Step 4/4"), at("INFO [praxo]   \U0001F4AC Won't-fix "
                                                         "reply tracking: 3"));
  EXPECT_EQ(capture->flushes.size(), 1U);
}

// Runs in which reply tracking has little or nothing to do. Each row names the exact log lines and
// service calls, so an extra line or an unwanted call fails it as much as an absent one.
TEST_F(ReplyPhases, QuietRoads) {
  struct Case {
    const char* name;
    std::function<void(ReplyPhases&)> arrange;
    bool with_briefing;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"no briefing", [](ReplyPhases&) {}, false, {}, {}},
      {"platform without a strategy",
       [](ReplyPhases& t) { t.briefing.platform = "gitea"; },
       true,
       {"WARNING [praxo]   \U0001F4AC Won't-fix reply tracking: platform 'gitea' not yet "
        "supported \u2014 skipping classify/respond."},
       {}},
      {"strategy builds no service",
       [](ReplyPhases& t) { t.strategy.build_none = true; },
       true,
       {},
       {}},
      {"nothing classified",
       [](ReplyPhases&) {},
       true,
       {"INFO [praxo]   \U0001F4AC Won't-fix classify: PR #42 (acme/shop)",
        "INFO [praxo]   \U0001F4AC Won't-fix classify result: 0 decision(s), 0 state update(s), "
        "0 pattern(s) to allow.",
        "INFO [praxo]   \U0001F4AC Won't-fix reply tracking: no developer replies found."},
       {"classify 42"}},
      {"decisions of no counted kind",
       [](ReplyPhases& t) { t.strategy.service->found.decisions = {decision("fixed_later")}; },
       true,
       {"INFO [praxo]   \U0001F4AC Won't-fix classify: PR #42 (acme/shop)",
        "INFO [praxo]   \U0001F4AC Won't-fix classify result: 1 decision(s), 0 state update(s), "
        "0 pattern(s) to allow.",
        "INFO [praxo]   \U0001F4AC Won't-fix reply tracking: 1 thread(s) with replies \u2014 "
        "responding...",
        "INFO [praxo]   \U0001F4AC Won't-fix reply tracking complete \u2014 1 answered."},
       {"classify 42", "respond 1 42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so what an earlier row changed is put back first; otherwise
    // "gitea" would carry over into the next row.
    briefing.platform = "github";
    // A new strategy brings a new service, so `calls` and `found` start empty and `build_none` is
    // false again.
    strategy = ScriptedStrategy{};
    c.arrange(*this);
    // Taken after `arrange`, so the comparison at the end of the loop sees just what the run
    // itself changed.
    const std::vector<Json> patterns_before = config.allowed_patterns;
    praxo::testing::LogCapture logs({LOGGER});
    ReviewPipeline p = make_with_strategy();
    // Without a briefing the run has no platform or pull request to ask about, and the row expects
    // neither a line nor a call.
    const RunOutcome out =
        c.with_briefing ? p.run(diff_path, std::nullopt, briefing) : p.run(diff_path);
    EXPECT_EQ(out.results.size(), 1U);
    EXPECT_EQ(reply_lines(logs), c.lines);
    EXPECT_EQ(strategy.service->calls, c.calls);
    EXPECT_EQ(config.allowed_patterns, patterns_before);
  }
}

TEST_F(ReplyPhases, AFailedAnswerIsLoggedAndTheRunGoesOn) {
  strategy.service->found.decisions = {decision("reason_missing")};
  // Classification still succeeds; the exception comes from the answering phase, after the review.
  strategy.service->fail_respond = true;
  praxo::testing::LogCapture logs({LOGGER});
  ReviewPipeline p = make_with_strategy();
  const RunOutcome out = p.run(diff_path, std::nullopt, briefing);
  EXPECT_EQ(out.results.size(), 1U);
  const std::vector<std::string> lines = reply_lines(logs);
  // An assertion that stops the test, since the indexing below needs all six lines: classify, its
  // result, "responding...", the warning, the error and the closing summary.
  ASSERT_EQ(lines.size(), 6U);
  EXPECT_EQ(lines[3], "WARNING [praxo]   \u26A0 Won't-fix reply tracking failed: thread locked");
  EXPECT_EQ(lines[4], "ERROR respond() failed for PR #42: thread locked");
  // Nothing is counted as answered, and the run is told what was not done.
  EXPECT_EQ(lines[5],
            "WARNING [praxo]   \u26A0 Won't-fix reply tracking incomplete \u2014 1 awaiting "
            "reason, 1 not done.");
  // The one decision that could not be answered is the one entry left undone, matching "1 not
  // done" in the log.
  EXPECT_THAT(p.last_replies_undone, SizeIs(1));
  // The exception does not cut the run short: the flush still happens, once.
  EXPECT_EQ(capture->flushes.size(), 1U);
}

TEST_F(ReplyPhases, AnEarlyReturnKeepsTheAppliedUpdatesButAnswersNothing) {
  // The diff written below adds two lines, one in each file, so it exceeds a limit of one.
  config.max_diff_lines = 1;
  // The stream is a temporary, closed at the end of this statement, so the whole diff is on disk
  // before the run reads it.
  std::ofstream(diff_path) << "diff --git a/app.py b/app.py\n--- a/app.py\n+++ b/app.py\n"
                              "@@ -1 +1,2 @@\n import os\n+a = 1\n"
                              "diff --git a/lib.py b/lib.py\n--- a/lib.py\n+++ b/lib.py\n"
                              "@@ -1 +1,2 @@\n import os\n+b = 2\n";
  strategy.service->found.decisions = {decision("reason_missing")};
  strategy.service->found.state_updates = {Json{{"comment", 1}}};
  ReviewPipeline p = make_with_strategy();
  const RunOutcome out = p.run(diff_path, std::nullopt, briefing);
  // This path marks the result of a run that stopped at the size limit.
  EXPECT_EQ(out.results[0].file_path, "[diff-limit]");
  // Classifying and applying come before the limit check, so they have happened; "respond" is
  // absent because answering belongs after a review.
  EXPECT_THAT(strategy.service->calls, ElementsAre("classify 42", "apply 1 42"));
}

TEST_F(ReplyPhases, AFailedClassificationWarnsAndTheReviewGoesOn) {
  // Throws without recording anything, while the other methods still record. An empty `calls`
  // therefore proves that neither applying nor answering was tried.
  class Refusing : public ScriptedService {
   public:
    strategies::WontFixClassification classify(int64_t) override {
      throw std::runtime_error("HTTP 500 from the platform");
    }
  };
  // Replaced before the run, because the strategy hands out whatever `service` holds when the
  // pipeline asks for it.
  strategy.service = std::make_shared<Refusing>();
  praxo::testing::LogCapture logs({LOGGER});
  ReviewPipeline p = make_with_strategy();
  const RunOutcome out = p.run(diff_path, std::nullopt, briefing);
  EXPECT_EQ(out.results.size(), 1U);
  EXPECT_THAT(strategy.service->calls, IsEmpty());  // nothing answered on a failed first phase
  EXPECT_THAT(reply_lines(logs),
              Contains("WARNING [praxo]   \u26A0 Won't-fix reply tracking skipped: HTTP 500 from "
                       "the platform"));
}

TEST(ReplyStrategyLookup, FindsTheStrategiesBesideThePipeline) {
  const strategies::ReplyTrackingStrategy* github = find_reply_strategy("github");
  ASSERT_NE(github, nullptr);
  // A second lookup gives the same object, not a new one for each call.
  EXPECT_EQ(find_reply_strategy("github"), github);
  const strategies::ReplyTrackingStrategy* gitlab = find_reply_strategy("gitlab");
  EXPECT_NE(gitlab, nullptr);
  EXPECT_NE(gitlab, github);
  // An unknown platform yields null rather than an exception, so a caller has to check the pointer
  // before using it.
  EXPECT_EQ(find_reply_strategy("gitea"), nullptr);
}

}  // namespace
}  // namespace praxo::core::pipeline
