/*
 * Checks how a new review's findings are compared with the comments posted earlier on a pull
 * request, and which threads are then answered and closed. The fixture fills a fake GitHub with
 * four earlier findings in different states. The service reads them through the real GitHub
 * adapter pointed at that fake, and records results in the temporary work directory. Tests compare
 * the returned counts with the threads, replies and stored records afterwards; repeated runs go
 * through new service objects, so only the fake and the directory carry state between them. The
 * last tests cover the adapter factory and the reply wording by themselves.
 */
#include "praxo_core/comments/resolution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "praxo_core/comments/archive.hpp"
#include "praxo_core/comments/cellar.hpp"
#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/comments/resolve.hpp"
#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/comments/wharf.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace rs = praxo::comments::resolution;
namespace wharf = praxo::comments::wharf;
namespace cm = praxo::comments::models;
using cm::Platform;
using praxo::comments::fingerprint::fingerprint;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builds the body of a comment as the system posts it. The hidden last line carries the
// fingerprint, which ties the comment to a finding.
std::string marker(const std::string& fp) {
  return "**[LOW] x**\n\n\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:" + fp + ")";
}

// Four earlier findings: a still reported (one line off), b fixed, c dismissed in its thread
// (reply tracking answered a reply and closed it), d closed by an earlier run (its thread
// resolved, its marker in the reply); plus people's comments.
class Resolution : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // A fixed moment, 50 times 365 days after the clock's epoch, keeps the time in d's marker the
    // same on each run.
    const auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
    // The returned ids are kept because the replies, the thread states and the checks in the tests
    // refer to a comment by its id.
    a = github.add_review_comment(7, {{"body", marker(fp_a)}, {"path", "a.py"}, {"line", 10}});
    b = github.add_review_comment(7, {{"body", marker(fp_b)}, {"path", "b.py"}, {"line", 20}});
    c = github.add_review_comment(7, {{"body", marker(fp_c)}, {"path", "c.py"}, {"line", 30}});
    d = github.add_review_comment(7, {{"body", marker(fp_d)}, {"path", "d.py"}, {"line", 40}});
    (void)github.add_review_comment(
        7, {{"in_reply_to_id", d},
            {"body", "\u2705 done\n\n" +
                         praxo::comments::waymark::make_sentinel("auto_resolved", fp_d, at)}});
    // A marker in the reply is not the whole state: the thread must be resolved as well. A later
    // test reopens this thread, and d then counts as remaining.
    github.set_thread_resolved(d, true);
    // People's comments, one carrying a copy of the system's marker, are no findings of it.
    (void)github.add_review_comment(
        7, {{"body", "nice"}, {"path", "e.py"}, {"line", 1}, {"user", {{"login", "maint"}}}});
    (void)github.add_review_comment(7, {{"body", marker(fingerprint("f.py", 2))},
                                        {"path", "f.py"},
                                        {"line", 2},
                                        {"user", {{"login", "mallory"}}}});
    (void)github.add_review_comment(
        7, {{"in_reply_to_id", c}, {"body", "Intended."}, {"user", {{"login", "dana"}}}});
    (void)github.add_review_comment(
        7, {{"in_reply_to_id", c}, {"body", "Understood, left as it is.\n\n[//]: # (praxo:ack)"}});
    // With the thread closed and no auto_resolved marker in it, c counts as discussed and not as
    // fixed in the summaries below.
    github.set_thread_resolved(c, true);
    // Only b gets a local record. It starts as unresolved, so the first test can see that closing
    // the thread also clears it from the store.
    praxo::comments::archive::PerPRCommentStore store(temp().work());
    store.save_finding("github", 7, "b.py", fp_b, std::to_string(b), 20, "body");
  }
  // Each call makes a new service, so a second run in a test cannot lean on anything the first one
  // held in memory.
  rs::CommentResolutionService service() {
    return rs::CommentResolutionService(temp().work().string(), [this](Platform p) {
      EXPECT_EQ(p, Platform::GITHUB);
      // The real adapter talks to the fake's address, so requests, permissions and thread states
      // are exercised, not only the counting.
      return std::make_shared<wharf::Harbor>("tok", "", github.base_url());
    });
  }
  praxo::testing::GitHubFake github{"tok", "acme", "shop"};
  // The fingerprints are derived from the path and line of the comments posted in SetUp; the two
  // must be changed together.
  const std::string fp_a = praxo::comments::fingerprint::fingerprint("a.py", 10);
  const std::string fp_b = praxo::comments::fingerprint::fingerprint("b.py", 20);
  const std::string fp_c = praxo::comments::fingerprint::fingerprint("c.py", 30);
  const std::string fp_d = praxo::comments::fingerprint::fingerprint("d.py", 40);
  int64_t a = 0, b = 0, c = 0, d = 0;
};

