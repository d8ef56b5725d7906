// Description parsing and the three fetchers against loopback platform endpoints.
#include "praxo_core/core/blurb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/http.hpp"
#include "tests/fakes/bitbucket_fake.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/pr_description_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace praxo::testing {
namespace {

namespace bl = praxo::core::blurb;
using bl::PRDescription;
using support::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------------------------

// The one section a body filled, by field name; "" when none.
std::string filled_section(const PRDescription& d) {
  std::string found;
  for (const char* name : {"summary", "background", "changes", "acceptance_criteria", "testing",
                           "out_of_scope", "dependencies"}) {
    if (!d.section(name)->empty()) found += found.empty() ? name : std::string(",") + name;
  }
  return found;
}

TEST(PrDescriptionParse, HeadingRulesInTheirOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"## Summary", "summary"},
      {"## What Changed", "changes"},
      {"## Changes", "changes"},
      {"## Background", "background"},
      {"## Context", "background"},
      {"## Acceptance Criteria", "acceptance_criteria"},
      {"## AC", "acceptance_criteria"},
      {"## AC (must pass)", "acceptance_criteria"},
      {"## Testing", "testing"},
      {"## Out of Scope", "out_of_scope"},
      {"## OUT OF SCOPE", "out_of_scope"},
      {"## Not included", "out_of_scope"},
      {"## Dependencies", "dependencies"},
      {"## Prerequisites", "dependencies"},
      {"## Testing changes", "changes"},
      {"## What was tested", "testing"},
      {"## Context and dependencies", "background"},
      {"## Latest exchange", "changes"},
      {"## Whatever", "summary"},
      {"**Summary:** Adds caching", "summary"},
      {"   ## Testing", "testing"},
      {"## Description", ""},
      {"## Overview", ""},
      {"## Motivation", ""},
      {"**AC:**", ""},
      {"##Testing", ""},
      {"### Testing", ""},
      {"# Testing", ""},
      {"* Testing", ""},
  };
  for (const auto& [heading, section] : cases) {
    const PRDescription d = PRDescription::parse("t", heading + "\nbody line");
    EXPECT_EQ(filled_section(d), section) << heading;
    if (!section.empty()) {
      EXPECT_EQ(*d.section(section), "body line") << heading;
    }
  }
}

TEST(PrDescriptionParse, SectionTextsAndBoundaries) {
  const std::string body =
      "Intro text\n## Summary\n\n  Adds caching.  \n\n  indented\n**Note:** see below\ndropped\n"
      "## Testing\r\nunit\r\nmore\r\n## Changes\n##Testing stays\n### Deep stays";
  const PRDescription d = PRDescription::parse("Title", body);
  EXPECT_EQ(d.title, "Title");
  EXPECT_EQ(d.raw_description, body);
  EXPECT_EQ(d.summary, "Adds caching.  \n\n  indented");
  EXPECT_EQ(d.testing, "unit\r\nmore");
  EXPECT_EQ(d.changes, "##Testing stays\n### Deep stays");
  EXPECT_EQ(d.background, "");
}

