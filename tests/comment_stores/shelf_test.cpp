/*
 * Drives CommentShelf against a temporary work folder, where each pull request has its own TOML
 * file under .praxo/comments. Creating a comment fills in the caller's record and adds it to that
 * file; a transition is given a comment id but no pull request, so it has to search the files.
 * Tests compare the stored text with a golden file, read records back, or plant files by hand to
 * check defaults, damage and links. A clock set by the tests makes the timestamps exact.
 */
#include "praxo_core/comments/shelf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/toml.hpp"
#include "tests/comment_stores/store_helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
namespace models = praxo::comments::models;
using models::CommentState;
using models::Platform;
using models::PRComment;
using models::SummaryComment;
using praxo::comments::shelf::CommentShelf;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class ShelfTest : public praxo::testing::TempHomeTest {
 protected:
  std::shared_ptr<sup::ManualClock> clock =
      std::make_shared<sup::ManualClock>(store_test::at("2026-04-02 14:30:00", 0));
  CommentShelf shelf() { return CommentShelf(temp().work(), clock); }
  fs::path file(int pr) { return temp().work() / ".praxo/comments" / CommentShelf::file_name(pr); }
  static PRComment comment(int64_t pr, std::string body) {
    PRComment c;
    c.id = 99;  // always replaced
    c.platform = Platform::GITHUB;
    // Built from body before it is moved into comment_body below; after the move its content could
    // not be relied on.
    c.platform_comment_id = "c-" + body;
    c.pr_number = pr;
    c.repo_owner = "owner";
    c.repo_name = "repo";
    c.file_path = "src/app.py";
    c.line_number = 12;
    c.comment_body = std::move(body);
    c.state = CommentState::ACTIVE;
    return c;
  }
};

TEST_F(ShelfTest, DocumentLayoutByteForByte) {
  auto s = shelf();
  PRComment first = comment(42, "First \"quoted\"\nline \xf0\x9f\xa4\x96");
  first.platform_thread_id = "";
  first.finding_id = 0;
  first.finding_fingerprint = "0123456789abcdef";
  // The call updates the caller's record: the helper's id 99 becomes 1, and the unset creation
  // time is filled in from the clock.
  s.create_comment(first);
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.created_at, store_test::at("2026-04-02 14:30:00", 0));
  clock->set(store_test::at("2026-04-02 15:00:00", 123456));
  PRComment second = comment(42, "Second");
  // A creation time set by the caller is kept, even though it is earlier than both the clock and
  // the first comment.
  second.created_at = store_test::at("2026-01-01 00:00:00", 0);
  second.platform_thread_id = "t-1";
  s.create_comment(second);
  EXPECT_EQ(second.id, 2);
  const auto t = s.transition_state(1, CommentState::WONT_FIX, "", "Intended.");
  EXPECT_EQ(t.from_state, CommentState::ACTIVE);
  EXPECT_EQ(t.reason, "");
  EXPECT_EQ(t.id, std::nullopt);
  SummaryComment summary;
  summary.platform = Platform::GITHUB;
  summary.platform_comment_id = "555";
  summary.pr_number = 42;
  summary.total_issues = 10;
  summary.fixed_count = 3;
  summary.discussed_count = 2;
  summary.remaining_count = 5;
  summary.revision = 3;
  s.create_or_update_summary(summary);
  EXPECT_EQ(sup::read_file(file(42)), store_test::golden("PR-42.toml"));
  EXPECT_FALSE(fs::exists(temp().work() / ".praxo/comments/PR-42.toml.tmp"));

  // The number alone picks the file. The platform in the result is the one passed in, GITLAB,
  // although the summary was saved as GITHUB under the same number.
  const auto read = s.get_summary_for_pr(Platform::GITLAB, "o", "n", 42);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->platform, Platform::GITLAB);
  EXPECT_EQ(read->revision, 3);
  // The summary was saved with the clock at 15:00, yet its creation time is 14:30, when the first
  // comment created the file.
  EXPECT_EQ(read->created_at, store_test::at("2026-04-02 14:30:00", 0));
  const auto comments = s.get_comments_for_pr(Platform::GITHUB, "owner", "repo", 42);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0].state, CommentState::WONT_FIX);
  EXPECT_EQ(comments[0].platform_thread_id, std::nullopt);
  EXPECT_EQ(comments[0].finding_id, 0);
  EXPECT_EQ(comments[1].created_at, store_test::at("2026-01-01 00:00:00", 0));
  EXPECT_EQ(comments[1].platform_thread_id, "t-1");
}

