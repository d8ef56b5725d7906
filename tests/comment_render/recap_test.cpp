/*
 * Pins the exact Markdown that a review summary is rendered to, together with the helpers that
 * feed it: the reader of model replies, the star rating and the intent-drift block. The summary
 * tests start from one set of arguments for a clean review, change a field or two, render the body
 * and cut it into lines, so that each can compare just the part it is about. The reader, rating
 * and drift functions are also called directly with tables of inputs, which is where their
 * defaults, fallbacks and error messages are spelled out. Since whole lines are compared, a
 * changed space, emoji or plural in the renderer fails here.
 */
#include "praxo_core/comments/recap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace praxo::comments::recap {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Splits on line feeds and keeps empty pieces, so blank Markdown lines stay countable. Text ending
// in a line feed yields a last empty string, and empty text yields one empty string, so the result
// has at least one element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    // On the last piece `nl` is npos, and `nl - start` is then a huge length that substr cuts down
    // to the end of the text. The piece has to be stored before the return below, or the last line
    // would be lost.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The lines from the first one equal to `from` to the end.
std::vector<std::string> lines_from(const std::string& body, const std::string& from) {
  const auto all = lines_of(body);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == from) return {all.begin() + static_cast<std::ptrdiff_t>(i), all.end()};
  }
  // A heading that is missing gives no lines at all, so the matchers below fail with an empty list
  // and print what they expected.
  return {};
}

// Index 2 is the rating line because the title and one blank line come first. `at` throws on a
// shorter body, so a truncated render fails the test and does not read past the end.
std::string overall_line(const std::string& body) { return lines_of(body).at(2); }

// A review every reviewer ran in.
SummaryArgs base_args() {
  // Fields not named here keep their defaults: no results, no totals, no drift result. The four
  // categories matter, since the rating and the clean breakdown lines depend on them and not on
  // the file list, which is empty here too.
  return {.revision = 1,
          .last_updated_at = "just now",
          .reviewed_categories = {"architecture", "security", "performance", "code-quality"}};
}

// Builds a finding for `summary_sink`, the list rendered below the verdict. Severity, issue and
// suggestion are the parts the expected text shows; the path, line, confidence and attribution are
// fixed fillers that do not appear in it.
ConsolidatedFinding unanchored(std::string severity, std::string issue, std::string suggestion) {
  models::ConsolidatedFindingFields f;
  f.file_path = "a.py";
  f.line_number = 3;
  f.severity = std::move(severity);
  f.issue = std::move(issue);
  f.suggestion = std::move(suggestion);
  f.confidence = 0.5;
  f.attribution = {models::Attribution("fesk", "architecture")};
  return ConsolidatedFinding(f);
}

// The two spaces ending the rating line are a Markdown hard line break, so the date stays on its
// own line when rendered. There is no line feed after the verdict; the test for unplaced findings
// relies on that when it appends its section to this text.
const char* const CLEAN_BODY =
    "## \U0001F916 Praxo \u2014 Code Review (Review #1)\n"
    "\n"
    "**Overall:** \u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0 \u00B7 \u2705 Approved  \n"
    "**Last updated:** just now\n"
    "\n"
    "### Quality Breakdown\n"
    "- \u2705 **Architecture:** SOLID compliant, no structural issues\n"
    "- \u2705 **Security:** No vulnerabilities detected\n"
    "- \u2705 **Performance:** No blocking issues\n"
    "- \u2705 **Code Quality:** All patterns followed\n"
    "\n"
    "### Files Reviewed (0)\n"
    "\n"
    "### Findings: 0 issues\n"
    "\n"
    "**Verdict:** Clean implementation following project standards. No issues detected across "
    "all reviewed files.";

TEST(BuildEnhancedSummary, EmptyRunIsTheSixteenLineCleanBody) {
  const std::string body = build_enhanced_summary(base_args());
  EXPECT_EQ(body, CLEAN_BODY);
  // Other tests address lines by index, such as 2 for the rating and 5 for the breakdown heading,
  // so the line count of the clean body is pinned as well as its text.
  EXPECT_EQ(lines_of(body).size(), 16u);
}

