#include "praxo_core/core/mender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "praxo_core/core/harbor.hpp"
#include "praxo_core/core/meridian.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/gitlab_fake.hpp"
#include "tests/fakes/hostlink_stub.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tests/fix_suggestions/fake_conduit.hpp"
#include "tests/hostlink/suggestion_apply.hpp"

namespace hl = praxo::core::hostlink;
namespace mender = praxo::core::mender;
using mender::RuvelSummary;
using praxo::core::fixsmith::CodeFix;
using praxo::core::models::AIReview;
using praxo::support::Json;
using praxo::testing::ScriptedConduit;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

const std::vector<std::string> kConfig = {"import os",
                                          "",
                                          "def connect():",
                                          "    host = \"db\"",
                                          "    password = \"hunter2\"",
                                          "    user = \"app\"",
                                          "    return (host, user, password)",
                                          "",
                                          "# end"};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n") + lines[i];
  return out;
}

// Two files; the fixable finding sits in the second, so a position counted over the whole
// diff would land on the wrong line.
const std::string kReadmeSection =
    "diff --git a/docs/readme.md b/docs/readme.md\n--- a/docs/readme.md\n+++ b/docs/readme.md\n"
    "@@ -1,2 +1,3 @@\n # Title\n+More text\n end\n";
const std::string kConfigHunks =
    "@@ -1,8 +1,9 @@\n import os\n \n def connect():\n     host = \"db\"\n"
    "+    password = \"hunter2\"\n     user = \"app\"\n     return (host, user, password)\n \n"
    " # end";
const std::string kDiff = kReadmeSection +
                          "diff --git a/src/config.py b/src/config.py\n--- a/src/config.py\n"
                          "+++ b/src/config.py\n" +
                          kConfigHunks + "\n";

AIReview finding(const std::string& path, int64_t line, const std::string& issue) {
  AIReview f;
  f.file_path = path;
  f.line_number = line;
  f.severity = "high";
  f.issue = issue;
  f.suggestion = "";
  f.agent_name = "elvy";
  return f;
}

const AIReview kSecret = finding("src/config.py", 5, "Hardcoded password in source");
const AIReview kContext = finding("docs/readme.md", 1, "Title is vague");  // context line
const AIReview kWording = finding("docs/readme.md", 2, "Wording");         // added, no pattern

std::vector<std::string> fixed_window() {
  std::vector<std::string> w(kConfig.begin() + 1, kConfig.begin() + 8);
  w[3] = "    password = os.environ[\"DB_PASSWORD\"]";
  return w;
}

std::string good_reply() {
  return Json{{"fixed_lines", fixed_window()},
              {"confidence", 92},
              {"explanation", "Read the password from the environment."}}
      .dump();
}

std::vector<std::string> expected_file() {
  std::vector<std::string> f = kConfig;
  f[4] = "    password = os.environ[\"DB_PASSWORD\"]";
  return f;
}

const std::map<std::string, std::string> kContents = {{"src/config.py", joined(kConfig)}};

// Resolves like the GitHub backend and records every suggestion it is asked to post.
class RecordingHostlink : public praxo::testing::StubHostlink,
                          public hl::SuggestedChangePoster,
                          public hl::ApplySuggestionPoster {
 public:
  hl::DiffPosition resolve_position(const std::string& file_path, int64_t line_number,
                                    const std::string& diff) override {
    diffs.push_back(diff);
    if (throw_on_resolve || diffs.size() > resolves_allowed)
      throw std::runtime_error("no position");
    return hl::translate_github_position(file_path, line_number, diff);
  }
  bool post_suggested_change(int64_t, const hl::DiffPosition& p, const CodeFix& f) override {
    return record("github", p, f);
  }
  bool post_apply_suggestion(int64_t, const hl::DiffPosition& p, const CodeFix& f) override {
    return record("gitlab", p, f);
  }
  std::vector<bool> post_suggested_changes(
      int64_t pr_id, const std::vector<hl::SuggestedChange>& changes) override {
    batches.push_back(changes.size());
    return hl::SuggestedChangePoster::post_suggested_changes(pr_id, changes);
  }
  std::string own_account() override { return account; }
  std::vector<Json> get_existing_comments(int64_t) override {
    if (listing_throws) throw std::runtime_error("connection reset");
    if (listing_fails) failed_listings.push_back("pulls/7/comments");
    return listing_fails ? std::vector<Json>{} : existing;
  }
  hl::SuggestedChangePoster* suggested_changes() override { return github ? this : nullptr; }
  hl::ApplySuggestionPoster* apply_suggestions() override { return gitlab ? this : nullptr; }

  bool github = true, gitlab = true, result = true, throw_on_post = false, throw_on_resolve = false;
  bool listing_fails = false, listing_throws = false;
  std::string account = "praxo-bot";
  std::vector<Json> existing;
  std::vector<std::string> diffs, ops;
  std::vector<std::size_t> batches;
  std::size_t resolves_allowed = SIZE_MAX;
  std::vector<hl::DiffPosition> positions;

 private:
  bool record(const std::string& op, const hl::DiffPosition& p, const CodeFix&) {
    ops.push_back(op);
    positions.push_back(p);
    if (throw_on_post) throw std::runtime_error("connection reset");
    return result;
  }
};

