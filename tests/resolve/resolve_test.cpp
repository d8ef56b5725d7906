#include "praxo_core/comments/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tools/praxo/cli.hpp"

namespace {

namespace rv = praxo::comments::resolve;
namespace rs = praxo::comments::resolution;
using praxo::comments::models::Platform;
using praxo::support::Json;
using ::testing::IsEmpty;

constexpr const char* kCiVariables[] = {
    "BITBUCKET_PR_ID",  "BITBUCKET_REPO_OWNER", "BITBUCKET_REPO_SLUG", "BITBUCKET_WORKSPACE",
    "GITHUB_PR_NUMBER", "GITHUB_REPOSITORY",    "GITHUB_ACTIONS",      "GITHUB_EVENT_PATH",
    "GITLAB_MR_IID",    "GITLAB_PROJECT_PATH",  "GITLAB_CI",           "CI_MERGE_REQUEST_IID",
    "CI_PROJECT_PATH"};

// Records the calls the command makes and answers with fixed counts, or throws.
class RecordingService : public rs::CommentResolutionService {
 public:
  struct Call {
    std::string mode;
    Platform platform;
    std::string owner, name;
    int64_t pr;
    Json findings;
    std::string sha, author;
    bool operator==(const Call&) const = default;
  };
  explicit RecordingService(std::vector<Call>& calls, std::optional<std::string> failure)
      : CommentResolutionService("."), calls_(calls), failure_(std::move(failure)) {}

  rs::ResolutionSummary process_new_review(Platform platform, const std::string& owner,
                                           const std::string& name, int64_t pr,
                                           const Json& findings, const std::string& sha,
                                           const std::string& author) override {
    calls_.push_back({"new", platform, owner, name, pr, findings, sha, author});
    return answer();
  }
  rs::ResolutionSummary process_pr_scan(Platform platform, const std::string& owner,
                                        const std::string& name, int64_t pr) override {
    calls_.push_back({"scan", platform, owner, name, pr, nullptr, "", ""});
    return answer();
  }

 private:
  rs::ResolutionSummary answer() const {
    if (failure_) throw std::runtime_error(*failure_);
    return {.fixed_count = 3, .discussed_count = 1, .remaining_count = 2};
  }
  std::vector<Call>& calls_;
  std::optional<std::string> failure_;
};

// A service whose work ends as `end` says.
class EndingService : public rs::CommentResolutionService {
 public:
  explicit EndingService(std::function<rs::ResolutionSummary()> end)
      : CommentResolutionService("."), end_(std::move(end)) {}
  rs::ResolutionSummary process_new_review(Platform, const std::string&, const std::string&,
                                           int64_t, const Json&, const std::string&,
                                           const std::string&) override {
    return end_();
  }
  rs::ResolutionSummary process_pr_scan(Platform, const std::string&, const std::string&,
                                        int64_t) override {
    return end_();
  }

 private:
  std::function<rs::ResolutionSummary()> end_;
};

class ResolveCommand : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* name : kCiVariables) temp().env().unset(name);
  }
  void ci(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) temp().env().set(k, v);
  }
  // Runs the command; the service is built only when the command asks for it.
  int run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return rv::main(args, out, err, "resolve", [this](const std::string& repo) {
      built.push_back(repo);
      return std::make_unique<RecordingService>(calls, failure);
    });
  }
  std::ostringstream out, err;
  std::vector<std::string> built;
  std::vector<RecordingService::Call> calls;
  std::optional<std::string> failure;
};