// What no reviewer looked at is never approved or shown clean: a review of no file has no rating
// and no approval, and a category whose reviewer did not run is said to be not reviewed, unless
// another reviewer's finding falls in it.
TEST(BuildEnhancedSummary, OnlyWhatReviewersRanOnIsApprovedOrClean) {
  SummaryArgs none = base_args();
  // The base arguments already list no files and still render as approved, so it is the empty
  // category list alone that turns the rating into "No files reviewed".
  none.reviewed_categories.clear();
  const std::string body = build_enhanced_summary(none);
  EXPECT_EQ(overall_line(body), "**Overall:** \u26A0\uFE0F No files reviewed  ");
  EXPECT_THAT(lines_from(body, "### Quality Breakdown"),
              ElementsAre("### Quality Breakdown",
                          "- \u2796 **Architecture:** Not reviewed (no reviewer of this category "
                          "ran)",
                          "- \u2796 **Security:** Not reviewed (no reviewer of this category ran)",
                          "- \u2796 **Performance:** Not reviewed (no reviewer of this category "
                          "ran)",
                          "- \u2796 **Code Quality:** Not reviewed (no reviewer of this category "
                          "ran)",
                          "", "### Files Reviewed (0)", "", "### Findings: 0 issues", "",
                          "**Verdict:** No file was reviewed, so nothing could be found."));
  SummaryArgs one = base_args();
  one.reviewed_categories = {"security"};
  // The security reviewer reports a finding of another category. Performance then shows that
  // finding and not "Not reviewed", and as the finding has no severity it counts as low.
  one.review_results = {{"a.py", R"({"findings": [{"category": "performance"}]})"}};
  const std::string partial = build_enhanced_summary(one);
  // The rating stays at 5.0 although the reply holds a finding, because `total_findings` was left
  // empty and the rating is taken from those totals.
  EXPECT_EQ(overall_line(partial),
            "**Overall:** \u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0 \u00B7 \u2705 Approved  ");
  EXPECT_THAT(lines_from(partial, "### Quality Breakdown"),
              ::testing::IsSupersetOf({
                  "- \u2796 **Architecture:** Not reviewed (no reviewer of this category ran)",
                  "- \u2705 **Security:** No vulnerabilities detected",
                  "- \u26A0\uFE0F **Performance:** \U0001F535 1 low",
                  "- \u2796 **Code Quality:** Not reviewed (no reviewer of this category ran)",
              }));
}

// Each case gives the totals by severity and the number of findings tracked earlier, then the
// rating line and the whole tail of the body expected for them. A high finding gives the cross,
// other findings the warning sign, and no new findings the approval, whatever was tracked before.
TEST(BuildEnhancedSummary, OverallLineAndFindingsBlockFollowTheCounts) {
  struct Case {
    std::map<std::string, int64_t> totals;
    int64_t tracked;
    std::string overall;
    std::vector<std::string> block;
  };
  const std::string verdict = " require attention. See inline comments for details.";
  // One medium finding costs 0.3, giving 4.7; two low ones cost 0.05 each and an info one nothing,
  // giving 4.9. Critical findings are counted in "2 issues" but have no weight and no entry in the
  // severity line, so the rating stays 5.0 and that line is empty. Tracked findings get a
  // different sentence depending on whether there are new ones beside them, and severities with a
  // zero count are left out.
  const std::vector<Case> cases = {
      {{{"medium", 1}},
       0,
       "**Overall:** \u2B50\u2B50\u2B50\u2B50\u2728 4.7/5.0 \u00B7 \u26A0\uFE0F 1 issue found  ",
       {"### Findings: 1 issue", "\U0001F7E1 1 medium", "",
        "**Verdict:** \u26A0\uFE0F 1 issue" + verdict}},
      // 5 - 3.05 lies just above 1.95: the number rounds up while the stars truncate.
      {{{"high", 2}, {"low", 1}},
       0,
       "**Overall:** \u2B50\u2728\u2606\u2606\u2606 2.0/5.0 \u00B7 \u274C 3 issues found  ",
       {"### Findings: 3 issues", "\U0001F534 2 high \u00B7 \U0001F535 1 low", "",
        "**Verdict:** \u274C 3 issues" + verdict}},
      {{{"critical", 2}},
       0,
       "**Overall:** \u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0 \u00B7 \u26A0\uFE0F 2 issues found  ",
       {"### Findings: 2 issues", "", "", "**Verdict:** \u26A0\uFE0F 2 issues" + verdict}},
      {{{"high", 0}, {"low", 0}},
       1,
       "**Overall:** \u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0 \u00B7 \u2705 Approved  ",
       {"### Findings: 0 issues", "*(1 finding previously tracked \u2014 already decided)*", "",
        "**Verdict:** \u2705 All findings have been addressed."}},
      {{},
       2,
       "**Overall:** \u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0 \u00B7 \u2705 Approved  ",
       {"### Findings: 0 issues", "*(2 findings previously tracked \u2014 already decided)*", "",
        "**Verdict:** \u2705 All findings have been addressed."}},
      {{{"low", 2}, {"info", 1}},
       2,
       "**Overall:** \u2B50\u2B50\u2B50\u2B50\u2728 4.9/5.0 \u00B7 \u26A0\uFE0F 3 issues found  ",
       {"### Findings: 3 issues", "\U0001F535 2 low \u00B7 \u2139\uFE0F 1 info",
        "*(2 previously tracked \u2014 won't-fix decisions already recorded)*", "",
        "**Verdict:** \u26A0\uFE0F 3 issues" + verdict}},
  };
  for (const Case& c : cases) {
    SummaryArgs args = base_args();
    args.total_findings = c.totals;
    args.previously_tracked = c.tracked;
    const std::string body = build_enhanced_summary(args);
    EXPECT_EQ(overall_line(body), c.overall) << c.block[0];
    // The first 14 characters of the block are "### Findings: ", so the lookup is for the block's
    // own first line, for example "### Findings: 3 issues". The comparison runs to the end of the
    // body, so nothing may follow the verdict in these cases.
    EXPECT_THAT(lines_from(body, "### Findings: " + c.block[0].substr(14)),
                ElementsAreArray(c.block));
  }
}

