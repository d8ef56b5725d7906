#include "praxo_core/comments/pinpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "praxo_core/core/log.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/hostlink_stub.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace pp = praxo::comments::pinpoint;
using pp::PlatformPosition;
using pp::PositionResult;
using pp::PositionStatus;
using praxo::core::models::Briefing;
using praxo::support::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr auto A = PositionStatus::ANCHORED;
constexpr auto C = PositionStatus::CONTEXT_LINE;
constexpr auto R = PositionStatus::REMOVED_LINE;
constexpr auto O = PositionStatus::OUT_OF_HUNK;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct Row {
  std::string name, diff;
  int64_t line, rlc;
  PositionStatus status;
  std::optional<int64_t> start, end;
  std::string reason;  // empty: not checked
};

TEST(PinpointCalculate, ClassifiesByTheStrictRule) {
  const std::string small = "@@ -1,3 +1,4 @@\n ctx\n+added\n ctx\n ctx\n";
  const std::string removed = "@@ -5,3 +5,1 @@\n-a\n-b\n ctx\n";
  const std::string new_file = "@@ -0,0 +1,50 @@\n+1\n+2\n+3\n+4\n+5\n+6\n+7\n+8\n+9\n+10\n";
  const std::string cut = "@@ -10,0 +11,3 @@\n";
  const std::vector<Row> rows = {
      {"empty snippet", "", 5, 1, O, {}, {}, "line 5 does not appear in any diff hunk"},
      {"lines before the first hunk", "+++ b/x\n+early\n", 1, 1, O, {}, {}, ""},
      {"added", small, 2, 1, A, 2, 2, "line 2 is a '+' line in the diff"},
      {"context", small, 1, 1, C, {}, {}, "line 1 is a context (' ') line — not anchorable"},
      {"context 3", small, 3, 1, C, {}, {}, ""},
      {"context 4", small, 4, 1, C, {}, {}, ""},
      {"past the hunk, old lines counted", small, 5, 1, O, {}, {}, ""},
      {"range over context lines", small, 2, 3, A, 2, 4, ""},
      {"removed", removed, 6, 1, R, {}, {}, "line 6 is a removed ('-') line in the old file"},
      {"new side wins", removed, 5, 1, C, {}, {}, ""},
      {"added in a new file", new_file, 5, 1, A, 5, 5, "line 5 is a '+' line in the diff"},
      {"inferred", new_file, 30, 1, A, 30, 30,
       "line 30 inferred as '+' from pure-addition hunk @@ -0,0 +1,50 @@ (snippet truncated "
       "before this line)"},
      {"past a pure addition", new_file, 51, 1, O, {}, {}, ""},
      {"cut insertion 11", cut, 11, 1, A, 11, 11, ""},
      {"cut insertion 13", cut, 13, 2, A, 13, 14, ""},
      {"before a cut insertion", cut, 10, 1, O, {}, {}, ""},
      {"after a cut insertion", cut, 14, 1, O, {}, {}, ""},
      {"marker moves no counter",
       "@@ -1,2 +1,2 @@\n-a\n\\ No newline at end of file\n+b\n c\n",
       2,
       1,
       C,
       {},
       {},
       ""},
      {"empty line is context", "@@ -1,3 +1,3 @@\n a\n\n+c\n", 3, 1, A, 3, 3, ""},
      {"CR LF", "@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+c\r\n", 2, 1, A, 2, 2, ""},
      {"zero replacement lines", "@@ -9,1 +9,2 @@\n x\n+y\n", 10, 0, A, 10, 9, ""},
      // A count from a reply that would overflow the range's end saturates.
      {"huge replacement count", small, 2, kMax, A, 2, kMax, ""},
      {"huge negative replacement count", small, 2, kMin, A, 2, kMin + 1, ""},
      {"huge negative count from line 0", "@@ -1,0 +0,1 @@\n+x\n", 0, kMin, A, 0, kMin, ""},
      // Content beginning with "++" or "--" is an added or removed line, and the numbering
      // after it stays right.
      {"added line beginning with ++", "@@ -1,2 +1,3 @@\n a\n+++i;\n+b\n c\n", 2, 1, A, 2, 2, ""},
      {"after it", "@@ -1,2 +1,3 @@\n a\n+++i;\n+b\n c\n", 3, 1, A, 3, 3, ""},
      {"context after it", "@@ -1,2 +1,3 @@\n a\n+++i;\n+b\n c\n", 4, 1, C, {}, {}, ""},
      {"removed line beginning with --",
       "@@ -10,3 +1,2 @@\n a\n--- note\n-b\n c\n",
       11,
       1,
       R,
       {},
       {},
       ""},
      {"removed after it", "@@ -10,3 +1,2 @@\n a\n--- note\n-b\n c\n", 12, 1, R, {}, {}, ""},
      // A form feed inside a line does not split it.
      {"form feed", "@@ -1,2 +1,3 @@\n \f\n+x\n y\n", 2, 1, A, 2, 2, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const PositionResult result = pp::calculate(r.diff, r.line, "src/x.py", r.rlc);
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(result.start_line, r.start);
    EXPECT_EQ(result.end_line, r.end);
    EXPECT_EQ(result.file_path, "src/x.py");
    if (!r.reason.empty()) {
      EXPECT_EQ(result.reason, r.reason);
    }
  }
}

TEST(PinpointCalculate, HunkHeadersAreRead) {
  const auto parsed = pp::detail::parse_diff("@@ -3 +3 @@ fn()\n-a\n+b\n@@ -9,0 +10,2 @@\n");
  EXPECT_THAT(parsed.hunks,
              ElementsAre(std::array<int64_t, 4>{3, 1, 3, 1}, std::array<int64_t, 4>{9, 0, 10, 2}));
  EXPECT_EQ(parsed.minus_old, std::set<int64_t>{3});
  EXPECT_EQ(parsed.plus_new, std::set<int64_t>{3});
}

PlatformPosition anchored(int64_t start, int64_t end) { return {"src/app.py", A, "r", start, end}; }

TEST(PinpointValidate, RefusesWhatMayNotCarryAComment) {
  using pp::BasePinpoint;
  EXPECT_THAT(
      [] {
        BasePinpoint::validate_anchored({"f", O, "r", 1, 1});
      },
      ThrowsMessage<pp::InvariantError>(
          StrEq("to_api_params requires ANCHORED status, got PositionStatus.OUT_OF_HUNK")));
  EXPECT_THAT(
      [] {
        BasePinpoint::validate_anchored({"f", A, "r", 10, std::nullopt});
      },
      ThrowsMessage<pp::InvariantError>(
          StrEq("start_line and end_line must be non-None when ANCHORED, got start=10 end=None")));
  EXPECT_THAT(
      [] { BasePinpoint::validate_anchored(anchored(10, 9)); },
      ThrowsMessage<pp::InvariantError>(StrEq("Invalid range: end_line=9 < start_line=10")));
  EXPECT_NO_THROW(BasePinpoint::validate_anchored(anchored(10, 10)));
}

TEST(PinpointParams, EachPlatformsPositionParameters) {
  const pp::GitHubPinpoint github;
  const pp::GitLabPinpoint gitlab("base1", "head1", "start1");
  const pp::BitbucketPinpoint bitbucket;
  auto dump = [](const Json& j) { return j.dump(); };
  EXPECT_EQ(dump(github.to_api_params(anchored(42, 42))),
            R"({"path":"src/app.py","side":"RIGHT","line":42})");
  EXPECT_EQ(
      dump(github.to_api_params(anchored(42, 44))),
      R"({"path":"src/app.py","side":"RIGHT","line":44,"start_line":42,"start_side":"RIGHT"})");
  const std::string gitlab_42 =
      R"({"position_type":"text","base_sha":"base1","head_sha":"head1","start_sha":"start1",)"
      R"("new_path":"src/app.py","old_path":"src/app.py","new_line":42})";
  EXPECT_EQ(dump(gitlab.to_api_params(anchored(42, 42))), gitlab_42);
  EXPECT_EQ(dump(gitlab.to_api_params(anchored(42, 44))), gitlab_42);
  EXPECT_EQ(dump(bitbucket.to_api_params(anchored(42, 42))),
            R"({"inline":{"path":"src/app.py","to":42}})");
  EXPECT_EQ(dump(bitbucket.to_api_params(anchored(42, 44))),
            R"({"inline":{"path":"src/app.py","to":44,"start_to":42}})");
  for (const pp::Pinpoint* pin :
       std::initializer_list<const pp::Pinpoint*>{&github, &gitlab, &bitbucket}) {
    EXPECT_THROW((void)pin->to_api_params({"f", C, "r", std::nullopt, std::nullopt}),
                 pp::InvariantError);
    EXPECT_THROW((void)pin->to_api_params(anchored(5, 4)), pp::InvariantError);
  }
  EXPECT_THROW((void)pp::BasePinpoint().to_api_params(anchored(1, 1)), pp::NotImplementedError);
}

// A GitLab backend that offers the version SHAs, counting its requests.
class FakeGitLab : public praxo::testing::StubHostlink,
                   public praxo::core::hostlink::MrVersionShaSource {
 public:
  MrVersionShaSource* mr_version_shas() override { return this; }
  praxo::core::hostlink::VersionShas get_mr_version_shas(int64_t pr_id) override {
    requested.push_back(pr_id);
    if (fail) throw std::invalid_argument("No MR versions found — cannot determine diff SHAs");
    return {"base-sha", "start-sha", "head-sha"};
  }
  std::vector<int64_t> requested;
  bool fail = false;
};

class PlainHostlink : public praxo::testing::StubHostlink {};

TEST(PinpointFactory, MakesOnePinpointPerCall) {
  const Briefing briefing{"gitlab", 17, "group", "repo", ""};
  FakeGitLab gitlab;
  auto pin = pp::get_pinpoint("gitlab", &briefing, &gitlab);
  auto* lab = dynamic_cast<pp::GitLabPinpoint*>(pin.get());
  ASSERT_NE(lab, nullptr);
  EXPECT_EQ(lab->base_sha(), "base-sha");
  EXPECT_EQ(lab->start_sha(), "start-sha");
  EXPECT_EQ(lab->head_sha(), "head-sha");
  EXPECT_THAT(gitlab.requested, ElementsAre(17));
  (void)pin->resolve(1, "@@ -1 +1 @@\n+x\n", "f");
  EXPECT_THAT(gitlab.requested, ElementsAre(17));  // one request, at creation

  (void)pp::get_pinpoint("gitlab", nullptr, &gitlab);
  EXPECT_THAT(gitlab.requested, ElementsAre(17, 0));

  PlainHostlink plain;
  for (auto* link : std::initializer_list<praxo::core::hostlink::Hostlink*>{nullptr, &plain}) {
    auto empty = pp::get_pinpoint("gitlab", &briefing, link);
    EXPECT_EQ(empty->to_api_params(anchored(1, 1))["base_sha"], "");
  }

  gitlab.fail = true;
  EXPECT_THROW((void)pp::get_pinpoint("gitlab", &briefing, &gitlab), std::invalid_argument);

  auto one = pp::get_pinpoint("github", &briefing, &gitlab);
  auto two = pp::get_pinpoint("github", nullptr);
  EXPECT_NE(one.get(), two.get());
  EXPECT_NE(dynamic_cast<pp::GitHubPinpoint*>(one.get()), nullptr);
  EXPECT_NE(dynamic_cast<pp::BitbucketPinpoint*>(pp::get_pinpoint("bitbucket", nullptr).get()),
            nullptr);
  for (const std::string bad : {"GitHub", "", " github", "gitea"}) {
    EXPECT_THROW((void)pp::get_pinpoint(bad, nullptr), std::out_of_range) << bad;
  }
}

class PinpointResolve : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    praxo::core::log::PraxoLogger::shared().setup([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      if (line.find("[position]") != std::string::npos) lines_.push_back(line);
    });
  }
  void TearDown() override {
    praxo::core::log::PraxoLogger::shared().setup({});
    TempHomeTest::TearDown();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(PinpointResolve, AnchoredUnanchoredAndBlankDiffs) {
  auto pin = pp::get_pinpoint("github", nullptr);
  const std::string diff = "@@ -1,2 +1,3 @@\n a\n+b\n c\n";

  EXPECT_EQ(pin->resolve(2, diff, "f.py", nullptr, 2),
            (PlatformPosition{"f.py", A, "line 2 is a '+' line in the diff", 2, 3}));
  EXPECT_EQ(pin->resolve(1, diff, "f.py"),
            (PlatformPosition{"f.py", C, "line 1 is a context (' ') line — not anchorable",
                              std::nullopt, std::nullopt}));
  EXPECT_EQ(pin->resolve(9, " \n\t\n", "f.py"),
            (PlatformPosition{"f.py", O, "diff is empty — no hunks to resolve against",
                              std::nullopt, std::nullopt}));
  EXPECT_EQ(pp::get_pinpoint("gitlab", nullptr)->resolve(1, "\xc3\xa9", "g").status, O);

  const auto log = lines();
  ASSERT_EQ(log.size(), 15u);
  EXPECT_THAT(log[0], HasSubstr("[pos] ═══ resolve START ═══  adapter=GitHubPinpoint  file=f.py  "
                                "reported_line=2  rlc=2"));
  EXPECT_THAT(log[1], HasSubstr("[pos] diff_length=25 chars  diff_empty=False"));
  EXPECT_THAT(log[2], HasSubstr("[pos] classify → status=anchored  reason=line 2 is a '+' line"));
  EXPECT_THAT(log[3], HasSubstr("[pos] ✓ ANCHORED  →  start=2  end=3  rlc=2"));
  EXPECT_THAT(log[6], HasSubstr("[pos] classify → status=context_line"));
  EXPECT_THAT(log[7], HasSubstr("[pos] ✗ UNANCHORED → summary_sink"));
  EXPECT_THAT(log[9], HasSubstr("[pos] diff_length=4 chars  diff_empty=True"));
  EXPECT_THAT(log[10],
              HasSubstr("[pos] ✗ UNANCHORED — diff is empty; reported_line=9 → summary_sink"));
  EXPECT_THAT(log[11], HasSubstr("adapter=GitLabPinpoint"));
  EXPECT_THAT(log[12], HasSubstr("diff_length=1 chars  diff_empty=False"));
}

}  // namespace
