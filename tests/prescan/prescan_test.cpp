// The shared pre-analysis: the request it makes, how it reads the reply, and its fallbacks.
#include "praxo_core/core/prescan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/channel_capture.hpp"

namespace praxo::testing {
namespace {

namespace ps = praxo::core::prescan;
namespace cd = praxo::core::conduit;
using praxo::core::models::FileChange;
using support::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A client that answers from a script and records what it was asked.
class ScriptedClient : public cd::Conduit {
 public:
  std::function<std::string()> answer = [] { return std::string("{}"); };
  std::vector<std::pair<Json, cd::CompleteOptions>> calls;

  cd::CompletionResult complete(const Json& messages, const cd::CompleteOptions& options) override {
    calls.emplace_back(messages, options);
    return {.text = answer()};
  }
  void reply(std::string text) {
    answer = [text] { return text; };
  }
};
// Named as the provider clients are, for provider detection.
class ScriptedAnthropicClient : public ScriptedClient {};
class ScriptedAzureOpenAIConduit : public ScriptedClient {};
class ScriptedOpenRouterClient : public ScriptedClient {};
class ScriptedOpenAIConduit : public ScriptedClient {};
class ScriptedGatewayClient : public ScriptedClient {};

const std::string kComplete = R"({
  "detected_areas": [{"emoji": "🔐", "description": "Auth"}],
  "selected_agents": [
    {"emoji": "🛡️", "name": "Security Agent", "reason": "auth", "files": ["a.py"]},
    {"emoji": "🗄️", "name": "Data Agent", "reason": "schema", "files": ["m.sql", 3, null]}
  ],
  "languages": ["python"],
  "risk_areas": ["authentication"],
  "summary": "Adds login."
})";

FileChange change(std::string path, std::string diff = "") {
  return {.file_path = std::move(path), .change_type = "modified", .diff = std::move(diff)};
}

class PrescanTest : public ::testing::Test {
 protected:
  ScriptedGatewayClient client;
  ChannelCapture log;
  std::vector<FileChange> changes = {change("b.py", "@@ -1 +1 @@\n-a\n+b\n"), change("a.c")};

  ps::PrescanResult run(const std::string& reply, std::string_view provider = "openrouter") {
    client.reply(reply);
    return ps::run_prescan(changes, client, 100, provider);
  }
  std::vector<std::string> lines(const std::string& needle) { return log.containing(needle); }
};

// ---------------------------------------------------------------------------------------------
// The request
// ---------------------------------------------------------------------------------------------

TEST_F(PrescanTest, RequestCarriesTheSummaryBlockTheInstructionsAndTheCacheKey) {
  (void)run(kComplete, "openrouter");
  ASSERT_THAT(client.calls, SizeIs(1));
  const auto& [messages, options] = client.calls[0];
  EXPECT_EQ(messages, Json::parse(R"([{"role": "user",
      "content": "Analyse the diff above and respond with valid JSON."}])"));
  const std::string summary = "File: b.py\n@@ -1 +1 @@\n-a\n+b\n\nFile: a.c\n";
  ASSERT_TRUE(options.system);
  EXPECT_EQ(*options.system,
            (Json::array({Json{{"type", "text"},
                               {"text", "Diff summary:\n" + summary},
                               {"cache_control", {{"type", "ephemeral"}, {"ttl", "1h"}}}},
                          Json{{"type", "text"},
                               {"text", "The diff summary above is what you must analyse. " +
                                            ps::PRESCAN_PROMPT_INSTRUCTIONS}}})));
  EXPECT_EQ(options.cache_key, support::sha256_hex(summary).substr(0, 16));
  EXPECT_EQ(options.agent_name, std::string(ps::PRESCAN));
  EXPECT_EQ(options.max_tokens, 4096);
  EXPECT_EQ(options.temperature, 0.3);
  EXPECT_FALSE(options.reasoning_enabled);
}

