// The real `praxo` program in the environment of the shipped GitHub job (examples/github-
// actions.yml: `praxo review --post` with GITHUB_TOKEN, the event file and the job's variables):
// the pull request's description comes from the platform, the drift pass judges the diff against
// it, each reviewer reads the sections meant for it, and the project's drift gate decides the
// exit status after the review is posted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/process.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tools/praxo/post_command.hpp"

namespace {

namespace wire = praxo::testing::openai_wire;
namespace review_script = praxo::testing::review_script;
using praxo::support::Json;
using praxo::testing::ScriptedResponse;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

const char* const PR_BODY =
    "## Changes\nRaise the CMake minimum.\n\n## Acceptance Criteria\n- The CMake minimum stays "
    "3.0\n";

const char* const CONTRADICTS =
    R"({"intent_present": true, "intent_quality": "strong", "intent_quality_coaching": "",)"
    R"( "per_ac": [{"ac_id": "AC1", "verdict": "contradicts", "evidence": "CMakeLists.txt:1"}],)"
    R"( "summary": "The minimum is raised."})";

// The pull request as GET /repos/{owner}/{repo}/pulls/{number} returns it: the description is
// its "body" (https://docs.github.com/en/rest/pulls/pulls#get-a-pull-request).
class GitHubWithPull : public praxo::testing::GitHubFake {
 public:
  GitHubWithPull() : GitHubFake("ghs-token") {
    // The target branch's ignore file, as the checkout has it: the review reads the target's.
    set_repo_file(".aiignore", "*.lock\n");
    route("GET", "/repos/{}/{}/pulls/{}", [](auto&, auto& p, auto&) {
      return json(200, {{"number", std::stoll(p[2])},
                        {"title", "Keep the CMake minimum"},
                        {"body", PR_BODY},
                        {"user", {{"login", "octocat"}}}});
    });
  }
};

class ShippedGitHubJob : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    review_script::use_fake_provider(env, openai.base_url());
    for (const char* name : {"BITBUCKET_PR_ID", "BITBUCKET_WORKSPACE", "GITLAB_CI",
                             "CI_MERGE_REQUEST_IID", "PRAXO_GITHUB_API_URL"}) {
      env.unset(name);
    }
    env.set("GITHUB_ACTIONS", "true");
    env.set("GITHUB_REPOSITORY", "octo/app");
    env.set("GITHUB_EVENT_PATH",
            temp().write("event.json", R"({"pull_request": {"number": 7}})").string());
    env.set("GITHUB_TOKEN", "ghs-token");
    env.set("GITHUB_API_URL", github.base_url());
    const std::string diff =
        praxo::support::read_file(praxo::testing::test_data("cli/multihunk.diff"));
    github.add_file(7, {{"filename", "CMakeLists.txt"},
                        {"status", "modified"},
                        {"patch", diff.substr(diff.find("@@"))}});
    review_script::write_reviewed_tree();
    openai.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
      const std::string system = review_script::system_text(body);
      const std::lock_guard<std::mutex> lock(mutex);
      systems.push_back(system);
      std::string reply = review_script::CLEAN;
      if (system.find("You are an Intent-Drift auditor") != std::string::npos) reply = CONTRADICTS;
      if (system.find("You are Tovi") != std::string::npos) reply = review_script::TOVI;
      if (system.find("You are Quarn") != std::string::npos) reply = review_script::QUARN;
      return wire::ok(wire::completion(wire::text_message(reply)));
    });
  }

  praxo::support::ProcessResult praxo_review(std::vector<std::string> args = {"--post"}) {
    const auto build = praxo::support::env_get("PRAXO_BUILD_DIR");
    EXPECT_TRUE(build.has_value());
    args.insert(args.begin(), {*build + "/bin/praxo", "review"});
    return praxo::support::run_process(args, {.timeout = std::chrono::seconds(120)});
  }

  std::string system_of(const std::string& marker) {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& s : systems) {
      if (s.find(marker) != std::string::npos) return s;
    }
    return "";
  }

  praxo::testing::ScopedEnv env;
  praxo::testing::OpenAIFake openai;
  GitHubWithPull github;
  std::mutex mutex;
  std::vector<std::string> systems;
};

