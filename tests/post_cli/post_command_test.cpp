// `praxo review --post`: where the pull request is found, and posting a review end to end on the
// loopback GitHub, GitLab and Bitbucket: one summary, suggestions, no duplicate on a second run,
// resolution of a fixed finding, eviction and retry at the comment limit.
#include "tools/praxo/post_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/core/fixsmith.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/utf8.hpp"
#include "tests/fakes/bitbucket_fake.hpp"
#include "tests/fakes/git_checkout.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/gitlab_fake.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tests/fix_suggestions/fake_conduit.hpp"

namespace {

namespace cli = praxo::cli;
using praxo::comments::fingerprint::fingerprint;
using praxo::core::models::ReviewResult;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Every test starts with these unset, and the table tests unset them again between cases. A
// variable that target resolution reads but this list lacks would leak in from the shell or CI job
// that runs the tests, and could pick a platform or pull request no case asked for.
const std::vector<std::string> kCiVariables = {
    "GITHUB_ACTIONS",       "GITHUB_REPOSITORY",
    "GITHUB_EVENT_PATH",    "GITHUB_API_URL",
    "GITHUB_TOKEN",         "GITLAB_CI",
    "CI_MERGE_REQUEST_IID", "CI_PROJECT_ID",
    "CI_PROJECT_PATH",      "CI_API_V4_URL",
    "CI_SERVER_URL",        "GITLAB_TOKEN",
    "BITBUCKET_PR_ID",      "BITBUCKET_WORKSPACE",
    "BITBUCKET_REPO_SLUG",  "BITBUCKET_USERNAME",
    "BITBUCKET_API_TOKEN",  "BITBUCKET_COMMIT",
    "CI_COMMIT_SHA",        "CI_MERGE_REQUEST_SOURCE_BRANCH_SHA"};

// app.py: lines 2 to 10 are added; the findings sit on 2 and 10, further apart than the drift
// window, so that one can be fixed while the other stays.
const std::string kHunk =
    "@@ -1,3 +1,12 @@\n import os\n+x = eval(data)\n+l3\n+l4\n+l5\n+l6\n+l7\n+l8\n+l9\n"
    "+y = open(path)\n a = 1\n b = 2\n";

// Parses with the option lists the command itself declares, so the tests accept the same flags and
// valued options as `praxo review --post` and need no list of their own.
cli::Options options(const std::vector<std::string>& args) {
  std::vector<std::string> flags = cli::post_flags();
  return cli::Options(args, cli::post_valued_options(), flags);
}

// Tests in this fixture start as if outside a CI job: no platform, repository, pull request or
// token is known until a test sets it or passes a flag.
class PostCommand : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the variables are unset through the environment that
    // temp() holds.
    TempHomeTest::SetUp();
    for (const auto& name : kCiVariables) temp().env().unset(name);
  }
  // Goes through the same environment object that SetUp clears, so later cases can unset what
  // earlier ones set.
  void set(const std::string& name, const std::string& value) { temp().env().set(name, value); }
};

// Each case gives the job's variables and the arguments, then compares the whole resolved target,
// so a wrong API address or project reference fails as surely as a wrong number.
TEST_F(PostCommand, TargetComesFromEachCiJobOrFromTheFlags) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    // In order: platform, number, owner, name, the project as the API addresses it, and the API's
    // base address. The fifth is usually owner/name, but GitLab's numeric CI_PROJECT_ID takes its
    // place when the job gives one.
    cli::PostTarget target;
  };
  // Shared by the first case, where number 7 is used, and the last, where it has to lose to `--pr
  // 5`.
  const std::string event = temp().write("event.json", R"({"pull_request": {"number": 7}})");
  // The GitLab rows show the derivation. "group/sub/proj" splits at its last slash into
  // "group/sub" and "proj"; the project is "99" where an id is given and the path where not;
  // "/api/v4/" is cut from CI_API_V4_URL, while CI_SERVER_URL is taken as it is. The third row has
  // no GITLAB_CI, so the merge request's variable is enough to tell the platform. The Bitbucket
  // row gives no address and gets the public one.
  const std::vector<Case> cases = {
      {{{"GITHUB_ACTIONS", "true"},
        {"GITHUB_REPOSITORY", "octo/app"},
        {"GITHUB_EVENT_PATH", event},
        {"GITHUB_API_URL", "https://ghe.example/api/v3"}},
       {"--post"},
       {"github", 7, "octo", "app", "octo/app", "https://ghe.example/api/v3"}},
      {{{"GITLAB_CI", "true"},
        {"CI_MERGE_REQUEST_IID", "12"},
        {"CI_PROJECT_ID", "99"},
        {"CI_PROJECT_PATH", "group/sub/proj"},
        {"CI_API_V4_URL", "https://gl.example/api/v4/"}},
       {"--post"},
       {"gitlab", 12, "group/sub", "proj", "99", "https://gl.example"}},
      {{{"CI_MERGE_REQUEST_IID", "12"},
        {"CI_PROJECT_PATH", "group/proj"},
        {"CI_SERVER_URL", "https://gl.example"}},
       {"--post"},
       {"gitlab", 12, "group", "proj", "group/proj", "https://gl.example"}},
      {{{"BITBUCKET_PR_ID", "3"}, {"BITBUCKET_WORKSPACE", "ws"}, {"BITBUCKET_REPO_SLUG", "repo"}},
       {"--post"},
       {"bitbucket", 3, "ws", "repo", "ws/repo", "https://api.bitbucket.org/2.0"}},
      // The flags win over the job's variables.
      {{{"GITHUB_REPOSITORY", "octo/app"}, {"GITHUB_EVENT_PATH", event}},
       {"--post", "--platform", "gitlab", "--pr", "5", "--repo", "a/b", "--api-url",
        "http://127.0.0.1:9"},
       {"gitlab", 5, "a", "b", "a/b", "http://127.0.0.1:9"}},
  };
  for (const auto& c : cases) {
    // The cases share one environment. Without this, GITHUB_ACTIONS from the first case would
    // still be set when the GitLab ones are resolved.
    for (const auto& name : kCiVariables) temp().env().unset(name);
    for (const auto& [name, value] : c.env) set(name, value);
    EXPECT_EQ(cli::resolve_post_target(options(c.args)), c.target) << c.target.platform;
  }
}

