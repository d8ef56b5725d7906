// The JSON-lines metrics writer: the line byte for byte, runs without events, the append-only
// file, failures and links in the reviewed repository.
#include "praxo_core/infrastructure/jotter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/logging.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/temp_home.hpp"

namespace praxo::testing {
namespace {

namespace fs = std::filesystem;
namespace j = praxo::infrastructure::jotter;
namespace m = praxo::core::metrics;
using namespace std::chrono;
using support::Json;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

m::MetricsEvent event(std::optional<std::string> agent, std::int64_t input, std::int64_t output = 0,
                      std::string provider = "anthropic", std::string model = "claude-x") {
  return {.event_type = "agent_call",
          .timestamp = "2025-03-01T09:15:00+00:00",
          .agent_name = std::move(agent),
          .provider = std::move(provider),
          .model = std::move(model),
          .input_tokens = input,
          .output_tokens = output};
}

class JotterTest : public TempHomeTest {
 protected:
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>(
      sys_days{year{2025} / 3 / 1} + 9h + 15min + 2s + microseconds(123456));
  fs::path file() { return temp().work() / ".praxo" / "metrics.jsonl"; }
  j::JsonlMetricsCollector make() { return j::JsonlMetricsCollector(".", clock_); }
};

TEST_F(JotterTest, LineIsByteExact) {
  auto metrics = make();
  m::MetricsEvent first = event("elvy", 100, 20);
  first.cache_creation_tokens = 5;
  first.cache_read_tokens = 1;
  metrics.record(first);
  metrics.record(event(std::nullopt, 10, 2));
  metrics.record(event("elvy", 50, 10));
  metrics.record(event("", 1));
  metrics.record(event("Zed", 3));
  metrics.record(event("j\u00f6rv", 4));
  metrics.record_routing({.ai_suggested_agents = {"elvy"},
                          .algorithm_selected_agents = {"elvy", "tovi"},
                          .final_agents = {"elvy"},
                          .routing_source = "ai_assisted",
                          .model_used = "claude-x"});
  metrics.record_synthesis({.total_findings = 4, .synthesised_count = 1});
  metrics.record_quarn({.verdict_counts = {{"apply", 2}, {"reject_finding", 1}},
                        .failure_counts = {{"timeout", 1}},
                        .guard_downgrade = 1,
                        .quarn_reasoning_missing = 0});
  metrics.record_ruling({.verdict = "findings",
                         .clean_count = 1,
                         .finding_count = 2,
                         .error_count = 1,
                         .errors_by_code = {{"schema_mismatch", 1}}});
  metrics.flush("6f1c1c1e-1d1b-4d5e-9c1a-2b3c4d5e6f70");

  const std::string zero = R"("cache_creation_tokens": 0, "cache_read_tokens": 0, )";
  EXPECT_EQ(
      read_all(file()),
      R"({"run_id": "6f1c1c1e-1d1b-4d5e-9c1a-2b3c4d5e6f70", "timestamp": "2025-03-01T09:15:02.123456+00:00", )"
      R"("provider": "anthropic", "model": "claude-x", "agents": [)"
      "{" +
          zero +
          R"("input_tokens": 3, "output_tokens": 0, "name": "Zed"}, )"
          "{" +
          zero +
          R"("input_tokens": 11, "output_tokens": 2}, )"
          R"({"cache_creation_tokens": 5, "cache_read_tokens": 1, "input_tokens": 150, "output_tokens": 30, "name": "elvy"}, )"
          "{" +
          zero +
          R"("input_tokens": 4, "output_tokens": 0, "name": "j\u00f6rv"}], )"
          R"("totals": {"cache_creation_tokens": 5, "cache_read_tokens": 1, "input_tokens": 168, "output_tokens": 32}, )"
          R"("routing": {"ai_suggested_agents": ["elvy"], "algorithm_selected_agents": ["elvy", "tovi"], "final_agents": ["elvy"], "routing_source": "ai_assisted", "model_used": "claude-x"}, )"
          R"("findings": {"total": 4, "synthesised": 1, "synthesis_events": []}, )"
          R"("quarn": {"verdict_counts": {"apply": 2, "reject_finding": 1}, "failure_counts": {"timeout": 1}, "guard_downgrade": 1, "quarn_reasoning_missing": 0}, )"
          R"("ruling": {"verdict": "findings", "clean_count": 1, "finding_count": 2, "error_count": 1, "errors_by_code": {"schema_mismatch": 1}}})"
          "\n");
  EXPECT_EQ(metrics.verbose_summary(), Json({{"cache_creation_tokens", 5},
                                             {"cache_read_tokens", 1},
                                             {"input_tokens", 168},
                                             {"output_tokens", 32}}));
  EXPECT_TRUE(metrics.events().empty());
}

TEST_F(JotterTest, WholeSecondTimestampHasNoFractionAndTextIsAscii) {
  clock_->set(sys_days{year{2025} / 3 / 1} + 9h + 15min + 2s);
  auto metrics = make();
  metrics.record(event("\U0001F31F", 1, 0, "anthropic", "m\u00e9"));
  metrics.flush("r");
  const std::string line = read_all(file());
  EXPECT_THAT(line, ::testing::HasSubstr(R"("timestamp": "2025-03-01T09:15:02+00:00")"));
  EXPECT_THAT(line, ::testing::HasSubstr(R"("model": "m\u00e9")"));
  EXPECT_THAT(line, ::testing::HasSubstr(R"("name": "\ud83c\udf1f")"));
}

TEST_F(JotterTest, RunWithoutEventsWritesNothingAndDropsItsRunData) {
  auto metrics = make();
  metrics.record_routing({.routing_source = "ai_assisted"});
  metrics.record_ruling({.verdict = "clean"});
  metrics.flush("empty-run");
  EXPECT_FALSE(fs::exists(temp().work() / ".praxo"));
  EXPECT_EQ(metrics.verbose_summary(), std::nullopt);

  metrics.record(event("elvy", 1));
  metrics.flush("next-run");
  const Json line = support::parse_json(read_all(file()));
  EXPECT_FALSE(line.contains("routing"));
  EXPECT_FALSE(line.contains("ruling"));
}

TEST_F(JotterTest, ProviderAndModelComeFromTheFirstEventThatHasThem) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> events;  // provider, model
    std::string provider, model;
  };
  const std::vector<Case> cases = {
      {{{"", ""}, {"anthropic", ""}, {"openai", "gpt"}}, "anthropic", "gpt"},
      {{{"", ""}, {"", ""}}, "unknown", "unknown"},
      {{{"openrouter", "deepseek"}}, "openrouter", "deepseek"},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp().work() / ".praxo");
    auto metrics = make();
    for (const auto& [provider, model] : c.events) {
      metrics.record(event("elvy", 1, 0, provider, model));
    }
    metrics.flush("r");
    const Json line = support::parse_json(read_all(file()));
    EXPECT_EQ(line["provider"], c.provider);
    EXPECT_EQ(line["model"], c.model);
  }
}