TEST(BuildEnhancedSummary, TotalsSaturateInsteadOfOverflowing) {
  SummaryArgs args = base_args();
  const int64_t big = std::numeric_limits<int64_t>::max();
  // Adding these two would overflow a signed 64-bit integer, which is undefined behaviour in C++.
  // The sum has to stop at the largest value, and the heading then shows exactly that number.
  args.total_findings = {{"low", big}, {"medium", big}};
  const std::string body = build_enhanced_summary(args);
  // The four lines are the heading, the severity counts, a blank line and the verdict. With a
  // wrong total the heading is not found, the size is 0 and the body is printed.
  EXPECT_EQ(lines_from(body, "### Findings: 9223372036854775807 issues").size(), 4u) << body;
}

TEST(BuildEnhancedSummary, ReducedContextBannerOnlyForNonNormalModes) {
  const std::string banner_tail =
      "):** This review used a smaller diff context to avoid API rate limits. Some findings may "
      "be missing. To restore full-context reviews, upgrade your API tier, keep PRs smaller, or "
      "set `retry_on_rate_limit: true` in `.praxo.yml`.";
  // The banner writes the mode with a hyphen where the argument has an underscore. Both "normal"
  // and an empty mode mean no banner, so the breakdown heading takes the place where the banner
  // would be.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"context_lite", "> \u26A0\uFE0F **Reduced context mode active (context-lite" + banner_tail},
      {"file_assigned",
       "> \u26A0\uFE0F **Reduced context mode active (file-assigned" + banner_tail},
      {"normal", "### Quality Breakdown"},
      {"", "### Quality Breakdown"},
  };
  for (const auto& [mode, line] : cases) {
    SummaryArgs args = base_args();
    args.fallback_mode = mode;
    const auto lines = lines_of(build_enhanced_summary(args));
    // Title, blank line, rating, date and blank line fill indexes 0 to 4, so index 5 is the first
    // line after the header.
    EXPECT_EQ(lines.at(5), line) << mode;
    // With a banner, the breakdown moves down by two lines: the banner itself and the blank line
    // that ends the Markdown quote.
    if (line != "### Quality Breakdown") {
      EXPECT_EQ(lines.at(6), "") << mode;
      EXPECT_EQ(lines.at(7), "### Quality Breakdown") << mode;
    }
  }
}

TEST(BuildEnhancedSummary, BreakdownReadsEveryParseableResponse) {
  SummaryArgs args = base_args();
  // Categories are matched after trimming and without regard to case, and "code quality" equals
  // "code-quality". In the first reply the entry without a category, the plain string and the
  // numeric category all fall to code quality, and an entry without a severity is low: hence 1
  // medium, 2 low and 1 info. The replies for `d.py` and `e.py` add no findings, as one is prose
  // and the other has an object where a list belongs. The last result carries an error, so its
  // high security finding is not counted.
  args.review_results = {
      {"a.py",
       R"({"findings": [{"category": "Security ", "severity": "HIGH"},
                         {"category": "SECURITY", "severity": "low"},
                         {"category": "code quality", "severity": "medium"},
                         {"severity": "info"}, "not a finding", {"category": 7}]})"},
      {"b.py",
       "```json\n{\"review\": {\"findings\": [{\"category\": \"performance\", "
       "\"severity\": \"critical\"}]}}\n```"},
      {"c.py", R"([{"category": "architecture"}])"},
      {"d.py", "Looks fine to me."},
      {"e.py", R"({"findings": {"category": "security"}})"},
      {"f.py", R"({"findings": [{"category": "security", "severity": "high"}]})", "time-out"},
  };
  const std::string body = build_enhanced_summary(args);
  // The performance line ends after its colon and space: the only finding there is critical, which
  // marks the category as not clean but has no count of its own to print.
  EXPECT_THAT(lines_from(body, "### Quality Breakdown"),
              ::testing::IsSupersetOf({
                  "- \u26A0\uFE0F **Architecture:** \U0001F535 1 low",
                  "- \u26A0\uFE0F **Security:** \U0001F534 1 high \U0001F535 1 low",
                  "- \u26A0\uFE0F **Performance:** ",
                  "- \u26A0\uFE0F **Code Quality:** \U0001F7E1 1 medium \U0001F535 2 low "
                  "\u2139\uFE0F 1 info",
              }));
  // The counts the caller passed decide the verdict, not the responses.
  EXPECT_EQ(overall_line(body),
            "**Overall:** \u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0 \u00B7 \u2705 Approved  ");
  // Replies that gave no findings, readable or not, still count as reviewed files. Only `f.py`,
  // whose result has an error, is missing from the five.
  EXPECT_THAT(lines_from(body, "### Files Reviewed (5)"),
              ElementsAre("### Files Reviewed (5)", "- `a.py`", "- `b.py`", "- `c.py`", "- `d.py`",
                          "- `e.py`", "", "### Findings: 0 issues", "",
                          ::testing::StartsWith("**Verdict:** Clean implementation")));
}

