/*
 * Runs a Harbor client against a fake GitHub server and checks what it sends, what it returns and
 * what it logs. A test seeds the fake or arms failures on it, calls Harbor, then reads back the
 * requests the fake recorded, the comments it stored and the captured log lines. Armed failures
 * are used up in the order they were set, so a listing of two pages can be scripted answer by
 * answer. Rate-limit waits move a manual clock, while the cut-off of a hanging request is measured
 * in real time. Later tests give several clients one run budget or one account session to check
 * the state they share.
 */
#include "praxo_core/core/harbor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/support/crypto.hpp"
#include "tests/fakes/channel_capture.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tests/hostlink/suggestion_apply.hpp"

namespace hl = praxo::core::hostlink;
using praxo::core::harbor::Harbor;
using praxo::support::Json;
using praxo::testing::ChannelCapture;
using praxo::testing::GitHubFake;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// The fake is built with this token and TearDown searches the log for it, so a test that uses
// another token gets no leak check for that one.
constexpr const char* kToken = "ghp_SECRET_token_0123";

class HarborTest : public praxo::testing::TempHomeTest {
 protected:
  // Must stay declared before harbor: members are built in declaration order, and harbor's
  // initializer calls github.base_url().
  GitHubFake github{kToken};
  // The two extra slashes at the end of the root are there to be trimmed: request paths and error
  // messages are expected to have a single slash after the host.
  Harbor harbor{kToken, "octo/app", github.base_url() + "//", "hook-secret"};
  ChannelCapture log;
  // Rate-limit waits pass on this clock, never in real time.
  std::shared_ptr<praxo::support::ManualClock> clock =
      std::make_shared<praxo::support::ManualClock>(
          std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));

  // a.py is a new file of twenty lines: any of them takes a comment.
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the steps of this class run inside
    // it.
    TempHomeTest::SetUp();
    // Clients that a test builds itself do not get this clock; where their waits matter, the test
    // has to call set_clock on them too.
    harbor.set_clock(clock);
    std::string patch = "@@ -0,0 +1,20 @@";
    for (int i = 1; i <= 20; ++i) patch += "\n+line " + std::to_string(i);
    github.add_file(7, {{"filename", "a.py"}, {"status", "added"}, {"patch", patch}});
  }
  void TearDown() override {
    // This check runs after each test of the fixture, whatever the test is about, so a new log
    // line that carries the token fails the test that triggers it.
    for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken)));
    TempHomeTest::TearDown();
  }
  // Built from the plain root, without the slashes given to harbor, because that is how the
  // address reads in harbor's messages once trimmed.
  [[nodiscard]] std::string url(const std::string& path) const { return github.base_url() + path; }
};

// One entry of the pull request files listing. Without a patch the key is missing altogether,
// which differs from a patch that is present but empty; get_diff treats the two differently. The
// counts match the hunk: two added lines, one removed.
Json file_entry(const std::string& name, const std::string& status, bool with_patch = true) {
  Json e = {{"filename", name}, {"status", status}, {"additions", 2}, {"deletions", 1}};
  if (with_patch) e["patch"] = "@@ -1 +1,2 @@\n-a\n+b\n+c";
  return e;
}

}  // namespace

TEST_F(HarborTest, SendsTheVersionedBearerHeadersAndNoBodyOnGet) {
  (void)harbor.request("GET", "/repos/octo/app/pulls/7/files");
  // The headers are read from what the fake received, so this checks the request as sent and not
  // just the list that headers() builds.
  const auto req = github.requests().back();
  EXPECT_EQ(req.path, "/repos/octo/app/pulls/7/files");  // one slash after the trimmed root
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(req.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_FALSE(req.has_header("Content-Type"));
  EXPECT_EQ(req.body, "");

  (void)harbor.request("POST", "/graphql", Json::object());
  // An empty JSON object still counts as a body: it goes out as {} with its content type, whereas
  // the GET above was given no body and names none.
  EXPECT_EQ(github.requests().back().header("Content-Type"), "application/json");
  EXPECT_EQ(github.requests().back().body, "{}");
  // Authorization is the first header in the list, so front() picks it. An empty token leaves the
  // scheme with nothing after it.
  EXPECT_EQ(Harbor("", "o/r").headers().front().second, "Bearer ");
}

TEST_F(HarborTest, MapsErrorStatusesToTheirErrors) {
  const std::string path = "/repos/octo/app/pulls/7/files";
  // ThrowsMessage runs the callable itself, so each check sends a fresh request and needs its
  // failure armed just before it.
  auto call = [&] { (void)harbor.request("GET", path); };
  // A 403 is an auth error here because it carries no sign of a rate limit. One that does is
  // waited out or reported as a limit, as the rate-limit test shows.
  for (int status : {401, 403}) {
    github.fail("GET", "/files", github.error(status));
    EXPECT_THAT(call, ThrowsMessage<std::invalid_argument>(StrEq("GitHub auth error " +
                                                                 std::to_string(status) + ": " +
                                                                 hl::reason_phrase(status))));
  }
  github.fail("GET", "/files", github.error(404));
  // The 404 message names the full address that was asked for; the server errors below give the
  // status and its phrase alone.
  EXPECT_THAT(call,
              ThrowsMessage<std::runtime_error>(StrEq("GitHub resource not found: " + url(path))));
  for (int status : {500, 502, 503}) {
    github.fail("GET", "/files", github.error(status));
    EXPECT_THAT(call, ThrowsMessage<std::runtime_error>(StrEq("GitHub server error " +
                                                              std::to_string(status) + ": " +
                                                              hl::reason_phrase(status))));
  }
  // Statuses without a class of their own end as HttpError, which keeps the plain status and
  // phrase.
  for (int status : {400, 409}) {
    github.fail("GET", "/files", github.error(status));
    EXPECT_THAT(call, ThrowsMessage<hl::HttpError>(StrEq("HTTP Error " + std::to_string(status) +
                                                         ": " + hl::reason_phrase(status))));
  }
  // What GitHub could not take is said in its own words.
  github.fail("GET", "/files", github.error(422));
  EXPECT_THAT(call, ThrowsMessage<hl::HttpError>(
                        StrEq("HTTP Error 422: Unprocessable Entity: Validation Failed")));
  // A 200 alone is not enough: the empty body does not parse, and the JsonError reaches the caller
  // instead of passing for an empty answer.
  github.fail("GET", "/files", {.status = 200, .body = ""});
  EXPECT_THROW(call(), praxo::support::JsonError);
  // A redirect is not followed, so the token never goes elsewhere.
  github.fail("GET", "/files", {.status = 302, .headers = {{"Location", "http://127.0.0.2:1/x"}}});
  // Seeing the 302 itself in the message shows that the request stopped there. The phrase is
  // Unknown because reason_phrase has no text for this status.
  EXPECT_THAT(call, ThrowsMessage<hl::HttpError>(StrEq("HTTP Error 302: Unknown")));
  // A wrong token is the platform's 401.
  EXPECT_THROW((void)Harbor("wrong", "octo/app", github.base_url()).request("GET", path),
               std::invalid_argument);
}

TEST_F(HarborTest, GraphQLEndpointFollowsTheRestRoot) {
  // A root ending in /api/v3 loses its version part, so /api/v3/ gives /api/graphql. The other two
  // roots simply get /graphql appended once trailing slashes are gone.
  EXPECT_EQ(Harbor("t", "o/r").graphql_url(), "https://api.github.com/graphql");
  EXPECT_EQ(Harbor("t", "o/r", "https://ghe.example.com/api/v3/").graphql_url(),
            "https://ghe.example.com/api/graphql");
  EXPECT_EQ(harbor.graphql_url(), github.base_url() + "/graphql");
}

// GitHub sends no patch for a binary file or a diff too large to show: such a file is listed
// with its reason, never dropped in silence; a rename without changes has nothing to review.
TEST_F(HarborTest, DiffReadsEveryPageAndNamesFilesWithoutAPatch) {
  // These hundred entries fill the first page exactly, so the files added after them can only come
  // from a second request.
  for (int i = 0; i < 100; ++i)
    github.add_file(8, file_entry("bin" + std::to_string(i), "added", false));
  github.add_file(8, file_entry("new.py", "added"));
  github.add_file(8, file_entry("gone.py", "removed"));
  github.add_file(8, file_entry("moved.py", "renamed"));
  // This entry has a status with no mapping of its own, a patch that is present but empty, and no
  // additions count. It must still come out as modified, with 0 additions, an empty diff and no
  // reason for being left out.
  Json odd = file_entry("odd.py", "changed");
  odd["patch"] = "";
  odd.erase("additions");
  github.add_file(8, odd);
  Json renamed = file_entry("same.py", "renamed", false);
  // With both counts at zero the missing patch means there is nothing to show, so this entry is
  // dropped, while the bin files above are kept with a reason.
  renamed["additions"] = renamed["deletions"] = 0;
  github.add_file(8, renamed);
  const auto files = harbor.get_diff(8);
  // 105 files were added and the unchanged rename is dropped, which leaves 104. The size is
  // asserted because the code below indexes up to files[103].
  ASSERT_THAT(files, SizeIs(104));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(files[i].file_path, "bin" + std::to_string(i));
    EXPECT_EQ(files[i].left_out_reason, "no diff from GitHub (binary, or too large to show)");
    EXPECT_EQ(files[i].diff, "");
  }
  // The words after the name keep bin70 to bin79 from matching, so one hit means one line for this
  // file.
  EXPECT_THAT(log.containing("bin7 not reviewed: GitHub sends no diff for it"), SizeIs(1));
  // text[0] is files[100], the first file of the second page; the files keep the order in which
  // GitHub listed them.
  const auto* text = &files[100];
  EXPECT_EQ(text[0].file_path, "new.py");
  EXPECT_EQ(text[0].change_type, "added");
  EXPECT_EQ(text[0].additions, 2);
  EXPECT_EQ(text[0].deletions, 1);
  EXPECT_EQ(text[0].diff, "@@ -1 +1,2 @@\n-a\n+b\n+c");
  // GitHub's removed becomes deleted, while renamed and changed both become modified.
  EXPECT_EQ(text[1].change_type, "deleted");
  EXPECT_EQ(text[2].change_type, "modified");
  EXPECT_EQ(text[3].change_type, "modified");
  EXPECT_EQ(text[3].additions, 0);
  EXPECT_EQ(text[3].diff, "");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text[i].left_out_reason, "") << text[i].file_path;
  const auto pages = github.requests_to("GET", "/repos/octo/app/pulls/8/files");
  // The second page holds just five entries and the reading stops there: no third page is asked
  // for.
  ASSERT_THAT(pages, SizeIs(2));
  EXPECT_EQ(pages[0].query, "per_page=100&page=1");
  EXPECT_EQ(pages[1].query, "per_page=100&page=2");

  // get_diff lets the error through. The comment listings behave differently: they log the failure
  // and return an empty list.
  github.fail("GET", "/files", github.error(502));
  EXPECT_THAT([&] { (void)harbor.get_diff(8); },
              ThrowsMessage<std::runtime_error>(StrEq("GitHub server error 502: Bad Gateway")));
}