class MenderTest : public praxo::testing::TempHomeTest {
 protected:
  ScriptedConduit client;
  RecordingHostlink link;
  praxo::testing::LogCapture log{"praxo_core.core.mender"};

  RuvelSummary run(const std::vector<AIReview>& findings, const std::string& platform = "github",
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    return mender::run_ruvel_analysis(findings, kDiff, kContents, client, link, 7, platform,
                                      deadline);
  }
};

}  // namespace

TEST(RuvelSummaryTest, Markdown) {
  struct Case {
    RuvelSummary s;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 0, 0, 0, 0}, "🤖 **Ruvel Analysis:** No findings to review."},
           {{2, 1, 0, 1, 3},
            "🔧 **Auto-fixable:** 2 issue(s) (1 suggestion(s) posted — click to apply)\n"
            "⚠️ **Needs manual review:** 1 issue(s)"},
           {{0, 0, 4, 0, 4},
            "❌ **Unfixable:** 4 issue(s) (code not in diff or insufficient context)"},
           {{1, 2, 3, 0, 6},
            "🔧 **Auto-fixable:** 1 issue(s) (0 suggestion(s) posted — click to apply)\n"
            "⚠️ **Needs manual review:** 2 issue(s)\n"
            "❌ **Unfixable:** 3 issue(s) (code not in diff or insufficient context)"},
           {{0, 0, 0, 0, 5}, ""},
           {{2, 0, 0, 1, 5, 3, 1},
            "🔧 **Auto-fixable:** 2 issue(s) (1 suggestion(s) posted — click to apply)\n"
            "⏱️ **Not done in time:** 3 issue(s) (no fix generated before the deadline)\n"
            "❌ **Not posted:** 1 suggestion(s) (not on the pull request)"}}) {
    EXPECT_EQ(c.s.to_markdown(), c.expected);
  }
}