TEST_F(ShelfTest, SummaryAbsentUntilAnIdIsStored) {
  auto s = shelf();
  EXPECT_EQ(s.get_summary_for_pr(Platform::GITHUB, "o", "n", 7), std::nullopt);
  EXPECT_FALSE(fs::exists(temp().work() / ".praxo"));
  PRComment c = comment(7, "x");
  s.create_comment(c);  // zeroed summary table: still no summary comment
  EXPECT_EQ(s.get_summary_for_pr(Platform::GITHUB, "o", "n", 7), std::nullopt);
  // Here the id member is present, which is enough to count as a summary. Members left out get
  // defaults: revision 1, a total of 0 and the current clock time.
  temp().write(".praxo/comments/PR-8.toml", "[summary]\nplatform_comment_id = \"\"\n");
  const auto bare = s.get_summary_for_pr(Platform::GITHUB, "o", "n", 8);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->revision, 1);
  EXPECT_EQ(bare->total_issues, 0);
  EXPECT_EQ(bare->created_at, clock->now());
}

TEST_F(ShelfTest, NextIdIsOnePastTheLargestAndHandWrittenTimesRead) {
  auto s = shelf();
  temp().write(".praxo/comments/PR-5.toml",
               "updated_at = 2026-04-02T14:30:00+02:00\n"
               "[[comments]]\nid = 1\nplatform_comment_id = \"a\"\nfile_path = \"f\"\n"
               "line_number = 1\ncomment_body = \"b\"\nstate = \"active\"\n"
               "[[comments]]\nid = 5\nplatform_comment_id = \"a\"\nfile_path = \"f\"\n"
               "line_number = 1\ncomment_body = \"b\"\nstate = \"active\"\n"
               "created_at = \"2026-04-02T14:30:00\"\n"
               "[[comments]]\nplatform_comment_id = \"a\"\nfile_path = \"f\"\n"
               "line_number = 1\ncomment_body = \"b\"\nstate = \"resolved\"\n");
  PRComment c = comment(5, "new");
  s.create_comment(c);
  // The file has ids 1 and 5 and one entry without an id, so the next is 5 + 1 = 6; counting the
  // three entries would give 4.
  EXPECT_EQ(c.id, 6);
  const auto comments = s.get_comments_for_pr(Platform::GITHUB, "o", "n", 5);
  ASSERT_EQ(comments.size(), 4u);
  EXPECT_EQ(comments[2].id, std::nullopt);
  // A time with no offset is read as UTC.
  EXPECT_EQ(comments[1].created_at, store_test::at("2026-04-02 14:30:00", 0));
}