TEST(BuildEnhancedSummary, ReviewedFilesKeepFirstOccurrenceOrder) {
  SummaryArgs args = base_args();
  // The repeated path is listed once, at its first place. An empty reply and a failed one do not
  // count as reviewed, so five results make two files.
  args.review_results = {{"docs/a.md", "x"},
                         {"docs/b.md", "y"},
                         {"docs/a.md", "z"},
                         {"docs/c.md", ""},
                         {"docs/d.md", "w", "failed"}};
  EXPECT_THAT(lines_from(build_enhanced_summary(args), "### Files Reviewed (2)"),
              ElementsAre("### Files Reviewed (2)", "- `docs/a.md`", "- `docs/b.md`", "",
                          "### Findings: 0 issues", "", ::testing::_));
  // Turning the list off removes the heading too, so the findings heading follows the last
  // breakdown line after one blank line.
  args.show_reviewed_files = false;
  EXPECT_THAT(lines_from(build_enhanced_summary(args),
                         "- \u2705 **Code Quality:** All patterns "
                         "followed"),
              ElementsAre(::testing::_, "", "### Findings: 0 issues", "", ::testing::_));
}

// A file nobody read is named with its reason, whether or not the reviewed files are listed;
// its path is outside text and sits in a code span.
TEST(BuildEnhancedSummary, FilesLeftOutAreNamedWithTheirReasons) {
  SummaryArgs args = base_args();
  args.review_results = {{"src/app.py", "x"}};
  // The third path contains backticks. A span fenced by single backticks would end at the first of
  // them, so the expected line has a fence of two.
  args.left_out = {{"gen/schema.sql", "no diff from GitLab (collapsed)"},
                   {"img/logo.png", "binary"},
                   {"dist/app`@all`.min.js", "over max_file_bytes (921616 bytes)"}};
  // One matcher serves both renders, with and without the reviewed files, so the two must give the
  // same text from this heading to the end. The wildcard stands for the verdict, which other tests
  // cover.
  const auto expected = ElementsAre(
      "### Files Not Reviewed (3)", "- `gen/schema.sql` \u2014 no diff from GitLab (collapsed)",
      "- `img/logo.png` \u2014 binary",
      "- ``dist/app`@all`.min.js`` \u2014 over max_file_bytes (921616 bytes)", "",
      "### Findings: 0 issues", "", ::testing::_);
  EXPECT_THAT(lines_from(build_enhanced_summary(args), "### Files Not Reviewed (3)"), expected);
  args.show_reviewed_files = false;
  EXPECT_THAT(lines_from(build_enhanced_summary(args), "### Files Not Reviewed (3)"), expected);
  args.left_out.clear();
  // With nothing left out the section disappears, heading included, and no "(0)" is shown as it is
  // for reviewed files.
  EXPECT_EQ(build_enhanced_summary(args).find("Not Reviewed"), std::string::npos);
}

TEST(BuildEnhancedSummary, DriftBlockSitsBeforeTheBreakdown) {
  SummaryArgs args = base_args();
  // A result with an error and no criteria is shown as not assessable with its summary as the
  // reason; no score is made up for it.
  args.drift_result = DriftResult{.intent_present = false,
                                  .intent_quality = "missing",
                                  .summary = "drift output could not be parsed",
                                  .error = "unparseable drift output"};
  // The banner is switched on so that the order of all three parts is tested: banner, drift block,
  // breakdown.
  args.fallback_mode = "context_lite";
  const auto lines = lines_of(build_enhanced_summary(args));
  // Banner and blank line take indexes 5 and 6, so the drift block starts at 7. Its own last line
  // is blank, which separates it from the breakdown heading at index 12.
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + 7, lines.begin() + 13),
      ElementsAre("### Intent Drift", "", "**Drift: N/A, drift output could not be parsed**",
                  "**Intent quality:** missing", "", "### Quality Breakdown"));
}