TEST_F(JotterTest, LatestRunDataWinsAndFlushesAppend) {
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << "{\"earlier\": true}\n";
  auto metrics = make();
  metrics.record(event("elvy", 1));
  metrics.record_routing({.routing_source = "first"});
  metrics.record_routing({.routing_source = "second"});
  metrics.flush("one");
  metrics.record(event("tovi", 2));
  metrics.flush("two");
  std::istringstream lines(read_all(file()));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "{\"earlier\": true}");
  EXPECT_EQ(support::parse_json(got[1])["routing"]["routing_source"], "second");
  const Json second = support::parse_json(got[2]);
  EXPECT_EQ(second["run_id"], "two");
  EXPECT_FALSE(second.contains("routing"));
  EXPECT_EQ(second["totals"]["input_tokens"], 2) << "events of the first run are not recounted";
}

TEST_F(JotterTest, TokenSumsHoldAtTheLargestCount) {
  auto metrics = make();
  metrics.record(event("elvy", INT64_MAX, 1));
  metrics.record(event("elvy", 5, INT64_MAX));
  metrics.record(event("jorv", 1, INT64_MAX));
  metrics.flush("run-1");
  const Json line = Json::parse(read_all(file()));
  EXPECT_EQ(line["totals"]["input_tokens"], INT64_MAX);
  EXPECT_EQ(line["totals"]["output_tokens"], INT64_MAX);
  EXPECT_EQ(*metrics.verbose_summary(), line["totals"]);
}

