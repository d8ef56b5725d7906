// Reading review responses, the shared patterns and the inline comment bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/comments/composer.hpp"
#include "praxo_core/comments/poster.hpp"
#include "praxo_core/comments/shelf.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tests/poster/poster_fakes.hpp"

namespace {

namespace po = praxo::comments::poster;
namespace models = praxo::comments::models;
using praxo::support::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(PosterPatterns, SeverityIsReadOnlyFromTheBoldEmojiTag) {
  struct Case {
    std::string body;
    std::optional<std::string> word;
  };
  const std::vector<Case> cases = {
      {"**🔴 [HIGH] SQL built from input**", "HIGH"},
      {"**🔴[HIGH]**", "HIGH"},
      {"intro\n**🟡  [MEDIUM]**", "MEDIUM"},
      {"**ℹ️ [INFO]**", "INFO"},
      {"[HIGH] alone", std::nullopt},
      {"🔴 [HIGH] without the asterisks", std::nullopt},
      {"**⚪ [HIGH]** an emoji outside the table", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = po::finding_sev_re().search(c.body);
    ASSERT_EQ(m.has_value(), c.word.has_value()) << c.body;
    if (m) {
      EXPECT_EQ(m->group(1), *c.word) << c.body;
    }
  }
}

TEST(PosterPatterns, RevisionIsTheFirstReviewNumber) {
  auto m = po::revision_re().search("## 🤖 Praxo — Code Review (Review #12)\nsee Review #3");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(1), "12");
}

TEST(ExtractFindingFields, AliasesTrimmingAndLines) {
  struct Case {
    Json finding;
    po::FindingFields fields;
  };
  const std::vector<Case> cases = {
      {{{"severity", "CRITICAL"}, {"title", "  Leak  "}, {"fix", "close it"}, {"line", "42"}},
       {"critical", "Leak", "", "close it", "", 42}},
      {{{"issue", "x"}, {"line", 0}, {"line_number", 17}}, {"info", "x", "", "", "", 17}},
      {{{"issue", "x"}, {"line", Json::array({10, 12})}}, {"info", "x", "", "", "", 1}},
      {{{"issue", "x"}, {"line", 12.7}}, {"info", "x", "", "", "", 12}},
      {{{"issue", "x"}, {"line", -3}}, {"info", "x", "", "", "", -3}},
      {{{"issue", "x"}, {"line", "12-14"}}, {"info", "x", "", "", "", 1}},
      {{{"issue", "x"}, {"line", true}}, {"info", "x", "", "", "", 1}},
      {{{"issue", "   "}, {"message", "hidden"}}, {"info", "", "", "", "", 1}},
      {{{"severity", "HIGH"},
        {"description", " d "},
        {"suggestion", "s"},
        {"type", "security"},
        {"lines", " +7 "}},
       {"high", "", "d", "s", "security", 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(po::extract_finding_fields(c.finding), c.fields) << c.finding.dump();
  }
}

TEST(ExtractFindingFields, RefusesFindingsOfTheWrongKind) {
  EXPECT_THAT([] { (void)po::extract_finding_fields(Json::array()); },
              ThrowsMessage<std::invalid_argument>(StrEq("finding is not a mapping")));
  EXPECT_THAT(
      [] {
        (void)po::extract_finding_fields({{"severity", 3}});
      },
      ThrowsMessage<std::invalid_argument>(StrEq("finding field 'severity' is not text")));
  EXPECT_THAT(
      [] {
        (void)po::extract_finding_fields({{"message", Json::array({"a"})}});
      },
      ThrowsMessage<std::invalid_argument>(StrEq("finding field 'issue' is not text")));
}

class CommentBody : public praxo::testing::TempHomeTest {
 protected:
  po::GroupItem item(const Json& finding) {
    const auto f = po::extract_finding_fields(finding);
    return {f.severity, f.issue, f.recommendation, f.details, f.category, finding};
  }
  po::Poster& poster() {
    if (!poster_) {
      store_.emplace(temp().work());
      shelf_.emplace(temp().work());
      poster_.emplace(link_, "gitlab", models::Platform::GITLAB, *store_, *shelf_,
                      po::Poster::DiffByFile{}, tracker_);
    }
    return *poster_;
  }
  static models::ConsolidatedFinding expected(models::ConsolidatedFindingFields f) {
    return models::ConsolidatedFinding(std::move(f));
  }

  praxo::testing::PosterHostlink link_;
  praxo::testing::ScriptedTracker tracker_;
  std::optional<praxo::comments::archive::PerPRCommentStore> store_;
  std::optional<praxo::comments::shelf::CommentShelf> shelf_;
  std::optional<po::Poster> poster_;
};

TEST_F(CommentBody, SingleFindingTakesEveryAgentItWasSynthesisedFrom) {
  const Json f = {{"severity", "high"},
                  {"issue", "Injection"},
                  {"suggestion", "Bind it"},
                  {"agent_name", "tovi"},
                  {"confidence", "0.6"},
                  {"replacement_line_count", 4},
                  {"code_replacement", Json::array({"a", "```b"})},
                  {"synthesised_from", Json::array({Json::array({"elvy", "security"}),
                                                    Json::array({"jorv", "performance"})})}};
  const auto [body, rlc] = poster().build_comment_body("a.py", 9, {item(f)}, "00ff00ff00ff00ff");
  EXPECT_EQ(rlc, 4);
  const auto want = expected({.file_path = "a.py",
                              .line_number = 9,
                              .severity = "high",
                              .issue = "Injection",
                              .suggestion = "Bind it",
                              .confidence = 0.6,
                              .category = "general",
                              .attribution = {models::Attribution("elvy", "security"),
                                              models::Attribution("jorv", "performance")},
                              .code_replacement = models::Lines{"a", "~~~b"},
                              .replacement_line_count = 4});
  EXPECT_EQ(body, poster().builder().build(want, "00ff00ff00ff00ff", "gitlab"));
}

TEST_F(CommentBody, GroupOfTwoIsOneBodyPostedOverOneLine) {
  const Json a = {{"severity", "low"},
                  {"issue", "A"},
                  {"agent_name", "elvy"},
                  {"replacement_line_count", 4},
                  {"synthesised_from", Json::array({Json::array({"x", "y"})})}};
  const Json b = {{"severity", "high"},
                  {"message", "B"},
                  {"replacement_line_count", 6},
                  {"code_replacement", "not a list"}};
  const auto [body, rlc] = poster().build_comment_body("a.py", 3, {item(a), item(b)}, "ab");
  EXPECT_EQ(rlc, 1);
  const std::vector<models::ConsolidatedFinding> want = {
      expected({.file_path = "a.py",
                .line_number = 3,
                .severity = "low",
                .issue = "A",
                .confidence = 0.8,
                .category = "general",
                .attribution = {models::Attribution("elvy", "general")},
                .replacement_line_count = 4,
                .group_type = "same_line"}),
      expected({.file_path = "a.py",
                .line_number = 3,
                .severity = "high",
                .issue = "B",
                .confidence = 0.8,
                .category = "general",
                .attribution = {models::Attribution("unknown", "general")},
                .replacement_line_count = 6,
                .group_type = "same_line"})};
  EXPECT_EQ(body, poster().builder().build_grouped(want, "ab", "gitlab"));
}

TEST_F(CommentBody, RefusesValuesTheFindingRecordCannotHold) {
  struct Case {
    Json finding;
    int64_t line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"issue", "x"}, {"confidence", nullptr}},
       5,
       "float() argument must be a string or a real number, not 'NoneType'"},
      {{{"issue", "x"}, {"confidence", "high"}}, 5, "could not convert string to float: 'high'"},
      {{{"issue", "x"}, {"confidence", 1.5}},
       5,
       "ConsolidatedFinding.confidence must be in [0.0, 1.0], got 1.5"},
      {{{"issue", "x"}, {"confidence", "nan"}},
       5,
       "ConsolidatedFinding.confidence must be in [0.0, 1.0], got nan"},
      {{{"issue", "x"}}, -3, "ConsolidatedFinding.line_number must be > 0, got -3"},
      {{{"issue", "x"}, {"synthesised_from", Json::array({Json::array({"", "c"})})}},
       5,
       "Attribution.agent_name must be non-empty"},
      {{{"issue", "x"}, {"synthesised_from", Json::array({Json::array({"solo"})})}},
       5,
       "synthesised_from entry needs an agent name and a category"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { (void)poster().build_comment_body("a.py", c.line, {item(c.finding)}, "f"); },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)))
        << c.finding.dump();
  }
}

}  // namespace