TEST(BuildEnhancedSummary, UnanchoredSectionFollowsAfterAnEmptyLine) {
  SummaryArgs args = base_args();
  // The totals stay empty, so everything before the new section must equal the clean body. The
  // section comes from the sink alone.
  args.summary_sink = {unanchored("high", "Leaked key", "Rotate it.")};
  EXPECT_EQ(build_enhanced_summary(args),
            std::string(CLEAN_BODY) +
                "\n\n## Findings Summary\n\n### Unanchored Findings\n\n"
                "- \U0001F534 **Leaked key**\n  - Rotate it.\n");
}

// Only findings that went inline are under "see inline comments"; those that could not be placed
// on the diff are pointed to where they are, below.
TEST(BuildEnhancedSummary, TheVerdictSendsEachFindingWhereItIs) {
  // All cases have three findings in total; only the number that found no place on the diff
  // changes. One takes "is", two take "are", and with all three unplaced the inline comments are
  // not mentioned, since there would be none to see.
  const struct {
    std::size_t unplaced;
    std::string where;
  } cases[] = {
      {0, "See inline comments for details."},
      {1, "See inline comments for details; 1 could not be placed inline and is listed below."},
      {2, "See inline comments for details; 2 could not be placed inline and are listed below."},
      {3, "See the findings listed below."},
  };
  for (const auto& c : cases) {
    SummaryArgs args = base_args();
    args.total_findings = {{"medium", 3}};
    for (std::size_t i = 0; i < c.unplaced; ++i) {
      args.summary_sink.push_back(unanchored("medium", "Issue " + std::to_string(i), "Fix."));
    }
    // The lines are searched with Contains because the list of unplaced findings follows the
    // verdict, which is then no longer the last line.
    EXPECT_THAT(
        lines_of(build_enhanced_summary(args)),
        ::testing::Contains("**Verdict:** \u26A0\uFE0F 3 issues require attention. " + c.where))
        << c.unplaced;
  }
}

// The thread of a fixed finding the platform would not resolve is named with the reason, after
// the files left out; none, no section.
TEST(BuildEnhancedSummary, FixedFindingsLeftOpenAreNamedWithTheReason) {
  SummaryArgs args = base_args();
  args.unresolved = {{"src/app.py", 12, "GitHub refused to resolve it"},
                     {"a`b`.py", 0, "GitHub did not resolve it"}};
  EXPECT_THAT(lines_from(build_enhanced_summary(args), "### Fixed Findings Left Open (2)"),
              ElementsAre("### Fixed Findings Left Open (2)",
                          "- `src/app.py` line 12 \u2014 GitHub refused to resolve it",
                          "- ``a`b`.py`` \u2014 GitHub did not resolve it", "",
                          "### Findings: 0 issues", "", ::testing::_));
  args.unresolved.clear();
  EXPECT_EQ(build_enhanced_summary(args).find("Left Open"), std::string::npos);
}

TEST(BuildEnhancedSummary, RatingConfigurationErrorsReachTheCaller) {
  SummaryArgs args = base_args();
  // At least one finding is needed here: a total of zero is rated as perfect before the
  // configuration is looked at, and the bad weight would go unnoticed.
  args.total_findings = {{"high", 1}};
  args.rating_cfg = {{"high", "steep"}};
  EXPECT_THAT(
      [&] { (void)build_enhanced_summary(args); },
      ThrowsMessage<std::invalid_argument>(StrEq("could not convert string to float: 'steep'")));
}

// The local struct is unrelated to the library and has an extra member, which shows that the
// conversion depends on the three member names and not on a particular type. Order is kept, and
// results with an error or an empty reply are passed on; leaving them out is the renderer's work.
TEST(ReviewedFiles, CopiesTheThreeMembersOfAnyResultRecord) {
  struct Result {
    std::string file_path;
    std::string response;
    std::string error;
    int extra = 0;
  };
  EXPECT_THAT(reviewed_files(std::vector<Result>{{"a", "r", "", 1}, {"b", "", "e", 2}}),
              ElementsAre(ReviewedFile{"a", "r", ""}, ReviewedFile{"b", "", "e"}));
}

