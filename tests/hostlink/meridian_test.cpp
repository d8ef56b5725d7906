/*
 * Drives the GitLab client over HTTP against a fake server, then compares what it returns with the
 * requests the fake recorded and the lines that were logged. The client keeps what it has read of
 * a merge request's versions and discussions until forget_listings, so a failure scripted for such
 * a listing after it was read shows up only once it is forgotten. A scripted failure answers one
 * matching request and is then used up, which makes the order of fail() and the calls matter.
 * Direct requests and get_diff throw on failure, while the posting, resolving and approving
 * methods log it and return false or no value.
 */
#include "praxo_core/core/meridian.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>

#include "praxo_core/core/hostlink_wire.hpp"
#include "tests/fakes/channel_capture.hpp"
#include "tests/fakes/gitlab_fake.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tests/hostlink/suggestion_apply.hpp"

namespace hl = praxo::core::hostlink;
using praxo::core::meridian::Meridian;
using praxo::core::models::FileChange;
using praxo::support::Json;
using praxo::testing::ChannelCapture;
using praxo::testing::GitLabFake;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Given to both the fake and the client, so that requests authenticate, and then searched for in
// the captured log after the test.
constexpr const char* kToken = "glpat-SECRET-0123";
// Two slashes, so that the tests notice if the path is not encoded as one URL segment: each "/"
// has to become "%2F".
constexpr const char* kProject = "group/sub/project";

// Member order matters: members are built in declaration order, and lab's initializer calls
// gitlab.base_url(), so gitlab has to come before lab.
class MeridianTest : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Two versions with different SHAs, so a test can tell which one was used. The one added last
    // counts as the newest: positions are expected to carry b1, s1 and h1, and the strict fake
    // refuses h0.
    gitlab.add_version(
        7, {{"base_commit_sha", "b0"}, {"start_commit_sha", "s0"}, {"head_commit_sha", "h0"}});
    gitlab.add_version(
        7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h1"}});
  }
  // Runs after every test of the fixture, so each scenario, failures included, also checks that
  // the token never reached a captured log line. The base class is torn down last, the reverse of
  // SetUp.
  void TearDown() override {
    for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken)));
    TempHomeTest::TearDown();
  }
  // Builds the path as the fake records it, still percent-encoded and without the host. A test
  // that needs the full URL puts gitlab.base_url() in front.
  [[nodiscard]] std::string mr(const std::string& tail = "") const {
    return "/api/v4/projects/group%2Fsub%2Fproject/merge_requests/7" + tail;
  }

  GitLabFake gitlab{kToken, kProject};
  // The extra slashes check that the client trims every trailing one: api_base() must still join
  // host and path with a single "/".
  Meridian lab{kToken, kProject, gitlab.base_url() + "///", "pat", "hook-token"};
  ChannelCapture log;
};

}  // namespace

TEST_F(MeridianTest, AddressesTheProjectAsOneSegmentWithItsTokenHeader) {
  EXPECT_EQ(lab.api_base(), gitlab.base_url() + "/api/v4/projects/group%2Fsub%2Fproject");
  // A numeric project id goes into the path unchanged, and a single trailing slash is trimmed as
  // well.
  EXPECT_EQ(Meridian("t", "42", "https://gl.example/").api_base(),
            "https://gl.example/api/v4/projects/42");
  (void)lab.request("GET", "/merge_requests/7/versions");
  const auto req = gitlab.requests().back();
  EXPECT_EQ(req.path, mr("/versions"));
  EXPECT_EQ(req.header("PRIVATE-TOKEN"), kToken);
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, "");
  // The match on "pat" is exact and case-sensitive. Any of these other spellings, "PAT" and the
  // empty string among them, falls to the Bearer header.
  for (const char* type : {"oauth", "OAUTH", "", "PAT"}) {
    EXPECT_EQ(Meridian("t", "1", "x", type).headers(),
              (praxo::support::Headers{{"Authorization", "Bearer t"}}));
  }
  // ".." has no character that percent-encoding would change, so as a path segment it would point
  // to the parent path. It is refused with an exception instead of being put into a URL.
  EXPECT_THROW((void)Meridian("t", "..", gitlab.base_url()).api_base(), std::invalid_argument);
}

TEST_F(MeridianTest, MapsErrorStatusesToTheirErrors) {
  // The result is dropped because only the exception matters. EXPECT_THAT runs the lambda once,
  // which uses up the one failure scripted just before it.
  auto call = [&] { (void)lab.request("GET", "/merge_requests/7/versions"); };
  const std::string url = gitlab.base_url() + mr("/versions");
  // Authentication failures are invalid_argument, unlike the runtime_error of the 404, 400 and 502
  // cases below, so a caller can tell the two kinds apart by type.
  for (int status : {401, 403}) {
    gitlab.fail("GET", "/versions", gitlab.error(status));
    EXPECT_THAT(call, ThrowsMessage<std::invalid_argument>(StrEq("GitLab auth error " +
                                                                 std::to_string(status) + ": " +
                                                                 hl::reason_phrase(status))));
  }
  gitlab.fail("GET", "/versions", gitlab.error(404));
  EXPECT_THAT(call, ThrowsMessage<std::runtime_error>(StrEq("GitLab resource not found: " + url)));
  // The lone 0xFF byte is not valid UTF-8. The message must carry U+FFFD (bytes EF BF BD) in its
  // place, so the error text stays valid UTF-8 wherever it is written.
  gitlab.fail("GET", "/versions", {.status = 400, .body = "{\"message\": \"bad \xff\"}"});
  EXPECT_THAT(call, ThrowsMessage<std::runtime_error>(
                        StrEq("GitLab 400 Bad Request — " + url +
                              "\n  Response: {\"message\": \"bad \xEF\xBF\xBD\"}")));
  gitlab.fail("GET", "/versions", gitlab.error(502));
  EXPECT_THAT(call,
              ThrowsMessage<std::runtime_error>(StrEq("GitLab server error 502: Bad Gateway")));
  // These statuses get no wording of their own and surface as HttpError with the plain status and
  // reason. The rate limit test at the end relies on that type for 429.
  for (int status : {409, 422, 429}) {
    gitlab.fail("GET", "/versions", gitlab.error(status));
    EXPECT_THAT(call, ThrowsMessage<hl::HttpError>(StrEq("HTTP Error " + std::to_string(status) +
                                                         ": " + hl::reason_phrase(status))));
  }
  // A 200 with an empty body is an error for a read: it fails as JSON and is not turned into null
  // or an empty result.
  gitlab.fail("GET", "/versions", {.status = 200, .body = ""});
  EXPECT_THROW(call(), praxo::support::JsonError);
}