// A number the CI job hands over that is no pull-request number is an error, never the nearest
// number that fits: "1e300" once went to pull request #9223372036854775807.
TEST_F(PostCommand, NumbersFromTheCiJobAreCheckedNotRounded) {
  struct Case {
    std::string event;  // the GitHub event file, or "" for a GitLab job
    std::string iid;
    // The whole message, compared exactly: it has to name the field or variable the number came
    // from and show the value as received.
    std::string message;
  };
  // JSON numbers are shown bare, 1e300 as 1e+300, and strings in quotes. The third event has no
  // pull_request object, so the top-level number is read and named instead. The iid of twenty
  // nines is larger than a signed 64-bit integer holds, and "1e3" is refused although a
  // floating-point parser would read it as 1000.
  const std::vector<Case> cases = {
      {R"({"pull_request": {"number": 1e300}})", "",
       "pull_request.number of the GitHub event file is not a pull-request number: 1e+300"},
      {R"({"pull_request": {"number": 7.5}})", "",
       "pull_request.number of the GitHub event file is not a pull-request number: 7.5"},
      {R"({"number": "12abc"})", "",
       "number of the GitHub event file is not a pull-request number: '12abc'"},
      {R"({"pull_request": {"number": -3}})", "",
       "pull_request.number of the GitHub event file is not a pull-request number: -3"},
      {"", "99999999999999999999",
       "CI_MERGE_REQUEST_IID is not a pull-request number: '99999999999999999999'"},
      {"", "1e3", "CI_MERGE_REQUEST_IID is not a pull-request number: '1e3'"},
  };
  for (const auto& c : cases) {
    for (const auto& name : kCiVariables) temp().env().unset(name);
    // An empty event text marks a GitLab case; the two kinds never set both platforms' variables,
    // as the loop has just unset them all.
    if (!c.event.empty()) {
      set("GITHUB_ACTIONS", "true");
      set("GITHUB_REPOSITORY", "octo/app");
      set("GITHUB_EVENT_PATH", temp().write("event.json", c.event));
    } else {
      set("GITLAB_CI", "true");
      set("CI_PROJECT_PATH", "g/p");
      set("CI_MERGE_REQUEST_IID", c.iid);
    }
    // A bad number from the job is a CommandError, since the person running the command typed
    // nothing wrong. The same value given to --pr, checked after the loop, is a UsageError.
    EXPECT_THAT([&] { (void)cli::resolve_post_target(options({"--post"})); },
                ThrowsMessage<cli::CommandError>(StrEq(c.message)));
  }
  // The last case's GitLab variables are still set here, with "1e3" as the merge request. The
  // message has to name --pr and "1e300", which shows the flag is read before the job's variable.
  EXPECT_THAT(
      [&] {
        (void)cli::resolve_post_target(options({"--post", "--pr", "1e300"}));
      },
      ThrowsMessage<cli::UsageError>(StrEq("--pr is a pull-request number, not '1e300'")));
}

// Settings that are absent or malformed have to be told apart by message, so that the user learns
// which flag or job variable to supply.
TEST_F(PostCommand, MissingOrWrongSettingsAreUsageErrors) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string message;
  };
  // The rows supply one setting more as they go on: the platform, then the number, then the
  // repository. The row with `--pr 0` also lacks a repository and still gets the number's message,
  // so the number is checked first. "a/b/c" is refused for GitHub, though a GitLab project path
  // may have three parts, as "group/sub/proj" does in the target test.
  const std::vector<Case> cases = {
      {{},
       {"--post"},
       "--post needs the platform: run in a GitHub Actions, GitLab CI or Bitbucket Pipelines job, "
       "or pass --platform github|gitlab|bitbucket"},
      {{}, {"--post", "--platform", "svn"}, "--platform is github, gitlab or bitbucket, not 'svn'"},
      {{},
       {"--post", "--platform", "github", "--pr", "0"},
       "--pr is a pull-request number, not '0'"},
      // A push pipeline has no merge request.
      {{{"GITLAB_CI", "true"}, {"CI_PROJECT_PATH", "g/p"}},
       {"--post"},
       "--post needs the pull request: run in a pull-request pipeline or pass --pr N"},
      {{},
       {"--post", "--platform", "github", "--pr", "4", "--repo", "a/b/c"},
       "--post needs the repository: run in the CI job or pass --repo OWNER/NAME, not 'a/b/c'"},
  };
  for (const auto& c : cases) {
    // A row with an empty environment means just that: nothing set by the row before may fill the
    // gap whose message is expected.
    for (const auto& name : kCiVariables) temp().env().unset(name);
    for (const auto& [name, value] : c.env) set(name, value);
    EXPECT_THAT([&] { (void)cli::resolve_post_target(options(c.args)); },
                ThrowsMessage<cli::UsageError>(StrEq(c.message)));
  }
  // A fix is posted as a comment on the pull request, so the flag has no meaning without posting
  // and is refused rather than ignored.
  EXPECT_THAT([] { (void)cli::post_briefing(options({"--fix-suggestions"})); },
              ThrowsMessage<cli::UsageError>(StrEq("--fix-suggestions needs --post")));
  // The target is complete and GITHUB_TOKEN is unset by the loop above. The arguments are right
  // and the environment is not, hence a CommandError; the missing token is reported although the
  // address given is no running server of this test.
  EXPECT_THAT(
      [] {
        (void)cli::make_post_adapter({"github", 1, "a", "b", "a/b", "http://127.0.0.1:9"});
      },
      ThrowsMessage<cli::CommandError>(StrEq("GITHUB_TOKEN is not set: --post needs it")));
}

