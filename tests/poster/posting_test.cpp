// The poster's flows against scripted platforms, real stores in a temporary repository and a
// scripted tracker: entry and revision, per-issue posting, eviction, the summary comment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "praxo_core/comments/archive.hpp"
#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/comments/poster.hpp"
#include "praxo_core/comments/shelf.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/channel_capture.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tests/poster/poster_fakes.hpp"

namespace {

namespace po = praxo::comments::poster;
namespace models = praxo::comments::models;
using models::HunkState;
using praxo::comments::fingerprint::fingerprint;
using praxo::support::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// 2026-03-01T09:15:00Z
const auto kNow = std::chrono::system_clock::time_point{} + std::chrono::seconds(1772356500);
const auto kEarlier = kNow - std::chrono::hours(48);

// app.py: lines 2 and 3 are added, 1, 4 and 5 are context.
const std::string kDiff = "@@ -1,3 +1,5 @@\n line1\n+added2\n+added3\n line4\n line5\n";

Json finding(int64_t line, const std::string& severity, const std::string& issue) {
  return {{"line_number", line},    {"severity", severity}, {"issue", issue},
          {"suggestion", "fix it"}, {"agent_name", "elvy"}, {"category", "security"}};
}

po::ReviewResult result(const std::string& path, const std::vector<Json>& findings) {
  return {path, Json{{"findings", findings}}.dump(), ""};
}

std::string marker_line(const std::string& fp) {
  return "\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:" + fp + ")";
}

template <class Link>
class PosterTest : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    store_.emplace(temp().work());
    // The store stamps its documents two days before the poster's clock.
    shelf_.emplace(temp().work(), std::make_shared<praxo::support::ManualClock>(kEarlier));
    recording_.emplace(*shelf_);
  }

  po::Poster& make(const std::string& platform,
                   po::Poster::DiffByFile diffs = {{"app.py", kDiff}}) {
    poster_.emplace(link_, platform, models::platform_from(platform), *store_, *recording_,
                    std::move(diffs), tracker_, clock_);
    // A plain renderer that shows what the flows hand it.
    poster_->set_summary_renderer([this](const praxo::comments::recap::SummaryArgs& a) {
      rendered_.push_back(a);
      return "## 🤖 Praxo — Code Review (Review #" + std::to_string(a.revision) +
             ")\nhigh=" + std::to_string(a.total_findings.at("high")) +
             " medium=" + std::to_string(a.total_findings.at("medium")) +
             " low=" + std::to_string(a.total_findings.at("low")) +
             " info=" + std::to_string(a.total_findings.at("info")) +
             " tracked=" + std::to_string(a.previously_tracked) +
             " sink=" + std::to_string(a.summary_sink.size());
    });
    return *poster_;
  }

  // Runs post and returns (counts, the poster's result lines, anything else on standard
  // error). Standard output belongs to the command's report: the poster never writes there.
  std::tuple<po::PostCounts, std::string, std::string> run(
      const std::vector<po::ReviewResult>& results, const std::string& style = "per-issue",
      int64_t pr = 7, const std::string& label = "PR") {
    praxo::testing::LogCapture lines({"praxo_core.comments.poster"});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const po::PostCounts counts = poster_->post(pr, results, style, "octo", "app", label);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::string err = ::testing::internal::GetCapturedStderr();
    return {counts, lines.text(), err};
  }

  std::optional<models::SummaryComment> stored_summary(int64_t pr = 7) {
    return shelf_->get_summary_for_pr(poster_->platform_enum(), "octo", "app", pr);
  }
  void store_summary(const std::string& id, int64_t revision, int64_t pr = 7) {
    models::SummaryComment s{.platform = poster_->platform_enum(),
                             .platform_comment_id = id,
                             .pr_number = pr,
                             .repo_owner = "octo",
                             .repo_name = "app",
                             .last_updated_at = kEarlier,
                             .created_at = kEarlier,
                             .revision = revision};
    (void)shelf_->create_or_update_summary(s);
  }

  Link link_;
  praxo::testing::ScriptedTracker tracker_;
  std::shared_ptr<praxo::support::ManualClock> clock_ =
      std::make_shared<praxo::support::ManualClock>(kNow);
  std::optional<praxo::comments::archive::PerPRCommentStore> store_;
  std::optional<praxo::comments::shelf::CommentShelf> shelf_;
  std::optional<praxo::testing::RecordingSummaryStore> recording_;
  std::optional<po::Poster> poster_;
  std::vector<praxo::comments::recap::SummaryArgs> rendered_;
};

using GitHubPoster = PosterTest<praxo::testing::IssueCommentHostlink>;
using BitbucketPoster = PosterTest<praxo::testing::LimitedHostlink>;
using GitLabPoster = PosterTest<praxo::testing::PosterHostlink>;

// ---- construction and entry -------------------------------------------------------------------

TEST_F(GitHubPoster, ConstructionReadsNothingAndSendsNothing) {
  po::Poster& p = make("github");
  EXPECT_EQ(&p.adapter(), &link_);
  EXPECT_EQ(p.platform_str(), "github");
  EXPECT_EQ(p.platform_enum(), models::Platform::GITHUB);
  EXPECT_EQ(&p.dedup_store(), &*store_);
  EXPECT_EQ(&p.summary_store(), &*recording_);
  EXPECT_EQ(&p.waymark(), &tracker_);
  EXPECT_EQ(p.diff_by_file().at("app.py"), kDiff);
  EXPECT_EQ(link_.listings + link_.issue_listings, 0);
  EXPECT_FALSE(std::filesystem::exists(temp().work() / ".praxo"));
}