TEST_F(MeridianTest, DiffCountsLinesAndAFailedFetchIsAFailure) {
  // Three entries, each for one fallback. The first sets both new_file and deleted_file, and
  // "added" wins. The second has no new_path, so old_path names the file. The third has a new_path
  // that is present but empty, and it stays empty instead of falling back to "kept.py".
  gitlab.set_changes(
      7,
      {{"changes",
        Json::array({{{"new_path", "n.py"},
                      {"old_path", "o.py"},
                      {"new_file", true},
                      {"deleted_file", true},
                      {"diff", "@@ -1,2 +1,3 @@\n ctx\n-old\n+new\n+more\n"}},
                     {{"old_path", "gone.py"}, {"deleted_file", true}, {"diff", "+++x\n---y\n+\n"}},
                     {{"new_path", ""}, {"old_path", "kept.py"}}})}});
  const auto files = lab.get_diff(7);
  ASSERT_THAT(files, SizeIs(3));
  EXPECT_EQ(files[0].file_path, "n.py");
  EXPECT_EQ(files[0].change_type, "added");
  EXPECT_EQ(files[0].additions, 2);
  EXPECT_EQ(files[0].deletions, 1);
  EXPECT_EQ(files[1].file_path, "gone.py");
  EXPECT_EQ(files[1].change_type, "deleted");
  // The second diff has no "@@" header, so "+++x" and "---y" are taken for file headers and only
  // the bare "+" counts. Inside a hunk such lines are content and do count, as the paged diff test
  // shows.
  EXPECT_EQ(files[1].additions, 1);
  EXPECT_EQ(files[2].file_path, "");
  EXPECT_EQ(files[2].change_type, "modified");
  EXPECT_EQ(files[2].diff, "");
  // A merge request that exists but lists no changes gives an empty result without a logged
  // failure, unlike the unknown merge request 9 below.
  gitlab.set_changes(8, Json::object());
  EXPECT_THAT(lab.get_diff(8), IsEmpty());
  EXPECT_THAT(log.containing("get_diff failed"), IsEmpty());
  // The failure is both logged and thrown. Returning an empty list would make an unreadable merge
  // request look like one that changes nothing.
  EXPECT_THAT([&] { (void)lab.get_diff(9); },
              ThrowsMessage<std::runtime_error>(
                  StrEq("GitLab resource not found: " + gitlab.base_url() +
                        "/api/v4/projects/group%2Fsub%2Fproject/merge_requests/9")));
  EXPECT_THAT(log.containing("get_diff failed for MR 9: GitLab resource not found"), SizeIs(1));
}

TEST_F(MeridianTest, InlineCommentsOpenDiscussionsWithTheNewestShas) {
  EXPECT_EQ(lab.get_mr_version_shas(7), (hl::VersionShas{"b1", "s1", "h1"}));
  struct Case {
    hl::DiffPosition position;
    Json expected_tail;
  };
  // The first case sends line_number as new_line. In the second, an explicit new_line of 15 wins
  // over line_number 12. In the third, 0 counts as unset: new_line falls back to 12 and no
  // old_line is sent.
  const std::vector<Case> cases = {
      {{.file_path = "a.py", .line_number = 12}, {{"new_line", 12}}},
      {{.file_path = "a.py",
        .line_number = 12,
        .line_code = "abc_0_15",
        .new_line = 15,
        .old_line = 7},
       {{"new_line", 15}, {"line_code", "abc_0_15"}, {"old_line", 7}}},
      {{.file_path = "a.py", .line_number = 12, .new_line = 0, .old_line = 0}, {{"new_line", 12}}},
  };
  for (const auto& c : cases) {
    const auto id = lab.post_review_comment(7, c.position, "body");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, gitlab.discussions(7).back()["id"]);
    // The part every case shares. No listed change names a.py in this test, so old_path is the
    // same as new_path.
    Json expected = {{"base_sha", "b1"},        {"start_sha", "s1"},  {"head_sha", "h1"},
                     {"position_type", "text"}, {"old_path", "a.py"}, {"new_path", "a.py"}};
    // Adds the keys of the case to the shared ones. The whole object is compared afterwards, so an
    // unexpected extra key such as old_line fails the test too.
    for (auto& [k, v] : c.expected_tail.items()) expected[k] = v;
    EXPECT_EQ(Json::parse(gitlab.requests_to("POST", mr("/discussions")).back().body),
              (Json{{"body", "body"}, {"position", expected}}));
  }
  // The versions are read once and kept until forgotten; a failed lookup of any kind posts
  // nothing and gives none.
  const std::size_t reads = gitlab.requests_to("GET", mr("/versions")).size();
  // One read serves the direct lookup above and all three posts.
  EXPECT_EQ(reads, 1u);
  // Without this the kept SHAs would be used, and the failures scripted below would not be met.
  lab.forget_listings(7);
  const std::size_t posts = gitlab.requests_to("POST", mr("/discussions")).size();
  // An empty list is a well-formed answer that names no version, while the cut connection below
  // fails in transport. Both must end in no value. The failed lookup is not kept either, so the
  // second post reads the versions again and meets its own failure.
  gitlab.fail("GET", "/versions", {.status = 200, .body = "[]"});
  EXPECT_EQ(lab.post_review_comment(7, {.file_path = "a.py", .line_number = 1}, "b"), std::nullopt);
  gitlab.fail("GET", "/versions", {.cut_connection = true});
  EXPECT_EQ(lab.post_review_comment(7, {.file_path = "a.py", .line_number = 1}, "b"), std::nullopt);
  // Compares with the count taken before the two failures, which proves that no discussion was
  // sent without SHAs.
  EXPECT_EQ(gitlab.requests_to("POST", mr("/discussions")).size(), posts);
  EXPECT_THAT(
      log.containing(
          "post_review_comment: failed to get MR version SHAs for MR 7: No MR versions found"),
      SizeIs(1));
  // The versions can be read again here, so this time it is the POST itself that fails. Its log
  // line names file and line, which the lookup failure above does not.
  gitlab.fail("POST", "/discussions", gitlab.error(400));
  EXPECT_EQ(lab.post_review_comment(7, {.file_path = "a.py", .line_number = 3}, "b"), std::nullopt);
  EXPECT_THAT(log.containing(
                  "post_review_comment failed for MR 7 file=a.py line=3 — GitLab 400 Bad Request"),
              SizeIs(1));
}