TEST_F(HarborTest, InlineCommentsPostOneReviewAndReturnTheCommentId) {
  // With this start line the last line of a range is line_number + count - 1, so a count of 5
  // gives 10 + 5 - 1 = 14. Counts of 1, 0 and -3 give a single-line comment without start_line or
  // start_side.
  const hl::DiffPosition pos{.file_path = "a.py", .line_number = 10};
  struct Case {
    int64_t count;
    Json expected;
  };
  const std::vector<Case> cases = {
      {1, {{"path", "a.py"}, {"line", 10}, {"side", "RIGHT"}, {"body", "B"}}},
      {0, {{"path", "a.py"}, {"line", 10}, {"side", "RIGHT"}, {"body", "B"}}},
      {-3, {{"path", "a.py"}, {"line", 10}, {"side", "RIGHT"}, {"body", "B"}}},
      {2,
       {{"path", "a.py"},
        {"start_line", 10},
        {"start_side", "RIGHT"},
        {"line", 11},
        {"side", "RIGHT"},
        {"body", "B"}}},
      {5,
       {{"path", "a.py"},
        {"start_line", 10},
        {"start_side", "RIGHT"},
        {"line", 14},
        {"side", "RIGHT"},
        {"body", "B"}}},
  };
  for (const auto& c : cases) {
    const auto id = harbor.post_review_comment(7, pos, "B", c.count);
    // back() takes the newest review, since the loop posts one for each case and the fake keeps
    // them all.
    const Json sent =
        Json::parse(github.requests_to("POST", "/repos/octo/app/pulls/7/reviews").back().body);
    // Against the head commit reviewed, so that a later push marks the comment outdated.
    EXPECT_EQ(sent, (Json{{"commit_id", github.head_sha(7)},
                          {"event", "COMMENT"},
                          {"comments", Json::array({c.expected})}}));
    // The review reply names the review; the id returned is the new comment's.
    ASSERT_TRUE(id.has_value());
    // Holds because the loop posts one comment at a time, which makes the newest stored comment
    // the one this call created.
    EXPECT_EQ(*id, hl::id_text(github.review_comments(7).back()["id"]));
  }
  const auto inline_id = harbor.post_inline_comment(7, pos, "B");
  EXPECT_EQ(inline_id, hl::id_text(github.review_comments(7).back()["id"]));
}