TEST_F(PrescanTest, EmptyChangeListStillCalls) {
  changes.clear();
  (void)run(kComplete);
  ASSERT_THAT(client.calls, SizeIs(1));
  EXPECT_EQ((*client.calls[0].second.system)[0]["text"], "Diff summary:\n");
  EXPECT_EQ(client.calls[0].second.cache_key, "e3b0c44298fc1c14");
}

TEST_F(PrescanTest, JsonSuffixFollowsTheResolvedProvider) {
  const std::string suffix(ps::ANTHROPIC_JSON_SUFFIX);
  auto instructions = [&](ScriptedClient& c, std::string_view provider) {
    c.reply(kComplete);
    (void)ps::run_prescan(changes, c, 100, provider);
    return (*c.calls.back().second.system)[1]["text"].get<std::string>();
  };
  EXPECT_THAT(instructions(client, "anthropic"), EndsWith(suffix));
  for (std::string_view provider : {"openrouter", "openai", "azure", "custom"}) {
    EXPECT_THAT(instructions(client, provider), EndsWith("API endpoints.\"\n}")) << provider;
  }
  EXPECT_THAT(instructions(client, ""), EndsWith(suffix)) << "gateway class: no provider";
  ScriptedOpenRouterClient router;
  EXPECT_THAT(instructions(router, ""), EndsWith("API endpoints.\"\n}"));
  ScriptedAnthropicClient anthropic;
  EXPECT_THAT(instructions(anthropic, ""), EndsWith(suffix));
}

TEST(PrescanProvider, DetectedFromTheClassName) {
  EXPECT_EQ(ps::detail::detect_provider(ScriptedAnthropicClient{}), "anthropic");
  EXPECT_EQ(ps::detail::detect_provider(ScriptedAzureOpenAIConduit{}), "azure");
  EXPECT_EQ(ps::detail::detect_provider(ScriptedOpenRouterClient{}), "openrouter");
  EXPECT_EQ(ps::detail::detect_provider(ScriptedOpenAIConduit{}), "openai");
  EXPECT_EQ(ps::detail::detect_provider(ScriptedGatewayClient{}), "");
}

TEST(PrescanInstructions, TemplateAndExampleAreValidJsonInTheirLayout) {
  const std::string& text = ps::PRESCAN_PROMPT_INSTRUCTIONS;
  std::vector<std::string> sections;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find("\n\n", start);
    sections.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_THAT(sections, SizeIs(4));
  EXPECT_EQ(sections[0],
            "You are a code review orchestrator. Analyse this diff and respond with valid JSON "
            "only. Name the reviewers you select exactly as listed: elvy (security), jorv "
            "(performance), tovi (code quality), fesk (architecture).");
  EXPECT_EQ(sections[1],
            "You MUST respond using ONLY this exact JSON schema — no other format is accepted:");
  ASSERT_THAT(sections[2], StartsWith("TEMPLATE:\n{\n  \"detected_areas\": [\n    {\"emoji\""));
  ASSERT_THAT(sections[3], StartsWith("EXAMPLE:\n{\n"));
  const Json tmpl = Json::parse(sections[2].substr(10));
  const Json example = Json::parse(sections[3].substr(9));
  EXPECT_EQ(tmpl["selected_agents"][0]["files"], Json({"<file path 1>", "<file path 2>"}));
  EXPECT_EQ(tmpl["summary"], "<1-2 sentence plain English summary of what this diff does>");
  EXPECT_EQ(example["detected_areas"][1],
            (Json{{"emoji", "🗄️"},
                  {"description", "Database migrations (users table schema change)"}}));
  EXPECT_EQ(example["selected_agents"][2], (Json{{"emoji", "⏱️"},
                                                 {"name", "jorv"},
                                                 {"reason", "for API optimization"},
                                                 {"files", {"app/api.py", "app/routes.py"}}}));
  EXPECT_EQ(example["risk_areas"], Json({"authentication", "database", "api-boundary"}));
  // Routing and the rate-limit cascade match reviewers by these names.
  for (const Json& agent : example["selected_agents"]) {
    EXPECT_THAT(ps::DEFAULT_SUGGESTED_AGENTS, Contains(agent["name"].get<std::string>()));
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : example.items()) keys.push_back(k);
  EXPECT_THAT(
      keys, ElementsAre("detected_areas", "selected_agents", "languages", "risk_areas", "summary"));
}

