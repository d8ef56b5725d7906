// The pure pieces of the review pipeline: the diff-size check, finding records and counting,
// the rate-limit cascade and error condensation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "praxo_core/core/pipeline.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::pipeline {
namespace {

using ::testing::ElementsAre;

FileChange change(const std::string& path, int64_t add = 1, int64_t del = 0) {
  return FileChange{.file_path = path,
                    .change_type = "modified",
                    .additions = add,
                    .deletions = del,
                    .diff = "@@ -1 +1 @@\n+x\n"};
}

TEST(DiffLimit, CountsAdditionsAndDeletionsOfTheWholeDiff) {
  EXPECT_FALSE(check_diff_limit({change("a", 5, 5)}, 10).exceeded);
  const DiffLimitResult over = check_diff_limit({change("a", 6, 0), change("b", 0, 5)}, 10);
  EXPECT_TRUE(over.exceeded);
  EXPECT_EQ(over.total_lines, 11);
  EXPECT_EQ(over.suggestion,
            "the diff changes 11 lines, more than review.max_diff_lines (10). Split the change "
            "into smaller pull requests, add generated or vendored files to "
            "review.ignore_patterns (or .aiignore), or raise review.max_diff_lines in "
            ".praxo.yml.");
  EXPECT_FALSE(check_diff_limit({change("a", INT64_MAX, INT64_MAX)}, 0).exceeded);
  EXPECT_EQ(check_diff_limit({change("a", INT64_MAX, INT64_MAX), change("b", 3)}, 5).total_lines,
            INT64_MAX);
}

// The run's counts come from the poster's reader: a wrapped or bare-array reply counts what is
// posted, and text the poster cannot read counts nothing.
TEST(Records, CountFindingsCountsWhatIsPosted) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"```json\n{\"findings\": [{\"severity\": \"high\"}]}\n```", 1},
      {"{\"findings\": [{}, {}]}", 2},
      {"{\"review\": {\"findings\": [{}, {}, {}]}}", 3},
      {"[{\"issue\": \"a\"}, {\"issue\": \"b\"}]", 2},
      {"{\"findings\": [{\"issue\": \"bad byte \xff\"}]}", 1},
      {"json {\"findings\": [{}]}", 0},
      {"```json {\"findings\": [{}]}```", 0},
      {"{\"other\": 1}", 0},
      {"not json", 0},
      {"{\"findings\": 5}", 0},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(count_findings(text).size(), n) << text;
}

TEST(Records, CountSeveritySkipsFailedResultsAndOddEntries) {
  const std::vector<ReviewResult> results = {
      {"a", R"({"findings": [{"severity": "HIGH"}, {"severity": "Medium"}, {}]})"},
      {"b", R"({"findings": [{"severity": "high"}]})", "boom"},
      {"c", R"({"findings": [5, {"severity": null}, {"severity": "low"}]})"},
      {"d", R"({"findings": "many"})"},
  };
  EXPECT_EQ(count_severity(results, {"high", "medium"}), 2);
  EXPECT_EQ(count_severity(results, {"low", "info"}), 1);
  EXPECT_FALSE(ReviewResult({"a", "", " "}).success());
}

TEST(Records, ConversionNormalisesAndRepairsModelValues) {
  std::vector<std::string> warnings;
  const auto warn = [&](const std::string& w) { warnings.push_back(w); };
  const auto convert = [&](AIReview air) { return air_to_agent_finding(air, warn); };
  AIReview base;
  base.file_path = "a.py";
  base.line_number = 0;
  base.severity = "critical";
  base.agent_name = "elvy";
  auto f = convert(base);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->severity, "high");
  EXPECT_EQ(f->line_number, 1);
  base.severity = "Critical";
  base.line_number = -5;
  base.confidence = 85;
  f = convert(base);
  EXPECT_EQ(f->severity, "medium");
  EXPECT_EQ(f->line_number, 1);
  EXPECT_DOUBLE_EQ(f->confidence, 0.85);
  base.confidence = 1.7;
  EXPECT_DOUBLE_EQ(convert(base)->confidence, 1.0);
  base.confidence = -0.2;
  EXPECT_DOUBLE_EQ(convert(base)->confidence, 0.0);
  base.confidence = 0.5;
  base.agent_name = "";
  EXPECT_EQ(convert(base)->agent_name, "unknown");
  base.agent_name = "elvy";
  base.file_path = "";
  EXPECT_FALSE(convert(base));
  EXPECT_THAT(warnings, ElementsAre("finding of elvy with confidence 85.0 read as 0.85",
                                    "finding of elvy with confidence 1.7 read as 1.0",
                                    "finding of elvy with confidence -0.2 read as 0.0",
                                    "finding of elvy without a file path dropped"));
}