TEST(PrDescriptionParse, RepeatedAndEmptySections) {
  EXPECT_EQ(PRDescription::parse("t", "## Summary\nfirst\n## Summary\nsecond").summary, "second");
  EXPECT_EQ(PRDescription::parse("t", "## Summary\nfirst\n## Summary\n\n  \n").summary, "");
  EXPECT_EQ(PRDescription::parse("t", "## Summary\nfirst\n## Summary").summary, "first");
  EXPECT_EQ(PRDescription::parse("t", "## Summary\nfirst\n## Summary\n## Testing\nx").summary,
            "first");
  EXPECT_EQ(PRDescription::parse("t", "## Summary\nfirst\n## Summary\n").summary, "")
      << "the line feed after the last heading yields one empty collected line";
  const PRDescription empty = PRDescription::parse("t", "");
  EXPECT_EQ(empty, (PRDescription{.title = "t", .raw_description = ""}));
  EXPECT_EQ(empty.section("title"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Fetchers
// ---------------------------------------------------------------------------------------------

const std::string kBody = "## Summary\nAdds a cache.\n## Testing\nUnit tests.";

class FetchTest : public TempHomeTest {
 protected:
  PrDescriptionFake fake;
  void SetUp() override {
    TempHomeTest::SetUp();
    // The job's own variables of whatever CI runs these tests never name a pull request here.
    for (const char* name :
         {"GITHUB_ACTIONS", "GITHUB_REPOSITORY", "GITHUB_PR_NUMBER", "GITHUB_API_URL", "GITLAB_CI",
          "CI_MERGE_REQUEST_IID", "GITLAB_MR_IID", "CI_PROJECT_ID", "CI_PROJECT_PATH",
          "CI_API_V4_URL", "CI_SERVER_URL", "BITBUCKET_PR_ID", "BITBUCKET_WORKSPACE"}) {
      temp().env().unset(name);
    }
    temp().env().set("PRAXO_GITHUB_API_URL", fake.base_url());
    temp().env().set("PRAXO_BITBUCKET_API_URL", fake.base_url());
  }
  // Runs `fetch` and returns what it printed.
  template <class F>
  std::string printed(F&& fetch) {
    praxo::testing::LogCapture lines({"praxo_core.core.blurb"});
    ::testing::internal::CaptureStdout();
    fetch();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the report's alone
    return lines.text();
  }
  RecordedRequest only_request() {
    const auto requests = fake.server.requests();
    EXPECT_THAT(requests, SizeIs(1));
    return requests.empty() ? RecordedRequest{} : requests[0];
  }
};

TEST_F(FetchTest, GitHubRequestAndReply) {
  fake.serve(PrDescriptionFake::github_path("octo", "hello", 7),
             PrDescriptionFake::github_reply("Add cache", kBody));
  std::optional<PRDescription> d;
  EXPECT_EQ(printed([&] { d = bl::get_github_pr_description("octo", "hello", 7, "ghp_secret1"); }),
            "");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, PRDescription::parse("Add cache", kBody));
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("Authorization"), "Bearer ghp_secret1");
  EXPECT_EQ(request.header("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(request.header("User-Agent"), support::user_agent());
  EXPECT_EQ(request.body, "");
}

TEST_F(FetchTest, GitLabRequestAndReply) {
  fake.serve(PrDescriptionFake::gitlab_path("group%2Fproject", 12),
             PrDescriptionFake::gitlab_reply("Fix", nullptr));
  std::optional<PRDescription> d;
  (void)printed(
      [&] { d = bl::get_gitlab_pr_description("group/project", 12, "glpat-x1", fake.base_url()); });
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (PRDescription{.title = "Fix", .raw_description = ""}));
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.header("PRIVATE-TOKEN"), "glpat-x1");
  EXPECT_FALSE(request.has_header("Authorization"));
  EXPECT_EQ(request.header("User-Agent"), support::user_agent());
}

TEST_F(FetchTest, BitbucketRequestAndReply) {
  fake.serve(PrDescriptionFake::bitbucket_path("ws", "repo", 3),
             PrDescriptionFake::bitbucket_reply("Add", kBody));
  std::optional<PRDescription> d;
  (void)printed([&] {
    d = bl::get_bitbucket_pr_description("ws", "repo", 3, "me@example.com", "ATATT3xFfGF0-api");
  });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->testing, "Unit tests.");
  EXPECT_EQ(only_request().header("Authorization"),
            "Basic " + support::base64_encode("me@example.com:ATATT3xFfGF0-api"));

  fake.serve(PrDescriptionFake::bitbucket_path("ws", "repo", 3),
             PrDescriptionFake::bitbucket_reply("Add", nullptr));
  (void)printed([&] {
    d = bl::get_bitbucket_pr_description("ws", "repo", 3, "me@example.com", "ATATT3xFfGF0-api");
  });
  ASSERT_TRUE(d) << "a null description reads as empty text";
  EXPECT_EQ(d->raw_description, "");
}

TEST_F(FetchTest, FailuresPrintOneLineWithoutTheToken) {
  const std::string path = PrDescriptionFake::github_path("o", "r", 9);
  const std::string secret = "ghp_topsecret";
  const std::vector<std::pair<ScriptedResponse, std::string>> cases = {
      {{.status = 404, .body = R"({"message": "Not Found"})"},
       "[blurb] Error fetching GitHub PR #9: HTTP 404 from " + fake.base_url() + path + "\n"},
      {{.status = 200, .body = "<html>gateway</html>", .content_type = "text/html"},
       "[blurb] Error fetching GitHub PR #9: Expecting value: line 1 column 1 (char 0)\n"},
      {{.status = 200, .body = "[1, 2]"},
       "[blurb] Error fetching GitHub PR #9: the reply is a JSON list, not an object\n"},
      {{.status = 200, .body = R"({"title": 5, "body": ""})"},
       "[blurb] Error fetching GitHub PR #9: 'title' is int, not text\n"},
      {{.status = 500, .body = R"({"message": ")" + secret + R"("})"},
       "[blurb] Error fetching GitHub PR #9: HTTP 500 from " + fake.base_url() + path + "\n"},
  };
  for (const auto& [response, line] : cases) {
    fake.serve(path, response);
    std::optional<PRDescription> d = PRDescription{.title = "x", .raw_description = ""};
    EXPECT_EQ(printed([&] { d = bl::get_github_pr_description("o", "r", 9, secret); }), line);
    EXPECT_FALSE(d);
  }
}