TEST_F(MenderTest, CountsEachPathAndCallsTheModelOnlyForFixableFindings) {
  EXPECT_EQ(run({}), (RuvelSummary{0, 0, 0, 0, 0}));
  client.reply(good_reply());
  // A finding whose file has no content reaches generation and fails its line check.
  AIReview no_content = kSecret;
  no_content.file_path = "config.py";  // substring of the diff path, absent from the contents
  EXPECT_EQ(run({kSecret, kContext, kWording, no_content}), (RuvelSummary{1, 2, 1, 1, 4}));
  EXPECT_EQ(client.calls.size(), 1U);
  EXPECT_THAT(link.ops, ElementsAre("github"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

// A reply without a usable fix leaves the finding to a person; a model that failed gave no fix
// at all, which is counted apart, with why, and not passed off as a manual review.
TEST_F(MenderTest, GeneratorFailuresAreCountedApartFromManualReview) {
  client.reply("not json");
  client.reply_with([]() -> praxo::core::conduit::CompletionResult {
    throw praxo::core::conduit::ProviderError("upstream down", "openrouter", 502);
  });
  const RuvelSummary summary = run({kSecret, kSecret});
  EXPECT_EQ(summary, (RuvelSummary{0, 1, 0, 0, 2, 0, 0, 1, "HTTP 502"}));
  EXPECT_THAT(summary.to_markdown(),
              ::testing::HasSubstr("❌ **Not generated:** 1 issue(s) (the model failed: HTTP 502)"));
  EXPECT_THAT(link.ops, IsEmpty());
}

TEST_F(MenderTest, PlatformSelectsTheOperation) {
  for (const auto& [platform, op] :
       std::vector<std::pair<std::string, std::string>>{{"gitlab", "gitlab"},
                                                        {"GitLab", "github"},
                                                        {"bitbucket", "github"},
                                                        {"github", "github"}}) {
    client.reply(good_reply());
    EXPECT_EQ(run({kSecret}, platform), (RuvelSummary{1, 0, 0, 1, 1})) << platform;
    EXPECT_EQ(link.ops.back(), op) << platform;
  }
}

// GitHub gets the run's suggestions in one hand-over (one review), each distinct fix once.
TEST_F(MenderTest, TheRunsSuggestionsAreHandedOverTogether) {
  std::vector<std::string> other = fixed_window();
  other[3] = "    password = read_secret(\"db\")";
  client.reply(good_reply());
  client.reply(
      Json{{"fixed_lines", other}, {"confidence", 90}, {"explanation", "Ask the vault."}}.dump());
  client.reply(good_reply());  // a third finding brings the first fix again
  EXPECT_EQ(run({kSecret, kSecret, kSecret}), (RuvelSummary{3, 0, 0, 3, 3}));
  EXPECT_THAT(link.batches, ElementsAre(2U));
  EXPECT_THAT(link.ops, ElementsAre("github", "github"));
  // GitLab's suggestions stay one request each.
  link.ops.clear();
  client.reply(good_reply());
  EXPECT_EQ(run({kSecret}, "gitlab"), (RuvelSummary{1, 0, 0, 1, 1}));
  EXPECT_THAT(link.batches, ElementsAre(2U));
  EXPECT_THAT(link.ops, ElementsAre("gitlab"));
}

TEST_F(MenderTest, PostingFailuresKeepTheCountsAndRaisingOnesAreLogged) {
  client.reply(good_reply());
  link.result = false;
  EXPECT_EQ(run({kSecret}), (RuvelSummary{1, 0, 0, 0, 1, 0, 1}));
  EXPECT_THAT(log.lines(), IsEmpty());  // the backend logs its own failed request

  client.reply(good_reply());
  link.throw_on_post = true;
  EXPECT_EQ(run({kSecret}), (RuvelSummary{1, 0, 0, 0, 1, 0, 1}));
  client.reply(good_reply());
  link.gitlab = false;
  EXPECT_EQ(run({kSecret}, "gitlab"), (RuvelSummary{1, 0, 0, 0, 1, 0, 1}));
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING Fix suggestion for src/config.py:5 could not be posted: "
                          "connection reset",
                          "WARNING Fix suggestion for src/config.py:5 could not be posted: the "
                          "backend offers no apply suggestions"));
}

// A listing that could not be read (named by the backend, or thrown), or an account the platform
// did not name, is no empty listing: a fix posted by an earlier run could not be told from a new
// one, so none is posted, and each is counted as not posted.
TEST_F(MenderTest, AnUnreadListingPostsNoFix) {
  for (const char* cause : {"named", "thrown", "unknown account"}) {
    link.listing_fails = cause == std::string("named");
    link.listing_throws = cause == std::string("thrown");
    link.account = cause == std::string("unknown account") ? "" : "praxo-bot";
    client.reply(good_reply());
    client.reply(good_reply());
    EXPECT_EQ(run({kSecret, kSecret}), (RuvelSummary{2, 0, 0, 0, 2, 0, 2})) << cause;
    EXPECT_THAT(link.ops, IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAre("WARNING Fix suggestions not posted on PR 7: the "
                                         "comments already there could not be read"));
    log.clear();
  }
}

// A fix marker counts only where it closes one of the system's own comments: the same line in
// the code of another suggestion, or in someone else's comment, hides no fix.
TEST_F(MenderTest, OnlyAMarkerClosingTheSystemsCommentHoldsAFix) {
  CodeFix fix;
  fix.original_lines = {"    password = \"hunter2\""};
  fix.fixed_lines = {"    password = os.environ[\"DB_PASSWORD\"]"};
  const std::string marker =
      praxo::core::fixsmith::suggestion_marker("src/config.py", fix);  // the fitted fix's
  const auto comment = [](const std::string& login, const std::string& body) {
    return Json{{"user", {{"login", login}}}, {"body", body}};
  };
  link.existing = {comment("praxo-bot", "Other fix.\n\n```suggestion\n" + marker +
                                            "\n```\n\n*🤖 Ruvel suggestion (confidence: 90%)*\n\n"
                                            "[//]: # (praxo:fix:00000000deadbeef)\n"),
                   comment("someone", "Copied.\n\n" + marker)};
  client.reply(good_reply());
  EXPECT_EQ(run({kSecret}), (RuvelSummary{1, 0, 0, 1, 1}));
  EXPECT_THAT(link.ops, ElementsAre("github"));
  // Where it closes the system's own suggestion, the fix stands from the earlier run.
  link.existing.push_back(comment("praxo-bot", "Fixed.\n\n*note*\n\n" + marker));
  link.ops.clear();
  client.reply(good_reply());
  EXPECT_EQ(run({kSecret}), (RuvelSummary{1, 0, 0, 1, 1}));
  EXPECT_THAT(link.ops, IsEmpty());
}

// Generator calls that hang end by the run's deadline, a few at a time; nothing starts after
// it, and what was not made is counted, never posted or taken for unfixable.
TEST_F(MenderTest, FixesAreMadeInRoundsUnderOneDeadline) {
  class HungConduit : public praxo::core::conduit::Conduit {
   public:
    std::atomic<int> calls{0};
    std::atomic<bool> every_call_had_the_deadline{true};
    praxo::core::conduit::CompletionResult complete(
        const Json&, const praxo::core::conduit::CompleteOptions& options) override {
      ++calls;
      if (!options.deadline) {
        every_call_had_the_deadline = false;
        throw std::runtime_error("no deadline");
      }
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(*options.deadline))));
      throw praxo::core::conduit::ProviderTimeoutError("timed out", "openai", 0);
    }
  } hung;
  const std::vector<AIReview> twenty(20, kSecret);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::milliseconds(300);
  const RuvelSummary s =
      mender::run_ruvel_analysis(twenty, kDiff, kContents, hung, link, 7, "github", deadline);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline + std::chrono::seconds(1));
  EXPECT_EQ(s, (RuvelSummary{0, 0, 0, 0, 20, 20, 0}));
  EXPECT_EQ(hung.calls.load(), static_cast<int>(mender::FIX_ROUND_SIZE));
  EXPECT_TRUE(hung.every_call_had_the_deadline.load());
  EXPECT_THAT(link.ops, IsEmpty());
  EXPECT_THAT(s.to_markdown(), ::testing::HasSubstr("⏱️ **Not done in time:** 20 issue(s)"));
}