// The caller brings the SHAs, so no version lookup is needed. The parameters stay as given because
// no listed change names a.py here. For a listed rename this method corrects old_path and adds
// old_line, as the positions test further down shows.
TEST_F(MeridianTest, CommentWithParamsSendsTheParametersAsGiven) {
  const Json params = {
      {"base_sha", "b1"},   {"start_sha", "s1"},  {"head_sha", "h1"}, {"position_type", "text"},
      {"new_path", "a.py"}, {"old_path", "a.py"}, {"new_line", 4}};
  const auto id = lab.post_review_comment_with_params(7, params, "hi");
  ASSERT_TRUE(id);
  EXPECT_EQ(Json::parse(gitlab.requests_to("POST", mr("/discussions")).back().body)["position"],
            params);
  EXPECT_THAT(gitlab.requests_to("GET", mr("/versions")), IsEmpty());
  EXPECT_THAT(log.containing("platform=gitlab pr_id=7 comment_id=" + *id), SizeIs(1));
  // A success status without an id still gives no value, and the log shows the id as None. Compare
  // reply_to_comment, which returns an empty string in that case.
  gitlab.fail("POST", "/discussions", {.status = 201, .body = "{}"});
  EXPECT_EQ(lab.post_review_comment_with_params(7, params, "hi"), std::nullopt);
  EXPECT_THAT(log.containing("platform=gitlab pr_id=7 comment_id=None"), SizeIs(1));
  // A server error also gives no value, but it is logged as a failure together with the position
  // that was sent.
  gitlab.fail("POST", "/discussions", gitlab.error(500));
  EXPECT_EQ(lab.post_review_comment_with_params(7, params, "hi"), std::nullopt);
  EXPECT_THAT(
      log.containing("post_review_comment_with_params failed for MR 7: GitLab server error 500: "
                     "Internal Server Error\n  position="),
      SizeIs(1));
}

TEST_F(MeridianTest, NotesAndTheFlatDiscussionListingOverEveryPage) {
  const auto note = lab.post_summary_comment(7, "## summary");
  ASSERT_TRUE(note);
  EXPECT_TRUE(lab.update_comment(7, *note, "## v2"));
  EXPECT_EQ(gitlab.notes(7).front()["body"], "## v2");
  EXPECT_FALSE(lab.update_comment(7, "31337", "x"));
  EXPECT_THAT(
      log.containing("update_comment failed for MR 7 note 31337: GitLab resource not found"),
      SizeIs(1));

  // Builds 45 threads with bodies "d0" to "d44", of which the last alone is resolved. Each note
  // carries a stale _discussion_id, which the listing has to overwrite with the id of its real
  // discussion.
  for (int i = 0; i < 45; ++i) {
    gitlab.add_discussion(7, {{"notes", Json::array({{{"body", std::to_string(i).insert(0, "d")},
                                                      {"_discussion_id", "stale"},
                                                      {"resolvable", true},
                                                      {"resolved", i == 44}}})}});
  }
  // Here resolved is set on the discussion and not on its note, and the flat listing must still
  // report the note as resolved.
  gitlab.add_discussion(
      7, {{"id", "explicit"}, {"resolved", true}, {"notes", Json::array({{{"body", "x"}}})}});
  // A discussion without notes adds nothing to the flat listing, and must not break it.
  gitlab.add_discussion(7, {{"id", "empty"}, {"notes", Json::array()}});
  const auto notes = lab.get_existing_comments(7);
  ASSERT_THAT(notes, SizeIs(47));  // the summary note, 45 threads and the explicit one
  // The summary note takes index 0 in both lists, so thread i sits at index i + 1. Index 45 is
  // therefore thread 44, the resolved one, and index 46 is the explicit discussion.
  EXPECT_EQ(notes[1]["_discussion_id"], gitlab.discussions(7)[1]["id"]);
  EXPECT_EQ(notes[1]["_discussion_resolved"], false);
  EXPECT_EQ(notes[45]["_discussion_resolved"], true);
  EXPECT_EQ(notes[46]["_discussion_id"], "explicit");
  EXPECT_EQ(notes[46]["_discussion_resolved"], true);
  EXPECT_THAT(gitlab.requests_to("GET", mr("/discussions")), SizeIs(1));  // 100 per page
  gitlab.set_default_page_size(20);
  // Two failures queued for the same path: the first answers page 1 with an empty list that still
  // announces page 2, the second answers page 2 with a 500. An empty page must therefore not end
  // the reading while a next page is named.
  gitlab.fail("GET", "/discussions",
              {.status = 200, .body = "[]", .headers = {{"X-Next-Page", "2"}}});
  gitlab.fail("GET", "/discussions", gitlab.error(500));
  lab.forget_listings(7);  // the run's listing is kept until forgotten
  EXPECT_THAT(lab.get_existing_comments(7), IsEmpty());
  // An empty result alone cannot tell "no comments" from "could not read them". This list records
  // the path that failed, relative to the project.
  EXPECT_EQ(lab.failed_listings, std::vector<std::string>{"merge_requests/7/discussions"});
  EXPECT_THAT(log.containing("get_existing_comments failed for MR 7: GitLab server error 500"),
              SizeIs(1));
}