TEST_F(ResolveCommand, DetectsTheContextInPrecedenceOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    rv::DetectedContext expected;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}},
      {"bitbucket",
       {{"BITBUCKET_PR_ID", "7"}, {"BITBUCKET_REPO_OWNER", "ws"}, {"BITBUCKET_REPO_SLUG", "app"}},
       {Platform::BITBUCKET, "ws", "app", 7}},
      {"bitbucket without slug",
       {{"BITBUCKET_PR_ID", "7"}, {"BITBUCKET_REPO_OWNER", "ws"}},
       {Platform::BITBUCKET, "ws", "", 7}},
      {"github without repository", {{"GITHUB_PR_NUMBER", "12"}}, {}},
      {"github name keeps further slashes",
       {{"GITHUB_PR_NUMBER", "12"}, {"GITHUB_REPOSITORY", "org/repo/extra"}},
       {Platform::GITHUB, "org", "repo/extra", 12}},
      {"gitlab number between blanks",
       {{"GITLAB_MR_IID", " 42 "}, {"GITLAB_PROJECT_PATH", "group/sub/project"}},
       {Platform::GITLAB, "group", "sub/project", 42}},
      // No sign: "-5" names no pull request, and neither does "+8".
      {"gitlab signs", {{"GITLAB_MR_IID", "-5"}, {"GITLAB_PROJECT_PATH", "g/p"}}, {}},
      {"plus sign", {{"GITLAB_MR_IID", "+8"}, {"GITLAB_PROJECT_PATH", "g/p"}}, {}},
      {"bitbucket wins over github",
       {{"BITBUCKET_PR_ID", "1"},
        {"BITBUCKET_REPO_OWNER", "w"},
        {"BITBUCKET_REPO_SLUG", "s"},
        {"GITHUB_PR_NUMBER", "2"},
        {"GITHUB_REPOSITORY", "o/r"}},
       {Platform::BITBUCKET, "w", "s", 1}},
      {"empty counts as unset",
       {{"BITBUCKET_PR_ID", ""}, {"GITHUB_PR_NUMBER", "3"}, {"GITHUB_REPOSITORY", "o/r"}},
       {Platform::GITHUB, "o", "r", 3}},
      // The first platform with a number wins even when its number is unusable.
      {"not a number", {{"GITHUB_PR_NUMBER", "12a"}, {"GITLAB_MR_IID", "4"}}, {}},
      {"fraction", {{"GITHUB_PR_NUMBER", "1.5"}, {"GITHUB_REPOSITORY", "o/r"}}, {}},
      {"two signs", {{"GITHUB_PR_NUMBER", "+-3"}, {"GITHUB_REPOSITORY", "o/r"}}, {}},
      {"beyond 64 bits",
       {{"GITHUB_PR_NUMBER", "99999999999999999999"}, {"GITHUB_REPOSITORY", "o/r"}},
       {}},
      {"repository without slash", {{"GITHUB_PR_NUMBER", "3"}, {"GITHUB_REPOSITORY", "solo"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kCiVariables) temp().env().unset(name);
    ci(c.vars);
    EXPECT_EQ(rv::detail::detect_briefing(), c.expected);
  }
}

TEST_F(ResolveCommand, UsageErrorsExitTwoWithTheUsageOnStandardError) {
  const std::string usage =
      "usage: resolve [-h] --repo-path REPO_PATH --ticket TICKET [--new-findings-json "
      "NEW_FINDINGS_JSON] [--commit-sha COMMIT_SHA] [--commit-author COMMIT_AUTHOR]\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: --repo-path, --ticket"},
      {{"--repo-path", "."}, "the following arguments are required: --ticket"},
      {{"--repo-path", ".", "--ticket"}, "argument --ticket: expected one argument"},
      {{"--ticket", "--repo-path", "."}, "argument --ticket: expected one argument"},
      {{"--repo-path", ".", "--ticket", "T", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"--repo-path=.", "--ticket=T", "extra"}, "unrecognized arguments: extra"},
  };
  ci({{"GITHUB_PR_NUMBER", "12"}, {"GITHUB_REPOSITORY", "acme/shop"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(run(c.args), 2);
    EXPECT_EQ(err.str(), usage + "resolve: error: " + c.error + "\n");
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_THAT(built, IsEmpty());

  EXPECT_EQ(run({"--repo-path", ".", "-h"}), 0);
  EXPECT_EQ(out.str(), rv::help_text());
  EXPECT_THAT(out.str(), ::testing::HasSubstr("Auto-resolve PR comments for fixed findings"));
  EXPECT_THAT(built, IsEmpty());
}

TEST_F(ResolveCommand, WithoutContextSkipsAndNeverBuildsTheService) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string err;  // a number that names no pull request is said, never guessed
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"BITBUCKET_PR_ID", "7"}, {"BITBUCKET_REPO_OWNER", "ws"}}, ""},
      {{{"GITHUB_PR_NUMBER", "12"}}, ""},
      {{{"GITLAB_MR_IID", "0"}, {"GITLAB_PROJECT_PATH", "g/p"}},
       "Warning: comment resolution failed: GITLAB_MR_IID is not a pull-request number: '0'\n"},
      {{{"GITHUB_PR_NUMBER", "x"}, {"GITHUB_REPOSITORY", "o/r"}},
       "Warning: comment resolution failed: GITHUB_PR_NUMBER is not a pull-request number: "
       "'x'\n"},
  };
  for (const Case& c : cases) {
    for (const char* name : kCiVariables) temp().env().unset(name);
    ci(c.vars);
    EXPECT_EQ(run({"--repo-path", ".", "--ticket", "T"}), 0);
    EXPECT_EQ(out.str(), "No PR context detected, skipping comment resolution.\n");
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_THAT(built, IsEmpty());
}