TEST(Records, FindingDictionaryHasItsExactJson) {
  comments::models::ConsolidatedFindingFields fields;
  fields.file_path = "src/caf\u00e9.py";
  fields.line_number = 7;
  fields.severity = "high";
  fields.issue = "Leak";
  fields.suggestion = "Close it";
  fields.confidence = 0.9;
  fields.category = "style";
  fields.attribution = {{"tovi", "style"}, {"elvy", "security"}};
  fields.replacement_line_count = 1;
  fields.group_type = "proximity";
  const comments::models::ConsolidatedFinding finding(fields);
  EXPECT_EQ(support::dumps(Json{{"findings", Json::array({consolidated_to_dict(finding)})}}),
            R"({"findings": [{"file_path": "src/caf\u00e9.py", "line_number": 7, )"
            R"("severity": "high", "issue": "Leak", "suggestion": "Close it", "confidence": 0.9, )"
            R"("category": "style", "agent_name": "tovi", "code_replacement": null, )"
            R"("replacement_line_count": 1, "snippet": "", "attribution": [{"agent_name": )"
            R"("tovi", "category": "style"}, {"agent_name": "elvy", "category": "security"}], )"
            R"("group_type": "proximity"}]})");
}

TEST(Cascade, ModesAndRateLimitTest) {
  EXPECT_EQ(next_fallback("normal"), "file_assigned");
  EXPECT_EQ(next_fallback("file_assigned"), "context_lite");
  EXPECT_EQ(next_fallback("context_lite"), std::nullopt);
  EXPECT_EQ(next_fallback("unknown"), std::nullopt);
}

// A reviewer that fails the way a provider client makes it fail.
class Failing : public roster::AgentProtocol {
 public:
  Failing(std::string name, std::function<void()> fail)
      : name_(std::move(name)), fail_(std::move(fail)) {}
  const std::string& name() const override { return name_; }
  roster::AgentOutcome analyse(const std::vector<FileChange>&, const prescan::PrescanResult*,
                               std::optional<double>) override {
    if (fail_) fail_();
    return roster::AgentVerdict::from_clean("fine", 1.0);
  }

 private:
  std::string name_;
  std::function<void()> fail_;
};

// The cascade steps down only for a provider's rate limit as the runner records it, whichever
// way it left the agent; a text that merely quotes 429 or the words is another failure.
TEST(Cascade, RateLimitIsRecognisedByTheFailureTypeNotItsText) {
  const auto rate_limit = [] {
    throw conduit::RateLimitError("anthropic rate limit exceeded (HTTP 429): slow down",
                                  "anthropic", 429);
  };
  const auto wrapped = [rate_limit] {
    try {
      rate_limit();
    } catch (const std::exception& e) {
      throw roster::AgentCallError(e.what(), roster::detail::class_name(typeid(e)),
                                   "AnthropicClient.complete", std::current_exception());
    }
  };
  const std::vector<std::pair<launcher::AgentPtr, bool>> cases = {
      {std::make_shared<Failing>("direct", rate_limit), true},
      {std::make_shared<Failing>("wrapped", wrapped), true},
      {std::make_shared<Failing>("tokens",
                                 [] {
                                   throw conduit::ProviderStatusError(
                                       "openai API error (HTTP 400): 14290 tokens, rate limit "
                                       "docs at /rate_limits",
                                       "openai", 400);
                                 }),
       false},
      {std::make_shared<Failing>(
           "text", [] { throw std::runtime_error("HTTP 429: rate limit of the file watcher"); }),
       false},
      {std::make_shared<Failing>("clean", nullptr), false},
  };
  for (const auto& [agent, want] : cases) {
    const launcher::ParallelRunResult run =
        launcher::run_agents_parallel({agent}, {}, nullptr, {.max_workers = 1});
    ASSERT_EQ(run.agent_results.size(), 1u);
    EXPECT_EQ(is_rate_limit_error(run.agent_results.front()), want) << agent->name();
  }
}