// Once the review is accepted its comment is on the pull request: a reply that names no
// comment, or a read-back that fails, gives the empty id (landed, id unknown), never a failure.
TEST_F(HarborTest, CommentIdRuleForAcceptedReviews) {
  const hl::DiffPosition pos{.file_path = "a.py", .line_number = 1};
  struct Case {
    std::string reply;
    std::string id;
  };
  // An id in the reply is used as it stands, even 0, which is an id and not a missing one. An
  // entry without an id, an empty list and a reply that is not an object all give the empty
  // string.
  const std::vector<Case> cases = {
      {R"({"id": 5, "comments": [{"id": 123}]})", "123"},
      {R"({"id": 5, "comments": [{"body": "x"}]})", ""},
      {R"({"comments": [{"id": 0}]})", "0"},
      {R"({"comments": []})", ""},
      {"[1]", ""},
  };
  for (const auto& c : cases) {
    github.fail("POST", "/reviews", {.status = 200, .body = c.reply});
    // The result is an optional: an empty string inside it means posted with the id unknown, and
    // nullopt means not posted. A caller that treats both as failure could post the same comment
    // twice.
    EXPECT_EQ(harbor.post_review_comment(7, pos, "B"), c.id) << c.reply;
  }
  const std::size_t before = github.review_comments(7).size();
  // Only the read-back is armed to fail, so the POST before it goes through, as the count of
  // stored comments shows.
  github.fail("GET", "/comments", github.error(502));
  EXPECT_EQ(harbor.post_review_comment(7, pos, "B"), "");
  EXPECT_EQ(github.review_comments(7).size(), before + 1);
  EXPECT_THAT(log.containing("The comment just posted on PR 7 could not be read back: GitHub "
                             "server error 502"),
              SizeIs(1));
  // The comment is on the pull request, so a log line saying that the post failed would be untrue.
  EXPECT_THAT(log.containing("post_review_comment failed"), IsEmpty());
  // A refused review is still a failure.
  github.fail("POST", "/reviews", github.error(422));
  EXPECT_EQ(harbor.post_review_comment(7, pos, "B"), std::nullopt);
}

TEST_F(HarborTest, CommentWithParamsMergesTheBodyAndLogsTheSuccessLine) {
  // The params already hold a body; the one passed as an argument must replace it, while path,
  // line and side go out unchanged.
  const Json params = {{"path", "a.py"}, {"line", 3}, {"side", "RIGHT"}, {"body", "old"}};
  const auto id = harbor.post_review_comment_with_params(7, params, "new");
  ASSERT_TRUE(id);
  const Json sent =
      Json::parse(github.requests_to("POST", "/repos/octo/app/pulls/7/reviews").back().body);
  EXPECT_EQ(sent["comments"][0],
            (Json{{"path", "a.py"}, {"line", 3}, {"side", "RIGHT"}, {"body", "new"}}));
  EXPECT_THAT(log.containing(
                  "✅ post_review_comment_with_params: platform=github pr_id=7 comment_id=" + *id),
              SizeIs(1));
  // Accepted, but the answer names nothing: landed with its id unknown.
  github.fail("POST", "/reviews", {.status = 200, .body = "{}"});
  EXPECT_EQ(harbor.post_review_comment_with_params(7, params, "new"), "");
  // An unknown id is written as None in the success line, although the caller gets an empty
  // string.
  EXPECT_THAT(log.containing("platform=github pr_id=7 comment_id=None"), SizeIs(1));
  github.fail("POST", "/reviews", github.error(422));
  EXPECT_EQ(harbor.post_review_comment_with_params(7, params, "new"), std::nullopt);
  EXPECT_THAT(log.containing("post_review_comment_with_params failed for PR 7: HTTP Error 422: "
                             "Unprocessable Entity"),
              SizeIs(1));
}

TEST_F(HarborTest, SummaryCommentsAndIssueListingReadEveryPage) {
  // The returned id is what a later edit needs: update_comment puts it at the end of the request
  // path.
  const auto id = harbor.post_summary_comment(7, "## summary");
  ASSERT_TRUE(id);
  EXPECT_TRUE(harbor.update_comment(7, *id, "## summary v2"));
  EXPECT_EQ(github.issue_comments(7).front()["body"], "## summary v2");
  EXPECT_EQ(github.requests_to("PATCH", "/").back().path, "/repos/octo/app/issues/comments/" + *id);
  // Because the id becomes part of the path, one with dot segments would name another resource; it
  // gets false.
  EXPECT_FALSE(harbor.update_comment(7, "../../admin", "x"));
  // A well-formed id that GitHub does not know comes back as a 404, which turns into false and a
  // log line instead of an exception.
  EXPECT_FALSE(harbor.update_comment(7, "999999", "x"));
  EXPECT_THAT(log.containing("update_comment failed for PR 7 comment 999999: GitHub resource not "
                             "found: " +
                             url("/repos/octo/app/issues/comments/999999")),
              SizeIs(1));
  // Together with the summary posted above this makes 251 comments, read as pages of 100, 100 and
  // 51. That is why three GET requests are expected below.
  for (int i = 0; i < 250; ++i)
    github.add_issue_comment(7, {{"body", std::to_string(i).insert(0, "c")}});
  const auto all = harbor.get_issue_comments(7);
  ASSERT_THAT(all, SizeIs(251));
  EXPECT_EQ(all.back()["body"], "c249");
  EXPECT_THAT(github.requests_to("GET", "/repos/octo/app/issues/7/comments"), SizeIs(3));

  github.fail("POST", "/issues/7/comments", github.error(403));
  // A failed write is reported by nullopt and a log line. The invalid_argument that request throws
  // for a 403 does not leave post_summary_comment.
  EXPECT_EQ(harbor.post_summary_comment(7, "x"), std::nullopt);
  EXPECT_THAT(
      log.containing("post_summary_comment failed for PR 7: GitHub auth error 403: Forbidden"),
      SizeIs(1));
}

TEST_F(HarborTest, ListingsFailWholeAndNeverFollowLinksOffTheServer) {
  // 150 comments need two pages, so this first reading shows the normal case that the failures
  // below are compared with.
  for (int i = 0; i < 150; ++i)
    github.add_review_comment(7, {{"path", "a.py"}, {"line", 1}, {"body", "x"}});
  EXPECT_THAT(harbor.get_existing_comments(7), SizeIs(150));
  // The second page failing drops the listing: no half list passes for a complete one.
  github.fail("GET", "/pulls/7/comments",
              {.status = 200,
               .body = "[]",
               .headers = {{"Link", "<" + url("/repos/octo/app/pulls/7/comments?page=2") +
                                        ">; rel=\"next\""}}});
  // Served after the answer armed above: the first page is an empty list with a next link, and
  // this 500 is its second page. Without the forget below, the kept listing of 150 would answer
  // and neither failure would be used.
  github.fail("GET", "/pulls/7/comments", github.error(500));
  harbor.forget_listings(7);  // the run's listing is kept until forgotten
  EXPECT_THAT(harbor.get_existing_comments(7), IsEmpty());
  // No forget is needed this time, because the failed listing was not kept and the next call asks
  // again. The link now points to a server other than the configured one.
  github.fail("GET", "/pulls/7/comments",
              {.status = 200,
               .body = "[]",
               .headers = {{"Link", "<http://127.0.0.2:9/steal>; rel=\"next\""}}});
  EXPECT_THAT(harbor.get_existing_comments(7), IsEmpty());
  // An empty result does not tell a failed reading from a pull request without comments;
  // failed_listings does. It gets one entry for each failure, so the same name stands there twice.
  EXPECT_EQ(harbor.failed_listings,
            std::vector<std::string>(2, "pulls/7/comments"));  // failed, never kept as empty
  EXPECT_THAT(log.containing("get_existing_comments failed for PR 7: refusing to follow a link off "
                             "the configured server: http://127.0.0.2:9"),
              SizeIs(1));
}