TEST_F(FetchTest, ClosedPortAndBadAddresses) {
  std::string closed;
  {
    FakeHttpServer gone;
    closed = gone.base_url();
  }
  std::optional<PRDescription> d;
  const std::string out =
      printed([&] { d = bl::get_gitlab_pr_description("1", 4, "glpat-secret", closed); });
  EXPECT_FALSE(d);
  EXPECT_THAT(out, StartsWith("[blurb] Error fetching GitLab MR #4: "));
  EXPECT_THAT(out, SizeIs(::testing::Gt(37U)));
  EXPECT_THAT(out, Not(HasSubstr("glpat-secret")));

  const std::string empty_base =
      printed([&] { d = bl::get_gitlab_pr_description("1", 4, "glpat-secret", ""); });
  EXPECT_FALSE(d);
  EXPECT_THAT(empty_base, HasSubstr("[blurb] Error fetching GitLab MR #4: "));
  EXPECT_THAT(empty_base, Not(HasSubstr("glpat-secret")));
}

TEST_F(FetchTest, CiValuesAreEscapedAsOnePathSegmentEach) {
  fake.server.on_prefix(
      "GET", "/", [](const RecordedRequest&) { return PrDescriptionFake::github_reply("t", ""); });
  (void)printed([&] { (void)bl::get_github_pr_description("a", "b/c", 1, "tok1"); });
  (void)printed([&] { (void)bl::get_bitbucket_pr_description("..", "x?y#z", 2, "u", "tok2"); });
  (void)printed(
      [&] { (void)bl::get_gitlab_pr_description("g/p", 3, "tok3", fake.base_url() + "/"); });
  const auto requests = fake.server.requests();
  ASSERT_THAT(requests, SizeIs(3));
  EXPECT_EQ(requests[0].path, "/repos/a/b%2Fc/pulls/1");
  EXPECT_EQ(requests[1].path, "/2.0/repositories/%2E%2E/x%3Fy%23z/pullrequests/2");
  EXPECT_EQ(requests[2].path, "//api/v4/projects/g%2Fp/merge_requests/3")
      << "a base ending in a slash is joined as given";
}

TEST(FetchSafety, TokensTravelOnlyOverHttpsOrToLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {{"https://gitlab.example.com", true},
                                                           {"HTTPS://gitlab.com", true},
                                                           {"http://gitlab.example.com", false},
                                                           {"http://127.0.0.1:8080", true},
                                                           {"http://localhost/x", true},
                                                           {"http://[::1]:9/x", true},
                                                           {"http://127.0.0.1.evil.com/", false},
                                                           {"http://127.1/", false},
                                                           {"http://127.255.0.9:1/", true},
                                                           {"http://user@127.0.0.1/", true},
                                                           {"http://127.0.0.1@evil.com/", false},
                                                           {"ftp://127.0.0.1/", false},
                                                           {"", false},
                                                           {"gitlab.com", false}};
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(bl::detail::may_carry_token(url), allowed) << url;
  }
  EXPECT_EQ(bl::detail::path_segment("a b/ü.~_-"), "a%20b%2F%C3%BC.~_-");
  EXPECT_EQ(bl::detail::path_segment("."), "%2E");
  EXPECT_EQ(bl::detail::path_segment("v1.2"), "v1.2");
}

// ---------------------------------------------------------------------------------------------
// From the CI environment
// ---------------------------------------------------------------------------------------------

// Against the platform as it takes each kind of credential: the fetcher sends it in the same
// form as the review's own client.
TEST_F(FetchTest, BitbucketSendsEachCredentialKindAsThePlatformTakesIt) {
  struct Case {
    std::string user, token, printed;
  };
  const std::vector<Case> cases = {
      {"", "ATCTT3xFfGN0-access", ""},
      {"dev@example.com", "ATATT3xFfGF0-api", ""},
      // Bitbucket no longer takes app passwords.
      {"dev", "app-pass", "[blurb] Error fetching Bitbucket PR #3: HTTP 401 from "},
      {"", "ATATT3xFfGF0-api",
       "[blurb] Error fetching Bitbucket PR #3: BITBUCKET_USERNAME is not set: an Atlassian API "
       "token is sent with the account's e-mail as the user; set BITBUCKET_USERNAME to that "
       "e-mail\n"}};
  for (const Case& c : cases) {
    praxo::testing::BitbucketFake bitbucket(
        c.user.empty() && !c.token.starts_with("ATCT") ? "dev@example.com" : c.user, c.token);
    bitbucket.set_description(3, "Add cache", kBody);
    temp().env().set("PRAXO_BITBUCKET_API_URL", bitbucket.base_url());
    temp().env().set("BITBUCKET_WORKSPACE", "ws");
    temp().env().set("BITBUCKET_REPO_SLUG", "repo");
    temp().env().set("BITBUCKET_API_TOKEN", c.token);
    temp().env().set("BITBUCKET_USERNAME", c.user);
    std::optional<PRDescription> d;
    const std::string said = printed([&] { d = bl::get_pr_description_from_env(3); });
    if (c.printed.empty()) {
      EXPECT_EQ(said, "") << c.token;
    } else {
      EXPECT_THAT(said, StartsWith(c.printed)) << c.token;
    }
    EXPECT_EQ(d.has_value(), c.printed.empty()) << c.token;
    if (d) {
      EXPECT_EQ(d->title, "Add cache");
    }
  }
}