// ---- end to end on the platform fakes -----------------------------------------------------------

Json consolidated(int64_t line, const std::string& issue, std::optional<std::string> fix) {
  // One high-severity security finding in app.py, in the shape the poster reads. With a fix,
  // code_replacement is an array of that one line, which becomes a suggestion block on GitHub;
  // without one it is null and the comment carries text alone. replacement_line_count stays 1 in
  // both cases.
  Json f = {{"file_path", "app.py"},
            {"line_number", line},
            {"severity", "high"},
            {"issue", issue},
            {"suggestion", "Do not do that."},
            {"confidence", 0.9},
            {"category", "security"},
            {"agent_name", "elvy"},
            {"code_replacement", fix ? Json::array({*fix}) : Json(nullptr)},
            {"replacement_line_count", 1},
            {"snippet", ""},
            {"attribution", Json::array({{{"agent_name", "elvy"}, {"category", "security"}}})},
            {"group_type", "singleton"}};
  // The finding sits in an array, so a test can change `findings[0]` or append another before it
  // dumps the result to text.
  return Json{{"findings", Json::array({f})}};
}

std::vector<ReviewResult> both_findings() {
  return {{"app.py", consolidated(2, "eval of input", "x = json.loads(data)").dump(), ""},
          {"app.py", consolidated(10, "file left open", std::nullopt).dump(), ""}};
}

// One posting run: (exit status, the poster's result lines and the command's messages).
std::pair<int, std::string> post(const cli::Options& opts,
                                 const std::vector<praxo::core::models::FileChange>& changes,
                                 const std::vector<ReviewResult>& results) {
  // Default settings: the tests vary the findings and the platform, not the tuning.
  const praxo::core::tuning::Tuning config;
  std::ostringstream out, err;
  // The poster reports through its logger rather than through `out`, so its lines are captured
  // here and joined with both streams below. Assertions on the returned text therefore hold
  // whichever of the three a message went to.
  praxo::testing::LogCapture lines({"praxo_core.comments.poster"});
  ::testing::internal::CaptureStdout();
  const int status = cli::post_review(
      opts, config, cli::PostInputs{.results = results, .changes = changes}, out, err);
  // Ends the capture begun before the call; googletest allows one stdout capture at a time, so a
  // run that left it open would break the next one.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the report's alone
  return {status, out.str() + lines.text() + err.str()};
}