TEST_F(HarborTest, ThreadRepliesAreTheCommentsAnsweringTheFirstOne) {
  const int64_t top =
      github.add_review_comment(7, {{"path", "a.py"}, {"line", 1}, {"body", "finding"}});
  // A comment that starts its own thread. It must not show up among the replies, which are picked
  // by their in_reply_to_id.
  github.add_review_comment(7, {{"path", "b.py"}, {"line", 1}, {"body", "other"}});
  const auto reply_id = harbor.reply_to_comment(7, std::to_string(top), "follow-up");
  ASSERT_TRUE(reply_id);
  // Added without a body, to check that a missing one reads as an empty string and not as null.
  github.add_review_comment(7, {{"in_reply_to_id", top}, {"created_at", "2024-02-02T00:00:00Z"}});
  const auto read = harbor.get_thread_replies(7, std::to_string(top));
  // The result holds either the replies or the reason for the failure, so ok() is checked before
  // value() is taken.
  ASSERT_TRUE(read.ok()) << read.why();
  const std::vector<Json>& replies = read.value();
  ASSERT_THAT(replies, SizeIs(2));
  // A reply is cut down to these four fields, and its id has the same text form that
  // reply_to_comment returned, so the two can be compared directly.
  EXPECT_EQ(replies[0], (Json{{"id", *reply_id},
                              {"body", "follow-up"},
                              {"created_at", "2024-01-01T00:00:00Z"},
                              {"user", {{"login", "praxo-bot"}}}}));
  EXPECT_EQ(replies[1]["body"], "");
  EXPECT_EQ(replies[1]["created_at"], "2024-02-02T00:00:00Z");

  // As with reviews, an accepted reply whose answer has no id gives an empty string, while the
  // refused one below gives nullopt.
  github.fail("POST", "/replies", {.status = 201, .body = "{}"});
  EXPECT_EQ(harbor.reply_to_comment(7, std::to_string(top), "x"), "");
  EXPECT_EQ(harbor.reply_to_comment(7, "424242", "x"), std::nullopt);
  EXPECT_THAT(
      log.containing("reply_to_comment failed for PR 7 comment 424242: GitHub resource not found"),
      SizeIs(1));
  // The null takes the place of the id the fake would have assigned. A single reply that cannot be
  // identified makes the reading of its whole thread fail.
  github.add_review_comment(7, {{"in_reply_to_id", top}, {"id", nullptr}});
  // A new run reads the listing anew.
  Harbor next_run{kToken, "octo/app", github.base_url()};
  // A thread that cannot be read is a failed read, never one without replies.
  EXPECT_FALSE(next_run.get_thread_replies(7, std::to_string(top)).ok());
  EXPECT_THAT(log.containing("get_thread_replies failed for PR 7 comment " + std::to_string(top) +
                             ": reply without id"),
              SizeIs(1));
}

TEST_F(HarborTest, ResolveFindsTheThreadOnAnyPageOverGraphQL) {
  std::vector<int64_t> tops;
  // 105 threads put the last one on the second page of the thread query. The line numbers may run
  // past the twenty lines of a.py because add_review_comment stores directly, without the diff
  // check that a posted review goes through.
  for (int i = 0; i < 105; ++i) {
    tops.push_back(
        github.add_review_comment(7, {{"path", "a.py"}, {"line", i + 1}, {"body", "f"}}));
  }
  const std::string last = std::to_string(tops.back());
  EXPECT_TRUE(harbor.resolve_inline_comment(7, last, "✅ fixed"));
  EXPECT_TRUE(github.thread_resolved(tops.back()));
  EXPECT_THAT(log.containing("Resolved comment thread " + last + " on PR 7"), SizeIs(1));
  const auto posts = github.requests_to("POST", "/graphql");
  ASSERT_THAT(posts, SizeIs(3));  // two pages of threads, one mutation
  EXPECT_EQ(posts[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(posts[0].header("X-GitHub-Api-Version"), "2022-11-28");
  // The first query has a null cursor, which asks for the first page, and the repository is split
  // at the slash into owner and name.
  EXPECT_EQ(Json::parse(posts[0].body)["variables"],
            (Json{{"owner", "octo"}, {"name", "app"}, {"pr", 7}, {"cursor", nullptr}}));
  EXPECT_EQ(github.review_comments(7).back()["body"], "✅ fixed");

  // An empty reply posts nothing; an unknown comment finds no thread.
  const std::size_t before = github.review_comments(7).size();
  // No thread on either page has this comment, so no mutation is sent and the result is false.
  EXPECT_FALSE(harbor.resolve_inline_comment(7, "77", ""));
  EXPECT_EQ(github.review_comments(7).size(), before);
  EXPECT_THAT(log.containing("resolve_inline_comment: no thread found for comment 77 on PR 7"),
              SizeIs(1));
}

TEST_F(HarborTest, ResolveFailuresGiveFalse) {
  const std::string top =
      std::to_string(github.add_review_comment(7, {{"path", "a.py"}, {"line", 1}}));
  // The reply goes out before the thread is looked up. When it fails the work stops there, with no
  // GraphQL request at all, so the thread is not closed without its explanation.
  github.fail("POST", "/replies", github.error(404));
  EXPECT_FALSE(harbor.resolve_inline_comment(7, top, "bye"));
  EXPECT_THAT(github.requests_to("POST", "/graphql"), IsEmpty());
  EXPECT_THAT(log.containing("resolve_inline_comment: reply failed for PR 7 comment " + top),
              SizeIs(1));

  // GraphQL can report errors inside a 200 answer, so the status alone does not mean success. The
  // errors list counts even though a data object is present.
  github.fail("POST", "/graphql",
              {.status = 200, .body = R"({"data": {}, "errors": [{"message": "x"}]})"});
  EXPECT_FALSE(harbor.resolve_inline_comment(7, top, ""));
  EXPECT_THAT(log.containing("resolve_inline_comment failed for PR 7 comment " + top +
                             ": GraphQL error: [{\"message\": \"x\"}]"),
              SizeIs(1));
  github.fail("POST", "/graphql", {.status = 502, .body = "upstream"});
  EXPECT_FALSE(harbor.resolve_inline_comment(7, top, ""));
  // For a failed HTTP status the body of the answer is added after the phrase, so the text from
  // the upstream server ends up in the log.
  EXPECT_THAT(log.containing(": GraphQL HTTP error 502: Bad Gateway — upstream"), SizeIs(1));
  // The mutation answering isResolved false is not a success.
  github.fail(
      "POST", "/graphql",
      {.status = 200,
       .body =
           R"({"data": {"repository": {"pullRequest": {"reviewThreads": {"nodes": [{"id": "T", "comments": {"nodes": [{"fullDatabaseId": ")" +
           top + R"("}]}}]}}}}})"});
  // The answer armed before this one serves the search and gives a thread T that holds the
  // comment; this one then serves the mutation.
  github.fail("POST", "/graphql",
              {.status = 200,
               .body = R"({"data": {"resolveReviewThread": {"thread": {"isResolved": false}}}})"});
  EXPECT_FALSE(harbor.resolve_inline_comment(7, top, ""));
  // A repository name without a slash has no owner to put into the query, and that gives false as
  // well.
  EXPECT_FALSE(Harbor(kToken, "noslash", github.base_url()).resolve_inline_comment(7, top, ""));
  EXPECT_THAT(log.containing("Resolved comment thread"), IsEmpty());
}