TEST_F(ShelfTest, TransitionsPickTheLowestPullRequestAndSkipStrayFiles) {
  auto s = shelf();
  EXPECT_THAT([&] { (void)s.transition_state(42, CommentState::RESOLVED); },
              ThrowsMessage<std::invalid_argument>(StrEq("Comment 42 not found")));
  // Each file numbers its comments from 1, so both get id 1 and the transition below matches two
  // comments. It goes to pull request 4: the numbers are compared as numbers, since as text PR-30
  // would sort before PR-4.
  PRComment a = comment(30, "a"), b = comment(4, "b");
  s.create_comment(a);
  s.create_comment(b);
  // This text is not valid TOML, so the search would fail if it parsed the file; the name has no
  // number and it is passed over.
  temp().write(".praxo/comments/PR-draft.toml", "not = toml = at all");
  temp().write(".praxo/comments/notes.txt", "x");
  s.transition_state(1, CommentState::RESOLVED, "fixed");
  EXPECT_EQ(s.get_comments_for_pr(Platform::GITHUB, "o", "n", 4)[0].state, CommentState::RESOLVED);
  EXPECT_EQ(s.get_comments_for_pr(Platform::GITHUB, "o", "n", 30)[0].state, CommentState::ACTIVE);
  const std::string before = sup::read_file(file(30));
  EXPECT_THAT([&] { (void)s.transition_state(2, CommentState::RESOLVED); },
              ThrowsMessage<std::invalid_argument>(StrEq("Comment 2 not found")));
  EXPECT_EQ(sup::read_file(file(30)), before);
}

TEST_F(ShelfTest, DamagedFilesFailAndAreKept) {
  auto s = shelf();
  temp().write(".praxo/comments/PR-3.toml", "<<<<<<< HEAD\npr_number = 3\n");
  PRComment c = comment(3, "x");
  // The existing file is parsed before the new comment is added, so the error comes before any
  // write and the conflict marker stays for someone to resolve.
  EXPECT_THAT([&] { s.create_comment(c); },
              ThrowsMessage<sup::TomlError>(::testing::HasSubstr("(line 1, column 1)")));
  EXPECT_EQ(sup::read_file(file(3)), "<<<<<<< HEAD\npr_number = 3\n");
}

// A file from the reviewed tree may hold numbers and times no store writes: the read fails with
// a clear error instead of converting them with undefined behaviour.
TEST_F(ShelfTest, NumbersAndTimesNoStoreWritesFailTheRead) {
  auto s = shelf();
  // The members are appended last, so they fall into the [[comments]] table that the text before
  // them opened.
  const auto with = [&](const std::string& members) {
    temp().write(".praxo/comments/PR-3.toml",
                 "pr_number = 3\n\n[[comments]]\nplatform_comment_id = \"1\"\n"
                 "file_path = \"a.py\"\ncomment_body = \"b\"\nstate = \"active\"\n" +
                     members);
  };
  with("line_number = 1e300\n");
  EXPECT_THAT([&] { (void)s.get_comments_for_pr(Platform::GITHUB, "o", "r", 3); },
              ThrowsMessage<std::out_of_range>(StrEq("'line_number' is not a 64-bit integer")));
  with("line_number = 3\nid = -1e300\n");
  EXPECT_THAT([&] { (void)s.get_comments_for_pr(Platform::GITHUB, "o", "r", 3); },
              ThrowsMessage<std::out_of_range>(StrEq("'id' is not a 64-bit integer")));
  with("line_number = 3\ncreated_at = \"3509-04-02T14:30:00+00:00\"\n");
  EXPECT_THAT([&] { (void)s.get_comments_for_pr(Platform::GITHUB, "o", "r", 3); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("Invalid isoformat string: '3509-04-02T14:30:00+00:00'")));
}

TEST_F(ShelfTest, LinkedFileIsUnusableAndReplacedNotFollowed) {
  auto s = shelf();
  const fs::path outside = temp().root() / "outside.toml";
  // The target holds a usable summary id, so a result would mean the link was followed.
  sup::atomic_write(outside, "[summary]\nplatform_comment_id = \"9\"\n");
  fs::create_directories(temp().work() / ".praxo/comments");
  fs::create_symlink(outside, file(9));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s.get_summary_for_pr(Platform::GITHUB, "o", "n", 9), std::nullopt);
  PRComment c = comment(9, "x");
  // Saving does not fail on the link: it puts a regular file in its place, and the target keeps
  // its bytes.
  s.create_comment(c);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("unusable TOML store"));
  EXPECT_FALSE(fs::is_symlink(file(9)));
  EXPECT_EQ(sup::read_file(outside), "[summary]\nplatform_comment_id = \"9\"\n");
}

}  // namespace