TEST(ReadFindings, AcceptedShapes) {
  const Json f = {{"issue", "F"}};
  struct Case {
    std::string response;
    std::vector<Json> findings;
    std::string summary;
  };
  // The fence lines are dropped before parsing, and a missing closing fence is accepted. An object
  // under "review" is used in place of the outer one, but a "review" that is not an object is
  // ignored. "message" stands in for an absent or empty "summary", and a number there becomes
  // text. List entries are returned as they are, even 1 and 2, so callers have to check that an
  // entry is an object.
  const std::vector<Case> cases = {
      {"```\n{\"findings\": [{\"issue\": \"F\"}], \"summary\": \"S\"}\n```", {f}, "S"},
      {"  ```json\n{\"findings\": [{}, {}]}\n```  ", {Json::object(), Json::object()}, ""},
      {"  ```\n{\"findings\": [{\"issue\": \"F\"}]}  ", {f}, ""},
      {"{\"review\": {\"findings\": [{\"issue\": \"F\"}], \"message\": \"M\"}}", {f}, "M"},
      {"{\"review\": \"not an object\", \"findings\": [1, 2]}", {1, 2}, ""},
      {"{\"summary\": \"\", \"message\": \"M\"}", {}, "M"},
      {"{\"summary\": 3}", {}, "3"},
      {"[{\"issue\": \"F\"}]", {f}, ""},
      {"```\n[]", {}, ""},
      // A stray invalid byte from a model costs one character, not the reply's findings.
      {"{\"findings\": [{\"issue\": \"\xff\"}]}", {{{"issue", "\uFFFD"}}}, ""},
  };
  for (const Case& c : cases) {
    const auto [findings, summary] = read_findings(c.response);
    EXPECT_EQ(findings, c.findings) << c.response;
    EXPECT_EQ(summary, c.summary) << c.response;
  }
}

// Two kinds of refusal are kept apart: text that is not JSON throws JsonError, while valid JSON of
// the wrong shape throws std::invalid_argument.
TEST(ReadFindings, RefusedShapes) {
  using praxo::support::JsonError;
  // A fence written on one line leaves nothing once its lines are dropped.
  for (const char* response : {"", "  \n ", "```", "```json\n```", "```{\"findings\": []}```"}) {
    EXPECT_THAT([&] { (void)read_findings(response); },
                ThrowsMessage<JsonError>(StrEq("Expecting value: line 1 column 1 (char 0)")))
        << response;
  }
  // The message counts columns from 1 and characters from 0: the extra text starts after "{} ",
  // which is column 4 and char 3.
  EXPECT_THAT([] { (void)read_findings("{} trailing"); },
              ThrowsMessage<JsonError>(StrEq("Extra data: line 1 column 4 (char 3)")));
  EXPECT_THAT(
      [] { (void)read_findings("42"); },
      ThrowsMessage<std::invalid_argument>(StrEq("response is JSON int, not an object or array")));
  // A null "findings" is refused, whereas a reply without that key is accepted as having none, as
  // the table above shows.
  EXPECT_THAT([] { (void)read_findings(R"({"findings": null})"); },
              ThrowsMessage<std::invalid_argument>(StrEq("\"findings\" is NoneType, not a list")));
  EXPECT_THROW((void)read_findings("{\"findings\": [}"), JsonError);
}

