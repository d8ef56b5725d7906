#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/http.hpp"
#include "tests/fakes/bitbucket_fake.hpp"
#include "tests/fakes/channel_capture.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/gitlab_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace wh = praxo::comments::wharf;
using praxo::support::Json;
using praxo::testing::ChannelCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

std::vector<std::string> paths(const std::vector<praxo::testing::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

constexpr const char* kBbLine =
    "get_pr_template: could not fetch Bitbucket PR template for ws/repo";

class BitbucketTemplateTest : public praxo::testing::TempHomeTest {
 protected:
  // The lookup's failures are debug lines on the cli channel.
  void SetUp() override {
    TempHomeTest::SetUp();
    previous_level_ = praxo::core::switchboard::Log::cli().level();
    praxo::core::switchboard::Log::cli().set_level(praxo::core::switchboard::DEBUG);
  }
  void TearDown() override {
    praxo::core::switchboard::Log::cli().set_level(previous_level_);
    TempHomeTest::TearDown();
  }
  int previous_level_ = 0;
  praxo::testing::BitbucketFake fake{"dev@example.com", "ATATT-tok"};
  wh::BitbucketAdapter adapter{"dev@example.com",       "ATATT-tok", "ws", "repo", "hook",
                               fake.base_url() + "/2.0"};
  ChannelCapture log;
};

class HarborTemplateTest : public praxo::testing::TempHomeTest {
 protected:
  praxo::testing::GitHubFake fake{"tok"};
  wh::Harbor github{"tok", "", fake.base_url()};
};

class MeridianTemplateTest : public praxo::testing::TempHomeTest {
 protected:
  praxo::testing::GitLabFake fake{"tok", "group/sub/project"};
  wh::Meridian gitlab{"tok", fake.base_url()};
  ChannelCapture log;
};

const std::string kGlRoot = "/api/v4/projects/group%2Fsub%2Fproject/templates/merge_requests";

}  // namespace

TEST_F(BitbucketTemplateTest, ReturnsTheFileUnchangedNoneWhenMissingAndLogsOtherFailures) {
  EXPECT_EQ(adapter.get_pr_template("ws", "repo"), std::nullopt);
  EXPECT_THAT(paths(fake.requests()),
              ElementsAre("GET /2.0/repositories/ws/repo/src/HEAD/.bitbucket/"
                          "pull_request_template.md"));
  EXPECT_THAT(log.containing("get_pr_template"), IsEmpty());  // 404 is the normal "no template"

  fake.set_repo_file(".bitbucket/pull_request_template.md", "## Summary\n\n- [ ] tests\n\n");
  EXPECT_THAT(adapter.get_pr_template("ws", "repo"),
              Optional(StrEq("## Summary\n\n- [ ] tests\n\n")));
  // An API token goes as basic auth with the account's e-mail.
  EXPECT_EQ(fake.requests().back().header("Authorization").rfind("Basic ", 0), 0u);

  fake.fail("GET", "/pull_request_template.md", {.status = 204, .body = ""});
  EXPECT_EQ(adapter.get_pr_template("ws", "repo"), std::nullopt);
  EXPECT_THAT(log.containing("get_pr_template"), IsEmpty());

  for (const int status : {500, 302, 401}) {
    fake.fail("GET", "/pull_request_template.md", fake.error(status));
    EXPECT_EQ(adapter.get_pr_template("ws", "repo"), std::nullopt) << status;
  }
  EXPECT_THAT(log.containing(kBbLine), SizeIs(3));
  for (const auto& line : log.lines())
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("tok")));
}

TEST_F(BitbucketTemplateTest, UnreachableServerIsLoggedAndYieldsNone) {
  wh::BitbucketAdapter offline{"dev@example.com",       "ATATT-tok", "ws", "repo", "hook",
                               "http://127.0.0.1:1/2.0"};
  EXPECT_EQ(offline.get_pr_template("ws", "repo"), std::nullopt);
  EXPECT_THAT(log.containing(kBbLine), SizeIs(1));
}

TEST_F(HarborTemplateTest, TriesTheConventionalPathsInOrderUntilOneIsReadable) {
  EXPECT_EQ(github.get_pr_template("octo", "app"), std::nullopt);
  EXPECT_THAT(paths(fake.requests()),
              ElementsAre("GET /repos/octo/app/contents/.github/pull_request_template.md",
                          "GET /repos/octo/app/contents/pull_request_template.md",
                          "GET /repos/octo/app/contents/docs/pull_request_template.md"));
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer tok");

  // Long enough that the base64 wraps over several lines; non-ASCII text survives decoding.
  const std::string text = "## Beschreibung – Änderungen\n\n" + std::string(120, 'x');
  fake.set_repo_file("pull_request_template.md", text + "\n\n \t\n");
  fake.set_repo_file("docs/pull_request_template.md", "third");
  const auto before = fake.requests().size();
  EXPECT_THAT(github.get_pr_template("octo", "app"), Optional(StrEq(text)));
  EXPECT_EQ(fake.requests().size() - before, 2u);  // the third path is never asked

  fake.set_repo_file(".github/pull_request_template.md", "\n  \n");
  EXPECT_THAT(github.get_pr_template("octo", "app"), Optional(StrEq("")));
}