// Three runs against one fake, which keeps its comments between them as a pull request would: the
// first posts, the second finds its own comments again, and the third lacks one finding and
// resolves that thread.
TEST_F(PostCommand, GitHubReviewIsPostedOnceAndAFixedFindingResolved) {
  praxo::testing::GitHubFake github("ghs-token");
  github.add_file(7, {{"filename", "app.py"}, {"status", "modified"}, {"patch", kHunk}});
  set("GITHUB_TOKEN", "ghs-token");
  set("GITHUB_API_URL", github.base_url());
  // Platform, number and repository come from flags, so the test needs no CI job variables beyond
  // the token and the address of the fake.
  const auto opts = options({"--post", "--platform", "github", "--pr", "7", "--repo", "octo/app"});
  // Fetched once and reused for all three runs: the diff stays the same and just the findings
  // change, so any difference in what is posted comes from them.
  const auto changes = cli::fetch_post_diff(opts);
  ASSERT_THAT(changes, SizeIs(1));
  std::ostringstream warnings;
  // Before the first review there is nothing to hand on, and that is an empty string without a
  // warning, not a document with an empty list.
  EXPECT_EQ(cli::prior_findings_toml(opts, warnings), "");

  auto [status, out] = post(opts, changes, both_findings());
  EXPECT_EQ(status, cli::EXIT_OK);
  EXPECT_THAT(out, HasSubstr("[praxo] Review posted to PR #7 — 2 inline comment(s)\n"));
  // The next review's synthesis agent is shown what this one posted.
  const std::string prior = cli::prior_findings_toml(opts, warnings);
  // Both posted lines have to be there, each still open; the findings are read back from the pull
  // request, as nothing else is passed from the run.
  for (const char* part : {"[meta]", "pr_number = 7", "[[findings]]", "file_path = \"app.py\"",
                           "line_number = 2", "line_number = 10", "state = \"unresolved\""}) {
    EXPECT_THAT(prior, HasSubstr(part));
  }
  EXPECT_EQ(warnings.str(), "");
  // A snapshot from after the first run. Its ids are used again after the third, to ask about the
  // same two threads.
  auto comments = github.review_comments(7);
  ASSERT_THAT(comments, SizeIs(2));
  // The first comment is the eval finding, the one of the two that has a replacement, so it
  // carries the suggestion block.
  EXPECT_THAT(comments[0]["body"].get<std::string>(),
              HasSubstr("```suggestion\nx = json.loads(data)\n```"));
  ASSERT_THAT(github.issue_comments(7), SizeIs(1));
  EXPECT_THAT(github.issue_comments(7)[0]["body"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #1)"));

  // The same review again: nothing new, the one summary edited.
  std::tie(status, out) = post(opts, changes, both_findings());
  EXPECT_EQ(status, cli::EXIT_OK);
  // Both findings are matched to the comments already there. The inline count stays at two and the
  // summary count at one, while the heading moves from #1 to #2, so the summary was edited and not
  // posted again.
  EXPECT_THAT(out, HasSubstr("0 new, 2 preserved inline comment(s)"));
  EXPECT_THAT(github.review_comments(7), SizeIs(2));
  ASSERT_THAT(github.issue_comments(7), SizeIs(1));
  EXPECT_THAT(github.issue_comments(7)[0]["body"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #2)"));

  // The eval finding is fixed: its thread is resolved, the other stays.
  std::tie(status, out) = post(
      opts, changes, {{"app.py", consolidated(10, "file left open", std::nullopt).dump(), ""}});
  EXPECT_EQ(status, cli::EXIT_OK);
  EXPECT_TRUE(github.thread_resolved(comments[0]["id"].get<int64_t>()));
  EXPECT_FALSE(github.thread_resolved(comments[1]["id"].get<int64_t>()));
}

// Makes a summary much larger than one comment may be, then checks that it fits, that the cut is
// announced, and that the announced number agrees with the findings still present.
TEST_F(PostCommand, GitHubSummaryOverTheBodyLimitIsCutAndSaysWhatWasLeftOut) {
  praxo::testing::GitHubFake github("ghs-token");
  github.add_file(7, {{"filename", "app.py"}, {"status", "modified"}, {"patch", kHunk}});
  // The Actions token: the account is shared, so the summary is sealed, and the seal must fit.
  github.set_account("github-actions[bot]", /*user_endpoint=*/false);
  set("OPENROUTER_API_KEY", "sk-or-test");
  set("GITHUB_TOKEN", "ghs-token");
  set("GITHUB_API_URL", github.base_url());
  const auto opts = options({"--post", "--platform", "github", "--pr", "7", "--repo", "octo/app"});
  // Findings far from the diff have no line to sit on: they all go to the summary.
  std::vector<ReviewResult> results;
  // Lines run from 1000 to 14450 in steps of 50, far from the hunk and from each other, so no two
  // count as the same finding. The filler alone is 270 times 400, or 108,000 characters, which has
  // to stay above MAX_BODY for anything to be cut.
  for (int i = 0; i < 270; ++i) {
    results.push_back(
        {"app.py",
         consolidated(1000 + 50 * i, "finding " + std::to_string(i) + ": " + std::string(400, 'w'),
                      std::nullopt)
             .dump(),
         ""});
  }
  const auto [status, out] = post(opts, cli::fetch_post_diff(opts), results);
  EXPECT_EQ(status, cli::EXIT_OK) << out;
  ASSERT_THAT(github.issue_comments(7), SizeIs(1));
  const std::string body = github.issue_comments(7)[0]["body"];
  EXPECT_THAT(body, StartsWith("## 🤖 Praxo — Code Review (Review #1)"));
  // Measured with utf8::length and not with size(), which counts bytes: the heading's emoji and
  // dash take several bytes each.
  EXPECT_LE(praxo::support::utf8::length(body), praxo::testing::GitHubFake::MAX_BODY);
  // The pattern ends in `$`, so the seal has to be the last thing in the body, with the note about
  // the cut right before it. A seal cut short would have fewer than 32 hex digits and fail the
  // match.
  const praxo::support::Regex left_out(
      R"(\n\n> ⚠️ (\d+) finding\(s\) left out of this comment to fit the platform's size limit; )"
      R"(the job's output lists them all\.\n\n\[//\]: # \(praxo:seal:[0-9a-f]{32}\)$)");
  const auto m = left_out.search(body);
  ASSERT_TRUE(m) << body.substr(body.size() - 300);
  const int left = std::stoi(m->group(1));
  EXPECT_GT(left, 0);
  // Those kept are the first ones, and the count adds up.
  EXPECT_THAT(body, HasSubstr("finding 0: "));
  // With 100 left out, 170 are kept, numbered 0 to 169: "finding 169: " must be present and
  // "finding 170: " absent. The colon in the searched text keeps "finding 16" from matching inside
  // "finding 169".
  EXPECT_THAT(body, HasSubstr("finding " + std::to_string(269 - left) + ": "));
  EXPECT_THAT(body, ::testing::Not(HasSubstr("finding " + std::to_string(270 - left) + ": ")));
}

// The same three runs as on GitHub, with GitLab's differences: the output speaks of an MR, and the
// summary is a discussion like the inline threads, so one list holds all three.
TEST_F(PostCommand, GitLabReviewIsPostedOnceWithOneSummaryNote) {
  praxo::testing::GitLabFake gitlab("glpat-token", "group/app");
  // An inline discussion on GitLab is positioned by the base, start and head commits of a version
  // of the merge request, so the fake needs one before anything can be posted on a line.
  gitlab.add_version(
      7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h1"}});
  gitlab.set_changes(
      7, {{"changes",
           Json::array({{{"new_path", "app.py"}, {"old_path", "app.py"}, {"diff", kHunk}}})}});
  set("GITLAB_TOKEN", "glpat-token");
  const auto opts = options({"--post", "--platform", "gitlab", "--pr", "7", "--repo", "group/app",
                             "--api-url", gitlab.base_url()});
  const auto changes = cli::fetch_post_diff(opts);
  auto [status, out] = post(opts, changes, both_findings());
  EXPECT_EQ(status, cli::EXIT_OK);
  EXPECT_THAT(out, HasSubstr("[praxo] Review posted to MR #7 — 2 inline comment(s)\n"));
  EXPECT_THAT(gitlab.discussions(7), SizeIs(3));  // two threads and the summary
  std::tie(status, out) = post(opts, changes, both_findings());
  EXPECT_THAT(out, HasSubstr("0 new, 2 preserved inline comment(s)"));
  // Still three after the second run: neither the threads nor the summary was added again.
  EXPECT_THAT(gitlab.discussions(7), SizeIs(3));
  // The eval finding is fixed: its discussion is resolved, the other stays open.
  std::tie(status, out) = post(
      opts, changes, {{"app.py", consolidated(10, "file left open", std::nullopt).dump(), ""}});
  EXPECT_EQ(status, cli::EXIT_OK);
  const auto discussions = gitlab.discussions(7);
  ASSERT_THAT(discussions, SizeIs(3));
  // The discussions keep the order of posting, so index 0 is the eval finding and index 1 the open
  // file. The resolved state is read from the first note of each thread.
  EXPECT_TRUE(discussions[0]["notes"][0]["resolved"].get<bool>());
  EXPECT_FALSE(discussions[1]["notes"][0]["resolved"].get<bool>());
}

// The comment limit is already used up by an old, resolved thread. The run has to delete that
// thread, try again, and end with its own two comments in place.
TEST_F(PostCommand, BitbucketCommentLimitEvictsResolvedThreadsAndRetries) {
  praxo::testing::BitbucketFake bitbucket("bot@example.com", "ATATT-token");
  bitbucket.set_diff(7, "diff --git a/app.py b/app.py\n--- a/app.py\n+++ b/app.py\n" + kHunk);
  // An earlier run's thread, resolved by the system: the eviction may delete it.
  const std::string old_fp = fingerprint("app.py", 40);
  // The root's marker carries the fingerprint, the resolution object says the thread is resolved,
  // and the reply that follows repeats the fingerprint in an auto_resolved marker. Both halves of
  // the pair are made from the same old_fp, which ties the reply to this finding.
  const int64_t parent = bitbucket.add_comment(
      7,
      {{"content",
        {{"raw", "old finding\n\n\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:" + old_fp + ")"}}},
       {"inline", {{"path", "app.py"}, {"to", 40}}},
       {"resolution", {{"type", "comment_resolution"}}}});
  (void)bitbucket.add_comment(
      7, {{"content",
           {{"raw", "✅ Issue appears to be resolved.\n\n[//]: # (praxo:state=auto_resolved:fp=" +
                        old_fp + ":ts=2026-01-01T00:00:00Z)"}}},
          {"parent", {{"id", parent}}}});
  // The old root and its reply fill both places. The run needs two as well, for one inline comment
  // and the summary, so it succeeds only if the reply goes together with its root.
  bitbucket.set_limit(2);
  set("BITBUCKET_USERNAME", "bot@example.com");
  set("BITBUCKET_API_TOKEN", "ATATT-token");
  const auto opts = options({"--post", "--platform", "bitbucket", "--pr", "7", "--repo", "ws/repo",
                             "--api-url", bitbucket.base_url() + "/2.0"});
  const auto changes = cli::fetch_post_diff(opts);
  const auto [status, out] =
      post(opts, changes, {{"app.py", consolidated(2, "eval of input", std::nullopt).dump(), ""}});
  EXPECT_EQ(status, cli::EXIT_OK);
  // The message counts threads: it says 1, although the root and its reply are both gone.
  EXPECT_THAT(out,
              HasSubstr("[praxo] 🗑️ Evicted 1 resolved Praxo comment(s) to free up space\n"));
  const auto comments = bitbucket.comments(7);
  ASSERT_THAT(comments, SizeIs(2));  // the new inline comment and the summary
  EXPECT_THAT(comments[0]["content"]["raw"].get<std::string>(),
              HasSubstr("[//]: # (praxo:fp:" + fingerprint("app.py", 2) + ")"));
  EXPECT_THAT(comments[1]["content"]["raw"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #1)"));
}

// The counterpart of the eviction test: no resolved thread exists, so there is no room to make and
// the run has to report failure.
TEST_F(PostCommand, BitbucketLimitWithNothingToEvictFailsThePosting) {
  praxo::testing::BitbucketFake bitbucket("bot@example.com", "ATATT-token");
  bitbucket.set_diff(7, "diff --git a/app.py b/app.py\n--- a/app.py\n+++ b/app.py\n" + kHunk);
  // A limit of zero refuses even the first comment on an empty pull request, so the test needs no
  // comments to fill it.
  bitbucket.set_limit(0);
  set("BITBUCKET_USERNAME", "bot@example.com");
  set("BITBUCKET_API_TOKEN", "ATATT-token");
  const auto opts = options({"--post", "--platform", "bitbucket", "--pr", "7", "--repo", "ws/repo",
                             "--api-url", bitbucket.base_url() + "/2.0"});
  const auto [status, out] = post(opts, cli::fetch_post_diff(opts),
                                  {{"app.py", consolidated(2, "eval", std::nullopt).dump(), ""}});
  EXPECT_EQ(status, cli::EXIT_FAILED);
  // The message gives Bitbucket's real limit of 200, whatever limit the fake is set to.
  EXPECT_THAT(out, HasSubstr("[praxo] ❌ PR #7 has reached Bitbucket's 200-comment limit"));
}

// One finding without a replacement of its own goes through the whole path: the review posts it,
// the model is asked for a fix, and the fix follows as a second comment.
TEST_F(PostCommand, FixSuggestionsArePostedAfterTheReview) {
  const std::vector<std::string> file = {"import os",
                                         "",
                                         "def connect():",
                                         "    host = \"db\"",
                                         "    password = \"hunter2\"",
                                         "    user = \"app\"",
                                         "    return (host, user, password)",
                                         "",
                                         "# end"};
  std::string text;
  for (const auto& line : file) text += line + "\n";
  temp().write("src/config.py", text);
  const std::string hunk =
      "@@ -1,8 +1,9 @@\n import os\n \n def connect():\n     host = \"db\"\n"
      "+    password = \"hunter2\"\n     user = \"app\"\n     return (host, user, password)\n \n"
      " # end\n";
  praxo::testing::GitHubFake github("ghs-token");
  github.add_file(7, {{"filename", "src/config.py"}, {"status", "modified"}, {"patch", hunk}});
  set("GITHUB_TOKEN", "ghs-token");
  set("GITHUB_API_URL", github.base_url());
  const auto opts = options(
      {"--post", "--fix-suggestions", "--platform", "github", "--pr", "7", "--repo", "octo/app"});
  const auto changes = cli::fetch_post_diff(opts);
  Json finding = consolidated(5, "Hardcoded password in source", std::nullopt);
  // consolidated() writes app.py, so the path is changed to the file this test puts on disk and in
  // the diff.
  finding["findings"][0]["file_path"] = "src/config.py";
  std::vector<std::string> window(file.begin() + 1, file.begin() + 8);
  window[3] = "    password = os.environ[\"DB_PASSWORD\"]";
  auto client = std::make_shared<praxo::testing::ScriptedConduit>();
  client->reply(Json{{"fixed_lines", window},
                     {"confidence", 92},
                     {"explanation", "Read the password from the environment."}}
                    .dump());
  const std::vector<ReviewResult> results = {{"src/config.py", finding.dump(), ""}};
  const praxo::core::tuning::Tuning config;
  std::ostringstream out, err;
  ::testing::internal::CaptureStdout();
  // Called directly and not through post(), which has no way to pass a model client.
  const int status = cli::post_review(
      opts, config, cli::PostInputs{.results = results, .changes = changes, .client = client}, out,
      err);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, cli::EXIT_OK);
  // One finding costs one request to the model.
  EXPECT_THAT(client->calls, SizeIs(1));
  // The review's inline comment, then the suggested fix on the same line.
  const auto comments = github.review_comments(7);
  ASSERT_THAT(comments, SizeIs(2));
  EXPECT_THAT(comments[1]["body"].get<std::string>(),
              HasSubstr("password = os.environ[\"DB_PASSWORD\"]"));
  EXPECT_THAT(out.str(), HasSubstr("🔧 **Auto-fixable:** 1 issue(s) (1 suggestion(s) posted"));
}

// A model's replacement code may carry any text, the system's fix marker included: only the
// marker that closes the system's own suggestion says a fix was posted. Here the first run's fix
// for the password carries, as a code comment, the marker of the fix the second run makes for
// the host; the second run posts that fix, and says it posted what is on the pull request.
TEST_F(PostCommand, AFixMarkerInsideReplacementCodeHidesNoFix) {
  const std::vector<std::string> file = {"import os",
                                         "",
                                         "def connect():",
                                         "    host = \"db\"",
                                         "    password = \"hunter2\"",
                                         "    user = \"app\"",
                                         "    return (host, user, password)",
                                         "",
                                         "# end"};
  std::string text;
  for (const auto& line : file) text += line + "\n";
  temp().write("src/config.py", text);
  const std::string hunk =
      "@@ -1,7 +1,9 @@\n import os\n \n def connect():\n+    host = \"db\"\n"
      "+    password = \"hunter2\"\n     user = \"app\"\n     return (host, user, password)\n \n"
      " # end\n";
  praxo::testing::GitHubFake github("ghs-token");
  github.add_file(7, {{"filename", "src/config.py"}, {"status", "modified"}, {"patch", hunk}});
  set("GITHUB_TOKEN", "ghs-token");
  set("GITHUB_API_URL", github.base_url());
  const auto opts = options(
      {"--post", "--fix-suggestions", "--platform", "github", "--pr", "7", "--repo", "octo/app"});
  const auto changes = cli::fetch_post_diff(opts);
  Json findings = consolidated(4, "Hardcoded password in source", std::nullopt);
  findings["findings"][0]["file_path"] = "src/config.py";
  // A copy, taken before the push_back: adding to the array may move its elements, and the two
  // findings are to differ in their line alone.
  Json second = findings["findings"][0];
  second["line_number"] = 5;
  findings["findings"].push_back(second);
  const std::vector<ReviewResult> results = {{"src/config.py", findings.dump(), ""}};
  // The host's fix, as the suggestion posts it: the one line it rewrites.
  praxo::core::fixsmith::CodeFix host_fix;
  // The marker is computed from the path and this fix, so the fix must hold exactly what gets
  // posted: the one rewritten line, not the seven-line window. With the window here the marker
  // would be a different one and the test would prove nothing.
  host_fix.original_lines = {"    host = \"db\""};
  host_fix.fixed_lines = {"    host = os.environ[\"DB_HOST\"]"};
  const std::string host_marker =
      praxo::core::fixsmith::suggestion_marker("src/config.py", host_fix);
  // Each window of three lines either side; the model answers by the line it is asked about.
  std::vector<std::string> host_window(file.begin(), file.begin() + 7);
  host_window[3] = host_fix.fixed_lines[0];
  std::vector<std::string> password_window(file.begin() + 1, file.begin() + 8);
  password_window[3] = "    password = os.environ[\"DB_PASSWORD\"]";
  // Placed right after the password line, so the window comes back one line longer and the host's
  // marker ends up inside the posted replacement code.
  password_window.insert(password_window.begin() + 4, "    # " + host_marker);
  // Answers by the line named in the prompt rather than by the order of calls, since the two
  // findings may be asked about in either order and the same client serves both runs.
  class ByLine : public praxo::core::conduit::Conduit {
   public:
    std::map<std::string, std::string> replies;
    praxo::core::conduit::CompletionResult complete(
        const Json& messages, const praxo::core::conduit::CompleteOptions&) override {
      const std::string prompt = messages[0]["content"];
      for (const auto& [line, reply] : replies) {
        // The line breaks on both sides make it an exact match: "4" does not answer for a line
        // such as 45.
        if (prompt.find("\nLine: " + line + "\n") != std::string::npos) return {.text = reply};
      }
      // Not JSON, so no fix can be read from it; the finding keeps its comment and gets no
      // suggestion.
      return {.text = "no fix"};
    }
  };
  const auto fix_reply = [](const std::vector<std::string>& lines) {
    return Json{{"fixed_lines", lines}, {"confidence", 90}, {"explanation", "From the env."}}
        .dump();
  };
  auto client = std::make_shared<ByLine>();
  client->replies = {{"5", fix_reply(password_window)}};  // no usable fix for the host yet
  const praxo::core::tuning::Tuning config;
  // Captures by reference, so the reply added to the client between the two calls is seen by the
  // second.
  const auto run = [&] {
    std::ostringstream out, err;
    ::testing::internal::CaptureStdout();
    const int status = cli::post_review(
        opts, config, cli::PostInputs{.results = results, .changes = changes, .client = client},
        out, err);
    (void)::testing::internal::GetCapturedStdout();
    return std::make_pair(status, out.str());
  };
  const auto [first_status, first_out] = run();
  EXPECT_EQ(first_status, cli::EXIT_OK) << first_out;
  ASSERT_THAT(github.review_comments(7), SizeIs(3));  // two findings, the password's fix
  // Makes sure the trap is set: the marker of the fix not yet made is already on the pull request,
  // within another fix's code.
  EXPECT_THAT(github.review_comments(7)[2]["body"].get<std::string>(), HasSubstr(host_marker));

  // The password's reply stays in the map, so the second run is given that fix again and has to
  // recognise it as posted, while the host's is new.
  client->replies["4"] = fix_reply(host_window);
  const auto [status, out] = run();
  EXPECT_EQ(status, cli::EXIT_OK) << out;
  const auto comments = github.review_comments(7);
  ASSERT_THAT(comments, SizeIs(4));  // the host's fix, and the password's not a second time
  EXPECT_THAT(comments[3]["body"].get<std::string>(),
              HasSubstr("```suggestion\n    host = os.environ[\"DB_HOST\"]\n```"));
  // Two, although this run added a single suggestion: the password's, still there from the first
  // run, is counted as well.
  EXPECT_THAT(out, HasSubstr("🔧 **Auto-fixable:** 2 issue(s) (2 suggestion(s) posted"));
}

// The job checked out GitHub's merge commit while main had moved three lines on: the fix is
// made from the head's lines, which the suggestion is anchored on, so applying it replaces the
// flagged line and nothing else. A head the checkout lacks is said, never guessed.
TEST_F(PostCommand, FixSuggestionsApplyToTheHeadsLinesOnAMergeCheckout) {
  // A repository is needed here, not just a file, because the head's text is read from a commit
  // that differs from what is checked out.
  praxo::testing::GitCheckout repo(temp().work());
  const std::string tail = "\n\ndef close():\n    pass\n";
  const std::string base = "import os\n\ndef connect():\n    return None\n" + tail;
  const std::string head =
      "import os\n\ndef connect():\n    password = \"hunter2\"\n    return password\n" + tail;
  const std::string head_id =
      praxo::testing::merge_checkout(repo, "src/db.py", base, head, "# one\n# two\n# three\n");
  const std::string hunk =
      "@@ -1,7 +1,8 @@\n import os\n \n def connect():\n-    return None\n"
      "+    password = \"hunter2\"\n+    return password\n \n \n def close():\n";
  praxo::testing::GitHubFake github("ghs-token");
  github.add_file(7, {{"filename", "src/db.py"}, {"status", "modified"}, {"patch", hunk}});
  const auto event = temp().home() / "event.json";
  // Can be called again to name another head: opening the stream empties the file, and the
  // temporary stream is closed at the end of the statement, so the whole text is on disk before
  // the command reads it.
  auto write_event = [&](const std::string& sha) {
    std::ofstream(event) << Json{{"pull_request", {{"number", 7}, {"head", {{"sha", sha}}}}}};
  };
  set("GITHUB_ACTIONS", "true");
  set("GITHUB_REPOSITORY", "octo/app");
  set("GITHUB_EVENT_PATH", event.string());
  set("GITHUB_TOKEN", "ghs-token");
  set("GITHUB_API_URL", github.base_url());
  // No platform, number or repository: they come from the GitHub job's variables and its event
  // file, which also supplies the head commit.
  const auto opts = options({"--post", "--fix-suggestions"});

  std::ostringstream warnings;
  write_event("0123456789abcdef0123456789abcdef01234567");
  // The well-formed id of a commit this repository does not have gives an empty string and a
  // warning that names it; the call does not throw.
  EXPECT_EQ(cli::reviewed_commit(opts, warnings), "");
  EXPECT_THAT(warnings.str(), HasSubstr("git cannot read the pull request's head commit "
                                        "0123456789abcdef0123456789abcdef01234567 from the "
                                        "checkout"));
  write_event(head_id);
  // Emptied so that the check below sees just this call's warnings and not the one expected above.
  warnings.str("");
  const std::string commit = cli::reviewed_commit(opts, warnings);
  EXPECT_EQ(commit, head_id);
  EXPECT_EQ(warnings.str(), "");

  Json finding = consolidated(4, "Hardcoded password in source", std::nullopt);
  finding["findings"][0]["file_path"] = "src/db.py";
  // The model answers for the window it was shown: the head's lines 1 to 7.
  const std::vector<std::string> fixed = {"import os",
                                          "",
                                          "def connect():",
                                          "    password = os.environ[\"DB_PASSWORD\"]",
                                          "    return password",
                                          "",
                                          ""};
  auto client = std::make_shared<praxo::testing::ScriptedConduit>();
  client->reply(Json{{"fixed_lines", fixed},
                     {"confidence", 92},
                     {"explanation", "Read the password from the environment."}}
                    .dump());
  const auto changes = cli::fetch_post_diff(opts);
  const std::vector<ReviewResult> results = {{"src/db.py", finding.dump(), ""}};
  const praxo::core::tuning::Tuning config;
  std::ostringstream out, err;
  ::testing::internal::CaptureStdout();
  // The commit found above is handed on in reviewed_commit; this is what makes the fix start from
  // the head's text instead of the working tree's.
  const int status = cli::post_review(
      opts, config,
      cli::PostInputs{
          .results = results, .changes = changes, .client = client, .reviewed_commit = commit},
      out, err);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, cli::EXIT_OK);
  const auto comments = github.review_comments(7);
  ASSERT_THAT(comments, SizeIs(2)) << out.str() << err.str();
  EXPECT_EQ(comments[1]["line"], 4);
  EXPECT_FALSE(comments[1].contains("start_line"));
  EXPECT_THAT(comments[1]["body"].get<std::string>(),
              HasSubstr("```suggestion\n    password = os.environ[\"DB_PASSWORD\"]\n```"));
}

// The N of the run's bound counts every reviewer the run may start: in a pull-request job each
// definition of the target branch (what is not a definition aside), the checkout's folder unread
// even when it holds more; elsewhere each definition of the folder.
TEST_F(PostCommand, TheReviewerBoundCountsEveryCustomDefinitionTheRunMayLoad) {
  using praxo::core::roster::AgentText;
  // Holds four definitions, three .md and one .yml; notes.txt has the same content and still must
  // not count.
  const std::string folder = (temp().work() / "agents").string();
  std::filesystem::create_directories(folder);
  for (const char* name : {"a.md", "b.md", "c.md", "d.yml", "notes.txt"}) {
    std::ofstream(folder + "/" + name) << "---\nname: x\nrole: reviewer\n---\nYou are X.\n";
  }
  std::vector<AgentText> target;
  // The text is a bare "---", not a complete definition, and each is counted all the same: the
  // bound covers what the run may try to load. README.txt is the entry that is not counted.
  for (int i = 0; i < 24; ++i) target.push_back({"custom" + std::to_string(i) + ".md", "---"});
  target.push_back({"README.txt", "not an agent"});
  // A missing target and an empty one differ. nullopt means no target branch is known, so the
  // folder counts: 4 built in plus its 4 makes 8. An empty list means the target branch has no
  // agents, so the bound stays 4 although the same folder is passed. With the 24 of the target it
  // is 28, not 32.
  const struct {
    const char* name;
    std::string dir;
    std::optional<std::vector<AgentText>> target;
    int64_t bound;
  } cases[] = {
      {"no custom agents", "", std::nullopt, 4},
      {"the checkout's folder, local review", folder, std::nullopt, 8},
      {"the target's 24, the checkout's folder unread", folder, target, 28},
      {"a target without agents", folder, std::vector<AgentText>{}, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::reviewer_bound(c.dir, c.target), c.bound) << c.name;
  }
}

}  // namespace