TEST_F(Resolution, NewReviewResolvesWhatItNoLongerReports) {
  const Json findings = Json::array({{{"file_path", "a.py"}, {"line_number", 11}}});
  const auto summary = service().process_new_review(Platform::GITHUB, "acme", "shop", 7, findings,
                                                    "abc1234def5678", "Dana\nDev");
  // The two fixed ones are b, closed by this run, and d, closed earlier. The discussed one is c
  // and the remaining one is a.
  EXPECT_EQ(summary,
            (rs::ResolutionSummary{.fixed_count = 2, .discussed_count = 1, .remaining_count = 1}));
  EXPECT_TRUE(github.thread_resolved(b));
  EXPECT_FALSE(github.thread_resolved(a));
  // Replies are appended to the fake's comments, so the last one is what this run wrote.
  const Json answer = github.review_comments(7).back();
  EXPECT_EQ(answer["in_reply_to_id"], b);
  const std::string body = answer["body"];
  // The visible sentence ends at the first blank line, with the hidden marker after it. The commit
  // is cut to twelve characters, abc1234def56, and the line break in the author's name has become
  // a space.
  EXPECT_EQ(body.substr(0, body.find("\n\n")),
            "\u2705 Resolved: this finding is no longer reported as of commit abc1234def56 "
            "(Dana Dev).");
  EXPECT_THAT(body, HasSubstr("[//]: # (praxo:state=auto_resolved:fp=" + fp_b + ":ts="));

  praxo::comments::cellar::CommentCellar cellar(temp().work());
  // The cellar is keyed by owner and name joined with a slash, while the store below takes only
  // the platform and the number.
  const auto summary_record = cellar.get_summary_for_pr("github", "acme/shop", 7);
  ASSERT_TRUE(summary_record.has_value());
  EXPECT_EQ(summary_record->total_issues, 4);
  EXPECT_EQ(summary_record->fixed_count, 2);
  // Starts as false so that a missing record for b fails the test just like a record in the wrong
  // state.
  bool b_recorded = false;
  for (const auto& comment : cellar.get_comments_for_pr("github", "acme/shop", 7)) {
    if (comment.finding_fingerprint == fp_b) {
      b_recorded = comment.state == cm::CommentState::AUTO_RESOLVED;
    }
  }
  EXPECT_TRUE(b_recorded);
  praxo::comments::archive::PerPRCommentStore store(temp().work());
  EXPECT_THAT(store.get_unresolved_fingerprints("github", 7), IsEmpty());

  // A second run finds b closed and answers nothing again.
  const std::size_t comments = github.review_comments(7).size();
  // The counts stay the same, because b moves from being closed now to having been closed before.
  // The unchanged number of comments shows that it is not answered twice.
  EXPECT_EQ(service().process_new_review(Platform::GITHUB, "acme", "shop", 7, findings), summary);
  EXPECT_THAT(github.review_comments(7), SizeIs(comments));
}

TEST_F(Resolution, ScanCountsWithoutTouchingThePlatform) {
  // Without new findings nothing can be judged as fixed, so a and b both remain; d is the fixed
  // one and c the discussed one.
  EXPECT_EQ(service().process_pr_scan(Platform::GITHUB, "acme", "shop", 7),
            (rs::ResolutionSummary{.fixed_count = 1, .discussed_count = 1, .remaining_count = 2}));
  EXPECT_THAT(github.requests_to("POST", "/repos"), IsEmpty());
  // GraphQL queries are sent by POST too, so the absence of POST requests cannot be demanded here.
  // The check looks for the mutation that would close a thread.
  for (const auto& r : github.requests_to("POST", "/graphql")) {
    EXPECT_THAT(r.body, Not(HasSubstr("resolveReviewThread")));
  }
}