TEST_F(GitHubPoster, RevisionComesFromTheStoreThenThePlatform) {
  struct Case {
    std::optional<int64_t> stored;
    std::vector<Json> live;
    int64_t revision;
  };
  const std::string heading = "## 🤖 Praxo — Code Review";
  const std::vector<Case> cases = {
      {3, {{{"id", 1}, {"body", heading + " (Review #9)"}}}, 4},
      {std::nullopt, {{{"id", 55}, {"body", heading + " (Review #7)"}}}, 8},
      {std::nullopt, {{{"id", 55}, {"body", heading + " without a number"}}}, 2},
      {std::nullopt, {}, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    link_ = {};
    rendered_.clear();
    make("github");
    if (c.stored) store_summary("1", *c.stored);
    link_.issue = c.live;
    (void)run({}, "summary");
    ASSERT_THAT(rendered_, SizeIs(1));
    EXPECT_EQ(rendered_[0].revision, c.revision);
    TearDown();
  }
}

TEST_F(GitLabPoster, OnlyTheExactStyleWordPostsInlineComments) {
  for (const std::string style : {"per-issue", "Per-Issue", "", "summary"}) {
    SetUp();
    link_ = {};
    make("gitlab");
    const auto [counts, out, err] = run({result("app.py", {finding(2, "high", "Leak")})}, style);
    EXPECT_EQ(link_.inline_posts.size(), style == "per-issue" ? 1U : 0U) << style;
    if (style != "per-issue") {
      EXPECT_EQ(out, "[praxo] Review posted to PR #7 — 1 file(s) in summary comment\n");
      EXPECT_EQ(counts, (po::PostCounts{1, 0}));
    }
    TearDown();
  }
}

// ---- per-issue posting ------------------------------------------------------------------------

TEST_F(GitHubPoster, FirstRunWritesTheSummaryBeforeAndAfterTheInlineComments) {
  make("github");
  const auto [counts, out, err] =
      run({result("app.py", {finding(2, "high", "Leak"), finding(2, "low", "Style"),
                             finding(4, "medium", "Context")}),
           {"bad.py", "not json", ""},
           {"gone.py", "", "timeout"}});
  EXPECT_EQ(counts, (po::PostCounts{1, 0}));
  // One group on line 2 (two findings), one on the context line 4 (sink).
  ASSERT_THAT(link_.inline_posts, SizeIs(1));
  const auto& post = link_.inline_posts[0];
  EXPECT_EQ(post.api_params, (Json{{"path", "app.py"}, {"side", "RIGHT"}, {"line", 2}}));
  EXPECT_THAT(post.body, HasSubstr("2 findings on this line"));
  EXPECT_THAT(post.body, HasSubstr(marker_line(fingerprint("app.py", 2))));
  // Posted first, then edited in place with the final counts.
  ASSERT_THAT(link_.summary_posts, SizeIs(1));
  EXPECT_THAT(link_.summary_posts[0], HasSubstr("high=1 medium=1 low=1 info=0 tracked=0 sink=0"));
  ASSERT_THAT(link_.updates, SizeIs(1));
  EXPECT_EQ(std::get<0>(link_.updates[0]), "s1");
  EXPECT_THAT(std::get<1>(link_.updates[0]),
              HasSubstr("high=1 medium=1 low=1 info=0 tracked=0 sink=1"));
  EXPECT_EQ(out,
            "[praxo] Summary comment updated in-place (Review #1)\n"
            "[praxo] Review posted to PR #7 — 1 new, 1 preserved inline comment(s)\n");
  EXPECT_EQ(err, "");
  // Recorded under the exact-line fingerprint; the summary record points at the comment.
  const Json prior = store_->get_unresolved_fingerprints("github", 7);
  ASSERT_TRUE(prior.contains(fingerprint("app.py", 2)));
  EXPECT_EQ(prior[fingerprint("app.py", 2)]["platform_comment_id"], "c1");
  ASSERT_TRUE(stored_summary().has_value());
  EXPECT_EQ(stored_summary()->platform_comment_id, "s1");
  EXPECT_EQ(stored_summary()->total_issues, 3);
}

TEST_F(BitbucketPoster, SummaryIsWrittenOnceAfterTheInlineComments) {
  make("bitbucket");
  const auto [counts, out, err] = run({result("app.py", {finding(3, "high", "Leak")})});
  EXPECT_EQ(counts, (po::PostCounts{1, 0}));
  ASSERT_THAT(link_.inline_posts, SizeIs(1));
  EXPECT_EQ(link_.inline_posts[0].api_params, (Json{{"inline", {{"path", "app.py"}, {"to", 3}}}}));
  ASSERT_THAT(link_.summary_posts, SizeIs(1));
  EXPECT_THAT(link_.updates, IsEmpty());
  EXPECT_EQ(out, "[praxo] Review posted to PR #7 — 1 inline comment(s)\n");
}

// The system's earlier comment quotes a marker inside its suggestion (code the model copied): only
// its footer names its finding, so a new finding at the quoted fingerprint's line is posted.
TEST_F(GitLabPoster, AMarkerInsideASuggestionHidesNoFinding) {
  make("gitlab", {{"app.py", kDiff}});
  const std::string quoted = fingerprint("app.py", 3);
  tracker_.prior = {
      {quoted, {{"file_path", "app.py"}, {"line_number", 3}, {"platform_comment_id", "d1"}}}};
  link_.existing = {{{"id", 90},
                     {"_discussion_id", "d1"},
                     {"body", "**🔵 [LOW] Old**\n\n```suggestion\n# [//]: # (praxo:fp:" + quoted +
                                  ")\n```\n\n" + marker_line(fingerprint("app.py", 40))}}};
  const auto [counts, out, err] = run({result("app.py", {finding(3, "high", "Leak")})});
  EXPECT_EQ(counts, (po::PostCounts{1, 0}));
  ASSERT_THAT(link_.inline_posts, SizeIs(1));
  EXPECT_THAT(link_.inline_posts[0].body, HasSubstr(marker_line(quoted)));
  ASSERT_THAT(rendered_, SizeIs(1));
  EXPECT_EQ(rendered_[0].total_findings.at("high"), 1);
}

TEST_F(GitLabPoster, NothingToPostStillResolvesAndWritesTheSummary) {
  make("gitlab", {{"app.py", kDiff}});
  const std::string old_fp = fingerprint("app.py", 40);
  tracker_.prior = {{old_fp, {{"file_path", "app.py"}, {"platform_comment_id", "d9"}}}};
  link_.existing = {{{"id", 90}, {"_discussion_id", "d9"}, {"body", "x\n" + marker_line(old_fp)}}};
  tracker_.answers[old_fp] = HunkState::RESOLVE_REPLY_POSTED;
  store_->save_finding("gitlab", 7, "app.py", old_fp, "d9", 40, "old");
  const auto [counts, out, err] = run({{"app.py", "", ""}, {"b.py", "", "failed"}});
  EXPECT_EQ(counts, (po::PostCounts{0, 0}));
  ASSERT_THAT(tracker_.asked, SizeIs(1));
  EXPECT_EQ(std::get<1>(tracker_.asked[0])["pr_num"], 7);
  EXPECT_EQ(std::get<2>(tracker_.asked[0]), kDiff);
  EXPECT_FALSE(store_->get_unresolved_fingerprints("gitlab", 7).contains(old_fp));
  EXPECT_THAT(link_.summary_posts, SizeIs(1));
  EXPECT_EQ(out, "[praxo] Review posted to PR #7 — 0 inline comment(s)\n");
}

// A finding the noise filters set aside this run is still there: it is not posted, not counted,
// and its earlier comment is not offered for resolution; a finding that is really gone is.
TEST_F(GitLabPoster, SetAsideFindingsAreNeitherPostedNorTakenForFixed) {
  make("gitlab", {{"app.py", kDiff}});
  const std::string held = fingerprint("app.py", 40);
  const std::string gone = fingerprint("app.py", 60);
  tracker_.prior = {{held, {{"file_path", "app.py"}, {"platform_comment_id", "d1"}}},
                    {gone, {{"file_path", "app.py"}, {"platform_comment_id", "d2"}}}};
  link_.existing = {{{"id", 91}, {"_discussion_id", "d1"}, {"body", "x\n" + marker_line(held)}},
                    {{"id", 92}, {"_discussion_id", "d2"}, {"body", "x\n" + marker_line(gone)}}};
  tracker_.answers[gone] = HunkState::RESOLVE_REPLY_POSTED;
  // Between pushes the line moved by one: the same finding, within the window.
  poster_->set_set_aside({result("app.py", {finding(41, "high", "Leak")})});
  const auto [counts, out, err] = run({{"app.py", "", ""}});
  EXPECT_EQ(counts, (po::PostCounts{0, 0}));
  EXPECT_THAT(link_.inline_posts, IsEmpty());
  ASSERT_THAT(tracker_.asked, SizeIs(1));
  EXPECT_EQ(std::get<0>(tracker_.asked[0]), gone);
  ASSERT_THAT(rendered_, SizeIs(1));
  EXPECT_EQ(rendered_[0].total_findings, po::zero_totals());
}

TEST_F(GitLabPoster, EarlierCommentsMatchWithinTheDriftWindowAndCountUnderTheirSeverity) {
  make("gitlab");
  const std::string at40 = fingerprint("app.py", 40);
  const std::string at60 = fingerprint("app.py", 60);
  const std::string at80 = fingerprint("app.py", 80);
  tracker_.prior = {
      // Open, no stored severity, its body says HIGH: both findings count as high.
      {at40,
       {{"file_path", "app.py"},
        {"line_number", 40},
        {"platform_comment_id", "1"},
        {"comment_body", "**🔴 [HIGH] Leak**"}}},
      // Resolved on the platform (its author may resolve it): previously tracked, and still
      // open in the counts, since this run reports it again.
      {at60,
       {{"file_path", "app.py"},
        {"line_number", 60},
        {"resolved", true},
        {"platform_comment_id", "2"}}},
      // Open with a stored severity outside the four: each finding keeps its own.
      {at80,
       {{"file_path", "app.py"},
        {"line_number", 80},
        {"severity", "odd"},
        {"platform_comment_id", "3"}}},
  };
  link_.existing = {{{"id", 1}, {"body", marker_line(at40)}},
                    {{"id", 2}, {"body", marker_line(at60)}},
                    {{"id", 3}, {"body", marker_line(at80)}}};
  const auto [counts, out, err] =
      run({result("app.py", {finding(42, "low", "A"), finding(42, "info", "B"),
                             finding(59, "high", "C"), finding(83, "medium", "D")})});
  EXPECT_EQ(counts, (po::PostCounts{0, 0}));
  EXPECT_THAT(link_.inline_posts, IsEmpty());
  EXPECT_THAT(tracker_.asked, IsEmpty());  // every earlier comment is still reported
  ASSERT_THAT(rendered_, SizeIs(1));
  EXPECT_EQ(rendered_[0].total_findings,
            (po::SeverityTotals{{"high", 3}, {"medium", 1}, {"low", 0}, {"info", 0}}));
  EXPECT_EQ(rendered_[0].previously_tracked, 1);
  EXPECT_EQ(out, "[praxo] Review posted to PR #7 — 0 new, 4 preserved inline comment(s)\n");
}

TEST_F(GitLabPoster, FindingsOutsideTheWindowArePostedAndTheOldCommentOffered) {
  const std::string diff = "@@ -40,2 +45,8 @@\n a\n+b\n+c\n+d\n+e\n+f\n+g\n h\n";
  make("gitlab", {{"app.py", diff}, {"other.py", ""}});
  const std::string at40 = fingerprint("app.py", 40);
  const std::string elsewhere = fingerprint("lib.py", 5);
  const std::string no_file = fingerprint("x", 1);
  const std::string no_id = fingerprint("app.py", 90);
  tracker_.prior = {
      {at40, {{"file_path", "app.py"}, {"line_number", 40}, {"platform_comment_id", "d1"}}},
      {elsewhere, {{"file_path", "lib.py"}, {"platform_comment_id", "d2"}}},
      {no_file, {{"platform_comment_id", "d3"}}},
      {no_id, {{"file_path", "app.py"}}}};
  link_.existing = {{{"id", 1}, {"_discussion_id", "d1"}, {"body", marker_line(at40)}},
                    {{"id", 3}, {"_discussion_id", "d3"}, {"body", marker_line(no_file)}}};
  tracker_.answers[at40] = HunkState::AUTO_RESOLVED;
  tracker_.answers[no_file] = HunkState::PLATFORM_RESOLVED;
  const auto [counts, out, err] = run({result("app.py", {finding(50, "high", "New")})});
  EXPECT_EQ(counts, (po::PostCounts{1, 0}));
  // GitLab's parameters carry the version SHAs (none here) and the new line.
  ASSERT_THAT(link_.inline_posts, SizeIs(1));
  EXPECT_EQ(link_.inline_posts[0].api_params["new_line"], 50);
  // Offered: the comment of app.py (a touched file) and the one without a file; not lib.py's,
  // not the one without an id.
  std::vector<std::string> asked;
  for (const auto& a : tracker_.asked) asked.push_back(std::get<0>(a));
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> want = {at40, no_file};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(asked, want);
  for (const auto& a : tracker_.asked) {
    if (std::get<0>(a) == no_file) {
      EXPECT_EQ(std::get<2>(a), "");
    }
  }
}

TEST_F(GitLabPoster, PinpointFailureSendsEveryFindingToTheSummary) {
  // A GitLab adapter whose version lookup fails.
  class Versions : public praxo::core::hostlink::MrVersionShaSource {
   public:
    praxo::core::hostlink::VersionShas get_mr_version_shas(int64_t) override {
      throw std::runtime_error("versions request failed");
    }
  };
  class VersionLink : public praxo::testing::PosterHostlink {
   public:
    Versions versions;
    praxo::core::hostlink::MrVersionShaSource* mr_version_shas() override { return &versions; }
  };
  VersionLink link;
  po::Poster poster(link, "gitlab", models::Platform::GITLAB, *store_, *shelf_, {{"app.py", kDiff}},
                    tracker_, clock_);
  std::vector<praxo::comments::recap::SummaryArgs> seen;
  poster.set_summary_renderer([&](const praxo::comments::recap::SummaryArgs& a) {
    seen.push_back(a);
    return std::string("## 🤖 Praxo — Code Review (Review #1)");
  });
  praxo::testing::ChannelCapture capture;
  std::vector<Json> findings;
  for (int line : {2, 2, 3, 4, 5}) findings.push_back(finding(line, "low", "L"));
  findings[1].erase("agent_name");
  findings[2]["issue"] = "";
  findings[2]["details"] = "only details";
  findings[2].erase("category");
  praxo::testing::LogCapture lines({"praxo_core.comments.poster"});
  const auto counts =
      poster.post(7, {result("app.py", findings)}, "per-issue", "octo", "app", "MR");
  const std::string out = lines.text();
  EXPECT_EQ(counts, (po::PostCounts{0, 0}));
  EXPECT_THAT(link.inline_posts, IsEmpty());
  EXPECT_THAT(capture.containing("Pinpoint set-up failed for platform gitlab on PR 7: versions "
                                 "request failed"),
              SizeIs(1));
  EXPECT_THAT(capture.containing("FALLBACK: pinpoint not initialized for gitlab platform"),
              SizeIs(4));
  ASSERT_THAT(seen, SizeIs(1));
  ASSERT_THAT(seen[0].summary_sink, SizeIs(5));
  const auto& sink = seen[0].summary_sink;
  EXPECT_EQ(sink[1].attribution, (std::vector{models::Attribution("unknown", "security")}));
  EXPECT_EQ(sink[2].issue, "Issue found");
  EXPECT_EQ(sink[2].category, "general");
  EXPECT_DOUBLE_EQ(sink[2].confidence, 0.8);
  EXPECT_EQ(out, "[praxo] Review posted to MR #7 — 0 new, 5 preserved inline comment(s)\n");
}

TEST_F(GitHubPoster, AnchoredRangeSetsTheReplacementLineCount) {
  const std::string diff = "@@ -1,1 +1,14 @@\n a\n" + [] {
    std::string s;
    for (int i = 0; i < 13; ++i) s += "+n\n";
    return s;
  }();
  make("github", {{"app.py", diff}});
  Json f = finding(10, "high", "Range");
  f["replacement_line_count"] = 3;
  f["code_replacement"] = Json::array({"x", "y", "z"});
  (void)run({result("app.py", {f})});
  ASSERT_THAT(link_.inline_posts, SizeIs(1));
  EXPECT_EQ(link_.inline_posts[0].replacement_line_count, 3);
  EXPECT_EQ(link_.inline_posts[0].api_params, (Json{{"path", "app.py"},
                                                    {"side", "RIGHT"},
                                                    {"line", 12},
                                                    {"start_line", 10},
                                                    {"start_side", "RIGHT"}}));
}

// A post that failed is counted; the line guesses no cause (a hang, a refusal, a rate limit all
// end here, and the adapter's own warning names the one it met).
TEST_F(GitHubPoster, FailedPostIsCountedAndReportedWithoutAGuessedCause) {
  make("github");
  link_.post_answers = {std::nullopt};
  const auto [counts, out, err] = run({result("app.py", {finding(2, "high", "A")})});
  EXPECT_EQ(counts, (po::PostCounts{.posted = 0, .failed = 1, .lost = {"app.py:2"}}));
  EXPECT_THAT(out, HasSubstr("[praxo] ❌ 1 comment(s) could not be posted to PR #7\n[praxo] "
                             "Review posted to PR #7 — 0 inline comment(s)\n"));
  EXPECT_TRUE(store_->get_unresolved_fingerprints("github", 7).empty());
}

// A repository may commit a link where the stores' folder goes: the stores refuse it, and the
// comments still reach the pull request.
TEST_F(GitLabPoster, AnUnusableStoreWarnsOnceAndThePostingGoesOn) {
  std::filesystem::create_directory(temp().root() / "elsewhere");
  std::filesystem::create_directory_symlink(temp().root() / "elsewhere", temp().work() / ".praxo");
  make("gitlab");
  const std::string old_fp = fingerprint("app.py", 40);
  tracker_.prior = {{old_fp, {{"file_path", "app.py"}, {"platform_comment_id", "d9"}}}};
  link_.existing = {{{"id", 90}, {"_discussion_id", "d9"}, {"body", "x\n" + marker_line(old_fp)}}};
  tracker_.answers[old_fp] = HunkState::RESOLVE_REPLY_POSTED;
  praxo::testing::ChannelCapture channels;
  const auto [counts, out, err] =
      run({result("app.py", {finding(2, "high", "Leak"), finding(3, "low", "Style")})});
  EXPECT_EQ(counts, (po::PostCounts{2, 0}));
  EXPECT_THAT(link_.inline_posts, SizeIs(2));
  EXPECT_THAT(link_.summary_posts, SizeIs(1));
  EXPECT_THAT(out, HasSubstr("Review posted to PR #7 — 2 inline comment(s)"));
  EXPECT_THAT(channels.containing("Could not record"), SizeIs(1));
  EXPECT_TRUE(std::filesystem::is_empty(temp().root() / "elsewhere"));
}

// ---- eviction at the comment limit ------------------------------------------------------------

TEST_F(BitbucketPoster, LimitEvictsOnceAndRetries) {
  make("bitbucket");
  link_.post_answers = {std::nullopt, "r1", std::nullopt, std::nullopt};
  link_.evictions = {2, 5};
  const auto [counts, out, err] =
      run({result("app.py", {finding(2, "high", "A"), finding(3, "low", "B")})});
  // First group: refused, two threads evicted, retried. Second: refused, no second eviction.
  EXPECT_EQ(counts, (po::PostCounts{.posted = 1, .failed = 1, .lost = {"app.py:3"}}));
  EXPECT_EQ(link_.evict_calls, (std::vector<int64_t>{7}));
  EXPECT_THAT(link_.inline_posts, SizeIs(3));
  EXPECT_EQ(out,
            "[praxo] 🗑️ Evicted 2 resolved Praxo comment(s) to free up space\n"
            "[praxo] ❌ PR #7 has reached Bitbucket's 200-comment limit — resolve or delete old "
            "Praxo comments to make room for new ones\n"
            "[praxo] Review posted to PR #7 — 1 inline comment(s)\n");
}

TEST_F(BitbucketPoster, EvictionThatFreesNothingLeavesTheFlagAndDoesNotRetry) {
  make("bitbucket");
  bool spent = false;
  link_.post_answers = {std::nullopt};
  praxo::testing::LogCapture lines({"praxo_core.comments.poster"});
  const auto id = poster_->post_with_params_or_evict_and_retry(7, Json::object(), "b", spent, 1);
  EXPECT_EQ(lines.text(), "");
  EXPECT_EQ(id, std::nullopt);
  EXPECT_TRUE(spent);
  EXPECT_TRUE(link_.comment_limit_reached);
  EXPECT_THAT(link_.inline_posts, SizeIs(1));
}

TEST_F(BitbucketPoster, OtherFailuresAndSuccessesNeverEvict) {
  make("bitbucket");
  link_.refusals_hit_limit = false;
  link_.post_answers = {std::nullopt, ""};
  bool spent = false;
  const praxo::core::hostlink::DiffPosition at{.file_path = "app.py", .line_number = 2};
  EXPECT_EQ(poster_->post_or_evict_and_retry(7, at, "b", spent, 1), std::nullopt);
  // An empty id still counts as posted.
  EXPECT_EQ(poster_->post_or_evict_and_retry(7, at, "b", spent, 1), "");
  EXPECT_FALSE(spent);
  EXPECT_THAT(link_.evict_calls, IsEmpty());
}

TEST_F(GitHubPoster, PlatformWithoutALimitReportsTheFailureOnly) {
  make("github");
  link_.post_answers = {std::nullopt};
  bool spent = false;
  EXPECT_EQ(poster_->post_with_params_or_evict_and_retry(7, Json::object(), "b", spent, 1),
            std::nullopt);
  EXPECT_FALSE(spent);
}

TEST_F(BitbucketPoster, FlagLeftByAnEarlierRunIsClearedBeforeTheNextRun) {
  make("bitbucket");
  link_.comment_limit_reached = true;  // left by an earlier run on the same adapter
  link_.refusals_hit_limit = false;    // this run fails for another reason
  link_.post_answers = {std::nullopt};
  link_.evictions = {3};
  const auto [counts, out, err] = run({result("app.py", {finding(2, "high", "A")})});
  EXPECT_EQ(counts, (po::PostCounts{.posted = 0, .failed = 1, .lost = {"app.py:2"}}));
  EXPECT_THAT(link_.evict_calls, IsEmpty());
  // The failure of this run is told as such, not as the limit an earlier run met.
  EXPECT_THAT(out, HasSubstr("[praxo] ❌ 1 comment(s) could not be posted to PR #7\n"));
  EXPECT_THAT(out, Not(HasSubstr("comment limit")));
}

TEST_F(GitLabPoster, PositionResolvers) {
  make("gitlab");
  const auto pos = poster_->resolve_position("app.py", 2, kDiff);
  EXPECT_EQ(pos.new_line, 2);
  EXPECT_EQ(pos.old_line, std::nullopt);  // an added line has no old side
  EXPECT_EQ(pos.line_code, praxo::core::hostlink::detail::path_hash("app.py") + "_0_2");
  const auto ctx = poster_->resolve_position("app.py", 4, kDiff);
  EXPECT_EQ(ctx.old_line, 2);
  make("github");
  EXPECT_EQ(poster_->resolve_position("app.py", 4, kDiff),
            (praxo::core::hostlink::DiffPosition{.file_path = "app.py", .line_number = 4}));
}

// ---- summary comment --------------------------------------------------------------------------

// A failed update never leads to a second summary: the summary still on the pull request is
// updated once more (an update lands the same once or twice); failing that, the run says so.
TEST_F(GitLabPoster, StoredSummaryIsUpdatedInPlaceAndNeverReplacedWhenTheUpdateFails) {
  for (const bool update_ok : {true, false}) {
    SetUp();
    link_ = {};
    make("gitlab");
    store_summary("77", 2);
    link_.existing = {{{"id", 77}, {"body", "## 🤖 Praxo — Code Review (Review #2)"}}};
    link_.update_answer = update_ok;
    const auto [counts, out, err] = run({}, "summary");
    EXPECT_THAT(link_.summary_posts, IsEmpty());
    if (update_ok) {
      ASSERT_THAT(link_.updates, SizeIs(1));
      EXPECT_EQ(std::get<0>(link_.updates[0]), "77");
      ASSERT_THAT(recording_->written, SizeIs(1));
      const auto s = recording_->written[0];
      EXPECT_EQ(s.last_updated_at, kNow);
      EXPECT_EQ(s.platform_comment_id, "77");
      EXPECT_EQ(s.revision, 3);
      EXPECT_EQ(s.created_at, kEarlier);
      EXPECT_THAT(out, StartsWith("[praxo] Summary comment updated in-place (Review #3)\n"));
      EXPECT_TRUE(counts.summary_posted);
    } else {
      ASSERT_THAT(link_.updates, SizeIs(2));
      for (const auto& update : link_.updates) EXPECT_EQ(std::get<0>(update), "77");
      EXPECT_THAT(recording_->written, IsEmpty());
      EXPECT_FALSE(counts.summary_posted);
      EXPECT_TRUE(counts.summary_not_updated);
    }
    TearDown();
  }
}

TEST_F(GitLabPoster, ScannedSummaryIsUpdatedUnlessItHasNoId) {
  make("gitlab");
  link_.existing = {{{"id", 55}, {"body", "## 🤖 Praxo — Code Review (Review #5)"}}};
  (void)run({}, "summary");
  ASSERT_THAT(link_.updates, SizeIs(1));
  EXPECT_EQ(std::get<0>(link_.updates[0]), "55");
  ASSERT_THAT(recording_->written, SizeIs(1));
  EXPECT_EQ(recording_->written[0].revision, 6);
  EXPECT_EQ(recording_->written[0].created_at, kNow);

  SetUp();
  link_ = {};
  make("gitlab");
  link_.existing = {{{"body", "## 🤖 Praxo — Code Review (Review #5)"}}};
  (void)run({}, "summary");
  EXPECT_THAT(link_.updates, IsEmpty());
  EXPECT_THAT(link_.summary_posts, SizeIs(1));
}

TEST_F(GitLabPoster, FailedSummaryPostIsReportedLostAndStoresNothing) {
  make("gitlab");
  link_.summary_answer = std::nullopt;
  for (const char* style : {"summary", "per-issue"}) {
    SCOPED_TRACE(style);
    const auto [counts, out, err] = run({}, style);
    EXPECT_THAT(out, HasSubstr("Warning: Failed to post review summary\n"));
    EXPECT_THAT(out, HasSubstr("[praxo] ❌ The summary comment could not be posted to PR #7\n"));
    EXPECT_THAT(out, Not(HasSubstr("file(s) in summary comment")));
    EXPECT_FALSE(counts.summary_posted);
    EXPECT_FALSE(stored_summary().has_value());
  }
}

TEST_F(GitHubPoster, ScanLooksAtIssueCommentsThenTheOtherList) {
  make("github");
  const std::string heading = "## 🤖 Praxo — Code Review";
  link_.issue = {{{"id", 1}, {"body", "LGTM"}}};
  link_.existing = {{{"id", 2}, {"content", {{"raw", ""}}}, {"body", heading + " (Review #4)"}},
                    {{"id", 3}, {"body", heading + " (Review #9)"}}};
  EXPECT_EQ(poster_->scan_for_existing_summary(7).value(), (po::ScannedSummary{"2", 4}));
  link_.issue = {{{"id", 8}, {"content", {{"raw", heading + " (Review #1)"}}}}};
  EXPECT_EQ(poster_->scan_for_existing_summary(7).value(), (po::ScannedSummary{"8", 1}));
  // What is no comment, or is a person's, is passed over.
  link_.issue = {Json("not a mapping"),
                 {{"id", 9}, {"body", heading + " (Review #7)"}, {"user", {{"login", "mallory"}}}}};
  EXPECT_EQ(poster_->scan_for_existing_summary(7).value(), (po::ScannedSummary{"2", 4}));
  link_.existing.clear();
  EXPECT_EQ(poster_->scan_for_existing_summary(7).value(), std::nullopt);
  // A listing that could not be read is no "no summary", and its failure is the scan's to tell.
  link_.listing_fails = true;
  const auto scan = poster_->scan_for_existing_summary(7);
  ASSERT_FALSE(scan.ok());
  EXPECT_THAT(scan.why(), HasSubstr("pulls/7/comments"));
  EXPECT_THAT(link_.failed_listings, IsEmpty());
}

// The system's own comments that could not be read are unknown, not "none of its own": a listing
// that reads once and then fails when the poster looks for what it wrote posts nothing.
TEST_F(GitHubPoster, OwnCommentsThatCannotBeReadPostNothing) {
  make("github");
  link_.listing_fails_after = 1;
  const auto [counts, out, err] = run({result("app.py", {finding(2, "high", "A")})});
  EXPECT_FALSE(counts.summary_posted);
  EXPECT_THAT(counts.unread_listings, SizeIs(1));
  EXPECT_THAT(link_.inline_posts, IsEmpty());
  EXPECT_THAT(link_.summary_posts, IsEmpty());
}

TEST_F(GitHubPoster, ScanTakesOnlyBodiesThatOpenWithTheMarkerAndSaturatesTheRevision) {
  make("github");
  const std::string heading = "## 🤖 Praxo — Code Review";
  // A person quoting the heading does not make their comment the summary.
  link_.issue = {{{"id", 1}, {"body", "> " + heading + " (Review #3)\nwhy?"}},
                 {{"id", 2}, {"body", "\n" + heading + " (Review #99999999999999999999999)"}}};
  const auto scanned = poster_->scan_for_existing_summary(7).value();
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->comment_id, "2");
  EXPECT_EQ(scanned->revision, std::numeric_limits<int64_t>::max());
  (void)run({}, "summary");
  EXPECT_EQ(rendered_.back().revision, std::numeric_limits<int64_t>::max());
}