TEST_F(MeridianTest, ThreadRepliesReplyAndResolve) {
  // The first note is the finding that opens the thread and is not returned as a reply. The other
  // two cover a null body, an absent body and an absent created_at, each of which becomes an empty
  // string. Numeric ids come back as strings, 11 as "11".
  const std::string id = gitlab.add_discussion(
      7, {{"notes",
           Json::array({{{"body", "finding"}, {"resolvable", true}},
                        {{"id", 11}, {"body", nullptr}, {"created_at", "t1"}, {"resolvable", true}},
                        {{"id", 12}, {"resolvable", true}}})}});
  // A null body is no body, as an absent one.
  EXPECT_EQ(lab.get_thread_replies(7, id).value(),
            (std::vector<Json>{{{"id", "11"},
                                {"body", ""},
                                {"created_at", "t1"},
                                {"author", {{"id", 77}, {"username", "praxo-bot"}}}},
                               {{"id", "12"},
                                {"body", ""},
                                {"created_at", ""},
                                {"author", {{"id", 77}, {"username", "praxo-bot"}}}}}));
  // A thread that cannot be read is a failed read, never one without replies.
  EXPECT_FALSE(lab.get_thread_replies(7, "nope").ok());
  EXPECT_THAT(log.containing(
                  "get_thread_replies failed for MR 7 discussion nope: GitLab resource not found"),
              SizeIs(1));
  const auto reply = lab.reply_to_comment(7, id, "follow-up");
  ASSERT_TRUE(reply);
  EXPECT_NE(*reply, "");
  // The reply was accepted, but the answer names no id. This gives an empty string, while a reply
  // that failed gives no value, so callers must not treat the two alike.
  gitlab.fail("POST", "/notes", {.status = 201, .body = "{}"});
  EXPECT_EQ(lab.reply_to_comment(7, id, "x"), "");
  EXPECT_EQ(lab.reply_to_comment(7, "nope", "x"), std::nullopt);

  // Drops the earlier requests so that the count below covers the resolve call alone.
  gitlab.server().clear_requests();
  // With an empty reply text no note is posted: the one request sent is the PUT that resolves the
  // thread.
  EXPECT_TRUE(lab.resolve_inline_comment(7, id, ""));
  ASSERT_THAT(gitlab.requests(), SizeIs(1));
  EXPECT_EQ(gitlab.requests()[0].method, "PUT");
  EXPECT_EQ(Json::parse(gitlab.requests()[0].body), (Json{{"resolved", true}}));
  EXPECT_THAT(log.containing("Resolved discussion " + id + " on MR 7"), SizeIs(1));
  // This is the first discussion listing the test reads, so it cannot be a kept one from before
  // the resolve.
  EXPECT_EQ(lab.get_existing_comments(7).back()["_discussion_resolved"], true);

  // A reply that cannot be posted makes the whole call return false, even though the thread was
  // already resolved above.
  gitlab.fail("POST", "/notes", gitlab.error(403));
  EXPECT_FALSE(lab.resolve_inline_comment(7, id, "bye"));
  EXPECT_THAT(log.containing("resolve_inline_comment: reply failed for MR 7 discussion " + id),
              SizeIs(1));
  EXPECT_FALSE(lab.resolve_inline_comment(7, "nope", ""));
  EXPECT_THAT(log.containing("resolve_inline_comment failed for MR 7 discussion nope"), SizeIs(1));
}

// The two calls differ in line and in third argument, yet their codes share the first nine
// characters, so that part depends on neither. old_line is left unset here, and posting fills it
// in from the diff when the line is an unchanged one.
TEST_F(MeridianTest, ResolvePositionUsesTheOlderLineCode) {
  const auto a = lab.resolve_position("a.py", 3, "anything");
  const auto b = lab.resolve_position("a.py", 9, "");
  EXPECT_EQ(a.line_code.substr(0, 9), b.line_code.substr(0, 9));
  EXPECT_EQ(a.line_code, hl::translate_gitlab_line_code("", "", "a.py", 3));
  EXPECT_EQ(a.new_line, 3);
  EXPECT_EQ(a.old_line, std::nullopt);
  EXPECT_EQ(a.position, 0);
}

