/*
 * Checks how a review finding is sorted into fixable or not, against one small shared diff. Two
 * table-driven tests carry most of the weight: one asks whether a file and line count as added in
 * a diff, the other runs whole findings through classification. The second depends on the first
 * rule, since a finding off the added lines gets the unfixable result before its text matters.
 * Expected results come from shared constants and a helper, so a changed reason string or score is
 * edited in one place.
 */
#include "praxo_core/core/sorter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sorter = praxo::core::sorter;
using praxo::core::models::AIReview;
using sorter::FixabilityResult;

namespace {

// One file section: hunk at new line 12 with context, removed, two added, context.
const std::string kDiff =
    "diff --git a/app.py b/app.py\n"
    "--- a/app.py\n"
    "+++ b/app.py\n"
    "@@ -12,3 +12,4 @@ def run():\n"
    " keep = 1\n"
    "-old = 2\n"
    "+new = 2\n"
    "+more = 3\n"
    " tail = 4\n";

// Leaves issue and suggestion as present but empty strings by default; the absent case has to be
// set by hand, as the last test does.
AIReview finding(const std::string& path, int64_t line, const std::string& issue = "",
                 const std::string& suggestion = "", const std::string& agent = "elvy") {
  AIReview f;
  f.file_path = path;
  f.line_number = line;
  f.issue = issue;
  f.suggestion = suggestion;
  f.agent_name = agent;
  return f;
}

// Expected whenever the line is not an added one, whatever the finding says.
const FixabilityResult kUnfixable{false, 100.0, "unfixable",
                                  "finding line not in diff (unchanged code)"};
const FixabilityResult kDefault{false, 50.0, "context-dependent",
                                "no clear fixable pattern detected"};

// The score is that of the matched table entry. Missing the threshold only turns the flag off: 85
// against a minimum of 90 still reports 85 with the same category and reason.
FixabilityResult pattern(double c, bool fixable = true) {
  return {fixable, c, "self-contained", "matched known fixable pattern"};
}

}  // namespace

TEST(SorterTest, TablesHoldTheirEntriesInOrder) {
  std::vector<std::tuple<std::string, int64_t, std::size_t>> seen;
  for (const auto& [name, e] : sorter::fixable_patterns()) {
    seen.emplace_back(name, e.confidence, e.patterns.size());
    EXPECT_EQ(e.category, "self-contained");
  }
  // Comparing vectors pins the order as well as the contents. For the patterns only their number
  // is checked, so a reworded expression passes here.
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, int64_t, std::size_t>>{
                      {"hardcoded_secret", 90, 6},
                      {"sql_injection", 85, 5},
                      {"unused_import", 80, 2},
                      {"missing_null_check", 70, 2},
                      {"typo_in_string", 75, 2}}));
  EXPECT_EQ(sorter::DEFAULT_MIN_CONFIDENCE, 70);
}

TEST(SorterTest, DiffMembershipWalk) {
  struct Case {
    std::string name, path;
    int64_t line;
    std::string diff;
    bool expected;
  };
  const std::string two_files =
      "diff --git a/a.py b/a.py\n+++ b/a.py\n@@ -1,1 +1,2 @@\n x\n+y\n"
      "diff --git a/b.py b/b.py\n+++ b/b.py\n@@ -40,1 +40,2 @@\n z\n+w\n";
  const std::string no_git_lines =
      "--- a/a.py\n+++ b/a.py\n@@ -1,1 +1,2 @@\n x\n+y\n"
      "--- a/b.py\n+++ b/b.py\n@@ -40,1 +40,2 @@\n z\n+w\n";
  // Only context and added lines advance the new-file count. In the backslash case a is 1, the
  // removed line and the marker add nothing, c is 2 and d is 3. In the bad header case b is 2 and
  // the "@@@" line neither resets nor advances the count, so c is 3.
  const std::vector<Case> cases = {
      {"empty diff", "app.py", 13, "", false},
      {"context line before", "app.py", 12, kDiff, false},
      {"first added", "app.py", 13, kDiff, true},
      {"second added", "app.py", 14, kDiff, true},
      {"context line after", "app.py", 15, kDiff, false},
      {"other file", "other.py", 13, kDiff, false},
      {"line zero", "app.py", 0, kDiff, false},
      {"backslash marker does not shift", "f.c", 3,
       "+++ b/f.c\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n+d\n", true},
      {"substring path matches the longer path", "src/util.ts", 5,
       "diff --git a/lib/src/util.ts b/lib/src/util.ts\n+++ b/lib/src/util.ts\n@@ -5 +5 @@\n+x\n",
       true},
      {"line only in another file's hunk", "a.py", 41, two_files, false},
      {"own hunk of the first file", "a.py", 2, two_files, true},
      {"without git lines later hunks count", "a.py", 41, no_git_lines, true},
      {"bad header keeps the count", "g.py", 3,
       "+++ b/g.py\n@@ -1,1 +1,2 @@\n a\n+b\n@@@ -9 +9 @@@\n+c\n", true},
      {"header with section heading", "h.py", 7, "+++ b/h.py\n@@ -7,1 +7,1 @@ int main()\n+q\n",
       true},
      {"added line beginning with ++ is never found", "k.py", 1, "+++ b/k.py\n@@ -1 +1 @@\n+++x\n",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorter::detail::is_line_in_diff(c.path, c.line, c.diff), c.expected) << c.name;
  }
}