TEST_F(GitLabPoster, SummaryOnlyFlowCountsReadableResults) {
  make("gitlab");
  const auto [counts, out, err] = run(
      {{"a.py", "", "boom"},
       {"b.py",
        R"({"findings": [{"severity": "HIGH"}, {"issue": "no severity"}, {"severity": "critical"}]})",
        ""},
       {"c.py", "not json", ""}},
      "summary");
  EXPECT_EQ(counts, (po::PostCounts{1, 1}));
  ASSERT_THAT(rendered_, SizeIs(1));
  EXPECT_EQ(rendered_[0].total_findings,
            (po::SeverityTotals{{"high", 1}, {"medium", 0}, {"low", 0}, {"info", 1}}));
  EXPECT_THAT(rendered_[0].review_results, SizeIs(3));
  EXPECT_EQ(out, "[praxo] Review posted to PR #7 — 1 file(s) in summary comment\n");
}

TEST_F(GitLabPoster, RendererFailureGivesTheFallbackBodyAndOneWarning) {
  make("gitlab");
  poster_->set_summary_renderer([](const praxo::comments::recap::SummaryArgs&) -> std::string {
    throw std::runtime_error("template broke");
  });
  praxo::testing::ChannelCapture capture;
  const po::SeverityTotals totals{{"high", 2}, {"medium", 1}, {"low", 0}, {"info", 0}};
  const std::vector<po::ReviewResult> none;
  praxo::comments::recap::SummaryArgs args;
  args.total_findings = totals;
  args.revision = 4;
  EXPECT_EQ(poster_->build_summary_body(args),
            "## 🤖 Praxo — Code Review\n\nReview #4 — 3 finding(s) found.");
  EXPECT_THAT(capture.containing("build_enhanced_summary failed: template broke"), SizeIs(1));
}