// ---------------------------------------------------------------------------------------------
// Summary and languages
// ---------------------------------------------------------------------------------------------

TEST(PrescanSummary, LinesPerFileAndSeparators) {
  std::string long_diff;
  for (int i = 0; i < 250; ++i) long_diff += "+line " + std::to_string(i) + "\n";
  const std::string summary =
      ps::detail::build_diff_summary({change("big.py", long_diff), change("empty.txt")}, 100);
  EXPECT_THAT(summary, StartsWith("File: big.py\n+line 0\n+line 1\n"));
  EXPECT_THAT(summary, HasSubstr("+line 99\n\nFile: empty.txt\n"));
  EXPECT_THAT(summary, Not(HasSubstr("+line 100")));
  EXPECT_THAT(summary, EndsWith("File: empty.txt\n"));
  EXPECT_EQ(ps::detail::build_diff_summary({change("a", "x\r\ny\rz\x0bw")}, 3), "File: a\nx\ny\nz");
  EXPECT_EQ(ps::detail::build_diff_summary({}, 100), "");
}

TEST(PrescanLanguages, SortedDistinctNames) {
  const std::set<std::string> none =
      ps::detect_languages({change("src/App.PY"), change("Makefile"), change(".bashrc"),
                            change("x.tar.gz"), change("lib.old/README")});
  EXPECT_THAT(none, IsEmpty());
  EXPECT_THAT(ps::detect_languages({change("lib.h"), change("x.hpp")}), ElementsAre("c", "cpp"));
  EXPECT_THAT(ps::detect_languages({change("a.py"), change("b.py"), change("c.c")}),
              ElementsAre("c", "python"));
}

// ---------------------------------------------------------------------------------------------
// Reading the reply
// ---------------------------------------------------------------------------------------------

TEST_F(PrescanTest, CompleteReply) {
  const ps::PrescanResult result = run(kComplete);
  EXPECT_TRUE(result.success());
  EXPECT_THAT(result.languages, ElementsAre("python"));
  EXPECT_THAT(result.risk_areas, ElementsAre("authentication"));
  EXPECT_EQ(result.summary, "Adds login.");
  EXPECT_THAT(result.suggested_agents, ElementsAre("security agent", "data agent"));
  EXPECT_EQ(result.raw_response, kComplete);
  ASSERT_TRUE(result.orchestrator_response);
  EXPECT_THAT(result.orchestrator_response->selected_agents[1].files, ElementsAre("m.sql"));
  EXPECT_EQ(result.orchestrator_response->detected_areas,
            (std::vector<ps::DetectedArea>{{.emoji = "🔐", .description = "Auth"}}));
}

