#include "praxo_core/comments/fingerprint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

namespace fpm = praxo::comments::fingerprint;
using fpm::candidate_fingerprints;
using fpm::fingerprint;
using fpm::hunk_start_for_line;
using fpm::legacy_fingerprint;
using fpm::match_prior_fingerprint;
using praxo::support::Json;
using ::testing::ElementsAre;

const std::string kTwoHunks =
    "@@ -1,3 +1,4 @@\n a\n+b\n c\n d\n@@ -20,5 +22,6 @@ int main()\n x\n+y\n";

TEST(Fingerprint, IsTheCutDigestOfPathAndLine) {
  EXPECT_EQ(fingerprint("src/main.c", 12), "b662cdd4dd5428f4");
  EXPECT_EQ(fingerprint("src/main.c", 12, kTwoHunks), "b662cdd4dd5428f4");
  EXPECT_NE(fingerprint("./a", 1), fingerprint("a", 1));
  EXPECT_NE(fingerprint("a:1", 2), fingerprint("a", 12));
  EXPECT_EQ(fingerprint("c:/x:y", -4).size(), 16u);
}

TEST(Fingerprint, DriftCandidatesGoOutwardsFromTheLine) {
  EXPECT_THAT(fpm::detail::drift_candidates("f", 10),
              ElementsAre(fingerprint("f", 10), fingerprint("f", 9), fingerprint("f", 11),
                          fingerprint("f", 8), fingerprint("f", 12), fingerprint("f", 7),
                          fingerprint("f", 13)));
  EXPECT_THAT(fpm::detail::drift_candidates("f", 1),
              ElementsAre(fingerprint("f", 1), fingerprint("f", 0), fingerprint("f", 2),
                          fingerprint("f", -1), fingerprint("f", 3), fingerprint("f", -2),
                          fingerprint("f", 4)));
  // The far end of the line range saturates instead of overflowing.
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(fpm::detail::drift_candidates("f", max)[2], fingerprint("f", max));
}

TEST(Fingerprint, HunkStartOfALine) {
  const std::vector<std::tuple<std::string, int64_t, int64_t>> rows = {
      {kTwoHunks, 25, 22},
      {kTwoHunks, 1, 1},
      {kTwoHunks, 5, 1},  // in the gap after the first hunk
      {kTwoHunks, 21, 1},
      {kTwoHunks, 0, 0},  // no header qualifies
      {"", 7, 7},
      {"@@ -3 +5 @@\n", 9, 5},
      {"  @@ -3 +5 @@\n", 9, 9},                            // not at a line start
      {"@@ -0,0 +1,40 @@\n+a\n", 30, 1},                    // new file
      {"@@ -1,4 +0,0 @@\n-a\n", 3, 0},                      // deleted file
      {"@@ -1 +99999999999999999999 @@\n", 5, 5},           // start beyond 64 bits: no header
      {"@@ -1 +2 @@\n@@ -9 +30 @@\n@@ -3 +4 @@\n", 31, 4},  // last qualifying one wins
  };
  for (const auto& [diff, line, start] : rows) {
    EXPECT_EQ(hunk_start_for_line(diff, line), start) << diff << " line " << line;
  }
  EXPECT_EQ(legacy_fingerprint("f", 25, kTwoHunks), fingerprint("f", 22));
  EXPECT_EQ(legacy_fingerprint("f", 25), fingerprint("f", 25));
}

TEST(Fingerprint, CandidateSetAddsTheHunkFormOnlyWhenNew) {
  EXPECT_EQ(candidate_fingerprints("f", 10), fpm::detail::drift_candidates("f", 10));
  auto eight = candidate_fingerprints("f", 30, kTwoHunks);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back(), fingerprint("f", 22));
  EXPECT_EQ(candidate_fingerprints("f", 25, kTwoHunks).size(), 7u);  // 22 is within 3 lines
}

Json entry(const Json& line) {
  Json e = {{"platform_comment_id", "7"}};
  if (!line.is_discarded()) e["line_number"] = line;
  return e;
}

TEST(Fingerprint, MatchPrefersTheExactLineThenTheNearestAbove) {
  Json map = Json::object();
  EXPECT_EQ(match_prior_fingerprint(map, "f", 10), nullptr);
  map[fingerprint("f", 9)] = {{"n", 9}};
  map[fingerprint("f", 11)] = {{"n", 11}};
  EXPECT_EQ((*match_prior_fingerprint(map, "f", 10))["n"], 9);
  map[fingerprint("f", 10)] = {{"n", 10}};
  const Json* hit = match_prior_fingerprint(map, "f", 10);
  EXPECT_EQ(hit, &map[fingerprint("f", 10)]);  // the entry itself, not a copy
}

TEST(Fingerprint, HunkFormMatchIsGatedByTheStoredLine) {
  // A finding at line 40 of the second hunk (start 22): the window misses, the hunk form hits.
  const Json discarded = Json(Json::value_t::discarded);
  const std::vector<std::pair<Json, bool>> rows = {
      {discarded, true},
      {Json(nullptr), true},
      {Json(0), true},
      {Json(""), true},
      {Json("abc"), true},
      {Json("12.5"), true},
      {Json(43), true},
      {Json(37), true},
      {Json(44), false},
      {Json(36), false},
      {Json(" 41 "), true},
      {Json(41.7), true},
      {Json("-99999999999999999999"), false},
      {Json(false), true},
  };
  for (const auto& [line, accepted] : rows) {
    Json map = {{fingerprint("f", 22), entry(line)}};
    EXPECT_EQ(match_prior_fingerprint(map, "f", 40, kTwoHunks) != nullptr, accepted) << line.dump();
  }
  // Without a diff there is no hunk form beyond the window.
  Json map = {{fingerprint("f", 22), entry(discarded)}};
  EXPECT_EQ(match_prior_fingerprint(map, "f", 40), nullptr);
  // The window wins over the hunk form.
  map[fingerprint("f", 37)] = {{"n", 37}};
  EXPECT_EQ((*match_prior_fingerprint(map, "f", 40, kTwoHunks))["n"], 37);
}

}  // namespace