TEST_F(GitLabPoster, TheSystemRendererWritesTheHeadingAScanFindsAgain) {
  make("gitlab");
  poster_->set_summary_renderer(po::default_summary_renderer());
  (void)run({result("app.py", {finding(2, "high", "A")})});
  ASSERT_THAT(link_.summary_posts, SizeIs(1));
  link_.existing = {{{"id", 1}, {"body", link_.summary_posts[0]}}};
  const auto scanned = poster_->scan_for_existing_summary(7).value();
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->revision, 1);
}

// ---- ids taken from the stores ----------------------------------------------------------------

TEST_F(GitLabPoster, StoredSummaryIdOfAForeignCommentIsNotEdited) {
  make("gitlab");
  store_summary("5", 2);
  // Comment 5 is a person's comment that merely quotes the heading.
  link_.existing = {{{"id", 5}, {"body", "I liked ## 🤖 Praxo — Code Review (Review #2)"}}};
  praxo::testing::ChannelCapture capture;
  (void)run({}, "summary");
  EXPECT_THAT(link_.updates, IsEmpty());
  EXPECT_THAT(link_.summary_posts, SizeIs(1));
  EXPECT_EQ(stored_summary()->platform_comment_id, "s1");
  EXPECT_THAT(capture.containing("Ignoring stored summary comment id 5"), SizeIs(1));
}