TEST_F(JotterTest, VerboseSummaryKeepsTheLastWrittenTotals) {
  auto metrics = make();
  EXPECT_EQ(metrics.verbose_summary(), std::nullopt);
  metrics.record(event("elvy", 7, 3));
  metrics.flush("one");
  metrics.flush("empty");
  ASSERT_TRUE(metrics.verbose_summary().has_value());
  EXPECT_EQ((*metrics.verbose_summary())["input_tokens"], 7);
  EXPECT_EQ((*metrics.verbose_summary())["output_tokens"], 3);
}

TEST_F(JotterTest, RelativeBaseIsResolvedAgainstTheWorkingDirectory) {
  fs::create_directories(temp().work() / "repo");
  j::JsonlMetricsCollector metrics("repo", clock_);
  metrics.record(event("elvy", 1));
  metrics.flush("r");
  EXPECT_TRUE(fs::exists(temp().work() / "repo" / ".praxo" / "metrics.jsonl"));
}

TEST_F(JotterTest, FolderBlockedByAFileFailsAndKeepsTheEvents) {
  std::ofstream(temp().work() / ".praxo") << "in the way";
  auto metrics = make();
  metrics.record(event("elvy", 5));
  metrics.record_ruling({.verdict = "clean"});
  EXPECT_THROW(metrics.flush("r"), fs::filesystem_error);
  EXPECT_EQ(metrics.verbose_summary(), std::nullopt);
  EXPECT_EQ(metrics.events().size(), 1u);

  fs::remove(temp().work() / ".praxo");
  metrics.record(event("elvy", 6));
  metrics.flush("retry");
  const Json line = support::parse_json(read_all(file()));
  EXPECT_EQ(line["totals"]["input_tokens"], 11) << "the kept events are counted again";
  EXPECT_FALSE(line.contains("ruling")) << "run data was dropped by the failed flush";
}

TEST_F(JotterTest, UnopenableFileFailsAfterTheTotalsAreKept) {
  fs::create_directories(file());  // a folder where the file should be
  auto metrics = make();
  metrics.record(event("elvy", 5));
  EXPECT_THROW(metrics.flush("r"), fs::filesystem_error);
  ASSERT_TRUE(metrics.verbose_summary().has_value());
  EXPECT_EQ((*metrics.verbose_summary())["input_tokens"], 5);
  EXPECT_EQ(metrics.events().size(), 1u);
}

class JotterLinkTest : public JotterTest {
 protected:
  LogCapture log_;
};

TEST_F(JotterLinkTest, RefusesToWriteThroughALinkedFolderOrFile) {
  const fs::path outside = temp().root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "target") << "precious\n";

  struct Case {
    std::string what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"linked folder", [&] { fs::create_directory_symlink(outside, temp().work() / ".praxo"); }},
      {"linked file",
       [&] {
         fs::create_directories(temp().work() / ".praxo");
         fs::create_symlink(outside / "target", file());
       }},
      {"dangling link",
       [&] {
         fs::create_directories(temp().work() / ".praxo");
         fs::create_symlink(outside / "missing", file());
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp().work() / ".praxo");
    log_.clear();
    c.plant();
    auto metrics = make();
    metrics.record(event("elvy", 5));
    EXPECT_NO_THROW(metrics.flush("r")) << c.what;
    EXPECT_EQ(read_all(outside / "target"), "precious\n") << c.what;
    EXPECT_FALSE(fs::exists(outside / "metrics.jsonl")) << c.what;
    EXPECT_FALSE(fs::exists(outside / "missing")) << c.what;
    const auto warnings = log_.records();
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_EQ(warnings[0].level, support::level::WARNING);
    EXPECT_THAT(warnings[0].message,
                ::testing::StartsWith("Refusing to write metrics through a symbolic link: "));
    EXPECT_TRUE(metrics.events().empty()) << "the refused run is over";
  }
}

}  // namespace
}  // namespace praxo::testing