TEST_F(MeridianTest, ApprovalsTakeOnlyTheTwoStatuses) {
  EXPECT_TRUE(lab.set_review_status(7, "approved"));
  EXPECT_TRUE(lab.set_review_status(7, "unapproved"));
  // The fake's list shows that each status reached its own endpoint, in order, and the next check
  // that approving sends no body.
  EXPECT_EQ(gitlab.approvals(7), (std::vector<std::string>{"approve", "unapprove"}));
  EXPECT_EQ(gitlab.requests_to("POST", mr("/approve")).at(0).body, "");
  // Unknown statuses are refused before they can be mistaken for an approval. The match is
  // case-sensitive, so "Approved" is unknown too.
  for (const char* bad : {"Approved", "merged"}) EXPECT_FALSE(lab.set_review_status(7, bad));
  EXPECT_THAT(log.containing("set_review_status: unknown status 'Approved' — skipping"), SizeIs(1));
  gitlab.fail("POST", "/approve", gitlab.error(401));
  EXPECT_FALSE(lab.set_review_status(7, "approved"));
  EXPECT_THAT(
      log.containing("set_review_status('approved') failed for MR 7: GitLab auth error 401"),
      SizeIs(1));
}

// Checks the suggestion by its effect: it parses the fence that was sent, applies it as GitLab
// would, and compares the file with a direct replacement of the fixed range.
TEST_F(MeridianTest, AppliedSuggestionReplacesExactlyTheFixedRange) {
  const std::vector<std::string> file = {"a", "b", "c", "d", "e"};
  struct Case {
    int64_t comment_line, start, end;
    std::string fence;
  };
  // Lines 2-4 replaced by "X", "Y", commented on each line of the range and outside it.
  for (const Case& c : std::vector<Case>{{2, 2, 4, "-0+2"},
                                         {3, 2, 4, "-1+1"},
                                         {4, 2, 4, "-2+0"},
                                         {5, 2, 4, "-0+2"},
                                         {3, 3, 3, "-0+0"}}) {
    const praxo::core::fixsmith::CodeFix fix{
        .original_lines =
            std::vector<std::string>(file.begin() + (c.start - 1), file.begin() + c.end),
        .fixed_lines = {"X", "Y"},
        .start_line = c.start,
        .end_line = c.end,
        .confidence = 72.5,
        .explanation = "E"};
    ASSERT_TRUE(
        lab.post_apply_suggestion(7, lab.resolve_position("f.txt", c.comment_line, ""), fix));
    const Json sent = Json::parse(gitlab.requests_to("POST", mr("/discussions")).back().body);
    const std::string body = sent["body"];
    // The full body is compared, so its layout is fixed: explanation, suggestion block, footer,
    // marker. A confidence of 72.5 must print as 72, not 73.
    EXPECT_EQ(body, "E\n\n```suggestion:" + c.fence +
                        "\nX\nY\n```\n\n*🤖 Ruvel suggestion (confidence: 72%)*\n\n" +
                        praxo::core::fixsmith::suggestion_marker("f.txt", fix) + "\n");
    // GitLab applies "-A+B" to the lines A above to B below the commented line.
    const int64_t line = sent["position"]["new_line"];
    // Splits the fence at "+" and skips the leading "-". For "-1+1" the plus is at index 2, so
    // substr(1, 1) gives "1" above and the rest gives "1" below.
    const auto plus = c.fence.find('+');
    const int64_t above = std::stoll(c.fence.substr(1, plus - 1));
    const int64_t below = std::stoll(c.fence.substr(plus + 1));
    std::vector<std::string> expected = file;
    expected = praxo::testing::replace_lines(expected, c.start, c.end, {"X", "Y"});
    EXPECT_EQ(praxo::testing::replace_lines(file, line - above, line + below,
                                            praxo::testing::suggestion_lines(body)),
              expected)
        << c.fence;
    // The line code has to belong to the line actually sent. After a move, a code made for the
    // commented line would contradict new_line.
    EXPECT_EQ(sent["position"]["line_code"], hl::translate_gitlab_line_code("", "", "f.txt", line));
    EXPECT_EQ(sent["position"]["base_sha"], "b1");
    EXPECT_EQ(sent["position"]["old_path"], "f.txt");
  }
  // The model's code and text cannot end the block early or reach anyone.
  const praxo::core::fixsmith::CodeFix tricky{
      .original_lines = {"b"},
      .fixed_lines = {"X", "```", "```suggestion:-0+9", "Y"},
      .start_line = 2,
      .end_line = 2,
      .confidence = 50,
      .explanation = "cc @all <b>now</b>"};
  ASSERT_TRUE(lab.post_apply_suggestion(7, lab.resolve_position("f.txt", 2, ""), tricky));
  const std::string body =
      Json::parse(gitlab.requests_to("POST", mr("/discussions")).back().body)["body"];
  EXPECT_EQ(praxo::testing::suggestion_lines(body), tricky.fixed_lines);
  EXPECT_EQ(body.rfind("cc @\u200Ball &lt;b&gt;now&lt;/b&gt;\n\n````suggestion:-0+0\n", 0), 0U);
  // The SHAs were kept by the posts above and have to be forgotten for the empty version list to
  // be met.
  lab.forget_listings(7);
  gitlab.fail("GET", "/versions", {.status = 200, .body = "[]"});
  EXPECT_FALSE(lab.post_apply_suggestion(7, {.file_path = "f.txt", .line_number = 1}, {}));
  EXPECT_THAT(log.containing("post_apply_suggestion failed for MR 7: No MR versions found — cannot "
                             "determine diff SHAs"),
              SizeIs(1));
}

// A renamed file as GitLab lists it: its hunks only, with an added line whose content begins
// with "++" and a removed one whose content begins with "--". New lines 2-4 and 12 are added,
// 5 and 6 unchanged in the first hunk, 8 unchanged between the hunks, 11 and 13 unchanged in
// the second.
const char* const kRenamedDiff =
    "@@ -1,5 +1,6 @@\n import os\n-x = 1\n--- sql\n+x = 2\n+++counter\n+extra = 0\n y = 3\n"
    " z = 4\n@@ -10,2 +11,3 @@\n a = 1\n+b = 2\n c = 3\n";