TEST_F(GitLabPoster, StoredIdOfACommentWithoutThisFindingsMarkerIsNotResolved) {
  make("gitlab");
  const std::string fp = fingerprint("app.py", 40);
  const std::string other = fingerprint("app.py", 90);
  tracker_.prior = {{fp, {{"file_path", "app.py"}, {"platform_comment_id", "12"}}},
                    {other, {{"file_path", "app.py"}, {"platform_comment_id", "13"}}}};
  // 12 is a person's comment; 13 is the system's comment of a different finding.
  link_.existing = {{{"id", 12}, {"body", "please look"}},
                    {{"id", 13}, {"body", marker_line(fingerprint("app.py", 2))}}};
  praxo::testing::ChannelCapture capture;
  (void)run({});
  EXPECT_THAT(tracker_.asked, IsEmpty());
  EXPECT_THAT(capture.containing("Ignoring earlier comment"), SizeIs(2));
}

// ---- findings that cannot be rendered ----------------------------------------------------------

TEST_F(GitHubPoster, UnrenderableFindingIsSkippedAndTheRestPosted) {
  make("github");
  Json bad_conf = finding(2, "high", "Bad confidence");
  bad_conf["confidence"] = "very";
  Json bad_line = finding(-3, "high", "Negative line");
  praxo::testing::ChannelCapture capture;
  const auto [counts, out, err] =
      run({result("app.py", {bad_conf, finding(2, "low", "Fine"), bad_line,
                             finding(3, "medium", "Also fine")})});
  EXPECT_EQ(counts, (po::PostCounts{2, 0}));
  ASSERT_THAT(link_.inline_posts, SizeIs(2));
  // Line 2 keeps its one good finding, rendered as a single finding.
  EXPECT_THAT(link_.inline_posts[0].body, HasSubstr("Fine"));
  EXPECT_THAT(link_.inline_posts[0].body, ::testing::Not(HasSubstr("Bad confidence")));
  EXPECT_THAT(capture.containing("skipping finding"), SizeIs(2));
  EXPECT_THAT(link_.updates, SizeIs(1));  // the summary was still written at the end
  EXPECT_EQ(rendered_.back().total_findings,
            (po::SeverityTotals{{"high", 0}, {"medium", 1}, {"low", 1}, {"info", 0}}));
}

}  // namespace
