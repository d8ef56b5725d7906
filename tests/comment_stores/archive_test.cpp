/*
 * Exercises the store that remembers which review comments were posted, kept as one JSON document
 * per platform and pull request under `.praxo/comments` in the repository. Entries are keyed by
 * file path and then by fingerprint; a save adds or replaces one, a later call marks it resolved,
 * and the queries read the document back. The tests work in a temporary directory with a clock
 * they move by hand, so timestamps and file contents can be compared exactly. Beyond the normal
 * path they fix what happens with missing, corrupt, misshapen and symlinked documents, and with
 * several writers at once.
 */
#include "praxo_core/comments/archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/guarded_dir.hpp"
#include "tests/comment_stores/store_helpers.hpp"
#include "tests/comment_stores/writer_names.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
using praxo::comments::archive::PerPRCommentStore;
using praxo::comments::models::CommentState;
using sup::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The symlink test writes this same value out in its JSON. If the two drift apart, its lookup is
// false for the wrong reason and proves nothing.
constexpr const char* kFp = "0123456789abcdef";
constexpr const char* kFp2 = "fedcba9876543210";

// Gives each test a repository folder and a clock that stands still until the test moves it.
// Stores made by `store()` share both, so what one saves another can read, since the entries live
// in the document on disk.
class ArchiveTest : public praxo::testing::TempHomeTest {
 protected:
  std::shared_ptr<sup::ManualClock> clock =
      std::make_shared<sup::ManualClock>(store_test::at("2025-03-14 09:26:53", 589793));
  fs::path repo() { return temp().work(); }
  PerPRCommentStore store() { return PerPRCommentStore(repo(), clock); }
  fs::path doc(const std::string& name = "github-PR-7.json") {
    return repo() / ".praxo" / "comments" / name;
  }
  // Shorthand for tests where the platform, number and body do not matter. It writes to the
  // document that `doc()` names by default.
  void save(PerPRCommentStore& s, const std::string& file, const std::string& fp,
            const std::string& id = "1001", int64_t line = 12) {
    s.save_finding("github", 7, file, fp, id, line, "Body");
  }
};

TEST_F(ArchiveTest, FirstSaveWritesTheDocumentByteForByte) {
  auto s = store();
  // Creating a store must not touch the disk; the folder appears with the first save.
  EXPECT_FALSE(fs::exists(repo() / ".praxo"));
  // The body mixes a quote, a backslash, a line feed and UTF-8 characters of two, three and four
  // bytes, so the comparison with the golden file fixes how each is written.
  s.save_finding("github", 7, "docs/guide.md", kFp, "1001", 12,
                 "Body with \"quotes\" \\ and caf\xc3\xa9\n\xe2\x80\x94 \xf0\x9f\xa4\x96 Praxo");
  // The second save falls on a whole second, so the golden file covers a timestamp without
  // microseconds beside one that has them.
  clock->set(store_test::at("2025-03-14 09:27:00", 0));
  s.save_finding("github", 7, "src/app.py", kFp2, "1002", 3, "Second", "thread-9");
  EXPECT_EQ(sup::read_file(doc()), store_test::golden("github-PR-7.json"));
  // No temporary file may remain beside the document after a save.
  EXPECT_FALSE(fs::exists(doc("github-PR-7.json.tmp")));
  // The same number on another platform is another document.
  s.save_finding("bitbucket", 7, "a", kFp, "1", 1, "B");
  EXPECT_TRUE(fs::is_regular_file(doc("bitbucket-PR-7.json")));
  EXPECT_FALSE(s.has_fingerprint("gitlab", 7, "a", kFp));
  EXPECT_TRUE(s.has_fingerprint("bitbucket", 7, "a", kFp));
}

TEST_F(ArchiveTest, OnlyThePlatformWordsNameADocument) {
  auto s = store();
  // The platform becomes part of the file name, so "../../etc" could otherwise lead out of the
  // folder. Matching is case-sensitive: "GitHub" is refused where "github" is accepted.
  for (const char* platform : {"../../etc", "GitHub", ""}) {
    EXPECT_THAT([&] { s.save_finding(platform, 7, "a", kFp, "1", 1, "b"); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq(std::string("'") + platform + "' is not a valid Platform")));
  }
  EXPECT_FALSE(fs::exists(repo() / ".praxo"));
}