// The 41 files take two pages, so the last one, f39.txt, shows that the second page was read and
// kept in order.
TEST_F(MeridianTest, DiffIsReadPageByPageAndItsLinesCountedInsideTheHunks) {
  Json changes = Json::array({{{"old_path", "lib/old.py"},
                               {"new_path", "lib/new.py"},
                               {"renamed_file", true},
                               {"diff", kRenamedDiff}}});
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    changes.push_back({{"old_path", name}, {"new_path", name}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}});
  }
  gitlab.set_changes(7, {{"changes", changes}});
  const auto files = lab.get_diff(7);
  ASSERT_THAT(files, SizeIs(41));
  EXPECT_EQ(files[0].file_path, "lib/new.py");
  EXPECT_EQ(files[0].change_type, "modified");
  // Counted inside the hunks: "+x = 2", "+++counter", "+extra = 0" and "+b = 2" are the four
  // additions, "-x = 1" and "--- sql" the two deletions. Skipping lines that look like file
  // headers would give 3 and 1.
  EXPECT_EQ(files[0].additions, 4);
  EXPECT_EQ(files[0].deletions, 2);
  EXPECT_EQ(files[40].file_path, "f39.txt");
  const auto pages = gitlab.requests_to("GET", mr("/diffs"));
  ASSERT_THAT(pages, SizeIs(2));
  EXPECT_EQ(pages[1].param("page"), "2");
  EXPECT_THAT(gitlab.requests_to("GET", mr("/changes")), IsEmpty());

  EXPECT_EQ(lab.listing_cut, "");

  // A listing shorter than the merge request's own count is cut: what it holds is listed, and
  // the cut is said, whether GitLab's limits cut it ("1000+") or the count says more files.
  const struct {
    const char* count;
    std::string cut;
  } counts[] = {
      {"1000+",
       "GitLab listed 1 of the merge request's 1000+ changed files (its diff limits cut the "
       "rest); the others were not reviewed"},
      {"4",
       "GitLab listed 1 of the merge request's 4 changed files; the other 3 were not reviewed"},
      {"1", ""},
  };
  // Each case takes a new merge request, 8 to 10, so nothing read for one can answer for the next.
  int64_t mr_id = 8;
  for (const auto& c : counts) {
    SCOPED_TRACE(c.count);
    gitlab.set_changes(mr_id, {{"changes", Json::array({changes[1]})}, {"changes_count", c.count}});
    const auto listed = lab.get_diff(mr_id++);
    ASSERT_THAT(listed, SizeIs(1));
    EXPECT_EQ(listed[0].file_path, "f0.txt");
    // The last case expects an empty string right after one that set the text, so get_diff must
    // reset the field on each call and not just fill it.
    EXPECT_EQ(lab.listing_cut, c.cut);
  }
}