TEST_F(MenderTest, PositionErrorsEndTheRun) {
  client.reply(good_reply());
  link.throw_on_resolve = true;
  EXPECT_THAT([&] { (void)run({kSecret}); },
              ThrowsMessage<std::runtime_error>(StrEq("no position")));
  // The fixes of the findings before the error still reach the pull request.
  link.throw_on_resolve = false;
  link.diffs.clear();
  link.resolves_allowed = 1;
  client.reply(good_reply());
  client.reply(good_reply());
  EXPECT_THAT(
      [&] {
        (void)run({kSecret, kSecret});
      },
      ThrowsMessage<std::runtime_error>(StrEq("no position")));
  EXPECT_THAT(link.batches, ElementsAre(1U));
  EXPECT_THAT(link.ops, ElementsAre("github"));
}

TEST_F(MenderTest, PositionCountsWithinTheFindingsOwnFile) {
  client.reply(good_reply());
  (void)run({kSecret});
  EXPECT_THAT(link.diffs, ElementsAre(kConfigHunks));
  ASSERT_EQ(link.positions.size(), 1U);
  EXPECT_EQ(link.positions[0].position, 5);  // 12 when counted over the whole diff
  EXPECT_EQ(mender::detail::file_section("src/config.py", kDiff), kConfigHunks);
  EXPECT_EQ(mender::detail::file_section("config.py", kDiff), kDiff);
  // A diff without "diff --git" lines still ends the section at the next file's headers.
  EXPECT_EQ(mender::detail::file_section("a.py",
                                         "--- a/a.py\n+++ b/a.py\n@@ -1 +1 @@\n+x\n"
                                         "--- a/b.py\n+++ b/b.py\n@@ -1 +1 @@\n+y\n"),
            "@@ -1 +1 @@\n+x");
}