TEST_F(ResolveCommand, RunsScanOrNewReviewAndPrintsTheCounts) {
  ci({{"GITLAB_MR_IID", "42"}, {"GITLAB_PROJECT_PATH", "group/sub/project"}});
  const auto findings = temp().write("new.json", R"([{"file_path": "a.py", "line_number": 3}])");
  const std::string line = "\u2705 3 resolved, 1 dismissed, 2 remaining\n";

  EXPECT_EQ(run({"--repo-path", "/repo", "--ticket", "T"}), 0);
  EXPECT_EQ(out.str(), line);
  // An empty findings option is the scan, exactly as without it; sha and author stay unused.
  EXPECT_EQ(run({"--repo-path", "/repo", "--ticket", "T", "--new-findings-json", "", "--commit-sha",
                 "abc"}),
            0);
  EXPECT_EQ(run({"--repo-path=/repo", "--ticket=T", "--new-findings-json=" + findings.string(),
                 "--commit-sha", "abc123", "--commit-author", "Dana"}),
            0);
  EXPECT_EQ(out.str(), line);
  EXPECT_EQ(err.str(), "");
  const RecordingService::Call scan{"scan", Platform::GITLAB, "group", "sub/project",
                                    42,     nullptr,          "",      ""};
  const RecordingService::Call fresh{
      "new",    Platform::GITLAB,
      "group",  "sub/project",
      42,       Json::array({{{"file_path", "a.py"}, {"line_number", 3}}}),
      "abc123", "Dana"};
  EXPECT_EQ(calls, (std::vector<RecordingService::Call>{scan, scan, fresh}));
  EXPECT_EQ(built, (std::vector<std::string>{"/repo", "/repo", "/repo"}));
}

// A run that could not do its job (findings it cannot read, any failure of the work) resolves
// nothing, prints no counts line and fails the step, naming why.
TEST_F(ResolveCommand, FailuresThatStopTheRunAreNamedAndFailTheStep) {
  ci({{"GITHUB_PR_NUMBER", "12"}, {"GITHUB_REPOSITORY", "acme/shop"}});
  const auto bad = temp().write("bad.json", "[1,");
  const std::string missing = (temp().work() / "none.json").string();
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> failure;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {{"--new-findings-json", missing},
       std::nullopt,
       "new findings file " + missing + ": cannot read " + missing +
           ": No such file or directory; no thread was resolved"},
      {{"--new-findings-json", bad.string()}, std::nullopt, ""},
      {{}, "platform unreachable", "platform unreachable"},
  };
  for (const Case& c : cases) {
    failure = c.failure;
    std::vector<std::string> args = {"--repo-path", ".", "--ticket", "T"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(err.str(), ::testing::StartsWith("Warning: comment resolution failed: "));
    if (!c.warning.empty()) {
      EXPECT_EQ(err.str(), "Warning: comment resolution failed: " + c.warning + "\n");
    }
  }
}