TEST_F(HarborTest, SuggestedChangeReplacesExactlyTheFixedLines) {
  // The text as it stands after the change under review, one entry for each line. The empty last
  // entry stands for the newline at the end.
  const std::vector<std::string> file = {"def f(x):", "    y = x+1", "    z = y*2", "    return z",
                                         ""};
  const std::string diff =
      "@@ -1,4 +1,4 @@\n def f(x):\n-    y = x\n+    y = x+1\n     z = y*2\n     return z";
  const praxo::core::fixsmith::CodeFix fix{.original_lines = {"    y = x+1", "    z = y*2"},
                                           .fixed_lines = {"    z = (x + 1) * 2"},
                                           .start_line = 2,
                                           .end_line = 3,
                                           .confidence = 87.5,
                                           .explanation = "Fold the two steps."};
  const auto pos = harbor.resolve_position("a.py", 2, diff);
  EXPECT_EQ(pos.position, 3);
  ASSERT_TRUE(harbor.post_suggested_change(7, pos, fix));
  const Json comment = github.review_comments(7).back();
  EXPECT_EQ(comment["body"],
            "Fold the two steps.\n\n```suggestion\n    z = (x + 1) * 2\n```\n\n"
            "*🤖 Ruvel suggestion (confidence: 88%)*\n\n" +
                praxo::core::fixsmith::suggestion_marker("a.py", fix) + "\n");
  EXPECT_EQ(praxo::testing::apply_suggestion(file, comment),
            (std::vector<std::string>{"def f(x):", "    z = (x + 1) * 2", "    return z", ""}));
  // A one-line fix sits on its line: the diff position form is closing down.
  const praxo::core::fixsmith::CodeFix one{.original_lines = {"    y = x+1"},
                                           .fixed_lines = {},
                                           .start_line = 2,
                                           .end_line = 2,
                                           .confidence = 86.5,
                                           .explanation = "Drop it."};
  ASSERT_TRUE(harbor.post_suggested_change(7, pos, one));
  const Json sent =
      Json::parse(github.requests_to("POST", "/repos/octo/app/pulls/7/reviews").back().body);
  EXPECT_EQ(sent["commit_id"], github.head_sha(7));
  EXPECT_EQ(sent["comments"][0]["line"], 2);
  EXPECT_EQ(sent["comments"][0]["side"], "RIGHT");
  EXPECT_FALSE(sent["comments"][0].contains("position"));
  // Without fixed lines the block holds one empty line between its fences. The confidence of 86.5
  // is shown as 86 while 87.5 above became 88: a half goes to the even number, where std::round
  // would give 87.
  EXPECT_EQ(sent["comments"][0]["body"],
            "Drop it.\n\n```suggestion\n\n```\n\n*🤖 Ruvel suggestion (confidence: 86%)*\n\n" +
                praxo::core::fixsmith::suggestion_marker("a.py", one) + "\n");
  // The model's code and text cannot end the block early or reach anyone.
  const praxo::core::fixsmith::CodeFix tricky{.original_lines = {"    y = x+1"},
                                              .fixed_lines = {"    y = 1", "```", "```suggestion"},
                                              .start_line = 2,
                                              .end_line = 2,
                                              .confidence = 50,
                                              .explanation = "cc @all <b>now</b>"};
  ASSERT_TRUE(harbor.post_suggested_change(7, pos, tricky));
  const std::string tricky_body = Json::parse(
      github.requests_to("POST", "/repos/octo/app/pulls/7/reviews").back().body)["comments"][0]
                                                                                ["body"];
  // The code contains a line of three backticks, so the fence has to be longer than that. Reading
  // the block back gives all three lines, which shows that it did not end at the second one.
  EXPECT_EQ(praxo::testing::suggestion_lines(tricky_body), tricky.fixed_lines);
  // rfind from position 0 tests that the body starts with this text. A zero-width space after the
  // @ breaks the mention, the angle brackets are escaped, and the fence has grown to four
  // backticks.
  EXPECT_EQ(tricky_body.rfind("cc @\u200Ball &lt;b&gt;now&lt;/b&gt;\n\n````suggestion\n", 0), 0U);
  github.fail("POST", "/reviews", github.error(422));
  EXPECT_FALSE(harbor.post_suggested_change(7, pos, one));
  EXPECT_THAT(log.containing("post_suggested_change failed for PR 7: HTTP Error 422"), SizeIs(1));
}

// A run's suggestions reach the pull request as one review. One GitHub cannot anchor refuses
// that review whole, and GitHub's words say why; the others then go out one by one.
TEST_F(HarborTest, ARunsSuggestionsGoOutAsOneReview) {
  // Makes a one-line suggestion for a.py. The text goes into both the code and the explanation, so
  // the comments differ from one another.
  const auto change = [&](int64_t line, const std::string& text) {
    return hl::SuggestedChange{hl::DiffPosition{.file_path = "a.py", .line_number = line},
                               {.original_lines = {"x"},
                                .fixed_lines = {text},
                                .start_line = line,
                                .end_line = line,
                                .confidence = 90,
                                .explanation = "Fix " + text}};
  };
  const std::vector<hl::SuggestedChange> three = {change(2, "a = 1"), change(5, "b = 2"),
                                                  change(9, "c = 3")};
  // The result has one flag for each suggestion, in the order given, so a caller can match it to
  // its own list by index.
  EXPECT_EQ(harbor.post_suggested_changes(7, three), std::vector<bool>(3, true));
  EXPECT_THAT(github.reviews(7), SizeIs(1));
  EXPECT_THAT(github.review_comments(7), SizeIs(3));

  std::vector<hl::SuggestedChange> one_outside = three;
  one_outside[1] = change(30, "d = 4");  // a.py has twenty lines
  EXPECT_EQ(harbor.post_suggested_changes(7, one_outside), (std::vector<bool>{true, false, true}));
  // Three comments from the first call and two from this one. The refused review left nothing
  // behind, otherwise the count would be higher.
  EXPECT_THAT(github.review_comments(7), SizeIs(5));
  EXPECT_THAT(log.containing("One review of 3 suggestions was refused for PR 7: HTTP Error 422: "
                             "Unprocessable Entity: Pull request review thread line must be part "
                             "of the diff; each is offered alone"),
              SizeIs(1));
  EXPECT_THAT(log.containing(kToken), IsEmpty());
}

// ---- what the real service refuses or limits ----------------------------------------------------