TEST_F(ShippedGitHubJob, DescriptionFromThePlatformFeedsTheDriftPassAndTheReviewers) {
  const auto r = praxo_review();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_THAT(github.requests_to("GET", "/repos/octo/app/pulls/7"), Not(::testing::IsEmpty()));
  const auto fetch = github.requests_to("GET", "/repos/octo/app/pulls/7").front();
  EXPECT_EQ(fetch.header("Authorization"), "Bearer ghs-token");
  // The drift pass read the criteria; the code-quality reviewer its sections of the body.
  EXPECT_THAT(system_of("You are an Intent-Drift auditor"), Not(""));
  const std::string tovi = system_of("You are Tovi");
  EXPECT_THAT(tovi, HasSubstr("**Changes:**\nRaise the CMake minimum."));
  EXPECT_THAT(tovi, HasSubstr("**Acceptance Criteria:**\n- The CMake minimum stays 3.0"));
  ASSERT_THAT(github.issue_comments(7), SizeIs(1));
  EXPECT_THAT(github.issue_comments(7)[0]["body"].get<std::string>(),
              HasSubstr("### Intent Drift"));
}

TEST_F(ShippedGitHubJob, AGateThresholdBelowTheScoreFailsTheJobAfterPosting) {
  const std::string gate =
      "version: \"1\"\nsignals:\n  drift:\n    gate:\n      max_drift_score: 0.1\n";
  std::ofstream(".praxo.yml") << gate;
  github.set_repo_file(".praxo.yml", gate);  // the target's, which the review reads
  const auto r = praxo_review();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, EndsWith("\npraxo review: the intent drift score 1.0 is above the drift "
                              "gate's threshold 0.1 (signals.drift.gate.max_drift_score)\n"));
  EXPECT_THAT(r.out, HasSubstr("drift gate: fail (drift score 1.0 is above the threshold 0.1)"));
  // The findings are posted all the same: the gate fails the job, it hides nothing.
  EXPECT_THAT(github.review_comments(7), SizeIs(1));
  EXPECT_THAT(github.issue_comments(7), SizeIs(1));
}

TEST_F(ShippedGitHubJob, ADescriptionThatCannotBeReadIsAWarningAndTheReviewGoesOn) {
  // The pull request is read twice: for its changed-file count with the diff, then for the
  // description.
  github.fail("GET", "/pulls/7", github.error(404), 2);
  const auto r = praxo_review();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("The pull request's description could not be read; the review "
                               "goes on without it"));
  EXPECT_EQ(system_of("You are an Intent-Drift auditor"), "");
  EXPECT_THAT(github.review_comments(7), SizeIs(1));
}

// A review that is not posted still runs for the job's pull request: the description comes from
// the platform, and a number of the job that names no pull request is a warning, not a guess.
TEST_F(ShippedGitHubJob, WithoutPostTheDescriptionIsReadAllTheSame) {
  const std::string diff =
      temp()
          .write("change.diff",
                 praxo::support::read_file(praxo::testing::test_data("cli/multihunk.diff")))
          .string();
  const auto r = praxo_review({"--diff", diff, "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(github.requests_to("GET", "/repos/octo/app/pulls/7"), SizeIs(1));
  EXPECT_THAT(system_of("You are an Intent-Drift auditor"), Not(""));
  EXPECT_FALSE(Json::parse(r.out)["drift"].is_null()) << r.out;
  EXPECT_THAT(github.issue_comments(7), SizeIs(0));

  env.set("GITHUB_EVENT_PATH",
          temp().write("event.json", R"({"pull_request": {"number": 1e300}})").string());
  github.server().clear_requests();
  const auto odd = praxo_review({"--diff", diff});
  ASSERT_EQ(odd.exit_code, 0) << odd.out << odd.err;
  EXPECT_THAT(odd.err, HasSubstr("description was not read (pull_request.number of the GitHub "
                                 "event file is not a pull-request number: 1e+300)"));
  EXPECT_THAT(github.requests(), ::testing::IsEmpty());
}

// Two findings of the code-quality reviewer a line apart, which consolidation hands to synthesis
// as one group; the first offers a replacement, which the verifier judges.
const char* const TWO_FINDINGS = R"J({"status": "findings", "summary": "two issues",
 "confidence": 0.9, "findings": [{"file_path": "CMakeLists.txt", "line_number": 1,
 "severity": "medium", "issue": "CMake 3.0 is older than the policies the script now relies on",
 "suggestion": "Require CMake 3.5", "confidence": 0.9, "category": "code-quality",
 "code_replacement": ["cmake_minimum_required(VERSION 3.5)"], "replacement_line_count": 1},
 {"file_path": "CMakeLists.txt", "line_number": 2, "severity": "medium",
 "issue": "Loose loop constructs hide mismatched endings", "suggestion": "Drop the setting",
 "confidence": 0.8, "category": "code-quality"}]})J";

