/*
 * Drives CommentCellar against a temporary work folder and checks the one JSON document that holds
 * comments and summaries for several pull requests, keyed by platform, repository and number.
 * Tests either write through the class or plant a document by hand, then look at the returned
 * records, the raw bytes on disk or the error thrown. Time comes from a clock the tests set
 * themselves, so stored timestamps can be compared exactly.
 */
#include "praxo_core/comments/cellar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/guarded_dir.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/comment_stores/store_helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
namespace models = praxo::comments::models;
using models::CommentState;
using models::Platform;
using praxo::comments::cellar::CommentCellar;
using sup::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class CellarTest : public praxo::testing::TempHomeTest {
 protected:
  // Passed as a shared pointer so that clock->set moves the time for a cellar that already exists.
  std::shared_ptr<sup::ManualClock> clock =
      std::make_shared<sup::ManualClock>(store_test::at("2026-04-02 14:00:00", 0));
  CommentCellar cellar() { return CommentCellar(temp().work(), clock); }
  fs::path state() { return temp().work() / ".praxo/state/comments.json"; }
};

TEST_F(CellarTest, DocumentLayoutByteForByte) {
  auto c = cellar();
  EXPECT_EQ(c.get_summary_for_pr(Platform::GITHUB, "owner/repo", 7), std::nullopt);
  EXPECT_FALSE(fs::exists(temp().work() / ".praxo"));
  // The path holds a two-byte UTF-8 character and the body a newline and a four-byte one, so the
  // byte comparison below also pins how such text is written out.
  const auto saved = c.save_comment(Platform::GITHUB, "owner/repo", 7, "0123456789abcdef", "1001",
                                    "inline", "src/caf\xc3\xa9.py", 12, "Body\n\xf0\x9f\xa4\x96");
  clock->set(store_test::at("2026-04-02 14:30:00", 123456));
  c.save_comment("github", "owner/repo", 7, "fedcba9876543210", "1002", "summary");
  ASSERT_TRUE(c.transition_state(Platform::GITHUB, "owner/repo", 7, "0123456789abcdef",
                                 CommentState::WONT_FIX, "by design", ""));
  c.create_or_update_summary("bitbucket", "ws/repo", 3, "77", 5, 2, 1, 2, 4);
  // Compares raw text rather than parsed JSON, so a change in member order, spacing or escaping
  // fails here even when the data is the same.
  EXPECT_EQ(sup::read_file(state()), store_test::golden("comments.json"));
  EXPECT_FALSE(fs::exists(temp().work() / ".praxo/state/comments.json.tmp"));

  // What save_comment returned is what reading gives back, before the transition changed it.
  auto read = c.get_comments_for_pr(Platform::GITHUB, "owner/repo", 7);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].id, saved.id);
  EXPECT_EQ(read[0].created_at, saved.created_at);
  EXPECT_EQ(read[0].state, CommentState::WONT_FIX);
  EXPECT_EQ(read[1].id, 2);
  EXPECT_EQ(read[1].platform_thread_id, std::nullopt);
  EXPECT_EQ(read[1].finding_id, std::nullopt);
  EXPECT_EQ(saved.state, CommentState::ACTIVE);
  EXPECT_EQ(saved.repo_owner, "owner");
  EXPECT_EQ(saved.repo_name, "repo");
}

TEST_F(CellarTest, SummaryRoundTripAndProgressOfFixedOnly) {
  auto c = cellar();
  const auto written =
      c.create_or_update_summary(Platform::GITLAB, "group/sub/repo", 4, "n-1", 3, 1, 1, 1, 2);
  const auto read = c.get_summary_for_pr("gitlab", "group/sub/repo", 4);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, written);
  EXPECT_EQ(read->repo_owner, "group");
  // Only the first slash splits owner from name, so group/sub/repo gives group and sub/repo.
  EXPECT_EQ(read->repo_name, "sub/repo");
  const Json doc = Json::parse(sup::read_file(state()));
  // 1 of 3 is 33.3, stored as the whole number 33; 2 of 3 is 66.7 and gives 66 below, so the
  // fraction is cut off, not rounded.
  EXPECT_EQ(doc["gitlab/group/sub/repo/4"]["summary"]["progress_percentage"], 33);
  // The summary record's own progress counts fixed plus discussed.
  EXPECT_EQ(written.progress_percentage(), 66);
  // A summary without an id member means no known summary comment.
  EXPECT_EQ(c.get_summary_for_pr("gitlab", "nowhere", 4), std::nullopt);
}