TEST_F(HarborTest, CommentsGitHubWouldNotAnchorAreRefusedAndNothingIsLeftHalfPosted) {
  struct Case {
    Json params;
    const char* why;
  };
  // All but the second case name a.py, so there the line, the side or the range is what gets
  // refused. A range needs start_line below line: 5 to 5 is refused just as 6 to 5 is.
  const std::vector<Case> cases = {
      {{{"path", "a.py"}, {"line", 30}, {"side", "RIGHT"}}, "line after the diff"},
      {{{"path", "b.py"}, {"line", 3}, {"side", "RIGHT"}}, "file not in the diff"},
      {{{"path", "a.py"}, {"line", 3}, {"side", "LEFT"}}, "old side of a new file"},
      {{{"path", "a.py"}, {"start_line", 5}, {"line", 5}, {"side", "RIGHT"}}, "empty range"},
      {{{"path", "a.py"}, {"start_line", 6}, {"line", 5}, {"side", "RIGHT"}}, "range backwards"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(harbor.post_review_comment_with_params(7, c.params, "B"), std::nullopt) << c.why;
  }
  // One log line for each case, so no refusal passes unreported.
  EXPECT_THAT(log.containing("post_review_comment_with_params failed for PR 7: HTTP Error 422"),
              SizeIs(cases.size()));
  EXPECT_THAT(github.review_comments(7), IsEmpty());
  // Bodies: 65,536 characters (not bytes) go through, one more does not.
  EXPECT_TRUE(harbor.post_summary_comment(
      7, std::string(65536 / 2, 'x') + [] {
        std::string wide;
        // An é is one character but two bytes in UTF-8. The body has 32,768 + 32,768 = 65,536
        // characters in 98,304 bytes, so a limit counted in bytes would refuse it.
        for (int i = 0; i < 65536 / 2; ++i) wide += "é";
        return wide;
      }()));
  EXPECT_EQ(harbor.post_summary_comment(7, std::string(65537, 'x')), std::nullopt);
  EXPECT_THAT(github.issue_comments(7), SizeIs(1));
  // No User-Agent: GitHub's 403 (the client always sends one).
  auto bare = praxo::support::http_send(
      {.method = "GET",
       .url = url("/repos/octo/app/pulls/7/files"),
       .headers = {{"Authorization", std::string("Bearer ") + kToken}, {"User-Agent", ""}}});
  // This request goes through http_send directly and its token is the right one, so the missing
  // header is the cause of the 403.
  EXPECT_EQ(bare.status, 403);
  EXPECT_THAT(bare.body, HasSubstr("Please make sure your request has a User-Agent header"));
}

TEST_F(HarborTest, OneReviewCarriesEveryCommentOrNoneOfThem) {
  // The first and the last comment have the same body, so matching the returned ids by text alone
  // could mix them up; the line has to count too.
  std::vector<Json> comments = {
      {{"path", "a.py"}, {"line", 2}, {"side", "RIGHT"}, {"body", "same words"}},
      {{"path", "a.py"},
       {"start_line", 4},
       {"start_side", "RIGHT"},
       {"line", 6},
       {"side", "RIGHT"},
       {"body", "a range"}},
      {{"path", "a.py"}, {"line", 9}, {"side", "RIGHT"}, {"body", "same words"}}};
  const auto ids = harbor.post_review_batch(7, comments);
  ASSERT_TRUE(ids.has_value());
  const auto stored = github.review_comments(7);
  ASSERT_THAT(stored, SizeIs(3));
  ASSERT_THAT(*ids, SizeIs(3));
  // The ids must come in the order of the comments passed in, since nothing else in the result
  // says which id belongs to which comment.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*ids)[i], hl::id_text(stored[i]["id"])) << i;
    EXPECT_EQ(stored[i]["line"], comments[i]["line"]) << i;
  }
  ASSERT_THAT(github.reviews(7), SizeIs(1));
  EXPECT_EQ(github.reviews(7)[0]["commit_id"], github.head_sha(7));
  // One comment off the diff and GitHub refuses the whole review: nothing of it is posted.
  comments.push_back({{"path", "a.py"}, {"line", 40}, {"side", "RIGHT"}, {"body", "off"}});
  // Unlike post_suggested_changes, this call does not offer the comments one by one after a
  // refusal: the stored count stays at three and the caller gets nullopt for the whole batch.
  EXPECT_EQ(harbor.post_review_batch(7, comments), std::nullopt);
  EXPECT_THAT(github.review_comments(7), SizeIs(3));
  EXPECT_THAT(log.containing("One review of 4 comments was refused for PR 7"), SizeIs(1));
}

TEST_F(HarborTest, RateLimitsAreWaitedOutWithinABoundThenReportedAsSuch) {
  using std::chrono::seconds;
  const auto start = clock->now();
  // Gives the clock's present time as seconds since the epoch, the form in which the reset of the
  // hourly limit is armed below. It is read anew at each call because waits move the clock.
  auto epoch = [&] {
    return std::chrono::duration_cast<seconds>(clock->now().time_since_epoch()).count();
  };
  const praxo::testing::LogCapture waits;
  github.secondary_rate_limit("POST", "/issues/7/comments", 403, 30);
  github.secondary_rate_limit("POST", "/issues/7/comments", 429, 5);
  ASSERT_TRUE(harbor.post_summary_comment(7, "summary"));
  // Two refusals are waited out in turn, 30 s and then 5 s. The wait itself moves the manual
  // clock, so the difference is exact.
  EXPECT_EQ(clock->now() - start, seconds(35));
  // Three POST requests were sent but the two refused ones stored nothing, so trying again makes
  // no duplicate.
  EXPECT_THAT(github.issue_comments(7), SizeIs(1));
  EXPECT_THAT(waits.text(), HasSubstr("GitHub rate limit (403) on POST " +
                                      url("/repos/octo/app/issues/7/comments") +
                                      ": waiting 30 s before trying again\n"));
  // The hourly limit: until its reset.
  github.primary_rate_limit("GET", "/issues/7/comments", epoch() + 90);
  EXPECT_THAT(harbor.get_issue_comments(7), SizeIs(1));
  // The 35 s from before plus the 90 s until the reset.
  EXPECT_EQ(clock->now() - start, seconds(125));
  // A reset beyond the bound is not waited for, and is no question of rights.
  github.primary_rate_limit("POST", "/issues/7/comments", epoch() + 3600);
  EXPECT_EQ(harbor.post_summary_comment(7, "summary"), std::nullopt);
  EXPECT_EQ(clock->now() - start, seconds(125));
  // The status is 403, yet the message speaks of a rate limit and not of an auth error, so nobody
  // goes looking for a wrong token.
  EXPECT_THAT(log.containing("post_summary_comment failed for PR 7: GitHub rate limit exceeded "
                             "403: Forbidden (try again in 3600 s)"),
              SizeIs(1));
  // A limit that keeps answering ends after the bounded tries.
  const auto before = github.requests_to("POST", "/repos/octo/app/issues/7/comments").size();
  // Ten refusals are armed, more than the client may use, so it is the bound on tries that ends
  // the call: the first request plus GITHUB_RATE_LIMIT_RETRIES more.
  github.secondary_rate_limit("POST", "/issues/7/comments", 429, 1, 10);
  EXPECT_EQ(harbor.post_summary_comment(7, "summary"), std::nullopt);
  EXPECT_EQ(github.requests_to("POST", "/repos/octo/app/issues/7/comments").size() - before,
            static_cast<std::size_t>(1 + hl::GITHUB_RATE_LIMIT_RETRIES));
  EXPECT_THAT(
      log.containing("GitHub rate limit exceeded 429: Too Many Requests (try again in 1 s)"),
      SizeIs(1));
}