TEST_F(PrescanTest, FencedRepliesAreParsed) {
  for (const std::string& reply :
       {"```json\n" + kComplete + "\n```", "```json" + kComplete + "```",
        "\n\n```json\n\n" + kComplete + "\n\n```\n\n", "```\n" + kComplete + "\n```  "}) {
    const ps::PrescanResult result = run(reply);
    EXPECT_TRUE(result.orchestrator_response) << reply;
    EXPECT_EQ(result.raw_response, reply) << "kept as received";
  }
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(PrescanTest, FencesThatAreNotAtTheEndsLeaveUndecodableText) {
  for (const std::string& reply :
       {"```JSON\n" + kComplete + "\n```", "Here it is:\n```json\n" + kComplete + "\n```",
        "```json\n" + kComplete + "\n```\nThanks"}) {
    log.clear();
    const ps::PrescanResult result = run(reply);
    EXPECT_EQ(result, ps::PrescanResult::fallback({"c", "python"})) << reply;
    EXPECT_THAT(lines("Shared analysis failed: "), SizeIs(1)) << reply;
  }
}

TEST_F(PrescanTest, FailureRows) {
  struct Row {
    std::string reply;
    std::string line;  // the whole message of the one line expected
  };
  const std::vector<Row> rows = {
      {"```\n```", "Shared analysis failed: LLM returned empty response after fence stripping"},
      {"   ", "Shared analysis failed: LLM returned empty response after fence stripping"},
      {"not json", "Shared analysis failed: Expecting value: line 1 column 1 (char 0)"},
      {"[1, 2]", "Shared analysis failed (system error): 'list' object has no attribute 'get'"},
      {"null", "Shared analysis failed (system error): 'NoneType' object has no attribute 'get'"},
  };
  for (const Row& row : rows) {
    log.clear();
    const ps::PrescanResult result = run(row.reply);
    EXPECT_EQ(result, ps::PrescanResult::fallback({"c", "python"})) << row.reply;
    EXPECT_FALSE(result.success());
    const auto found = lines("Shared analysis failed");
    ASSERT_THAT(found, SizeIs(1)) << row.reply;
    EXPECT_THAT(found[0], HasSubstr(row.line)) << row.reply;
  }
}

TEST_F(PrescanTest, ErrorsOfTheCallEitherFallBackOrPropagate) {
  client.answer = []() -> std::string { throw std::invalid_argument("bad argument"); };
  EXPECT_EQ(ps::run_prescan(changes, client), ps::PrescanResult::fallback({"c", "python"}));
  EXPECT_THAT(lines("Shared analysis failed: bad argument"), SizeIs(1));

  client.answer = []() -> std::string {
    throw std::system_error(std::make_error_code(std::errc::io_error), "cache");
  };
  EXPECT_EQ(ps::run_prescan(changes, client), ps::PrescanResult::fallback({"c", "python"}));
  const auto system = lines("Shared analysis failed (system error): cache: ");
  ASSERT_THAT(system, SizeIs(1));
  EXPECT_THAT(system[0], HasSubstr("ERROR"));

  client.answer = []() -> std::string {
    throw cd::RateLimitError("429 rate limit", "openrouter", 429);
  };
  EXPECT_THAT([&] { (void)ps::run_prescan(changes, client); },
              ThrowsMessage<cd::RateLimitError>(StrEq("429 rate limit")));
}

TEST_F(PrescanTest, LenientResultWithoutAStrictParse) {
  const ps::PrescanResult result = run(R"({"languages": ["go"]})");
  EXPECT_EQ(result, (ps::PrescanResult{.languages = {"go"},
                                       .risk_areas = {},
                                       .suggested_agents = {"elvy", "jorv", "tovi", "fesk"},
                                       .summary = "",
                                       .raw_response = R"({"languages": ["go"]})"}));
  EXPECT_TRUE(result.success());
  EXPECT_THAT(run(R"({"summary": "s"})").languages, ElementsAre("c", "python"))
      << "no languages member: the detected ones";
  EXPECT_THAT(run(R"({"languages": []})").languages, IsEmpty());
}

TEST_F(PrescanTest, StrictParseDetails) {
  Json reply = Json::parse(kComplete);
  reply["selected_agents"] = Json::array();
  ps::PrescanResult result = run(reply.dump());
  ASSERT_TRUE(result.orchestrator_response);
  EXPECT_THAT(result.orchestrator_response->selected_agents, IsEmpty());
  EXPECT_THAT(result.suggested_agents, ElementsAre("elvy", "jorv", "tovi", "fesk"));

  reply["selected_agents"] = Json::parse(R"([{"name": null}, "text", 4])");
  reply["detected_areas"] = Json::parse(R"(["x", {"emoji": 1, "description": true}])");
  result = run(reply.dump());
  ASSERT_TRUE(result.orchestrator_response);
  EXPECT_EQ(result.orchestrator_response->selected_agents,
            (std::vector<ps::SelectedAgent>{{.name = "None"}}));
  EXPECT_EQ(result.orchestrator_response->detected_areas,
            (std::vector<ps::DetectedArea>{{.emoji = "1", .description = "True"}}));
  EXPECT_THAT(result.suggested_agents, ElementsAre("none"));

  reply["selected_agents"] = Json::parse(R"([{"name": "A", "files": null}])");
  result = run(reply.dump());
  EXPECT_FALSE(result.orchestrator_response) << "a null files member fails the strict parse";
  EXPECT_TRUE(result.success());
  EXPECT_THAT(result.suggested_agents, ElementsAre("elvy", "jorv", "tovi", "fesk"));
}

TEST(PrescanStrictParse, ErrorsAndWalking) {
  using ps::detail::parse_orchestrator_response;
  EXPECT_THAT([] { (void)parse_orchestrator_response("[]"); },
              ThrowsMessage<std::invalid_argument>(StrEq("Expected JSON object")));
  EXPECT_THAT(
      [] { (void)parse_orchestrator_response(R"({"detected_areas": []})"); },
      ThrowsMessage<std::invalid_argument>(StrEq("Missing required field: selected_agents")));
  EXPECT_THAT(
      [] {
        (void)parse_orchestrator_response(
            R"({"detected_areas": 1, "selected_agents": [], "languages": [], "risk_areas": [],
                "summary": ""})");
      },
      ThrowsMessage<ps::PrescanTypeError>(
          StrEq("'int' object is not iterable (member 'detected_areas')")));
  const ps::OrchestratorResponse walked = parse_orchestrator_response(
      R"({"detected_areas": {}, "selected_agents": "ab", "languages": "gö",
          "risk_areas": {"x": 1, "y": 2}, "summary": 2.5, "extra": 1})");
  EXPECT_THAT(walked.languages, ElementsAre("g", "ö"));
  EXPECT_THAT(walked.risk_areas, ElementsAre("x", "y"));
  EXPECT_EQ(walked.summary, "2.5");
  EXPECT_THAT(walked.selected_agents, IsEmpty());
}