// Each row gives the counts by severity, the configuration and the expected text. A null or empty
// configuration means the default weights.
TEST(StarRating, ScoreTable) {
  struct Case {
    int64_t high, medium, low, info;
    Json cfg;
    std::string text;
  };
  // By default a high finding costs 1.5, a medium one 0.3 and a low one 0.05, with a floor of 1.0.
  // One high and one medium give 5 - 1.8 = 3.2: three full stars, and a rest of 0.2 is too small
  // for the half mark. One low gives 4.95, printed as 5.0 beside four stars and a half mark,
  // because the stars use the unrounded score. Three high give 0.5, which the floor lifts to 1.0
  // unless the configuration lowers it. Weights may be numbers, numeric text with spaces or a
  // sign, or true, which counts as 1.
  const std::vector<Case> cases = {
      {1, 0, 0, 0, nullptr, "\u2B50\u2B50\u2B50\u2728\u2606 3.5/5.0"},
      {2, 0, 0, 0, nullptr, "\u2B50\u2B50\u2606\u2606\u2606 2.0/5.0"},
      {3, 0, 0, 0, nullptr, "\u2B50\u2606\u2606\u2606\u2606 1.0/5.0"},
      {0, 1, 0, 0, nullptr, "\u2B50\u2B50\u2B50\u2B50\u2728 4.7/5.0"},
      {0, 7, 0, 0, nullptr, "\u2B50\u2B50\u2728\u2606\u2606 2.9/5.0"},
      {0, 0, 1, 0, nullptr, "\u2B50\u2B50\u2B50\u2B50\u2728 5.0/5.0"},
      {0, 0, 5, 0, nullptr, "\u2B50\u2B50\u2B50\u2B50\u2728 4.8/5.0"},
      {0, 0, 10, 0, nullptr, "\u2B50\u2B50\u2B50\u2B50\u2728 4.5/5.0"},
      {0, 0, 0, 1, nullptr, "\u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0"},
      {1, 1, 0, 0, nullptr, "\u2B50\u2B50\u2B50\u2606\u2606 3.2/5.0"},
      {1, 0, 0, 0, {{"high", 2.0}}, "\u2B50\u2B50\u2B50\u2606\u2606 3.0/5.0"},
      {3, 0, 0, 0, {{"floor", 0}}, "\u2728\u2606\u2606\u2606\u2606 0.5/5.0"},
      {4, 0, 0, 0, {{"floor", 0}}, "\u2606\u2606\u2606\u2606\u2606 0.0/5.0"},
      {0, 0, 1, 0, {{"low", "0.5"}}, "\u2B50\u2B50\u2B50\u2B50\u2728 4.5/5.0"},
      // Exact ties round to the even digit; the stars still come from truncation.
      {0, 0, 3, 0, {{"low", 0.25}}, "\u2B50\u2B50\u2B50\u2B50\u2606 4.2/5.0"},
      {0, 0, 1, 0, {{"low", " +0.25 "}}, "\u2B50\u2B50\u2B50\u2B50\u2728 4.8/5.0"},
      {1, 0, 0, 0, Json::object(), "\u2B50\u2B50\u2B50\u2728\u2606 3.5/5.0"},
      {9, 9, 9, 9, nullptr, "\u2B50\u2606\u2606\u2606\u2606 1.0/5.0"},
      {0, 0, 0, 0, nullptr, "\u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0"},
      // A floor above the cap wins over it.
      {0, 0, 0, 1, {{"floor", 6}}, "\u2B50\u2B50\u2B50\u2B50\u2B50\u2B50 6.0/5.0"},
      // A weight that makes the penalty undefined falls to the cap.
      {0, 0, 0, 0, {{"info", "inf"}}, "\u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0"},
      {0, 2, 0, 0, {{"medium", true}}, "\u2B50\u2B50\u2B50\u2606\u2606 3.0/5.0"},
  };
  for (const Case& c : cases) {
    const int64_t total = c.high + c.medium + c.low + c.info;
    // A total of zero returns before any scoring, so rows with no findings pass 1. Without this
    // the infinite info weight would never be read: zero times infinity is NaN, the undefined
    // penalty that row is about.
    EXPECT_EQ(_star_rating(total == 0 ? 1 : total, c.high, c.medium, c.low, c.info, c.cfg), c.text)
        << c.high << c.medium << c.low << c.info << " " << c.cfg.dump();
  }
}

TEST(StarRating, ZeroTotalIsPerfectWithoutReadingTheConfiguration) {
  // An array is refused as a configuration in the next test, and five high findings would lower
  // the score. Neither has an effect here, because a zero total is answered first.
  EXPECT_EQ(_star_rating(0, 5, 5, 5, 5, Json::array({1})),
            "\u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0");
}

TEST(StarRating, BadConfigurationsThrow) {
  struct Case {
    Json cfg;
    int64_t high;
    std::string message;
  };
  // The bad low and medium weights are reported although the only finding is high, so every weight
  // must be valid whether or not it is used. Hexadecimal text is refused, though C's strtod would
  // read it. A NaN floor and scores of enormous size are errors because the score has to become a
  // number of stars: with a weight and floor of 1e300, 5 - 1e300 is still -1e300.
  const std::vector<Case> cases = {
      {Json::array({1}), 1, "rating configuration must be a mapping, not 'list'"},
      {"weights", 1, "rating configuration must be a mapping, not 'str'"},
      {{{"low", "a lot"}}, 1, "could not convert string to float: 'a lot'"},
      {{{"low", ""}}, 1, "could not convert string to float: ''"},
      {{{"low", "0x10"}}, 1, "could not convert string to float: '0x10'"},
      {{{"medium", nullptr}},
       1,
       "rating weight 'medium' must be a number or numeric text, not "
       "'NoneType'"},
      {{{"floor", "nan"}}, 1, "cannot convert float NaN to integer"},
      {{{"floor", -1e300}, {"high", 1e300}},
       1,
       "rating score -1e+300 is out of range; check the rating floor"},
      {{{"floor", 1e9}}, 1, "rating score 1000000000.0 is out of range; check the rating floor"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { (void)_star_rating(c.high, c.high, 0, 0, 0, c.cfg); },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)))
        << c.cfg.dump();
  }
}

// Evidence left out is an empty string, which the block shows as "(none in diff)".
ACVerdict ac(std::string id, std::string verdict, std::string evidence = "") {
  return {std::move(id), std::move(verdict), std::move(evidence)};
}