TEST_F(CellarTest, TransitionsFindTheFirstEntryOrNothing) {
  auto c = cellar();
  EXPECT_FALSE(c.transition_state("github", "o/r", 1, "fp", CommentState::RESOLVED));
  EXPECT_FALSE(fs::exists(temp().work() / ".praxo"));
  c.save_comment("github", "o/r", 1, "fp", "1");
  c.save_comment("github", "o/r", 1, "fp", "2");
  c.save_comment("github", "o/r", 2, "other", "3");
  const std::string before = sup::read_file(state());
  EXPECT_FALSE(c.transition_state("github", "o/r", 1, "missing", CommentState::RESOLVED));
  EXPECT_EQ(sup::read_file(state()), before);
  EXPECT_TRUE(c.transition_state("github", "o/r", 1, "fp", CommentState::ACTIVE));
  const auto comments = c.get_comments_for_pr(Platform::GITHUB, "o/r", 1);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[1].id, 2);
  // Both entries match the fingerprint, and the history must land on index 0. Moving to the state
  // the comment already has is still recorded, and with no reason given the record has no reason
  // member.
  const Json first = Json::parse(sup::read_file(state()))["github/o/r/1"]["inline_comments"][0];
  EXPECT_EQ(first["transitions"], Json::parse(R"([{"from_state": "active", "to_state": "active",
                                                   "timestamp": "2026-04-02T14:00:00+00:00"}])"));
  // Numbering starts again at 1 for this pull request, although two comments were saved under
  // another one before.
  EXPECT_EQ(c.get_comments_for_pr("github", "o/r", 2)[0].id, 1);
}

TEST_F(CellarTest, DamagedDocumentsFailAndAreNeverReplaced) {
  auto c = cellar();
  temp().write(".praxo/state/comments.json", "<<<<<<< HEAD\n{}");
  // Saving has to read the document first; a parse failure must stop it before anything is
  // written, or the records already in the file would be lost.
  EXPECT_THAT([&] { (void)c.save_comment("github", "o/r", 1, "fp", "1"); },
              ThrowsMessage<sup::JsonError>(StrEq("Expecting value: line 1 column 1 (char 0)")));
  EXPECT_EQ(sup::read_file(state()), "<<<<<<< HEAD\n{}");
  // This entry has a bad state and also lacks required members. The missing platform_comment_id is
  // what gets reported, and the message is just the quoted member name.
  temp().write(".praxo/state/comments.json",
               R"({"github/o/r/1": {"inline_comments": [{"state": "nonsense"}]}})");
  EXPECT_THAT([&] { (void)c.get_comments_for_pr("github", "o/r", 1); },
              ThrowsMessage<std::out_of_range>(StrEq("'platform_comment_id'")));
  // An entry without a fingerprint is simply not the one looked for.
  EXPECT_FALSE(c.transition_state("github", "o/r", 1, "x", CommentState::IGNORED));
}

// A state file from the reviewed tree may hold numbers and times no store writes: the read
// fails with a clear error instead of converting them with undefined behaviour.
TEST_F(CellarTest, NumbersAndTimesNoStoreWritesFailTheRead) {
  auto c = cellar();
  const auto with = [&](const std::string& members) {
    temp().write(".praxo/state/comments.json",
                 R"({"github/o/r/1": {"inline_comments": [{"platform_comment_id": "1", )"
                 R"("file_path": "a.py", "comment_body": "b", "state": "active", )" +
                     members + "}]}}");
  };
  with(R"("line_number": 7.9)");
  // A fractional number within range is accepted and cut to its whole part, 7.9 to 7.
  EXPECT_EQ(c.get_comments_for_pr("github", "o/r", 1).at(0).line_number, 7);
  with(R"("line_number": 1555555555555555555555555555555552)");
  EXPECT_THAT([&] { (void)c.get_comments_for_pr("github", "o/r", 1); },
              ThrowsMessage<std::out_of_range>(StrEq("'line_number' is not a 64-bit integer")));
  with(R"("line_number": 3, "finding_id": -1e300)");
  EXPECT_THAT([&] { (void)c.get_comments_for_pr("github", "o/r", 1); },
              ThrowsMessage<std::out_of_range>(StrEq("'finding_id' is not a 64-bit integer")));
  // The text is well-formed ISO 8601, so it is the year 3509 that gets refused, and the message
  // quotes the whole value.
  with(R"("line_number": 3, "created_at": "3509-04-02T14:30:00+00:00")");
  EXPECT_THAT([&] { (void)c.get_comments_for_pr("github", "o/r", 1); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("Invalid isoformat string: '3509-04-02T14:30:00+00:00'")));
}

TEST_F(CellarTest, LinkedStateFileIsUnusableAndNeverFollowed) {
  auto c = cellar();
  const fs::path outside = temp().root() / "outside.json";
  // The link target is a valid document with a summary id, so following the link would return a
  // summary. Getting none shows that the link was refused.
  sup::atomic_write(outside, R"({"github/o/r/1": {"summary": {"platform_comment_id": "9"}}})");
  fs::create_directories(temp().work() / ".praxo/state");
  fs::create_symlink(outside, state());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(c.get_summary_for_pr("github", "o/r", 1), std::nullopt);
  c.save_comment("github", "o/r", 1, "fp", "1");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("unusable comment-state store"));
  EXPECT_FALSE(fs::is_symlink(state()));
  EXPECT_EQ(sup::read_file(outside),
            R"({"github/o/r/1": {"summary": {"platform_comment_id": "9"}}})");
}

}  // namespace
