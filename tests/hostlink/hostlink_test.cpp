#include "praxo_core/core/hostlink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/support/crypto.hpp"

namespace hl = praxo::core::hostlink;
using praxo::support::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// One file's diff with two hunks: new lines 1-3, then 11-12 (line 12 after a removal).
const std::string kTwoHunks = "@@ -1,2 +1,3 @@\n a\n+b\n c\n@@ -10,2 +11,2 @@\n x\n-y\n+z";

std::string hash(const std::string& path) { return praxo::support::sha1_hex(path).substr(0, 8); }

}  // namespace

TEST(DiffPosition, DefaultsLeaveEveryPlatformFieldEmpty) {
  const hl::DiffPosition pos{.file_path = "a.py", .line_number = 3};
  EXPECT_EQ(pos.side, "RIGHT");
  EXPECT_EQ(pos.commit_id, "");
  EXPECT_EQ(pos.diff_hunk, "");
  EXPECT_EQ(pos.line_code, "");
  EXPECT_EQ(pos.position, 0);
  EXPECT_EQ(pos.new_line, std::nullopt);
  EXPECT_EQ(pos.old_line, std::nullopt);
}

TEST(GitHubPosition, CountsLinesBelowTheFirstHunkHeader) {
  struct Case {
    std::string diff;
    int64_t line;
    int64_t position;
  };
  const std::vector<Case> cases = {
      {kTwoHunks, 1, 1},
      {kTwoHunks, 2, 2},
      {kTwoHunks, 3, 3},
      {kTwoHunks, 11, 5},
      {kTwoHunks, 12, 7},  // the removed line takes a position
      {kTwoHunks, 4, 0},
      {kTwoHunks, 13, 0},
      {kTwoHunks + "\n", 13, 8},  // the empty last line counts as a new-side line
      {"", 1, 0},
      {"diff --git a/x b/x\n+++ b/x\n+y", 1, 0},
      {"@@ -5 +7 @@ def f():\n+q", 7, 1},  // header without counts, with a section heading
  };
  for (const auto& c : cases) {
    const auto pos = hl::translate_github_position("f.py", c.line, c.diff);
    EXPECT_EQ(pos.position, c.position) << c.diff << " line " << c.line;
    EXPECT_EQ(pos.diff_hunk, c.diff);
    EXPECT_EQ(pos.side, "RIGHT");
  }
}

TEST(GitLabLineCode, PairsSkipRemovalsAndFileHeaders) {
  using Pairs = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(hl::detail::map_diff_lines(kTwoHunks),
            (Pairs{{1, 1}, {0, 2}, {2, 3}, {10, 11}, {0, 12}}));
  EXPECT_EQ(hl::detail::map_diff_lines("no hunk\n+x"), Pairs{});
  EXPECT_EQ(hl::detail::map_diff_lines("@@ -0,0 +1,3 @@\n+a\n+b\n+c\n"),
            (Pairs{{0, 1}, {0, 2}, {0, 3}}));
  // A removed line whose text starts with two hyphens reads as "---" and moves no counter.
  EXPECT_EQ(hl::detail::map_diff_lines("@@ -1,2 +1,1 @@\n---x\n a"), (Pairs{{1, 1}}));
  // Lines split at every Unicode line break, so a form feed splits too.
  EXPECT_EQ(hl::detail::map_diff_lines("@@ -1,1 +1,2 @@\n a\f+b"), (Pairs{{1, 1}, {0, 2}}));
}

TEST(GitLabLineCode, SnapsToTheNearestLineAboveOnATie) {
  const std::string h = hash("src/app.py");
  using Result = std::tuple<std::string, int64_t, int64_t>;
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", kTwoHunks, 2), Result(h + "_0_2", 2, 0));
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", kTwoHunks, 3), Result(h + "_2_3", 3, 2));
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", kTwoHunks, 7), Result(h + "_2_3", 3, 2));
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", kTwoHunks, 20), Result(h + "_0_12", 12, 0));
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", "", 5), Result(h + "_0_5", 5, 0));
  // Extreme numbers neither overflow nor lose the nearest line.
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", kTwoHunks, INT64_MIN),
            Result(h + "_1_1", 1, 1));
}

TEST(GitLabLineCode, OlderFormIgnoresShasAndLineType) {
  const std::string h = hash("a/b.c");
  EXPECT_EQ(hl::translate_gitlab_line_code("x", "y", "a/b.c", 9), h + "_0_9");
  EXPECT_EQ(hl::translate_gitlab_line_code("", "", "a/b.c", 9, "old"), h + "_0_9");
  EXPECT_EQ(h.size(), 8u);
}

TEST(VersionShas, NewestVersionOrTheExactError) {
  const Json versions = Json::parse(R"([
    {"base_commit_sha": "b1", "start_commit_sha": "s1", "head_commit_sha": "h1"},
    {"base_commit_sha": "b0"}])");
  EXPECT_EQ(hl::extract_gitlab_version_shas(versions), (hl::VersionShas{"b1", "s1", "h1"}));
  EXPECT_THAT([] { (void)hl::extract_gitlab_version_shas(Json::array()); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("No MR versions found — cannot determine diff SHAs")));
  EXPECT_THAT(
      [] { (void)hl::extract_gitlab_version_shas(Json::parse(R"([{"base_commit_sha": "b"}])")); },
      ThrowsMessage<std::invalid_argument>(
          StrEq("MR version response missing expected SHA field: 'start_commit_sha'")));
}

TEST(Wire, PathSegmentsAreEscapedAndDotSegmentsRefused) {
  EXPECT_EQ(hl::path_segment("group/sub/project"), "group%2Fsub%2Fproject");
  EXPECT_EQ(hl::path_segment("a b?c#d"), "a%20b%3Fc%23d");
  EXPECT_EQ(hl::path_segment("v1.2_x~"), "v1.2_x~");
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_THAT([&] { (void)hl::path_segment(bad); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq(std::string("invalid path segment: '") + bad + "'")));
  }
}

TEST(Wire, OriginsCompareSchemeHostAndPort) {
  EXPECT_EQ(hl::origin_of("https://API.github.com/repos?x"), "https://api.github.com:443");
  EXPECT_EQ(hl::origin_of("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(hl::origin_of("ftp://x"), "");
  EXPECT_EQ(hl::origin_of("https://user@evil.example/"), "");
  EXPECT_NO_THROW(
      hl::require_same_origin("https://api.github.com:443/x", "https://api.github.com"));
  for (const char* other : {"http://api.github.com/x", "https://api.github.com:444/x",
                            "https://api.github.com.evil.example/x"}) {
    EXPECT_THROW(hl::require_same_origin(other, "https://api.github.com"), std::invalid_argument)
        << other;
  }
}

TEST(Wire, NextLinkAndHeadersIgnoreCase) {
  praxo::support::HttpResponse res;
  res.headers = {
      {"link", "<https://h/x?page=1>; rel=\"prev\", <https://h/x?page=3>; rel=\"next\""}};
  EXPECT_EQ(hl::next_link(res), "https://h/x?page=3");
  res.headers = {{"Link", "<https://h/x?page=1>; rel=\"first\""}};
  EXPECT_EQ(hl::next_link(res), std::nullopt);
  EXPECT_EQ(hl::find_header({{"x-github-event", "push"}}, "X-GitHub-Event"), "push");
  EXPECT_EQ(hl::whole_percent(87.5), "88");
  EXPECT_EQ(hl::whole_percent(86.5), "86");
  EXPECT_EQ(hl::whole_percent(100), "100");
}