TEST_F(FetchTest, PlatformDetectionOrder) {
  EXPECT_EQ(bl::detect_platform_from_env(), std::nullopt);
  temp().env().set("GITLAB_CI", "true");
  EXPECT_EQ(bl::detect_platform_from_env(), "gitlab");
  temp().env().set("GITHUB_ACTIONS", "");
  EXPECT_EQ(bl::detect_platform_from_env(), "gitlab") << "empty counts as unset";
  temp().env().set("GITHUB_ACTIONS", "true");
  EXPECT_EQ(bl::detect_platform_from_env(), "github");
  temp().env().set("BITBUCKET_WORKSPACE", "ws");
  EXPECT_EQ(bl::detect_platform_from_env(), "bitbucket");
}

TEST_F(FetchTest, FromEnvironmentTheDetectedPlatformDecidesAlone) {
  fake.server.on_prefix(
      "GET", "/", [](const RecordedRequest&) { return PrDescriptionFake::github_reply("t", ""); });
  EXPECT_EQ(bl::get_pr_description_from_env(1), std::nullopt);
  temp().env().set("BITBUCKET_WORKSPACE", "ws");
  temp().env().set("BITBUCKET_REPO_SLUG", "repo");
  temp().env().set("BITBUCKET_API_TOKEN", "tok");
  temp().env().set("GITHUB_ACTIONS", "true");
  temp().env().set("GITHUB_REPOSITORY", "o/r");
  temp().env().set("GITHUB_TOKEN", "tok");
  // An app password goes with the user name: without it the fetch says so and sends nothing.
  EXPECT_EQ(printed([&] { EXPECT_EQ(bl::get_pr_description_from_env(1), std::nullopt); }),
            "[blurb] Error fetching Bitbucket PR #1: BITBUCKET_USERNAME is not set: an app "
            "password is sent with the Bitbucket user name; set BITBUCKET_USERNAME to it\n");
  EXPECT_THAT(fake.server.requests(), IsEmpty()) << "no username: Bitbucket gives none";

  temp().env().unset("BITBUCKET_WORKSPACE");
  temp().env().set("GITHUB_REPOSITORY", "no-slash");
  EXPECT_EQ(bl::get_pr_description_from_env(1), std::nullopt);
  EXPECT_THAT(fake.server.requests(), IsEmpty());

  temp().env().set("GITHUB_REPOSITORY", "a/b/c");
  EXPECT_TRUE(bl::get_pr_description_from_env(5));
  ASSERT_THAT(fake.server.requests(), SizeIs(1));
  EXPECT_EQ(fake.server.requests()[0].path, "/repos/a/b%2Fc/pulls/5");
}

TEST_F(FetchTest, GitLabFromEnvironmentAndThePlainHttpServer) {
  fake.serve(PrDescriptionFake::gitlab_path("42", 8), PrDescriptionFake::gitlab_reply("T", "d"));
  temp().env().set("GITLAB_CI", "true");
  temp().env().set("CI_PROJECT_ID", "42");
  EXPECT_EQ(bl::get_pr_description_from_env(8), std::nullopt) << "no token";
  temp().env().set("GITLAB_TOKEN", "glpat-abc");
  temp().env().set("CI_SERVER_URL", fake.base_url());
  std::optional<PRDescription> d;
  EXPECT_EQ(printed([&] { d = bl::get_pr_description_from_env(8); }), "");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->raw_description, "d");
  EXPECT_EQ(only_request().header("PRIVATE-TOKEN"), "glpat-abc") << "loopback may carry it";

  // A plain-http address that is not loopback (0.0.0.0 still reaches the local fake): one
  // warning, and the request goes out without the token.
  const std::string unspecified = "http://0.0.0.0:" + std::to_string(fake.server.port());
  temp().env().set("CI_SERVER_URL", unspecified);
  fake.server.clear_requests();
  const std::string out = printed([&] { d = bl::get_pr_description_from_env(8); });
  EXPECT_EQ(out, "[blurb] Warning: GitLab token withheld: " + unspecified +
                     "/api/v4/projects/42/merge_requests/8 is not https\n");
  EXPECT_TRUE(d);
  EXPECT_FALSE(only_request().has_header("PRIVATE-TOKEN"));
}

}  // namespace
}  // namespace praxo::testing