TEST_F(HarborTemplateTest, AnUnreadableAnswerMovesOnToTheNextPath) {
  fake.set_repo_file("docs/pull_request_template.md", "fallback\n");
  const std::string first = "/.github/pull_request_template.md";
  for (const std::string& body : std::vector<std::string>{
           "not json", R"([{"type": "file"}])" /* a folder listing */, R"({"encoding": "base64"})",
           R"({"encoding": "base64", "content": "!!!="})",
           R"({"encoding": "base64", "content": "/w=="})",  // the byte 0xFF: not UTF-8
           R"({"content": 7})"}) {
    fake.fail("GET", first, {.status = 200, .body = body});
    fake.fail("GET", "/contents/pull_request_template.md", fake.error(500));
    EXPECT_THAT(github.get_pr_template("octo", "app"), Optional(StrEq("fallback"))) << body;
  }
  fake.fail("GET", first, {.status = 200, .body = R"({"content": "plain  \n"})"});
  EXPECT_THAT(github.get_pr_template("octo", "app"), Optional(StrEq("plain")));
  fake.fail("GET", first, {.status = 200, .body = R"({"encoding": "none"})"});
  EXPECT_THAT(github.get_pr_template("octo", "app"), Optional(StrEq("")));
}

TEST_F(MeridianTemplateTest, DefaultTemplateNeedsOneRequest) {
  fake.add_mr_template("Bug", "bug text");
  fake.add_mr_template("Default", "## What\n\n");
  EXPECT_THAT(gitlab.get_pr_template("group/sub", "project"), Optional(StrEq("## What\n\n")));
  EXPECT_THAT(paths(fake.requests()), ElementsAre("GET " + kGlRoot + "/Default"));
  EXPECT_EQ(fake.requests().back().header("PRIVATE-TOKEN"), "tok");
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(MeridianTemplateTest, FallsBackToTheFirstListedTemplate) {
  EXPECT_EQ(gitlab.get_pr_template("group/sub", "project"), std::nullopt);
  EXPECT_THAT(paths(fake.requests()), ElementsAre("GET " + kGlRoot + "/Default", "GET " + kGlRoot));

  fake.add_mr_template("Feature request", "feature text");
  fake.add_mr_template("Bug", "bug text");
  const auto before = fake.requests().size();
  EXPECT_THAT(gitlab.get_pr_template("group/sub", "project"), Optional(StrEq("feature text")));
  EXPECT_EQ(fake.requests().size() - before, 3u);
  EXPECT_EQ(fake.requests().back().path, kGlRoot + "/Feature%20request");

  fake.fail("GET", "/Feature%20request", fake.error(500));
  EXPECT_EQ(gitlab.get_pr_template("group/sub", "project"), std::nullopt);
  fake.fail("GET", "/merge_requests", fake.error(403));
  EXPECT_EQ(gitlab.get_pr_template("group/sub", "project"), std::nullopt);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(MeridianTemplateTest, NullContentIsNoneAndOtherFailuresReachTheCaller) {
  fake.add_mr_template("Default", nullptr);
  EXPECT_EQ(gitlab.get_pr_template("group/sub", "project"), std::nullopt);

  fake.fail("GET", "/Default", fake.error(404));
  fake.fail("GET", "/merge_requests", {.status = 200, .body = R"({"name": "x"})"});
  EXPECT_THAT(
      [&] { (void)gitlab.get_pr_template("group/sub", "project"); },
      ThrowsMessage<std::invalid_argument>(StrEq("merge request template listing is not a list")));
  fake.fail("GET", "/Default", fake.error(404));
  fake.fail("GET", "/merge_requests", {.status = 200, .body = R"([{"key": "x"}])"});
  EXPECT_THAT([&] { (void)gitlab.get_pr_template("group/sub", "project"); },
              ThrowsMessage<std::invalid_argument>(StrEq("merge request template without a name")));
  // A listed name cannot climb out of the templates folder.
  fake.fail("GET", "/Default", fake.error(404));
  fake.fail("GET", "/merge_requests", {.status = 200, .body = R"([{"name": ".."}])"});
  EXPECT_THAT([&] { (void)gitlab.get_pr_template("group/sub", "project"); },
              ThrowsMessage<std::invalid_argument>(StrEq("invalid path segment: '..'")));
  fake.fail("GET", "/Default", {.status = 200, .body = R"({"content": 3})"});
  EXPECT_THAT([&] { (void)gitlab.get_pr_template("group/sub", "project"); },
              ThrowsMessage<std::invalid_argument>(StrEq("merge request template without text")));

  wh::Meridian offline{"tok", "http://127.0.0.1:1"};
  EXPECT_THROW((void)offline.get_pr_template("group/sub", "project"),
               praxo::support::TransportError);
}