TEST(SorterTest, ClassifiesEachCategory) {
  struct Case {
    std::string name;
    AIReview f;
    std::string content;
    int64_t min_confidence;
    FixabilityResult expected;
  };
  // Line 13 of the file holds the flagged text when content is given.
  auto content_with = [](const std::string& line13) {
    std::string s;
    for (int i = 1; i < 13; ++i) s += "line" + std::to_string(i) + "\n";
    return s + line13 + "\nrest\n";
  };
  const std::vector<Case> cases = {
      {"empty diff", finding("app.py", 13, "SQL injection"), "", 70, kUnfixable},
      {"sql injection in any case", finding("app.py", 13, "Possible SQL Injection here"), "", 70,
       pattern(85)},
      {"below a higher threshold", finding("app.py", 13, "sql-injection"), "", 90,
       pattern(85, false)},
      {"null check at the threshold", finding("app.py", 14, "", "use: if not user"), "", 70,
       pattern(70)},
      {"secret on the flagged line wins over the issue text",
       finding("app.py", 13, "SQL injection"), content_with(R"(password = "hunter2")"), 70,
       pattern(90)},
      {"flagged line is not lower-cased but matched in any case", finding("app.py", 13, "x"),
       content_with("API_KEY = 'abc'"), 70, pattern(90)},
      {"line past the content skips only the line search", finding("app.py", 14, "nothing"),
       "password = 'x'\n", 70, kDefault},
      {"dot does not cross a line break", finding("app.py", 13, "hardcoded\napi key"), "", 70,
       kDefault},
      {"dot crosses within a line", finding("app.py", 13, "hardcoded api key"), "", 70,
       pattern(90)},
      {"unused import", finding("app.py", 13, "", "import os  # unused"), "", 70, pattern(80)},
      {"typo comment", finding("app.py", 13, "# typo in message"), "", 70, pattern(75)},
      {"architecture rule",
       finding("app.py", 13, "layering", "", "architecture-reviewer"),
       "",
       70,
       {false, 90.0, "context-dependent", "architectural findings require broader context"}},
      {"performance rule",
       finding("app.py", 13, "slow", "", "performance-expert"),
       "",
       70,
       {false, 85.0, "context-dependent", "performance issues often need profiling data"}},
      {"pattern before agent rule",
       finding("app.py", 13, "sql injection", "", "architecture-reviewer"), "", 70, pattern(85)},
      {"persona names take no rule", finding("app.py", 13, "slow loop", "", "jorv"), "", 70,
       kDefault},
  };
  for (const Case& c : cases) {
    // The case name selects the diff, so renaming "empty diff" would hand it the shared diff and
    // break its expected result.
    const std::string diff = c.name == "empty diff" ? "" : kDiff;
    EXPECT_EQ(sorter::classify_finding(c.f, diff, c.content, c.min_confidence), c.expected)
        << c.name;
  }
}

TEST(SorterTest, InvalidUtf8AndMissingTextsAreHandled) {
  AIReview f = finding("app.py", 13);
  f.issue = std::nullopt;
  // The two leading bytes are not valid UTF-8, yet the token assignment after them must still
  // match.
  f.suggestion = std::string("\xff\xfe token = \"abc\"");
  EXPECT_EQ(sorter::classify_finding(f, kDiff), pattern(90));
  f.suggestion = std::nullopt;
  EXPECT_EQ(sorter::classify_finding(f, kDiff, "\xc3\n"), kDefault);
}