TEST_F(MenderTest, GitHubSuggestionAppliesToTheFile) {
  praxo::testing::GitHubFake github{"ghp_token"};
  // The platform takes comments only on lines of the pull request's diff.
  github.add_file(7,
                  {{"filename", "src/config.py"}, {"status", "modified"}, {"patch", kConfigHunks}});
  praxo::core::harbor::Harbor harbor{"ghp_token", "octo/app", github.base_url()};
  client.reply(good_reply());
  const RuvelSummary s = mender::run_ruvel_analysis({kSecret, kContext, kWording}, kDiff, kContents,
                                                    client, harbor, 7);
  EXPECT_EQ(s, (RuvelSummary{1, 1, 1, 1, 3}));
  const auto comments = github.review_comments(7);
  ASSERT_EQ(comments.size(), 1U);
  EXPECT_EQ(comments[0]["path"], "src/config.py");
  EXPECT_EQ(praxo::testing::apply_suggestion(kConfig, comments[0]), expected_file());
  EXPECT_EQ(s.to_markdown(),
            "🔧 **Auto-fixable:** 1 issue(s) (1 suggestion(s) posted — click to apply)\n"
            "⚠️ **Needs manual review:** 1 issue(s)\n"
            "❌ **Unfixable:** 1 issue(s) (code not in diff or insufficient context)");
}

TEST_F(MenderTest, GitLabSuggestionAppliesToTheFile) {
  praxo::testing::GitLabFake gitlab{"glpat-token", "group/app"};
  gitlab.add_version(
      7, {{"base_commit_sha", "b"}, {"start_commit_sha", "s"}, {"head_commit_sha", "h"}});
  praxo::core::meridian::Meridian lab{"glpat-token", "group/app", gitlab.base_url(), "pat"};
  client.reply(good_reply());
  EXPECT_EQ(mender::run_ruvel_analysis({kSecret}, kDiff, kContents, client, lab, 7, "gitlab"),
            (RuvelSummary{1, 0, 0, 1, 1}));
  const auto sent =
      gitlab.requests_to("POST", "/api/v4/projects/group%2Fapp/merge_requests/7/discussions");
  ASSERT_EQ(sent.size(), 1U);
  const Json body = Json::parse(sent[0].body);
  const std::string text = body["body"];
  EXPECT_EQ(body["position"]["new_path"], "src/config.py");
  const int64_t line = body["position"]["new_line"];
  // GitLab replaces the lines "-A" above to "+B" below the commented line.
  const std::size_t open = text.find("```suggestion:-");
  ASSERT_NE(open, std::string::npos);
  const std::string fence = text.substr(open + 15, text.find('\n', open) - open - 15);
  const int64_t above = std::stoll(fence.substr(0, fence.find('+')));
  const int64_t below = std::stoll(fence.substr(fence.find('+') + 1));
  EXPECT_EQ(praxo::testing::replace_lines(kConfig, line - above, line + below,
                                          praxo::testing::suggestion_lines(text)),
            expected_file());
}

namespace {

std::string reply_of(const std::vector<std::string>& fixed) {
  return Json{{"fixed_lines", fixed}, {"confidence", 90}, {"explanation", "Fixed."}}.dump();
}

std::vector<std::string> with(std::vector<std::string> lines, std::size_t at,
                              const std::vector<std::string>& replacement) {
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(),
               replacement.end());
  return lines;
}

}  // namespace