// A file GitLab lists without its diff (too large to send, or collapsed) has changed all the
// same: it is read another way when the caller offers one (the job's checkout, between the
// version's base and head), else it is listed with its reason and a warning, never reviewed as
// an empty change. A binary file, whose diff is git's one "Binary files" line, is named too.
TEST_F(MeridianTest, FilesSentWithoutTheirDiffAreNamedNotReviewedAsEmpty) {
  const std::string hunk = "@@ -1 +1 @@\n-a\n+b\n";
  gitlab.add_version(
      7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h1"}});
  gitlab.set_changes(
      7, {{"changes",
           Json::array({{{"old_path", "data/big.json"},
                         {"new_path", "data/big.json"},
                         {"too_large", true},
                         {"diff", hunk}},
                        {{"old_path", "src/app.py"}, {"new_path", "src/app.py"}, {"diff", hunk}},
                        {{"old_path", "gen/old.sql"},
                         {"new_path", "gen/schema.sql"},
                         {"renamed_file", true},
                         {"collapsed", true},
                         {"diff", hunk}},
                        {{"old_path", "img/logo.png"},
                         {"new_path", "img/logo.png"},
                         {"new_file", true},
                         {"diff", "Binary files /dev/null and b/img/logo.png differ\n"}}})}});
  // Reduces each file to path, reason and additions. An empty reason means the file is reviewed.
  // The two flagged files are set up with a hunk, yet must count 0 additions.
  auto listed = [](const std::vector<FileChange>& files) {
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    for (const auto& f : files) out.emplace_back(f.file_path, f.left_out_reason, f.additions);
    return out;
  };
  using Row = std::tuple<std::string, std::string, int64_t>;
  EXPECT_THAT(listed(lab.get_diff(7)),
              ElementsAre(Row{"data/big.json", "no diff from GitLab (too large)", 0},
                          Row{"src/app.py", "", 1},
                          Row{"gen/schema.sql", "no diff from GitLab (collapsed)", 0},
                          Row{"img/logo.png", "binary", 0}));
  EXPECT_THAT(log.containing("data/big.json not reviewed: GitLab sends no diff for it (too_large)"),
              SizeIs(1));
  EXPECT_THAT(
      log.containing("gen/schema.sql not reviewed: GitLab sends no diff for it (collapsed)"),
      SizeIs(1));

  // With another way to the diff, what it finds is reviewed and what it cannot find is named.
  std::vector<std::string> asked;
  bool shallow = false;
  // get_diff calls this for a withheld file with the SHAs and both paths. A returned text is used
  // as the diff. With no value the file stays left out, and a text put in missing_commit replaces
  // the reason. It captures locals by reference, so it must not be called after the test body
  // ends.
  lab.withheld_diff = [&](const hl::VersionShas& shas, const std::string& old_path,
                          const std::string& new_path,
                          std::string& missing_commit) -> std::optional<std::string> {
    asked.push_back(shas.base_sha + ".." + shas.head_sha + " " + old_path + " " + new_path);
    if (shallow) missing_commit = "the checkout lacks the base commit " + shas.base_sha;
    if (new_path == "gen/schema.sql" && !shallow) return "@@ -1 +1,2 @@\n-x\n+y\n+z\n";
    return std::nullopt;
  };
  // The diff found for gen/schema.sql clears its reason and is counted like any other, "+y" and
  // "+z" giving 2. This happens on a repeated get_diff without forget_listings, so the earlier
  // outcome is not reused.
  EXPECT_THAT(listed(lab.get_diff(7)),
              ElementsAre(Row{"data/big.json", "no diff from GitLab (too large)", 0},
                          Row{"src/app.py", "", 1}, Row{"gen/schema.sql", "", 2},
                          Row{"img/logo.png", "binary", 0}));
  // One question for each withheld file and none for the normal or the binary one. A rename passes
  // its old path too, since the file has that name at the base commit.
  EXPECT_THAT(asked, ElementsAre("b1..h1 data/big.json data/big.json",
                                 "b1..h1 gen/old.sql gen/schema.sql"));
  // A checkout that lacks a commit of the change says so, in place of GitLab's reason.
  shallow = true;
  EXPECT_THAT(listed(lab.get_diff(7)),
              ElementsAre(Row{"data/big.json", "the checkout lacks the base commit b1", 0},
                          Row{"src/app.py", "", 1},
                          Row{"gen/schema.sql", "the checkout lacks the base commit b1", 0},
                          Row{"img/logo.png", "binary", 0}));
}

TEST_F(MeridianTest, PositionsNameThePathBeforeTheChangeAndTheLinesGitLabNeeds) {
  gitlab.set_changes(7, {{"changes", Json::array({{{"old_path", "lib/old.py"},
                                                   {"new_path", "lib/new.py"},
                                                   {"renamed_file", true},
                                                   {"diff", kRenamedDiff}}})}});
  struct Case {
    int64_t line;
    std::optional<int64_t> old_line;  // none: an added line, sent with new_line alone
  };
  const std::vector<Case> cases = {
      {3, std::nullopt}, {12, std::nullopt}, {5, 4}, {8, 7}, {13, 11}, {1, 1}};
  // The fix names no line range, so the suggestion is expected on the commented line itself.
  const praxo::core::fixsmith::CodeFix fix{
      .original_lines = {"x"}, .fixed_lines = {"y"}, .confidence = 90, .explanation = "E"};
  for (const Case& c : cases) {
    // old_path is wrong on purpose, naming the path after the rename. The client has to replace it
    // with lib/old.py before sending.
    const Json pinpointed = {{"position_type", "text"},  {"base_sha", "b1"},
                             {"head_sha", "h1"},         {"start_sha", "s1"},
                             {"new_path", "lib/new.py"}, {"old_path", "lib/new.py"},
                             {"new_line", c.line}};
    // The three ways to post must agree on the position. The lambdas capture by reference and run
    // within the same loop pass, while c and pinpointed are still alive.
    const std::vector<std::pair<const char*, std::function<bool()>>> posts = {
        {"inline",
         [&] {
           return lab
               .post_review_comment(7, {.file_path = "lib/new.py", .line_number = c.line}, "b")
               .has_value();
         }},
        {"with params",
         [&] { return lab.post_review_comment_with_params(7, pinpointed, "b").has_value(); }},
        {"suggestion",
         [&] {
           return lab.post_apply_suggestion(7, lab.resolve_position("lib/new.py", c.line, ""), fix);
         }},
    };
    for (const auto& [name, post] : posts) {
      ASSERT_TRUE(post()) << name << " line " << c.line << "\n" << log.text();
      const Json sent =
          Json::parse(gitlab.requests_to("POST", mr("/discussions")).back().body)["position"];
      EXPECT_EQ(sent["old_path"], "lib/old.py") << name;
      EXPECT_EQ(sent["new_line"], c.line) << name;
      // An absent old_line becomes no value, so the comparison also fails if an added line is sent
      // with an old line, which GitLab would refuse.
      EXPECT_EQ(sent.contains("old_line") ? std::optional<int64_t>(sent["old_line"].get<int64_t>())
                                          : std::nullopt,
                c.old_line)
          << name << " line " << c.line;
    }
  }
  // The diff was read once for all of them.
  EXPECT_THAT(gitlab.requests_to("GET", mr("/diffs")), SizeIs(1));
}

// The strict fake refuses what GitLab refuses, in its words.
TEST_F(MeridianTest, GitLabRefusesPositionsItCannotPlace) {
  gitlab.set_changes(7, {{"changes", Json::array({{{"old_path", "lib/old.py"},
                                                   {"new_path", "lib/new.py"},
                                                   {"diff", kRenamedDiff}}})}});
  const Json good = {{"position_type", "text"},
                     {"base_sha", "b1"},
                     {"head_sha", "h1"},
                     {"start_sha", "s1"},
                     {"new_path", "lib/new.py"},
                     {"old_path", "lib/old.py"},
                     {"new_line", 3}};
  // Copies the good position and applies the changes. A null value removes the key instead of
  // sending null, which is how a missing path or line is made.
  auto with = [&](Json changes) {
    Json position = good;
    for (auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        position.erase(key);
      } else {
        position[key] = value;
      }
    }
    return position;
  };
  const std::vector<Json> refused = {
      with({{"old_path", "lib/new.py"}}),              // the path after the change as the old one
      with({{"old_path", nullptr}}),                   // no path before the change
      with({{"head_sha", "h0"}}),                      // an older version's SHAs
      with({{"new_line", 5}}),                         // an unchanged line without its old line
      with({{"new_line", 3}, {"old_line", 3}}),        // an added line with an old line
      with({{"new_line", nullptr}, {"old_line", 4}}),  // an unchanged line without its new line
  };
  const std::string url = gitlab.base_url() + mr("/discussions");
  for (const Json& position : refused) {
    EXPECT_THAT(
        [&] {
          (void)lab.request("POST", "/merge_requests/7/discussions",
                            Json{{"body", "b"}, {"position", position}});
        },
        ThrowsMessage<std::runtime_error>(
            StrEq("GitLab 400 Bad Request — " + url +
                  "\n  Response: {\"message\": \"400 Bad request - Note {:line_code=>[\\\"can't "
                  "be blank\\\", \\\"must be a valid line code\\\"]}\"}")))
        << position.dump();
  }
  for (const Json& position : {good, with({{"new_line", 5}, {"old_line", 4}}),
                               with({{"new_line", nullptr}, {"old_line", 3}})}) {
    EXPECT_NO_THROW((void)lab.request("POST", "/merge_requests/7/discussions",
                                      Json{{"body", "b"}, {"position", position}}))
        << position.dump();
  }
}