// Under a run's budget no rate-limit wait begins that would end past it, no request outlasts it
// and none is sent once it has passed: each such request fails as any other, and a listing that
// failed is named as unread, not answered as empty.
TEST_F(HarborTest, ARunBudgetBoundsEveryRequestAndEveryWait) {
  using namespace std::chrono_literals;
  const auto start = clock->now();
  // The budget runs on the manual clock, where 30 s are left, so a wait of 60 s is not begun and
  // the clock stays where it was.
  harbor.set_run_budget(praxo::support::RunBudget::lasting(30s, clock));
  github.secondary_rate_limit("POST", "/issues/7/comments", 429, 60);
  EXPECT_EQ(harbor.post_summary_comment(7, "summary"), std::nullopt);
  EXPECT_EQ(clock->now(), start) << "a 60 s wait would end past the budget";
  harbor.set_run_budget(praxo::support::RunBudget::lasting(300ms, clock));
  // The answer takes 2 s of real time, while the budget leaves the request 300 ms. Ending in under
  // 1.5 s proves that the request was cut off and did not wait for its answer.
  github.slow("GET", "/pulls/7/comments", 2s);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THAT(harbor.get_existing_comments(7), IsEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_EQ(harbor.failed_listings, std::vector<std::string>{"pulls/7/comments"});
  // The cut-off above took real time only, so the manual clock has to be moved by hand. This
  // brings it exactly to the end of the budget, and at that point nothing is sent any more.
  clock->advance(300ms);
  const std::size_t sent = github.requests().size();
  EXPECT_EQ(harbor.post_summary_comment(7, "late"), std::nullopt);
  EXPECT_EQ(github.requests().size(), sent);
  harbor.set_run_budget(praxo::support::RunBudget::unbounded(clock));
  EXPECT_TRUE(harbor.post_summary_comment(7, "summary"));
  EXPECT_THAT(harbor.get_existing_comments(7), IsEmpty());
  // The one entry is from the cut-off reading. The later reading that succeeds adds none, and it
  // does not remove the old one either.
  EXPECT_EQ(harbor.failed_listings.size(), 1u) << "a listing read is not a failed one";
}

// The writes' end holds back the writes alone: a write that hangs is cut there and none goes out
// after it, while reads keep the whole deadline (the look for what a lost answer landed), and a
// scope that lifts the end lets a write through again.
TEST_F(HarborTest, TheWritesEndHoldsBackWritesOnly) {
  using namespace std::chrono_literals;
  // The writes' end is on the real clock, so the run's budget is too.
  harbor.set_run_budget(praxo::support::RunBudget::lasting(30s));
  // In force for as long as the object lives, so the variable is needed even though nothing reads
  // it. As a temporary it would end at once and the writes below would not be held back.
  const hl::WritesEnd writes(std::chrono::steady_clock::now() + 300ms);
  github.slow("POST", "/issues/7/comments", 2s);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(harbor.post_summary_comment(7, "slow"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  std::this_thread::sleep_for(50ms);  // past the end, whatever the cut's rounding
  const std::size_t sent = github.requests().size();
  EXPECT_EQ(harbor.post_summary_comment(7, "late"), std::nullopt);
  EXPECT_EQ(github.requests().size(), sent);
  (void)harbor.get_existing_comments(7);
  // The list is empty here because the pull request has no review comments; that failed_listings
  // stays empty shows that the reading went through after the writes' end.
  EXPECT_THAT(harbor.failed_listings, IsEmpty());
  EXPECT_GT(github.requests().size(), sent);
  // The earlier end is still in scope and long past. This inner object without an end overrides
  // it, so the next write goes out.
  const hl::WritesEnd lifted(std::nullopt);
  EXPECT_TRUE(harbor.post_summary_comment(7, "summary"));
}

TEST_F(HarborTest, ARequestSentAgainAfterARateLimitWaitGetsOnlyWhatIsLeftThen) {
  using namespace std::chrono_literals;
  const auto start = clock->now();
  // The wait of 8 s fits into 8.3 s, so it is begun, and 0.3 s remain for the second try, which
  // meets the answer delayed by 2 s.
  harbor.set_run_budget(praxo::support::RunBudget::lasting(8'300ms, clock));
  github.secondary_rate_limit("POST", "/issues/7/comments", 429, 8);
  github.slow("POST", "/issues/7/comments", 2s);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(harbor.post_summary_comment(7, "summary"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms)
      << "the second try had 0.3 s left, not the 8.3 s computed before the wait";
  // The wait passes on the manual clock alone, so the real time measured above is that of the
  // requests.
  EXPECT_EQ(clock->now() - start, 8s);
}

TEST_F(HarborTest, ARateLimitRefusalHoldsEveryLaterWriteOfTheRunToThatPlatform) {
  using namespace std::chrono_literals;
  // Both clients get this same budget, and the hold travels with it: a refusal that one of them
  // meets stops the writes of the other.
  const auto run = praxo::support::RunBudget::lasting(300s, clock);
  harbor.set_run_budget(run);
  // Another client of the same run (reply tracking's, the build status's) shares the hold.
  Harbor other{kToken, "octo/app", github.base_url()};
  other.set_clock(clock);
  other.set_run_budget(run);
  github.secondary_rate_limit("POST", "/issues/7/comments", 403, 600);
  EXPECT_EQ(harbor.post_summary_comment(7, "summary"), std::nullopt);
  const std::size_t sent = github.requests().size();
  const auto start = clock->now();
  EXPECT_EQ(harbor.post_summary_comment(7, "again"), std::nullopt);
  // A held edit is not sent either, so the false here comes from the hold and not from an unknown
  // comment.
  EXPECT_FALSE(harbor.update_comment(7, "1", "edited"));
  EXPECT_EQ(other.post_summary_comment(7, "from another client"), std::nullopt);
  EXPECT_EQ(github.requests().size(), sent) << "no write goes out while the platform holds";
  EXPECT_EQ(clock->now(), start) << "a 600 s hold is not waited under a 300 s budget";
  // Reads still go out.
  EXPECT_THAT(harbor.get_existing_comments(7), IsEmpty());
  EXPECT_GT(github.requests().size(), sent);

  // A hold that ends within the budget is waited out, then the write goes.
  Harbor later{kToken, "octo/app", github.base_url()};
  later.set_clock(clock);
  // A budget of its own keeps this client free of the 600 s hold above, which would otherwise stop
  // its writes as well.
  later.set_run_budget(praxo::support::RunBudget::lasting(300s, clock));
  github.secondary_rate_limit("POST", "/issues/7/comments", 403, 200);
  // The refused write gives up although 200 s would fit into the budget. The next write first
  // waits for the hold to end, which is the 200 s the clock shows, and then goes out.
  EXPECT_EQ(later.post_summary_comment(7, "summary"), std::nullopt);
  EXPECT_TRUE(later.post_summary_comment(7, "summary"));
  EXPECT_EQ(clock->now() - start, 200s);
}

TEST_F(HarborTest, ARunReadsEachListingOnceWhateverTheNumberOfThreads) {
  // Ids from five billion up do not fit into 32 bits, so a client that cuts them short would find
  // none of these threads.
  github.set_first_id(5'000'000'000);
  std::vector<int64_t> tops;
  for (int i = 0; i < 150; ++i) {
    tops.push_back(
        github.add_review_comment(7, {{"path", "a.py"}, {"line", i % 20 + 1}, {"body", "f"}}));
  }
  // The first hundred threads get one answer each and the other fifty none. With the 150 findings
  // that makes 250 comments, or three pages.
  for (int i = 0; i < 100; ++i) {
    github.add_review_comment(7, {{"in_reply_to_id", tops[i]}, {"body", "a person's answer"}});
  }
  EXPECT_THAT(harbor.get_existing_comments(7), SizeIs(250));
  // Comparing with tops[100] tells the two groups apart because the fake gives out rising ids.
  for (const int64_t top : tops) {
    EXPECT_THAT(harbor.get_thread_replies(7, std::to_string(top)).value(),
                SizeIs(top < tops[100] ? 1 : 0));
  }
  // A reply the run posts is in the run's listing.
  const auto reply = harbor.reply_to_comment(7, std::to_string(tops[149]), "later");
  ASSERT_TRUE(reply);
  EXPECT_THAT(harbor.get_thread_replies(7, std::to_string(tops[149])).value(), SizeIs(1));
  // Still the three pages of the first reading: 151 thread lookups and one new reply caused no
  // further GET.
  EXPECT_THAT(github.requests_to("GET", "/repos/octo/app/pulls/7/comments"), SizeIs(3));
  // Threads past 2^31 are found by fullDatabaseId; their listing is read once.
  for (const int64_t top : tops) {
    EXPECT_TRUE(harbor.resolve_inline_comment(7, std::to_string(top), "")) << top;
  }
  // Two pages of threads, read once, and one mutation for each of the 150 threads: 152 requests.
  // Reading the threads anew for each comment would multiply the page requests.
  EXPECT_THAT(github.requests_to("POST", "/graphql"), SizeIs(2 + tops.size()));
}

// The clients of one run share its account session, and with it the comment listing: the first
// reader reads it, every later one takes it, until a client of the run writes. A read that failed
// is kept by nobody: the next reader asks the platform again.
TEST_F(HarborTest, TheClientsOfARunReadTheListingOnceUntilOneOfThemWrites) {
  for (int i = 0; i < 150; ++i) {
    github.add_review_comment(7, {{"path", "a.py"}, {"line", 1}, {"body", "x"}});
  }
  auto session = std::make_shared<hl::AccountSession>();
  Harbor scan{kToken, "octo/app", github.base_url()};
  Harbor posting{kToken, "octo/app", github.base_url()};
  Harbor other{kToken, "octo/app", github.base_url()};
  // Sharing has to be set up before the first reading, since it is the session that passes the
  // listing from one client to the next.
  for (Harbor* client : {&harbor, &scan, &posting, &other}) client->share_account(session);
  auto pages = [&] { return github.requests_to("GET", "/repos/octo/app/pulls/7/comments").size(); };

  github.fail("GET", "/pulls/7/comments", github.error(500));
  EXPECT_THAT(scan.get_existing_comments(7), IsEmpty());
  // The failure is noted at the client that met it. The client that reads next succeeds, and its
  // own list stays empty.
  EXPECT_EQ(scan.failed_listings, std::vector<std::string>{"pulls/7/comments"});
  EXPECT_THAT(posting.get_existing_comments(7), SizeIs(150));
  EXPECT_TRUE(posting.failed_listings.empty());
  // One failed request and two pages of the successful reading so far. The count must not change
  // while the other clients read.
  const std::size_t read = pages();
  EXPECT_THAT(harbor.get_existing_comments(7), SizeIs(150));
  EXPECT_THAT(harbor.get_thread_replies(7, "1").value(), IsEmpty());
  EXPECT_EQ(pages(), read);

  // A summary is not a review comment and does not change this listing, yet the write ends the
  // sharing all the same. The next reading fetches both pages again, hence the + 2.
  ASSERT_TRUE(other.post_summary_comment(7, "summary"));
  EXPECT_THAT(posting.get_existing_comments(7), SizeIs(150));
  EXPECT_EQ(pages(), read + 2);
}

TEST_F(HarborTest, WebhookSignaturesAndEvents) {
  const std::string payload = R"({"action": "opened"})";
  const std::string good = "sha256=" + praxo::support::hmac_sha256_hex("hook-secret", payload);
  EXPECT_TRUE(harbor.verify_webhook_signature(payload, good));
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Puts the prefix back in lower case, so that the hex digits alone differ from the good
  // signature.
  upper.replace(0, 7, "sha256=");
  // Four near misses: the digits without their seven-character prefix, upper-case digits, one
  // digit too many, and the prefix with nothing after it.
  for (const std::string& bad : {good.substr(7), upper, good + "0", std::string("sha256=")}) {
    EXPECT_FALSE(harbor.verify_webhook_signature(payload, bad)) << bad;
  }
  const std::string empty_key = "sha256=" + praxo::support::hmac_sha256_hex("", payload);
  // A missing secret refuses the delivery and is not used as an empty key: that signature could be
  // computed from the payload alone.
  EXPECT_FALSE(Harbor(kToken, "o/r").verify_webhook_signature(payload, empty_key));
  EXPECT_FALSE(Harbor::verify_webhook_signature_with_secret(payload, empty_key, ""));

  const Json delivery = {{"action", "synchronize"},
                         {"pull_request", {{"number", 9}}},
                         {"repository", {{"full_name", "octo/app"}}},
                         {"installation", {{"id", 55}}}};
  const Json expected = {{"event_type", "pull_request"},
                         {"pr_id", 9},
                         {"repo", "octo/app"},
                         {"action", "synchronize"},
                         {"installation_id", 55}};
  EXPECT_EQ(Harbor::parse_webhook_event({{"X-GitHub-Event", "pull_request"}}, delivery), expected);
  // HTTP header names do not depend on case, so the lower-case form must give the same event.
  EXPECT_EQ(Harbor::parse_webhook_event({{"x-github-event", "pull_request"}}, delivery), expected);
  // Without a repository and an installation the event is still accepted: the repo is empty and
  // the installation id is null.
  Json bare = {{"action", "opened"}, {"pull_request", {{"number", 1}}}};
  EXPECT_EQ(Harbor::parse_webhook_event({{"X-GitHub-Event", "pull_request"}}, bare),
            (Json{{"event_type", "pull_request"},
                  {"pr_id", 1},
                  {"repo", ""},
                  {"action", "opened"},
                  {"installation_id", nullptr}}));
  Json closed = delivery;
  // Well-formed deliveries that call for no work, a closed pull request or a push, give nullopt
  // and do not throw.
  closed["action"] = "closed";
  EXPECT_EQ(Harbor::parse_webhook_event({{"X-GitHub-Event", "pull_request"}}, closed),
            std::nullopt);
  EXPECT_EQ(Harbor::parse_webhook_event({{"X-GitHub-Event", "push"}}, delivery), std::nullopt);
  Json broken = delivery;
  // A missing installation is allowed, as the bare delivery shows, but one that is present with
  // the wrong type means a malformed delivery and throws.
  broken["installation"] = nullptr;
  EXPECT_THAT(
      [&] {
        (void)Harbor::parse_webhook_event({{"X-GitHub-Event", "pull_request"}}, broken);
      },
      ThrowsMessage<std::invalid_argument>(StrEq("webhook installation is not an object")));
}