TEST_F(Resolution, UnreadableFindingsResolveNothing) {
  struct Case {
    Json findings;
    std::string message;
  };
  // Accepting such input as an empty list of findings would close the open threads as fixed, so
  // each form is refused with its own message. Entries are counted from 0: in the third case the
  // first entry is fine and the second is reported as entry 1.
  const std::vector<Case> cases = {
      {Json::object({{"files", 1}}),
       "new findings must be a JSON list of findings or the report of 'praxo review --format "
       "json', got dict"},
      {Json{{"results", Json::array({{{"file_path", "[diff-limit]"}, {"finding", nullptr}}})}},
       "new findings: the review refused the diff for its size and reports nothing to compare"},
      {Json::array({{{"file_path", "a.py"}, {"line_number", 1}}, {{"issue", "x"}}}),
       "new findings: entry 1 has neither a fingerprint nor a file_path with a line_number"},
      {Json::array({{{"file_path", "a.py"}, {"line_number", -1}}}),
       "new findings: entry 0 has neither a fingerprint nor a file_path with a line_number"},
      // What `praxo review --format json` prints when the review failed: no finding of it
      // means no finding was reported.
      {Json{{"error", "cannot reach the AI provider"}},
       "new findings: the report is of a review that failed (cannot reach the AI provider): it "
       "has no findings to compare"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(
        [&] {
          (void)service().process_new_review(Platform::GITHUB, "acme", "shop", 7, c.findings);
        },
        ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
  }
  // The findings are checked before the platform is contacted, so a refused input leaves no
  // request behind, not even a read.
  EXPECT_THAT(github.requests(), IsEmpty());
  // The findings may come wrapped, and a fingerprint stands for itself.
  const Json wrapped = {
      {"findings", Json::array({{{"fingerprint", fp_a}}, {{"fingerprint", fp_b}}})}};
  // Both fingerprints match open findings, so a and b remain, d is the fixed one and c the
  // discussed one. No path or line is needed when an entry has a fingerprint.
  EXPECT_EQ(service().process_new_review(Platform::GITHUB, "acme", "shop", 7, wrapped),
            (rs::ResolutionSummary{.fixed_count = 1, .discussed_count = 1, .remaining_count = 2}));
}

// The report `praxo review --format json` writes: what it could not judge (a reviewer that
// failed, a file whose review failed) keeps its earlier findings open.
TEST_F(Resolution, TheReviewReportLeavesAloneWhatItCouldNotJudge) {
  // A fifth finding, whose body names the reviewer Elvy. It is matched by reviewer with the failed
  // agent "elvy" in the report, since its file has no error entry there.
  const std::string fp_e = praxo::comments::fingerprint::fingerprint("e.py", 5);
  const int64_t e = github.add_review_comment(
      7,
      {{"body",
        "**[HIGH] y**\n\n*Elvy \u00B7 Security*\n\n\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:" +
            fp_e + ")"},
       {"path", "e.py"},
       {"line", 5}});
  // Comes from another reviewer than the failed one. It is used twice: first as a reported
  // finding, then as a suppressed one.
  const Json a_finding = {{"file_path", "a.py"}, {"line_number", 11}, {"agent_name", "tovi"}};
  Json report = {
      {"results",
       Json::array(
           {{{"file_path", "a.py"}, {"response", "{}"}, {"error", ""}, {"finding", a_finding}},
            {{"file_path", "b.py"},
             {"response", ""},
             {"error", "timed out"},
             {"finding", nullptr}}})},
      {"verdict", "degraded"},
      {"suppressed", Json::array()},
      {"failed_agents", Json::array({{{"name", "elvy"}, {"reason", "timed out"}}})}};
  // Neither b nor e is reported, yet both stay open: b because its file ended in an error, e
  // because its reviewer failed. With a that makes three remaining, next to d as fixed and c as
  // discussed.
  EXPECT_EQ(service().process_new_review(Platform::GITHUB, "acme", "shop", 7, report),
            (rs::ResolutionSummary{.fixed_count = 1, .discussed_count = 1, .remaining_count = 3}));
  EXPECT_FALSE(github.thread_resolved(b));
  EXPECT_FALSE(github.thread_resolved(e));

  // The next review judged everything: b and e are gone, a is set aside as noise, not fixed.
  report["results"] = Json::array();
  report["failed_agents"] = Json::array();
  report["suppressed"] = Json::array({{{"file_path", "a.py"},
                                       {"line_number", 11},
                                       {"filter", "test-file"},
                                       {"finding", a_finding}}});
  // Fixed are b, e and the earlier d. The suppressed a counts as remaining: a filter has hidden
  // it, which says nothing about the code having changed.
  EXPECT_EQ(service().process_new_review(Platform::GITHUB, "acme", "shop", 7, report),
            (rs::ResolutionSummary{.fixed_count = 3, .discussed_count = 1, .remaining_count = 1}));
  EXPECT_TRUE(github.thread_resolved(b));
  EXPECT_TRUE(github.thread_resolved(e));
  EXPECT_FALSE(github.thread_resolved(a));
}

// A GitHub whose review threads will not close for one comment.
class StuckThreads : public wharf::Harbor {
 public:
  StuckThreads(std::string base, std::string stuck)
      : Harbor("tok", "", std::move(base)), stuck_(std::move(stuck)) {}
  bool resolve_comment(const std::string& owner, const std::string& name, int64_t pr,
                       const std::string& id, const std::optional<std::string>& thread) override {
    // For the stuck comment the && stops before the base class is called, so no request is sent
    // and the caller sees a plain false. Other ids go through the real adapter.
    return id != stuck_ && Harbor::resolve_comment(owner, name, pr, id, thread);
  }

 private:
  std::string stuck_;
};

TEST_F(Resolution, AThreadThatWillNotCloseGetsNoWordAndIsTriedAgain) {
  // Nothing is reported any more; a's thread will not close, b's does.
  rs::CommentResolutionService stuck(temp().work().string(), [this](Platform) {
    return std::make_shared<StuckThreads>(github.base_url(), std::to_string(a));
  });
  auto summary = stuck.process_new_review(Platform::GITHUB, "acme", "shop", 7, Json::array());
  // The two fixed ones are b and the earlier d. The refused a stays in the remaining count and is
  // named by its id, so a caller can report it.
  EXPECT_EQ(summary.fixed_count, 2);
  EXPECT_EQ(summary.remaining_count, 1);
  EXPECT_EQ(summary.unresolved_comment_ids, std::vector<std::string>{std::to_string(a)});
  EXPECT_FALSE(github.thread_resolved(a));
  EXPECT_TRUE(github.thread_resolved(b));
  // A reply saying "resolved" in a thread that is still open would be untrue, so none may be
  // posted. Comments that are no replies yield a null here, which never equals the id.
  for (const Json& c : github.review_comments(7)) EXPECT_NE(c.value("in_reply_to_id", Json()), a);
  praxo::comments::cellar::CommentCellar cellar(temp().work());
  for (const auto& comment : cellar.get_comments_for_pr("github", "acme/shop", 7)) {
    // The refused finding must not be recorded locally either, since a record of it as closed
    // would contradict the open thread.
    EXPECT_NE(comment.finding_fingerprint, fp_a);
  }
  // The next run closes it.
  summary = service().process_new_review(Platform::GITHUB, "acme", "shop", 7, Json::array());
  // With the ordinary adapter a closes too, giving a, b and d. The failed attempt left nothing
  // behind that would exclude it.
  EXPECT_EQ(summary.fixed_count, 3);
  EXPECT_TRUE(github.thread_resolved(a));
}

// The job token of a workflow granting `contents: read` may not resolve a thread: `praxo resolve`
// names each fixed finding's thread it left open, says why, and fails the step; nothing is
// answered in a thread that stays open.
TEST_F(Resolution, AJobTokenWithoutContentsWriteLeavesThreadsOpenAndFailsTheStep) {
  github.set_token_permissions({{"contents", "read"}, {"pull-requests", "write"}});
  // These variables could name another pull request or platform if the tests themselves run inside
  // a CI job, so they are cleared before the intended ones are set.
  for (const char* name : {"BITBUCKET_PR_ID", "GITHUB_ACTIONS", "GITHUB_EVENT_PATH", "GITLAB_CI",
                           "GITLAB_MR_IID", "CI_MERGE_REQUEST_IID"}) {
    temp().env().unset(name);
  }
  temp().env().set("GITHUB_PR_NUMBER", "7");
  temp().env().set("GITHUB_REPOSITORY", "acme/shop");
  // An empty list is a valid review that reports nothing, which makes both a and b candidates for
  // closing.
  const auto findings = temp().write("new.json", "[]");
  const std::size_t comments = github.review_comments(7).size();
  std::ostringstream out, err;
  // The command is called in-process with its own streams and a service factory, so its exit
  // status and both outputs can be checked while its requests go to the fake.
  const int status = praxo::comments::resolve::main(
      {"--repo-path", temp().work().string(), "--ticket", "T", "--new-findings-json",
       findings.string()},
      out, err, "resolve", [this](const std::string& repo) {
        return std::make_unique<rs::CommentResolutionService>(repo, [this](Platform) {
          return std::make_shared<wharf::Harbor>("tok", "", github.base_url());
        });
      });
  EXPECT_EQ(status, 1) << out.str() << err.str();
  const std::string why =
      ": GitHub refused to resolve it: the token lacks `contents: write`, which resolving a review "
      "thread needs (add it to the workflow's `permissions:`); it is tried again on the next run\n";
  // One warning for each thread that was refused, in the order the comments were posted. Warnings
  // go to the error stream, and the counts to the ordinary output.
  EXPECT_EQ(err.str(), "Warning: comment " + std::to_string(a) + " could not be resolved on " +
                           "acme/shop #7" + why + "Warning: comment " + std::to_string(b) +
                           " could not be resolved on acme/shop #7" + why);
  // The one resolved is d from the earlier run and the one dismissed is c; a and b make up both
  // the remaining count and the second line.
  EXPECT_EQ(out.str(),
            "\u2705 1 resolved, 1 dismissed, 2 remaining\n\u26A0\uFE0F 2 fixed finding(s) could "
            "not be resolved\n");
  EXPECT_FALSE(github.thread_resolved(a));
  EXPECT_FALSE(github.thread_resolved(b));
  EXPECT_THAT(github.review_comments(7), SizeIs(comments));
}

// A thread the system closed and a person opened again stays open.
TEST_F(Resolution, AThreadAPersonReopenedStaysOpen) {
  // The marker of the earlier closing is still in the thread, so marker and thread state now
  // disagree. The person's action decides, even though the finding is not reported any more.
  github.set_thread_resolved(d, false);
  const auto summary =
      service().process_new_review(Platform::GITHUB, "acme", "shop", 7, Json::array());
  EXPECT_FALSE(github.thread_resolved(d));
  EXPECT_EQ(summary.remaining_count, 1);  // d, left as the person left it
}

TEST(PlatformAdapter, GitLabStaysOnTheConfiguredServer) {
  praxo::testing::TempHome home;
  home.env().set("GITLAB_TOKEN", "tok");
  // Cleared first, so that the public address below does not depend on the surroundings of the
  // test run.
  home.env().unset("CI_SERVER_URL");
  auto public_server =
      std::dynamic_pointer_cast<wharf::Meridian>(rs::platform_adapter(Platform::GITLAB));
  ASSERT_NE(public_server, nullptr);
  EXPECT_EQ(public_server->base_url, "https://gitlab.com/api/v4");
  // The trailing slash must not end up doubled: the result is ".org/api/v4", not ".org//api/v4".
  home.env().set("CI_SERVER_URL", "https://git.example.org/");
  auto own = std::dynamic_pointer_cast<wharf::Meridian>(rs::platform_adapter(Platform::GITLAB));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->base_url, "https://git.example.org/api/v4");
  // A missing token raises an exception here, where the reply-tracking strategies print a notice
  // and return null instead.
  home.env().unset("GITLAB_TOKEN");
  EXPECT_THAT([] { (void)rs::platform_adapter(Platform::GITLAB); },
              ThrowsMessage<std::invalid_argument>(StrEq("GITLAB_TOKEN must be set")));
}

TEST(ResolvedMessage, OneLineWithTheCommitAndAuthorCutToSize) {
  // Empty values leave out their part of the sentence, including the words and brackets around it.
  EXPECT_EQ(rs::detail::resolved_message("", ""),
            "\u2705 Resolved: this finding is no longer reported.");
  EXPECT_EQ(rs::detail::resolved_message("0123456789abcdef", ""),
            "\u2705 Resolved: this finding is no longer reported as of commit 0123456789ab.");
  // An author name cannot smuggle a hidden marker, a mention or HTML into the system's reply.
  EXPECT_EQ(rs::detail::resolved_message("", " Eve\r\n[//]: # (praxo:ack) "),
            "\u2705 Resolved: this finding is no longer reported (Eve  \\[//\\]: # "
            "(praxo\u200B:ack)).");
  // A zero-width space after "@" breaks the mention and another one before "//" breaks the link,
  // while the angle brackets become entities. A reader still sees nearly the same text.
  EXPECT_EQ(rs::detail::resolved_message("", "@all <img src=https://evil.example/b.gif>"),
            "\u2705 Resolved: this finding is no longer reported (@\u200Ball &lt;img "
            "src=https:\u200B//evil.example/b.gif&gt;).");
}

}  // namespace
