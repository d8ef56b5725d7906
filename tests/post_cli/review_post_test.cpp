// `praxo review --post` as a user runs it: the diff fetched from the loopback GitHub, the
// review through the pipeline against the loopback chat-completions fake (each agent answered by
// its system prompt), the findings posted; a second run of the same diff posts no duplicate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tools/praxo/cli.hpp"

namespace {

namespace wire = praxo::testing::openai_wire;
namespace review_script = praxo::testing::review_script;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

std::string reply_for(const Json& body) {
  const std::string system = review_script::system_text(body);
  if (system.find("You are Tovi") != std::string::npos) return review_script::TOVI;
  if (system.find("You are Quarn") != std::string::npos) return review_script::QUARN;
  return review_script::CLEAN;
}

// The review's reply tracking also reads the pull request itself (its author).
class GitHubWithPull : public praxo::testing::GitHubFake {
 public:
  GitHubWithPull() : GitHubFake("ghs-token") {
    route("GET", "/repos/{}/{}/pulls/{}", [](auto&, auto& p, auto&) {
      return json(200, {{"number", std::stoll(p[2])}, {"user", {{"login", "octocat"}}}});
    });
  }
};

class ReviewPost : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    review_script::use_fake_provider(env, openai.base_url());
    // The poster and the review's reply tracking both reach the platform at GITHUB_API_URL.
    env.set("GITHUB_TOKEN", "ghs-token");
    env.set("GITHUB_API_URL", github.base_url());
    for (const char* name : {"BITBUCKET_PR_ID", "GITHUB_ACTIONS", "GITLAB_CI"}) env.unset(name);
    // The pull request's one file, as the platform serves it: its hunks without the headers.
    const std::string diff =
        praxo::support::read_file(praxo::testing::test_data("cli/multihunk.diff"));
    github.add_file(7, {{"filename", "CMakeLists.txt"},
                        {"status", "modified"},
                        {"patch", diff.substr(diff.find("@@"))}});
    review_script::write_reviewed_tree();
    openai.push([](const praxo::testing::RecordedRequest&, const Json& body) {
      return wire::ok(wire::completion(wire::text_message(reply_for(body))));
    });
  }

  std::pair<int, std::string> review() {
    std::ostringstream out, err;
    ::testing::internal::CaptureStdout();
    const int status = praxo::cli::run(
        {"review", "--post", "--platform", "github", "--pr", "7", "--repo", "octo/app"}, out, err);
    return {status, ::testing::internal::GetCapturedStdout() + out.str() + err.str()};
  }

  praxo::testing::ScopedEnv env;
  praxo::testing::OpenAIFake openai;
  GitHubWithPull github;
};

TEST_F(ReviewPost, ReviewIsPostedWithOneSummaryAndNotRepeated) {
  auto [status, out] = review();
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("[praxo] Review posted to PR #7 — 1 inline comment(s)\n"));
  auto comments = github.review_comments(7);
  ASSERT_THAT(comments, SizeIs(1)) << out;
  EXPECT_EQ(comments[0]["path"], "CMakeLists.txt");
  EXPECT_EQ(comments[0]["line"], 1);
  EXPECT_THAT(comments[0]["body"].get<std::string>(),
              HasSubstr("```suggestion\ncmake_minimum_required(VERSION 3.5)\n```"));
  ASSERT_THAT(github.issue_comments(7), SizeIs(1));
  EXPECT_THAT(github.issue_comments(7)[0]["body"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #1)"));

  std::tie(status, out) = review();
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("0 new, 1 preserved inline comment(s)"));
  EXPECT_THAT(github.review_comments(7), SizeIs(1));
  ASSERT_THAT(github.issue_comments(7), SizeIs(1));
  EXPECT_THAT(github.issue_comments(7)[0]["body"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #2)"));
}

}  // namespace