TEST_F(ArchiveTest, SavingAgainReplacesTheEntryInItsPlace) {
  auto s = store();
  save(s, "a.py", kFp);
  save(s, "a.py", kFp2);
  // The entry is resolved first so that saving it again has something to undo: the expected record
  // below is unresolved and has no resolution reason.
  ASSERT_TRUE(s.mark_resolved("github", 7, "a.py", kFp, CommentState::AUTO_RESOLVED,
                              "auto-resolved-waymark"));
  clock->advance(std::chrono::seconds(5));
  save(s, "a.py", kFp, "2002", 14);
  const Json d = Json::parse(sup::read_file(doc()));
  const Json& file = d["files"]["a.py"];
  // The replaced entry is still first, ahead of the one saved after it; replacing does not move it
  // to the end.
  EXPECT_EQ(file.begin().key(), kFp);
  // Both times are the start plus five seconds, 53.589793 + 5 = 58.589793, so a repeated save also
  // renews `created_at`. Comparing the whole object shows that no old key is left behind.
  EXPECT_EQ(file[kFp], (Json{{"state", "unresolved"},
                             {"platform_comment_id", "2002"},
                             {"platform_thread_id", nullptr},
                             {"line_number", 14},
                             {"comment_body", "Body"},
                             {"created_at", "2025-03-14T09:26:58.589793+00:00"},
                             {"updated_at", "2025-03-14T09:26:58.589793+00:00"}}));
  // The same fingerprint under another file is another entry.
  save(s, "b.py", kFp);
  EXPECT_TRUE(s.has_fingerprint("github", 7, "a.py", kFp));
  EXPECT_TRUE(s.has_fingerprint("github", 7, "b.py", kFp));
}

TEST_F(ArchiveTest, MarkResolvedChangesOnlyAnExistingEntry) {
  auto s = store();
  EXPECT_FALSE(s.mark_resolved("github", 7, "a.py", kFp, CommentState::AUTO_RESOLVED));
  // A miss must not create a document as a side effect.
  EXPECT_FALSE(fs::exists(repo() / ".praxo"));
  save(s, "a.py", kFp);
  const std::string before = sup::read_file(doc());
  EXPECT_FALSE(s.mark_resolved("github", 7, "a.py", kFp2, CommentState::AUTO_RESOLVED));
  EXPECT_FALSE(s.mark_resolved("github", 7, "b.py", kFp, CommentState::AUTO_RESOLVED));
  // Comparing bytes shows that a failed mark changes nothing, not even a timestamp.
  EXPECT_EQ(sup::read_file(doc()), before);

  clock->set(store_test::at("2025-03-14 10:00:00", 0));
  EXPECT_TRUE(s.mark_resolved("github", 7, "a.py", kFp, CommentState::AUTO_RESOLVED,
                              "auto-resolved-waymark"));
  // The second mark changes the state, but its empty reason does not erase the one stored by the
  // first.
  EXPECT_TRUE(s.mark_resolved("github", 7, "a.py", kFp, CommentState::WONT_FIX, ""));
  const Json entry = Json::parse(sup::read_file(doc()))["files"]["a.py"][kFp];
  EXPECT_EQ(entry["state"], "wont_fix");
  EXPECT_EQ(entry["updated_at"], "2025-03-14T10:00:00+00:00");
  EXPECT_EQ(entry["created_at"], "2025-03-14T09:26:53.589793+00:00");
  // The reason is appended as the last key, so the order of the existing keys in the document is
  // unchanged.
  EXPECT_EQ(std::prev(entry.end()).key(), "resolution_reason");
  EXPECT_EQ(entry["resolution_reason"], "auto-resolved-waymark");
  EXPECT_TRUE(s.has_fingerprint("github", 7, "a.py", kFp));  // resolved still counts as posted
}

TEST_F(ArchiveTest, UnresolvedRecordsAreCopiesEndingWithTheirFile) {
  auto s = store();
  save(s, "a.py", kFp);
  save(s, "b.py", kFp2);
  s.mark_resolved("github", 7, "a.py", kFp, CommentState::AUTO_RESOLVED);
  // The result is keyed by fingerprint alone, so the file is added to each record as its last key.
  // The resolved entry is left out.
  Json unresolved = s.get_unresolved_fingerprints("github", 7);
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_EQ(std::prev(unresolved[kFp2].end()).key(), "file_path");
  EXPECT_EQ(unresolved[kFp2]["file_path"], "b.py");
  // Changing the returned record must not reach the store, which the fresh query below confirms.
  unresolved[kFp2]["state"] = "changed";
  EXPECT_EQ(s.get_unresolved_fingerprints("github", 7)[kFp2]["state"], "unresolved");
  EXPECT_EQ(s.get_unresolved_fingerprints("gitlab", 7), Json::object());
}

TEST_F(ArchiveTest, EmptyAndCorruptDocuments) {
  auto s = store();
  // An empty object is a valid document with no entries, so it is read without a warning, unlike
  // the empty file below.
  temp().write(".praxo/comments/github-PR-7.json", "{}");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(s.has_fingerprint("github", 7, "a.py", kFp));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The broken documents are an empty file, one with a byte order mark, one with a merge conflict
  // marker and one cut off in the middle. None of them parses, and a query then answers as if
  // nothing had been stored.
  for (const std::string bad : {"", "\xef\xbb\xbf{}", "<<<<<<< HEAD\n{}", "{\"files\": {"}) {
    temp().write(".praxo/comments/github-PR-7.json", bad);
    const std::string warning = "[praxo] Warning: corrupt JSON store at " + doc().string() +
                                " \u2014 treating as empty. Re-review will re-post all findings "
                                "for this PR.\n";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.get_unresolved_fingerprints("github", 7), Json::object());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
    // A write keeps the broken document beside the new one instead of losing it.
    ::testing::internal::CaptureStderr();
    // The save reads the document first, so the corruption warning comes again, followed by the
    // note about the kept copy.
    save(s, "a.py", kFp);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              warning + "[praxo] Warning: kept the corrupt JSON store as " + doc().string() +
                  ".corrupt\n");
    // The copy holds this round's broken text, so a later corruption replaces the copy of an
    // earlier one.
    EXPECT_EQ(sup::read_file(doc("github-PR-7.json.corrupt")), bad);
    EXPECT_EQ(s.get_unresolved_fingerprints("github", 7).size(), 1u);
  }
}