// Checks the whole list of lines for each form the block can take. No result gives no lines; every
// other form here starts with the heading and ends with a blank line, so the next section can
// follow directly.
TEST(RenderDriftBlock, Forms) {
  const std::string na_coaching = "Declare testable criteria.";
  struct Case {
    const char* what;
    std::optional<DriftResult> result;
    std::vector<std::string> lines;
  };
  // The `na` flag decides first, even over criteria; without criteria the summary becomes the
  // headline, or "not assessable" if it is blank. Otherwise the score is the mean over the
  // criteria: aligned 0, partial 0.5, unaddressed 0.75, contradicts 1, and an unknown verdict
  // 0.75. The worked example is (0 + 0.75) / 2 = 0.375. Verdicts are trimmed and lower-cased, a
  // blank id becomes "AC?", and blank quality or coaching leaves out its line.
  const std::vector<Case> cases = {
      {"no result", std::nullopt, {}},
      {"honest not-applicable",
       DriftResult{.intent_present = false,
                   .intent_quality = "missing",
                   .intent_quality_coaching = " " + na_coaching + "\n",
                   .summary = "no declared intent to check against",
                   .na = true},
       {"### Intent Drift", "", std::string(DRIFT_NA_LINE), "**Intent quality:** missing", "",
        "> " + na_coaching, ""}},
      {"unparseable output",
       DriftResult{.intent_present = true,
                   .intent_quality = "missing",
                   .summary = "drift output could not be parsed",
                   .error = "unparseable drift output"},
       {"### Intent Drift", "", "**Drift: N/A, drift output could not be parsed**",
        "**Intent quality:** missing", ""}},
      {"no criteria, blank summary, nothing else",
       DriftResult{.intent_present = true, .intent_quality = " ", .summary = "  "},
       {"### Intent Drift", "", "**Drift: N/A, not assessable**", ""}},
      {"flag wins over criteria",
       DriftResult{.intent_present = false,
                   .intent_quality = "",
                   .per_ac = {ac("AC1", "aligned", "E")},
                   .na = true},
       {"### Intent Drift", "", std::string(DRIFT_NA_LINE), ""}},
      {"worked example",
       DriftResult{.intent_present = true,
                   .intent_quality = "weak",
                   .per_ac = {ac("AC1", "aligned", "E"), ac("AC2", "unaddressed")}},
       {"### Intent Drift", "", "**Drift score:** 0.375 (0.0 = aligned, 1.0 = maximum drift)",
        "**Intent quality:** weak", "", "- **AC1:** \u2705 aligned - evidence: E",
        "- **AC2:** \u2B55 unaddressed - evidence: (none in diff)", ""}},
      {"labels, fallbacks and coaching on the scored path",
       DriftResult{.intent_present = true,
                   .intent_quality = "",
                   .intent_quality_coaching = "Be precise.",
                   .per_ac = {ac("  ", " Partial ", "  "), ac(" AC9 ", "Sideways", " x "),
                              ac("", ""), ac("AC4", "CONTRADICTS", "line\nbreak")}},
       // (0.5 + 0.75 + 0.75 + 1.0) / 4
       {"### Intent Drift", "", "**Drift score:** 0.750 (0.0 = aligned, 1.0 = maximum drift)", "",
        "- **AC?:** \u26A0\uFE0F partial - evidence: (none in diff)",
        "- **AC9:** \u2B55 sideways - evidence: x",
        "- **AC?:** \u2B55 unknown - evidence: (none in diff)",
        // the model's evidence is one line of prose: a line break in it could start a heading
        "- **AC4:** \u274C contradicts - evidence: line break", "", "> Be precise.", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(_render_drift_block(c.result), ElementsAreArray(c.lines)) << c.what;
  }
}

TEST(RenderDriftBlock, ScoreIsWrittenWithThreeDecimals) {
  // Trailing zeros are kept, so the mean of aligned and partial, (0 + 0.5) / 2, is written 0.250,
  // and one contradiction among three criteria, 1/3, is cut to 0.333.
  const std::vector<std::pair<std::vector<ACVerdict>, std::string>> cases = {
      {{ac("A", "aligned"), ac("B", "aligned")}, "0.000"},
      {{ac("A", "aligned"), ac("B", "partial")}, "0.250"},
      {{ac("A", "aligned"), ac("B", "aligned"), ac("C", "contradicts")}, "0.333"},
      {{ac("A", "partial")}, "0.500"},
  };
  for (const auto& [per_ac, score] : cases) {
    const auto lines = _render_drift_block(
        DriftResult{.intent_present = true, .intent_quality = "strong", .per_ac = per_ac});
    EXPECT_EQ(lines.at(2), "**Drift score:** " + score + " (0.0 = aligned, 1.0 = maximum drift)");
    EXPECT_EQ(lines.at(3), "**Intent quality:** strong");
  }
}

}  // namespace
}  // namespace praxo::comments::recap