TEST(Cascade, AssignmentsAndChangeLists) {
  const std::vector<FileChange> all = {change("A", 12, 3), change("B"), change("C")};
  prescan::OrchestratorResponse response;
  response.selected_agents = {{.name = "Elvy-security", .files = {"B"}},
                              {.name = "nobody", .files = {"C"}}};
  const FileAssignments map = extract_orvan_file_assignments(&response, {"elvy", "tovi"}, all);
  ASSERT_EQ(map.size(), 1U);
  EXPECT_EQ(map[0].first, "elvy");
  const auto lite = build_agent_changes("elvy", FB_CONTEXT_LITE, all, map);
  ASSERT_EQ(lite.size(), 3U);
  EXPECT_EQ(lite[0], all[1]);
  EXPECT_EQ(lite[1].diff, "[context-lite] 12 additions, 3 deletions");
  EXPECT_EQ(build_agent_changes("elvy", FB_FILE_ASSIGNED, all, map), std::vector{all[1]});
  EXPECT_EQ(build_agent_changes("tovi", FB_FILE_ASSIGNED, all, map), all);
  EXPECT_EQ(build_agent_changes("elvy", FB_NORMAL, all, map), all);
  const FileAssignments round = extract_orvan_file_assignments(nullptr, {"elvy", "tovi"}, all);
  ASSERT_EQ(round.size(), 2U);
  EXPECT_THAT(round[0].second, ElementsAre("A", "C"));
}

// The orchestrator is asked for reviewers by the names the cascade matches: its own example
// assigns files, so a rate-limited reviewer is sent only its own.
TEST(Cascade, ThePreAnalysisExampleAssignsFiles) {
  const std::string& text = prescan::PRESCAN_PROMPT_INSTRUCTIONS;
  const prescan::OrchestratorResponse example =
      prescan::detail::parse_orchestrator_response(text.substr(text.find("EXAMPLE:\n") + 9));
  const std::vector<FileChange> all = {change("app/auth.py"), change("app/api.py"),
                                       change("app/middleware.py"), change("README.md")};
  const FileAssignments map =
      extract_orvan_file_assignments(&example, {"elvy", "jorv", "tovi", "fesk"}, all);
  EXPECT_EQ(build_agent_changes("elvy", FB_FILE_ASSIGNED, all, map), (std::vector{all[0], all[2]}));
  EXPECT_EQ(build_agent_changes("jorv", FB_FILE_ASSIGNED, all, map), std::vector{all[1]});
}

TEST(FindingsCap, AReplyOfThousandsKeepsItsMostSevereFew) {
  std::vector<AIReview> many;
  for (int i = 0; i < 10000; ++i) {
    AIReview f;
    f.line_number = i;
    f.severity = i % 500 == 7 ? "high" : (i % 2 == 0 ? "info" : "low");
    f.confidence = i == 1 ? 0.99 : 0.5;
    many.push_back(f);
  }
  const std::vector<AIReview> kept = capped_findings(many);
  ASSERT_EQ(kept.size(), MAX_FINDINGS_PER_REPLY);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(kept[i].severity, "high") << i;
  EXPECT_EQ(kept[0].line_number, 7);   // reply order among equals
  EXPECT_EQ(kept[20].line_number, 1);  // then the most confident
  EXPECT_EQ(kept.back().severity, "low");
  // A reply within the cap is left as it came.
  const std::vector<AIReview> few(many.begin(), many.begin() + 3);
  EXPECT_EQ(capped_findings(few), few);
}

TEST(Condensation, ErrorLinesAsATable) {
  const std::string long_line(121, 'x');
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"", "X", "", "[X] unknown error"},
      {"Error 400 then 429 Too Many", "", "",
       "rate limit exceeded (400) (see \u274C RATE LIMIT ERROR above)"},
      {"code_429", "", "", "rate limit exceeded (see \u274C RATE LIMIT ERROR above)"},
      {"timeout after 503", "", "", "timed out"},
      {"unauthorized, 500 then 401", "", "", "authentication error (500)"},
      {"upstream 502", "APIError", "OpenAIClient.complete",
       "[APIError] server error (502) (at OpenAIClient.complete)"},
      {"first\nsecond", "", "", "first"},
      {"\nnothing", "E", "S.m", "[E]  (at S.m)"},
      {std::string(120, 'y'), "", "", std::string(120, 'y')},
      {long_line, "", "", std::string(120, 'x') + "\u2026"},
      // A provider's client error keeps its own words, even with a larger number holding 500.
      {"openai API error (HTTP 400): max_tokens is too large: 50000.", "", "",
       "openai API error (HTTP 400): max_tokens is too large: 50000."},
      {"HTTP 400: 4290 tokens over 14010", "", "", "HTTP 400: 4290 tokens over 14010"},
  };
  for (const auto& [error, type, site, want] : cases) {
    EXPECT_EQ(short_error(error, type, site), want) << error;
  }
  EXPECT_EQ(extract_http_code("x\u00e9404"), "");
}

}  // namespace
}  // namespace praxo::core::pipeline