TEST_F(ArchiveTest, WrongShapesFailTheOperation) {
  auto s = store();
  // This is valid JSON of the wrong shape. It is not treated as empty like corrupt text; the
  // operation throws and names the document.
  temp().write(".praxo/comments/github-PR-7.json", "[1]");
  EXPECT_THAT([&] { (void)s.has_fingerprint("github", 7, "a", kFp); },
              ThrowsMessage<std::runtime_error>(StrEq("fingerprint store " + doc().string() +
                                                      ": the document is not a JSON object")));
  temp().write(".praxo/comments/github-PR-7.json", R"({"files": {"a": {"x": 3}}})");
  EXPECT_THAT(
      [&] { (void)s.get_unresolved_fingerprints("github", 7); },
      ThrowsMessage<std::runtime_error>(StrEq("fingerprint store " + doc().string() +
                                              ": a fingerprint entry is not a JSON object")));
  // A null entry is the exception: it counts as absent, so there is nothing to mark and nothing is
  // thrown.
  temp().write(".praxo/comments/github-PR-7.json", R"({"files": {"a": {"x": null}}})");
  EXPECT_FALSE(s.mark_resolved("github", 7, "a", "x", CommentState::AUTO_RESOLVED));
}

TEST_F(ArchiveTest, NeverReadsOrWritesThroughALink) {
  auto s = store();
  const fs::path outside = temp().root() / "outside.json";
  // The outside file holds the very entry that is looked up next, so a store that followed the
  // link would answer true.
  sup::atomic_write(outside, R"({"files": {"a": {"0123456789abcdef": {"state": "unresolved"}}}})");
  fs::create_directories(repo() / ".praxo" / "comments");
  fs::create_symlink(outside, doc());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(s.has_fingerprint("github", 7, "a", kFp));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[praxo] Warning: unusable JSON store at " + doc().string() +
                " (refusing to follow a symbolic link: " + doc().string() +
                ") \u2014 treating as empty.\n");
  // A planted temporary link is removed, and the document link is replaced, not followed.
  fs::create_symlink(outside, doc("github-PR-7.json.tmp"));
  ::testing::internal::CaptureStderr();
  save(s, "b", kFp2);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::is_symlink(doc()));
  // `symlink_status` looks at the link itself. Plain `exists` would follow it and could miss a
  // link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(doc("github-PR-7.json.tmp"))));
  EXPECT_EQ(sup::read_file(outside),
            R"({"files": {"a": {"0123456789abcdef": {"state": "unresolved"}}}})");
  // A link is not a corrupt document, so no copy of it is kept.
  EXPECT_FALSE(fs::exists(doc("github-PR-7.json.corrupt")));

  // A linked folder is refused outright.
  const fs::path elsewhere = temp().root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(repo() / ".praxo");
  fs::create_symlink(elsewhere, repo() / ".praxo");
  // For a linked document the store warns and goes on as if it were empty, but a linked folder
  // makes the save throw, and nothing is written to the target.
  EXPECT_THAT([&] { save(s, "a", kFp); },
              ThrowsMessage<sup::LinkRefused>(
                  StrEq("refusing to follow a symbolic link: " + (repo() / ".praxo").string())));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ArchiveTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      // Each thread has its own store, so a lock held inside one object would not be enough; the
      // writers have to be coordinated through the document they share.
      PerPRCommentStore s(repo(), clock);
      for (int i = 0; i < kEach; ++i) {
        // Files differ by thread but fingerprints repeat across threads, so every save belongs to
        // its own entry while all of them rewrite one document.
        s.save_finding("gitlab", 3, store_test::numbered("f", t), store_test::numbered("fp", i),
                       "1", i, "b");
      }
    });
  }
  for (auto& w : writers) w.join();
  // Fingerprints are the keys here, so the same 15 from six files collapse into 15 records. The
  // loop below counts per file and must reach 6 * 15 = 90, which a single lost update would lower.
  EXPECT_EQ(store().get_unresolved_fingerprints("gitlab", 3).size(), std::size_t{kEach});
  const Json d = Json::parse(sup::read_file(doc("gitlab-PR-3.json")));
  std::size_t total = 0;
  for (const auto& [file, entries] : d["files"].items()) total += entries.size();
  EXPECT_EQ(total, std::size_t{kThreads * kEach});
}

}  // namespace