// What the step meant to do and did not fails it, and is named: a platform that could not be
// read (what was to be resolved is unknown), a thread closed without its reply.
TEST_F(ResolveCommand, WhatWasMeantButNotDoneFailsTheStepAndIsNamed) {
  ci({{"GITHUB_PR_NUMBER", "12"}, {"GITHUB_REPOSITORY", "acme/shop"}});
  struct Case {
    std::function<rs::ResolutionSummary()> end;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {[]() -> rs::ResolutionSummary {
         throw praxo::support::PlatformError("comment listing: HTTP 500");
       },
       "", "Warning: comment resolution failed: comment listing: HTTP 500\n"},
      {[] { return rs::ResolutionSummary{.fixed_count = 1, .unanswered_comment_ids = {"41"}}; },
       "\u2705 1 resolved, 0 dismissed, 0 remaining\n\u26A0\uFE0F 1 resolved thread(s) lack "
       "their reply\n",
       "Warning: comment 41 was resolved on acme/shop #12, but the reply saying so could not be "
       "posted\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream o, e;
    const int status =
        rv::main({"--repo-path", ".", "--ticket", "T"}, o, e, "resolve",
                 [&](const std::string&) { return std::make_unique<EndingService>(c.end); });
    EXPECT_EQ(status, 1) << e.str();
    EXPECT_EQ(o.str(), c.out);
    EXPECT_EQ(e.str(), c.err);
  }
}

TEST_F(ResolveCommand, TheFrontEndRunsTheSameCommand) {
  std::ostringstream o, e;
  EXPECT_EQ(praxo::cli::run({"resolve", "--repo-path", ".", "--ticket", "T"}, o, e), 0);
  EXPECT_EQ(o.str(), "No PR context detected, skipping comment resolution.\n");
  o.str("");
  EXPECT_EQ(praxo::cli::run({"resolve", "--help"}, o, e), 0);
  EXPECT_EQ(o.str(), rv::help_text("praxo resolve"));
  e.str("");
  EXPECT_EQ(praxo::cli::run({"resolve", "--ticket", "T"}, o, e), 2);
  EXPECT_THAT(e.str(),
              ::testing::EndsWith("praxo resolve: error: the following arguments are required: "
                                  "--repo-path\n"));
}

// The command on GitHub's shared Actions account: its comments are the system's only when sealed
// with the provider's key, which it takes as the provider takes it from the settings it has (the
// environment, where the target branch has no project file) and never from another provider's
// variable. Its reply is sealed with that key.
TEST_F(ResolveCommand, TheCommandSealsWithTheKeyTheProviderTakes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"a key variable of the team's choosing, only it set",
       {{"PRAXO_API_KEY_ENV", "TEAM_API_KEY"}, {"TEAM_API_KEY", "sk-team"}}},
      {"the provider's own variable beside another provider's",
       {{"PRAXO_PROVIDER", "anthropic"},
        {"ANTHROPIC_API_KEY", "sk-team"},
        {"OPENROUTER_API_KEY", "sk-other"}}},
  };
  for (const Case& c : cases) {
    praxo::testing::ScopedEnv env;
    for (const char* name : {"PRAXO_API_KEY_ENV", "PRAXO_PROVIDER", "OPENROUTER_API_KEY",
                             "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY"}) {
      env.unset(name);
    }
    for (const auto& [name, value] : c.env) env.set(name, value);
    praxo::testing::GitHubFake github("ghs-token");
    github.set_account("github-actions[bot]", /*user_endpoint=*/false);
    const std::string body =
        "**Raise the CMake minimum.**\n\n\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:" +
        praxo::comments::fingerprint::fingerprint("CMakeLists.txt", 1) + ")";
    const int64_t thread = github.add_review_comment(
        7, {{"path", "CMakeLists.txt"},
            {"line", 1},
            {"body", praxo::core::hostlink::seal_body("sk-team", body)},
            {"user", {{"login", "github-actions[bot]"}, {"type", "Bot"}}}});
    ci({{"GITHUB_ACTIONS", "true"},
        {"GITHUB_REPOSITORY", "octo/app"},
        {"GITHUB_PR_NUMBER", "7"},
        {"GITHUB_TOKEN", "ghs-token"},
        {"GITHUB_API_URL", github.base_url()}});
    // Each case a fresh checkout: the stores of the last one would say the thread is done.
    const std::string checkout = "checkout-" + std::to_string(&c - cases);
    std::filesystem::create_directories(checkout);
    std::ofstream("none.json") << "[]";
    std::ostringstream o, e;
    EXPECT_EQ(praxo::cli::run({"resolve", "--repo-path", checkout, "--ticket", "T",
                               "--new-findings-json", "none.json"},
                              o, e),
              0)
        << c.name << "\n"
        << e.str();
    EXPECT_EQ(o.str(), "\u2705 1 resolved, 0 dismissed, 0 remaining\n") << c.name;
    EXPECT_TRUE(github.thread_resolved(thread)) << c.name;
    int sealed_replies = 0;
    for (const Json& reply : github.review_comments(7)) {
      if (reply.value("in_reply_to_id", Json()) != thread) continue;
      sealed_replies +=
          praxo::core::hostlink::unseal_body("sk-team", reply["body"].get<std::string>())
              .has_value();
    }
    EXPECT_EQ(sealed_replies, 1) << c.name;
  }
}

}  // namespace