// One run budget bounds every model call as it bounds the platform's requests. At
// agent_timeout_seconds 1 (T = 1 s) the run may take (12 + 2 x 4) T = 20 s with the reviewers one
// after another. The provider hangs, or trickles its answer a byte at a time, in one model phase
// in turn: the run ends within the bound, its exit status is 0 only when the review is on the
// pull request, and a failed run says why.
TEST_F(ShippedGitHubJob, EveryModelPhaseEndsWithinTheRunsBoundAndItsStatusSaysWhatWasNotDone) {
  const std::string settings = "version: \"1\"\nreview:\n  agent_timeout_seconds: 1\n";
  const auto bound = praxo::cli::run_budget_span(1, praxo::cli::BUILT_IN_REVIEWERS, false);
  ASSERT_EQ(bound, std::chrono::seconds(20));
  struct Phase {
    const char* name;
    std::vector<std::string> markers;  // in the system text of the phase's calls
    int status;
  };
  const std::vector<Phase> phases = {
      {"the drift pass", {"You are an Intent-Drift auditor"}, 0},
      {"the pre-analysis", {"You are a code review orchestrator"}, 0},
      {"the reviewers", {"You are Tovi", "You are Elvy", "You are Jorv", "You are Fesk"}, 1},
      {"synthesis", {"You are Ilbra"}, 0},
      {"the verifier", {"You are Quarn"}, 0},
  };
  const auto answer = [](const std::string& system) {
    std::string reply = review_script::CLEAN;
    if (system.find("You are an Intent-Drift auditor") != std::string::npos) reply = CONTRADICTS;
    if (system.find("You are Tovi") != std::string::npos) reply = TWO_FINDINGS;
    if (system.find("You are Quarn") != std::string::npos) reply = review_script::QUARN;
    return wire::completion(wire::text_message(reply));
  };
  const std::string diff =
      praxo::support::read_file(praxo::testing::test_data("cli/multihunk.diff"));
  for (const Phase& phase : phases) {
    for (const bool hang : {true, false}) {
      GitHubWithPull platform;
      platform.add_file(7, {{"filename", "CMakeLists.txt"},
                            {"status", "modified"},
                            {"patch", diff.substr(diff.find("@@"))}});
      platform.set_repo_file(".praxo.yml", settings);
      env.set("GITHUB_API_URL", platform.base_url());
      std::atomic<int> faulted{0};
      // A fresh provider for each run: its hung answers end with it.
      praxo::testing::OpenAIFake provider;
      env.set("PRAXO_BASE_URL", provider.base_url());
      provider.push([&](const praxo::testing::RecordedRequest&, const Json& body) {
        const std::string system = review_script::system_text(body);
        ScriptedResponse reply = wire::ok(answer(system));
        const bool in_phase =
            std::any_of(phase.markers.begin(), phase.markers.end(),
                        [&](const std::string& m) { return system.find(m) != std::string::npos; });
        if (!in_phase) return reply;
        ++faulted;
        if (hang) return wire::slow(answer(system), std::chrono::minutes(10));
        reply.trickle = std::chrono::milliseconds(200);  // minutes for the whole answer
        return reply;
      });
      const auto start = std::chrono::steady_clock::now();
      const auto run = praxo_review();
      const auto took = std::chrono::steady_clock::now() - start;
      const std::string fault = hang ? "hang" : "trickle";
      const std::string what = std::string(phase.name) + ", " + fault + ":\n" + run.err;
      std::cerr << "[run budget] github | " << phase.name << " | " << fault << " | "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                << " ms | exit " << run.exit_code << "\n";
      EXPECT_GT(faulted.load(), 0) << what;
      EXPECT_LT(took, bound) << what;
      EXPECT_EQ(run.exit_code, phase.status) << what;
      EXPECT_EQ(run.exit_code == 0, platform.issue_comments(7).size() == 1) << what;
      if (run.exit_code != 0) {
        EXPECT_THAT(run.err, HasSubstr("praxo review: ")) << what;
      }
    }
  }
}

}  // namespace