TEST_F(PrescanTest, MembersOfTheWrongTypeTakeTheirDefaultsWithOneWarning) {
  const ps::PrescanResult result =
      run(R"({"languages": "go", "risk_areas": [1, "db"], "summary": 7})");
  EXPECT_THAT(result.languages, ElementsAre("c", "python"));
  EXPECT_THAT(result.risk_areas, IsEmpty());
  EXPECT_EQ(result.summary, "");
  EXPECT_TRUE(result.success());
  EXPECT_THAT(lines("Shared analysis reply has members of the wrong type (languages, risk_areas, "
                    "summary); using defaults"),
              SizeIs(1));
  EXPECT_THAT(log.lines(), SizeIs(1));
}

TEST_F(PrescanTest, DebugLineShowsTheQuotedReplyCut) {
  auto& channel = core::switchboard::Log::ilbra();
  const int before = channel.level();
  channel.set_level(core::switchboard::DEBUG);
  (void)run(std::string(400, 'x'));
  channel.set_level(before);
  const auto found = lines("Shared analysis raw response (400 chars): ");
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_THAT(found[0], EndsWith("(400 chars): '" + std::string(299, 'x')));
}

TEST(PrescanRecord, FallbackAndDebugForm) {
  ps::PrescanResult fallback = ps::PrescanResult::fallback({"go"});
  EXPECT_EQ(fallback.summary, "Shared analysis unavailable — all agents will run.");
  EXPECT_EQ(fallback.error, "fallback");
  EXPECT_FALSE(fallback.success());
  fallback.suggested_agents.push_back("x");
  EXPECT_THAT(ps::PrescanResult::fallback({}).suggested_agents, SizeIs(4));
  ps::PrescanResult result{.languages = {"go"}, .summary = "s"};
  result.orchestrator_response.emplace();
  EXPECT_EQ(ps::debug_string(result),
            "PrescanResult(languages=['go'], risk_areas=[], suggested_agents=[], summary='s', "
            "raw_response='', error='')");
}

}  // namespace
}  // namespace praxo::testing