TEST_F(MeridianTest, WebhookTokenAndEvents) {
  EXPECT_TRUE(lab.verify_webhook_signature("{}", "hook-token"));
  // The second argument is compared with the configured token as a whole, so a change of case, a
  // trailing space, an empty value or a non-ASCII letter fails.
  for (const char* bad : {"Hook-token", "hook-token ", "", "hook-tokén"}) {
    EXPECT_FALSE(lab.verify_webhook_signature("{}", bad)) << bad;
  }
  // No hook token is configured here. Two empty strings are equal, but they must not verify, or a
  // delivery without a token would pass.
  EXPECT_FALSE(Meridian("t", "1").verify_webhook_signature("", ""));
  EXPECT_FALSE(Meridian::verify_webhook_token("", ""));
  EXPECT_TRUE(Meridian::verify_webhook_token("abc", "abc"));

  // pr_id comes from iid, the number within the project that the API paths use, and project_id
  // from the project object.
  const Json delivery = {{"object_attributes", {{"iid", 7}, {"action", "update"}}},
                         {"project", {{"id", 42}}}};
  const Json expected = {
      {"event_type", "merge_request"}, {"pr_id", 7}, {"project_id", 42}, {"action", "update"}};
  EXPECT_EQ(Meridian::parse_webhook_event({{"X-Gitlab-Event", "Merge Request Hook"}}, delivery),
            expected);
  // Header names are matched without regard to case, as HTTP defines them.
  EXPECT_EQ(Meridian::parse_webhook_event({{"x-gitlab-event", "Merge Request Hook"}}, delivery),
            expected);
  // A delivery without a project is still an event, with a null project_id. A project of the wrong
  // type, as further below, is an error instead.
  Json no_project = delivery;
  no_project.erase("project");
  EXPECT_EQ(Meridian::parse_webhook_event({{"X-Gitlab-Event", "Merge Request Hook"}}, no_project)
                ->at("project_id"),
            nullptr);
  // A merge is a merge request event too, but its action is not one to act on, so it gives no
  // event, just like a push or an empty payload.
  Json merged = delivery;
  merged["object_attributes"]["action"] = "merge";
  EXPECT_EQ(Meridian::parse_webhook_event({{"X-Gitlab-Event", "Merge Request Hook"}}, merged),
            std::nullopt);
  EXPECT_EQ(Meridian::parse_webhook_event({{"X-Gitlab-Event", "Push Hook"}}, delivery),
            std::nullopt);
  EXPECT_EQ(
      Meridian::parse_webhook_event({{"X-Gitlab-Event", "Merge Request Hook"}}, Json::object()),
      std::nullopt);
  Json broken = delivery;
  broken["project"] = 5;
  EXPECT_THAT(
      [&] {
        (void)Meridian::parse_webhook_event({{"X-Gitlab-Event", "Merge Request Hook"}}, broken);
      },
      ThrowsMessage<std::invalid_argument>(StrEq("webhook project is not an object")));
}

// A 429 without Retry-After holds the run's writes to GitLab for a minute, as GitHub's does: the
// next write waits it out, and says on standard error what it waits for and for how long.
TEST_F(MeridianTest, ARateLimitPauseIsWaitedOutAndSaidNeverInSilence) {
  using namespace std::chrono_literals;
  const praxo::testing::LogCapture lines;
  // Time moves on this clock and not in reality, so the wait takes no real minute and can be
  // compared exactly.
  const auto clock = std::make_shared<praxo::support::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  // The budget of 300 s leaves room for the 60 s pause and hands the manual clock to the client.
  lab.set_run_budget(praxo::support::RunBudget::lasting(300s, clock));
  gitlab.fail("POST", "/notes", gitlab.error(429));
  const Json note{{"body", "summary"}};
  // The write that meets the 429 fails at once and does not retry. It just starts the pause, so
  // nothing about waiting may have been said yet.
  EXPECT_THROW((void)lab.request("POST", "/merge_requests/7/notes", note), hl::HttpError);
  EXPECT_THAT(lines.text(), Not(HasSubstr("Waiting")));
  const auto before = clock->monotonic();
  (void)lab.request("POST", "/merge_requests/7/notes", note);
  // Exactly the default pause has passed on the manual clock, which proves that the second write
  // waited before it was sent.
  EXPECT_EQ(clock->monotonic() - before, 60s);
  EXPECT_THAT(lines.text(),
              HasSubstr("[praxo] Waiting 60 s before the next write to " + gitlab.base_url() +
                        ": it asked the run to pause its writes (rate limit)"));
}