// The window the model is shown is lines 2-8; only a reply that rewrites it as a whole says which
// lines its text belongs to.
TEST_F(MenderTest, ASuggestionReplacesOnlyTheLinesItRewrites) {
  const std::vector<std::string> window(kConfig.begin() + 1, kConfig.begin() + 8);
  const std::string env = "    password = os.environ[\"DB_PASSWORD\"]";
  const std::vector<std::string> fixed = fixed_window();
  struct Case {
    std::string name;
    std::vector<std::string> fixed;
    std::optional<std::vector<std::string>> file;  // nullopt: no suggestion
  };
  const std::vector<Case> cases = {
      {"the changed line alone", {env}, std::nullopt},
      {"the window without its first line",
       std::vector<std::string>(fixed.begin() + 1, fixed.end()), std::nullopt},
      {"the window unchanged", window, std::nullopt},
      {"one line changed", fixed, expected_file()},
      {"a line added", with(window, 3, {"    # read at start-up", env}),
       with(kConfig, 4, {"    # read at start-up", env})},
      {"a line removed", with(window, 3, {}), with(kConfig, 4, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    praxo::testing::GitHubFake github{"ghp_token"};
    github.add_file(
        7, {{"filename", "src/config.py"}, {"status", "modified"}, {"patch", kConfigHunks}});
    praxo::core::harbor::Harbor harbor{"ghp_token", "octo/app", github.base_url()};
    const std::size_t logged = log.lines().size();
    client.reply(reply_of(c.fixed));
    const RuvelSummary s =
        mender::run_ruvel_analysis({kSecret}, kDiff, kContents, client, harbor, 7);
    const auto comments = github.review_comments(7);
    if (!c.file) {
      EXPECT_EQ(s, (RuvelSummary{0, 1, 0, 0, 1}));
      EXPECT_THAT(comments, IsEmpty());
      ASSERT_EQ(log.lines().size(), logged + 1);
      EXPECT_THAT(log.lines().back(),
                  ::testing::StartsWith("WARNING Fix for src/config.py:5 not suggested: "));
      continue;
    }
    EXPECT_EQ(s, (RuvelSummary{1, 0, 0, 1, 1}));
    ASSERT_EQ(comments.size(), 1U);
    EXPECT_EQ(praxo::testing::apply_suggestion(kConfig, comments[0]), *c.file);
    EXPECT_EQ(log.lines().size(), logged);
  }
  EXPECT_THAT(log.lines(),
              ::testing::Contains("WARNING Fix for src/config.py:5 not suggested: its 1 line(s) "
                                  "do not rewrite lines 2-8 as asked"));
}

// A CI job runs on every push: a fix posted once stays the one suggestion, and a person's comment
// that copies its marker does not stand in for it.
TEST_F(MenderTest, AFixIsSuggestedOncePerPullRequest) {
  const CodeFix posted{.original_lines = {kConfig[4]},
                       .fixed_lines = {expected_file()[4]},
                       .start_line = 5,
                       .end_line = 5,
                       .confidence = 92,
                       .explanation = ""};
  const std::string marker = praxo::core::fixsmith::suggestion_marker("src/config.py", posted);

  praxo::testing::GitHubFake github{"ghp_token"};
  github.add_file(7,
                  {{"filename", "src/config.py"}, {"status", "modified"}, {"patch", kConfigHunks}});
  (void)github.add_review_comment(7, {{"path", "src/config.py"},
                                      {"line", 5},
                                      {"side", "RIGHT"},
                                      {"body", "same here\n" + marker},
                                      {"user", {{"login", "mallory"}}}});
  praxo::core::harbor::Harbor harbor{"ghp_token", "octo/app", github.base_url()};
  for (int run = 0; run < 2; ++run) {
    client.reply(good_reply());
    EXPECT_EQ(mender::run_ruvel_analysis({kSecret}, kDiff, kContents, client, harbor, 7),
              (RuvelSummary{1, 0, 0, 1, 1}));
  }
  const auto comments = github.review_comments(7);
  ASSERT_EQ(comments.size(), 2U);
  EXPECT_EQ(comments[1]["user"]["login"], "praxo-bot");
  EXPECT_THAT(comments[1]["body"].get<std::string>(), ::testing::EndsWith(marker + "\n"));

  praxo::testing::GitLabFake gitlab{"glpat-token", "group/app"};
  gitlab.add_version(
      7, {{"base_commit_sha", "b"}, {"start_commit_sha", "s"}, {"head_commit_sha", "h"}});
  praxo::core::meridian::Meridian lab{"glpat-token", "group/app", gitlab.base_url(), "pat"};
  for (int run = 0; run < 2; ++run) {
    client.reply(good_reply());
    EXPECT_EQ(mender::run_ruvel_analysis({kSecret}, kDiff, kContents, client, lab, 7, "gitlab"),
              (RuvelSummary{1, 0, 0, 1, 1}));
  }
  const auto sent =
      gitlab.requests_to("POST", "/api/v4/projects/group%2Fapp/merge_requests/7/discussions");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_THAT(Json::parse(sent[0].body)["body"].get<std::string>(),
              ::testing::EndsWith(marker + "\n"));
}
