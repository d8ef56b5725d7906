// The clients against services that refuse what the real ones refuse: token limits above a
// model's output cap, the parameters reasoning models do not take, tool turns that do not pair
// up; replies cut at their token limit; transient failures retried; and each request bounded by
// the configured agent time-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "praxo_core/core/blueprint.hpp"
#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/conduit/helpers.hpp"
#include "tests/fakes/anthropic_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace cd = praxo::core::conduit;
namespace ow = praxo::testing::openai_wire;
namespace aw = praxo::testing::anthropic_wire;
namespace bp = praxo::core::blueprint;
using cd::Json;
using ::testing::HasSubstr;
using ::testing::Not;

Json one_user() { return Json::array({{{"role", "user"}, {"content", "review"}}}); }

class ProviderLimitsTest : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    temp().env().set("PRAXO_ANTHROPIC_BASE_URL", anthropic.base_url());
  }
  praxo::core::tuning::Tuning config(const std::string& provider, const std::string& model) {
    auto c = praxo::testing::provider_config(provider, model);
    c.base_url = openai.base_url();
    c.azure_endpoint = openai.server_url();
    return c;
  }
  cd::ClientOptions options() { return {clock}; }
  praxo::testing::OpenAIFake openai;
  praxo::testing::AnthropicFake anthropic;
  std::shared_ptr<praxo::testing::RecordingClock> clock =
      std::make_shared<praxo::testing::RecordingClock>();
};

// What the strict fake refuses, in the service's words, before any scripted answer.
TEST_F(ProviderLimitsTest, TheFakeRefusesWhatTheServiceRefuses) {
  const Json open_object = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  struct Case {
    const char* name;
    Json body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"over the output cap",
       {{"model", "gpt-4o"}, {"max_tokens", 50000}},
       "max_tokens is too large: 50000. This model supports at most 16384 completion tokens, "
       "whereas you provided 50000."},
      {"max_tokens to a reasoning model",
       {{"model", "o3"}, {"max_tokens", 100}},
       "Unsupported parameter: 'max_tokens' is not supported with this model. Use "
       "'max_completion_tokens' instead."},
      {"a temperature to a reasoning model",
       {{"model", "gpt-5-mini"}, {"max_completion_tokens", 100}, {"temperature", 0.3}},
       "Unsupported value: 'temperature' does not support 0.3 with this model. Only the default "
       "(1) value is supported."},
      {"a strict schema leaving an object open",
       {{"model", "gpt-4o"},
        {"response_format",
         {{"type", "json_schema"},
          {"json_schema", {{"name", "r"}, {"strict", true}, {"schema", open_object}}}}}},
       "Invalid schema for response_format 'r': In context=(), 'additionalProperties' is "
       "required to be supplied and to be false."},
      {"a strict schema with an optional property",
       {{"model", "gpt-4o"},
        {"response_format",
         {{"type", "json_schema"},
          {"json_schema",
           {{"name", "r"},
            {"strict", true},
            {"schema",
             {{"type", "object"},
              {"additionalProperties", false},
              {"required", Json::array()},
              {"properties", {{"items", {{"type", "array"}, {"items", open_object}}}}}}}}}}}},
       "Invalid schema for response_format 'r': In context=(), 'required' is required to be "
       "supplied and to be an array including every key in properties. Missing 'items'."},
      {"a strict tool with an open nested object",
       {{"model", "gpt-4o"},
        {"tools", Json::array({{{"type", "function"},
                                {"function",
                                 {{"name", "peek"},
                                  {"strict", true},
                                  {"parameters",
                                   {{"type", "object"},
                                    {"additionalProperties", false},
                                    {"required", {"opts"}},
                                    {"properties", {{"opts", open_object}}}}}}}}})}},
       "Invalid schema for function 'peek': In context=('properties', 'opts'), "
       "'additionalProperties' is required to be supplied and to be false."},
  };
  for (const Case& c : cases) {
    const auto refused = ow::refusal(c.body);
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->status, 400) << c.name;
    EXPECT_EQ(Json::parse(refused->body)["error"]["message"], c.message) << c.name;
  }
  // What the service takes passes to the script.
  for (const Json& body : {Json{{"model", "gpt-4o"}, {"max_tokens", 16384}},
                           Json{{"model", "o3"}, {"max_completion_tokens", 9}, {"temperature", 1}},
                           Json{{"model", "unknown"}, {"max_tokens", 999999}}}) {
    EXPECT_FALSE(ow::refusal(body)) << body;
  }
}

TEST_F(ProviderLimitsTest, TheAnthropicFakeRefusesWhatTheServiceRefuses) {
  const Json use = aw::tool_use_block("toolu_1", "peek", {{"path", "a"}});
  const auto result = [](const std::string& id) {
    return Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "x"}};
  };
  const Json unanswered = {
      {"messages", Json::array({{{"role", "user"}, {"content", "go"}},
                                {{"role", "assistant"}, {"content", Json::array({use})}},
                                {{"role", "user"}, {"content", "and?"}}})}};
  const Json stray = {{"messages", Json::array({{{"role", "user"},
                                                 {"content", Json::array({result("toolu_9")})}}})}};
  const Json paired = {
      {"messages",
       Json::array({{{"role", "user"}, {"content", "go"}},
                    {{"role", "assistant"}, {"content", Json::array({use})}},
                    {{"role", "user"}, {"content", Json::array({result("toolu_1")})}}})}};
  const auto message = [](const Json& body) {
    return Json::parse(aw::refusal(body)->body)["error"]["message"].get<std::string>();
  };
  EXPECT_EQ(message(unanswered),
            "messages.1: `tool_use` ids were found without `tool_result` blocks immediately after: "
            "toolu_1. Each `tool_use` block must have a corresponding `tool_result` block in the "
            "next message.");
  EXPECT_EQ(message(stray),
            "messages.0.content.0: unexpected `tool_use_id` found in `tool_result` blocks: "
            "toolu_9. Each `tool_result` block must have a corresponding `tool_use` block in the "
            "previous message.");
  EXPECT_FALSE(aw::refusal(paired));
  const Json sonnet = {{"model", "claude-sonnet-4-5-20250929"}, {"messages", Json::array()}};
  Json over = sonnet;
  over["max_tokens"] = 64001;
  EXPECT_EQ(message(over),
            "max_tokens: 64001 > 64000, which is the maximum allowed number of output tokens for "
            "claude-sonnet-4-5-20250929");
  Json at_cap = sonnet;
  at_cap["max_tokens"] = 64000;
  EXPECT_FALSE(aw::refusal(at_cap));

  // With thinking enabled, the tool turn goes back led by the thinking it came with.
  Json thinking = paired;
  thinking["thinking"] = {{"type", "enabled"}, {"budget_tokens", 10000}};
  EXPECT_EQ(message(thinking),
            "messages.1.content.0.type: Expected `thinking` or `redacted_thinking`, but found "
            "`tool_use`. When `thinking` is enabled, a final `assistant` message must start with a "
            "thinking block (preceeding the lastmost set of `tool_use` and `tool_result` blocks). "
            "We recommend you include thinking blocks from previous turns. To avoid this "
            "requirement, disable `thinking`. Please consult our documentation at "
            "https://docs.claude.com/en/docs/build-with-claude/extended-thinking");
  Json led = thinking;
  led["messages"][1]["content"] = Json::array({aw::thinking_block("read a first"), use});
  EXPECT_FALSE(aw::refusal(led));
  Json adaptive = paired;
  adaptive["thinking"] = {{"type", "adaptive"}};
  EXPECT_FALSE(aw::refusal(adaptive));
}

// The reviewers ask for the configured ai.max_tokens, 50,000 by default: more than gpt-4o
// writes. Every path of every client sends what the model takes, and the service answers.
TEST_F(ProviderLimitsTest, TokenLimitsStayUnderTheModelsCap) {
  openai.reply_text("fine");
  for (const std::string provider : {"openai", "azure", "custom"}) {
    openai.reset();
    openai.reply_text("fine");
    auto client = cd::create_conduit(config(provider, "gpt-4o"));
    EXPECT_EQ(client->complete(one_user(), {.max_tokens = 50000}).text, "fine") << provider;
    EXPECT_EQ(openai.last_body()["max_tokens"], 16384) << provider;
    EXPECT_EQ(cd::as_tool_conduit(*client)
                  ->complete_with_tools(one_user(), Json::array(), {}, {.max_tokens = 50000})
                  .text,
              "fine")
        << provider;
    EXPECT_EQ(openai.last_body()["max_tokens"], 16384) << provider;
  }
  anthropic.reply_text("fine");
  cd::AnthropicClient claude(config("anthropic", "claude-sonnet-4-5-20250929"), nullptr, options());
  EXPECT_EQ(claude.complete(one_user(), {.max_tokens = 100000}).text, "fine");
  EXPECT_EQ(anthropic.last_body()["max_tokens"], 64000);
  EXPECT_EQ(claude.complete_with_tools(one_user(), Json::array(), {}, {.max_tokens = 100000}).text,
            "fine");
  EXPECT_EQ(anthropic.last_body()["max_tokens"], 64000);
  EXPECT_EQ(anthropic.last_body()["temperature"], 0.3);
}

TEST_F(ProviderLimitsTest, ReasoningModelsGetTheirTokenMemberAndNoTemperature) {
  for (const std::string model : {"o3", "gpt-5"}) {
    openai.reset();
    openai.reply(ow::completion(ow::text_message(R"({"status": "clean", "summary": "s",
        "confidence": 0.9})")));
    cd::OpenAIConduit client(config("openai", model), nullptr, options());
    EXPECT_EQ(client.complete(one_user(), {.max_tokens = 2048, .temperature = 0.2}).text.empty(),
              false)
        << model;
    Json body = openai.last_body();
    EXPECT_EQ(body["max_completion_tokens"], cd::REASONING_MIN_TOKENS) << model;
    EXPECT_FALSE(body.contains("max_tokens")) << model;
    EXPECT_FALSE(body.contains("temperature")) << model;

    (void)client.complete_with_tools(
        one_user(), Json::array(), {},
        {.max_tokens = 50000, .output_config = bp::output_config_for_three_state()});
    body = openai.last_body();
    EXPECT_EQ(body["max_completion_tokens"], 50000) << model;
    EXPECT_FALSE(body.contains("max_tokens")) << model;
    EXPECT_FALSE(body.contains("temperature")) << model;
    EXPECT_EQ(openai.count(), 2u) << model;  // neither request was refused
  }
}

// Azure answers for the model behind a deployment: each model from its own interface version
// on, and without the members Azure does not take.
TEST_F(ProviderLimitsTest, TheFakeRefusesWhatAzureRefuses) {
  struct Case {
    const char* model;
    const char* version;
    Json body;
    std::string message;  // empty: taken
  };
  const Json plain = {{"model", "prod"}, {"max_completion_tokens", 9}};
  Json cached = plain;
  cached["prompt_cache_key"] = "k";
  Json old_member = plain;
  old_member["max_tokens"] = 9;
  const std::vector<Case> cases = {
      {"o3", "2024-10-21", plain,
       "Model {modelName} is enabled only for api versions 2025-04-01-preview and later"},
      {"gpt-5-mini", "2024-12-01-preview", plain,
       "Model {modelName} is enabled only for api versions 2025-04-01-preview and later"},
      {"o3-mini", "2024-10-21", plain,
       "Model {modelName} is enabled only for api versions 2024-12-01-preview and later"},
      {"gpt-4o", "2024-10-21", cached, "Unrecognized request argument supplied: prompt_cache_key"},
      {"o3", "2025-04-01-preview", old_member,
       "Unsupported parameter: 'max_tokens' is not supported with this model. Use "
       "'max_completion_tokens' instead."},
      {"o3", "2025-04-01-preview", plain, ""},
      {"gpt-4o", "2024-10-21", plain, ""},
  };
  for (const Case& c : cases) {
    const auto refused = ow::azure_refusal(c.model, c.version, c.body);
    ASSERT_EQ(refused.has_value(), !c.message.empty()) << c.model << " " << c.version;
    if (!refused) continue;
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(Json::parse(refused->body)["error"]["message"], c.message) << c.model;
  }
}

// Every model of the catalog an Azure resource can deploy answers the review's calls with the
// default settings: a verifier-sized single call carrying a cache key, and a reviewer's turn.
TEST_F(ProviderLimitsTest, AzureServesEveryCatalogModelWithTheDefaultVersion) {
  for (const std::string model :
       {"gpt-4o", "gpt-4o-mini", "gpt-5", "gpt-5-mini", "o3", "o4-mini"}) {
    openai.reset();
    openai.deploy("review-" + model, model);
    openai.reply_text(R"({"verdict": "apply", "reason": "fits"})");
    auto c = config("azure", model);
    c.azure_deployment = "review-" + model;
    cd::AzureOpenAIConduit client(c, nullptr, options());
    EXPECT_EQ(client.complete(one_user(), {.max_tokens = 2048, .cache_key = "quarn-a.py"}).text,
              R"({"verdict": "apply", "reason": "fits"})")
        << model;
    EXPECT_FALSE(openai.last_body().contains("prompt_cache_key")) << model;
    EXPECT_FALSE(client.complete_with_tools(one_user(), Json::array(), {}, {.max_tokens = 50000})
                     .text.empty())
        << model;
    EXPECT_EQ(openai.count(), 2u) << model;
  }
}

// Reasoning is spent out of the same token limit as the answer: every single call of a model
// or route that reasons asks for room enough, whatever the answer alone needs. A reply cut all
// the same still says so.
TEST_F(ProviderLimitsTest, ACallThatReasonsLeavesRoomForItsAnswer) {
  temp().env().set("PRAXO_OPENROUTER_BASE_URL", openai.base_url());
  const std::string answer = R"({"verdict": "apply", "reason": "fits"})";
  struct Case {
    std::string provider, model;
    bool reasoning_enabled;
    std::string member;
    int64_t expected;
  };
  const Case cases[] = {
      {"openai", "o3", false, "max_completion_tokens", cd::REASONING_MIN_TOKENS},
      {"openai", "gpt-5-mini", true, "max_completion_tokens", cd::REASONING_MIN_TOKENS},
      {"openrouter", "deepseek/deepseek-v4-pro", true, "max_tokens", cd::REASONING_MIN_TOKENS},
      // Neither a reasoning model nor a call asked to reason: the caller's limit.
      {"openrouter", "deepseek/deepseek-v4-pro", false, "max_tokens", 2048},
      {"openai", "gpt-4o", true, "max_tokens", 2048},
  };
  for (const Case& c : cases) {
    for (const int64_t asked : {int64_t{2048}, int64_t{4096}}) {
      openai.reset();
      openai.reply_text(answer);
      auto client = cd::create_conduit(config(c.provider, c.model));
      EXPECT_EQ(client
                    ->complete(one_user(),
                               {.max_tokens = asked, .reasoning_enabled = c.reasoning_enabled})
                    .text,
                answer)
          << c.model;
      EXPECT_EQ(openai.last_body()[c.member], std::max(asked, c.expected)) << c.model;
    }
  }
  // The fake's rule itself: the same reply to a reasoning call under 4096 tokens is spent.
  const Json reply = ow::completion(ow::text_message(answer));
  const auto spent =
      ow::spend_reasoning({{"model", "o3"}, {"max_completion_tokens", 4096}}, ow::ok(reply), 7000);
  const Json cut = Json::parse(spent.body);
  EXPECT_EQ(cut["choices"][0]["message"]["content"], "");
  EXPECT_EQ(cut["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(cut["usage"]["completion_tokens"], 4096);

  praxo::testing::LogCapture log{"praxo_core.core.conduit"};
  openai.reset();
  openai.set_reasoning_tokens(cd::REASONING_MIN_TOKENS);
  openai.reply_text(answer);
  cd::OpenAIConduit o3(config("openai", "o3"), nullptr, options());
  EXPECT_EQ(o3.complete(one_user(), {.max_tokens = 2048, .agent_name = "quarn"}).text, "");
  EXPECT_THAT(log.with_prefix("WARNING"),
              ::testing::ElementsAre(HasSubstr(
                  "reply cut at its token limit (finish_reason=length, limit 25000 tokens, agent "
                  "quarn)")));
}

// A reviewer's tool turn on each route, as a reviewer calls it (reasoning on), against a service
// that refuses a tool turn sent back without the reasoning it came with: every route is taken,
// and the reasoning goes back in the member its route returns it in.
TEST_F(ProviderLimitsTest, AReviewersToolTurnIsTakenOnEveryRoute) {
  temp().env().set("PRAXO_OPENROUTER_BASE_URL", openai.base_url());
  const Json tools = Json::array(
      {{{"name", "peek"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}});
  const cd::ToolHandlers handlers = {{"peek", [](const Json&) {
                                        return cd::ToolResult{"export const app = 1;", false};
                                      }}};
  const cd::ToolCallOptions reviewer{
      .max_tokens = 8192, .agent_name = "elvy", .reasoning_enabled = true};
  struct Route {
    std::string provider, model;
    std::optional<std::string> member;  // what carries the reasoning back; none: nothing comes
  };
  const Route routes[] = {
      {"openrouter", "deepseek/deepseek-v4-pro", "reasoning_details"},
      {"openrouter", "anthropic/claude-sonnet-4.5", std::nullopt},
      {"custom", "deepseek-v4-pro", "reasoning_content"},
      {"custom", "deepseek/deepseek-v4-pro", "reasoning_details"},
      {"openai", "gpt-5-mini", std::nullopt},
      {"openai", "gpt-4o", std::nullopt},
      {"azure", "gpt-5-mini", std::nullopt},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.provider + " " + r.model);
    openai.reset();
    openai.reply(ow::completion(
        ow::tool_calls_message(Json::array({ow::tool_call("call_1", "peek", R"({"path":"a"})")})),
        "tool_calls"));
    openai.reply(ow::completion(ow::text_message(R"({"findings": []})")));
    auto client = cd::create_conduit(config(r.provider, r.model));
    EXPECT_EQ(cd::as_tool_conduit(*client)
                  ->complete_with_tools(one_user(), tools, handlers, reviewer)
                  .text,
              R"({"findings": []})");
    ASSERT_EQ(openai.count(), 2u);
    const Json turn = openai.bodies()[1]["messages"][1];
    ASSERT_EQ(turn["role"], "assistant");
    for (const char* member : {"reasoning_details", "reasoning_content"}) {
      EXPECT_EQ(turn.contains(member), r.member == member) << member;
    }
  }
  // Anthropic: the route sends no thinking setting, so no thinking comes back to pass on.
  anthropic.reply(aw::message(Json::array({aw::tool_use_block("toolu_1", "peek", {{"path", "a"}})}),
                              "tool_use"));
  anthropic.reply_text(R"({"findings": []})");
  auto claude = cd::create_conduit(config("anthropic", "claude-sonnet-4-5-20250929"));
  EXPECT_EQ(
      cd::as_tool_conduit(*claude)->complete_with_tools(one_user(), tools, handlers, reviewer).text,
      R"({"findings": []})");
  ASSERT_EQ(anthropic.count(), 2u);
  EXPECT_FALSE(anthropic.bodies()[1].contains("thinking"));
}

TEST_F(ProviderLimitsTest, AConfiguredLimitAboveTheCapIsAConfigurationError) {
  struct Case {
    std::string provider, model;
    int64_t cap;
  };
  for (const Case& m :
       {Case{"openai", "gpt-4o", 16384}, Case{"anthropic", "claude-sonnet-4-5-20250929", 64000}}) {
    auto c = config(m.provider, m.model);
    const auto build = [&] { (void)cd::create_conduit(c); };
    c.ai_max_tokens = m.cap + 1;
    const std::string cap = std::to_string(m.cap);
    EXPECT_THAT(build, testing::ThrowsMessage<std::invalid_argument>(
                           testing::StrEq("ai.max_tokens is " + std::to_string(m.cap + 1) +
                                          ", but " + m.model + " writes at most " + cap +
                                          " tokens per reply: set ai.max_tokens (or "
                                          "AI_MAX_TOKENS) to " +
                                          cap + " or less")));
    c.ai_max_tokens = m.cap;
    EXPECT_NO_THROW(build()) << m.model;
    // The built-in default is no choice of the project's: it is brought under the cap instead.
    c.ai_max_tokens = praxo::core::tuning::DEFAULT_AI_MAX_TOKENS;
    EXPECT_NO_THROW(build()) << m.model;
  }
  EXPECT_EQ(openai.count() + anthropic.count(), 0u);
}

TEST_F(ProviderLimitsTest, ACutReplyIsReportedAsCut) {
  praxo::testing::LogCapture log{"praxo_core.core.conduit"};
  openai.reply(ow::completion(ow::text_message(R"({"status": "findings", "findi)"), "length"));
  cd::OpenAIConduit client(config("openai", "gpt-4o"), nullptr, options());
  (void)client.complete(one_user(), {.max_tokens = 300, .agent_name = "elvy"});
  (void)client.complete_with_tools(one_user(), Json::array(), {},
                                   {.max_tokens = 300, .agent_name = "tovi"});
  anthropic.reply(aw::message(Json::array({aw::text_block("{\"status\": ")}), "max_tokens"));
  cd::AnthropicClient claude(config("anthropic", "claude-sonnet-4-5-20250929"), nullptr, options());
  (void)claude.complete(one_user(), {.max_tokens = 200, .agent_name = "jorv"});
  EXPECT_THAT(log.with_prefix("WARNING"),
              ::testing::ElementsAre(
                  "WARNING [openai] reply cut at its token limit (finish_reason=length, limit 300 "
                  "tokens, agent elvy): the answer is incomplete; raise ai.max_tokens up to the "
                  "model's output cap or review a smaller change",
                  HasSubstr("[openai] reply cut at its token limit (finish_reason=length, limit "
                            "300 tokens, agent tovi)"),
                  HasSubstr("[anthropic] reply cut at its token limit (stop_reason=max_tokens, "
                            "limit 200 tokens, agent jorv)")));
}

// One 500, 502, 503, 529 or dropped connection does not lose a reviewer's answer, also without
// retry_on_rate_limit; a failure that persists ends after three attempts.
TEST_F(ProviderLimitsTest, TransientFailuresAreRetriedWithTheRateLimitBackOff) {
  const praxo::testing::ScriptedResponse failures[] = {
      ow::status(500, "The server had an error while processing your request."),
      ow::status(502, "Bad gateway."), ow::status(503, "The engine is currently overloaded."),
      ow::cut()};
  for (const auto& failure : failures) {
    openai.reset();
    clock = std::make_shared<praxo::testing::RecordingClock>();
    openai.push(failure);
    openai.reply_text("fine");
    cd::OpenAIConduit client(config("openai", "gpt-4o"), nullptr, options());
    praxo::testing::Shown shown;
    EXPECT_EQ(client.complete(one_user()).text, "fine");
    EXPECT_THAT(shown.take(), HasSubstr("[praxo] Provider error \u2014 retrying in 60s (attempt "
                                        "1/3)"));
    EXPECT_EQ(clock->waits(), std::vector<double>{60.0});
  }
  anthropic.push(aw::overloaded());
  anthropic.reply_text("fine");
  cd::AnthropicClient claude(config("anthropic", "claude-sonnet-4-5-20250929"), nullptr, options());
  praxo::testing::Shown shown;
  EXPECT_EQ(claude.complete(one_user()).text, "fine");
  EXPECT_THAT(shown.take(), HasSubstr("HTTP 529"));

  openai.reset();
  openai.push(ow::status(500, "still down"));
  cd::OpenAIConduit client(config("openai", "gpt-4o"), nullptr, options());
  praxo::testing::Shown again;
  EXPECT_THROW((void)client.complete(one_user()), cd::ProviderStatusError);
  EXPECT_THAT(again.take(), Not(HasSubstr("RATE LIMIT ERROR")));
  EXPECT_EQ(openai.count(), 3u);
  // A client error is the caller's to mend: no second attempt.
  openai.reset();
  openai.push(ow::status(400, "Invalid value", "invalid_request_error"));
  EXPECT_THROW((void)client.complete(one_user()), cd::ProviderStatusError);
  EXPECT_EQ(openai.count(), 1u);
}

// A hung service holds a call no longer than the configured agent time-out (a whole second here;
// the transport's own bound is ten minutes).
TEST_F(ProviderLimitsTest, EachRequestEndsByTheAgentTimeout) {
  auto c = config("openai", "gpt-4o");
  c.agent_timeout_seconds = 1;
  openai.push(ow::slow(ow::completion(ow::text_message("late")), std::chrono::milliseconds(3000)));
  cd::OpenAIConduit client(c, nullptr, options());
  EXPECT_EQ(client.connection().settings().request_timeout_seconds, 1.0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)client.complete(one_user()), cd::ProviderTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(openai.count(), 1u);  // a time-out is not retried

  c.agent_timeout_seconds = 90;
  EXPECT_EQ(cd::detail::request_timeout_seconds(c), 90.0);
  c.agent_timeout_seconds = 1800;
  EXPECT_EQ(cd::detail::request_timeout_seconds(c), 600.0);
  EXPECT_EQ(cd::AnthropicClient(c).connection().request_timeout_seconds(), 600.0);
}

// A provider that answers every request with a server error holds a call no longer than the
// call's deadline: the agent time-out from the call's start, the caller's own deadline or the
// end of the run the client is held to, whichever comes first. A wait that would end after it
// is not made.
TEST_F(ProviderLimitsTest, RetryWaitsEndByTheCallsDeadline) {
  struct Case {
    int64_t agent_timeout;
    std::optional<double> deadline;  // on the test clock, which starts at 0
    std::vector<double> waits;
    std::optional<double> run_end{};  // the client's budget; none: unbounded
  };
  const std::vector<Case> cases = {
      {5, std::nullopt, {}},
      {90, std::nullopt, {60.0}},
      {600, std::nullopt, {60.0, 120.0}},
      {600, 100.0, {60.0}},
      {600, 30.0, {}},
      {600, std::nullopt, {60.0}, 100.0},
      {600, 100.0, {}, 30.0},
      {90, std::nullopt, {}, 50.0},
      {600, 30.0, {}, 100.0},
  };
  for (const std::string provider : {"openai", "anthropic"}) {
    for (const Case& c : cases) {
      const std::string label = provider + " T=" + std::to_string(c.agent_timeout);
      openai.reset();
      anthropic.reset();
      openai.push(ow::status(503, "The engine is currently overloaded."));
      anthropic.push(aw::overloaded());
      clock = std::make_shared<praxo::testing::RecordingClock>();
      auto cfg = config(provider, provider == "openai" ? "gpt-4o" : "claude-sonnet-4-5-20250929");
      cfg.agent_timeout_seconds = c.agent_timeout;
      std::unique_ptr<cd::Conduit> client;
      if (provider == "openai") {
        client = std::make_unique<cd::OpenAIConduit>(cfg, nullptr, options());
      } else {
        client = std::make_unique<cd::AnthropicClient>(cfg, nullptr, options());
      }
      if (c.run_end) {
        cd::hand_budget(*client, praxo::support::RunBudget::until(
                                     praxo::support::steady_at(*c.run_end), clock));
      }
      praxo::testing::Shown shown;
      EXPECT_THROW((void)client->complete(one_user(), {.deadline = c.deadline}),
                   cd::ProviderStatusError)
          << label;
      (void)shown.take();
      EXPECT_EQ(clock->waits(), c.waits) << label;
      const std::size_t sent = provider == "openai" ? openai.count() : anthropic.count();
      EXPECT_EQ(sent, c.waits.size() + 1) << label;
    }
  }
}

// No request of a call outlives the call's deadline, whatever the agent time-out allows.
TEST_F(ProviderLimitsTest, EachRequestEndsByTheCallersDeadline) {
  openai.push(ow::slow(ow::completion(ow::text_message("late")), std::chrono::milliseconds(1500)));
  cd::OpenAIConduit client(config("openai", "gpt-4o"));
  const auto started = std::chrono::steady_clock::now();
  const double deadline = praxo::support::steady_seconds(started) + 0.3;
  EXPECT_THROW((void)client.complete(one_user(), {.deadline = deadline}), cd::ProviderTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
  // A deadline already passed sends nothing.
  EXPECT_THROW((void)client.complete(one_user(), {.deadline = deadline}), cd::ProviderTimeoutError);
  EXPECT_EQ(openai.count(), 1u);
}

TEST_F(ProviderLimitsTest, AReplyTooLargeToReadIsRefused) {
  // The same bound as the built-in 16 MiB, made small.
  openai.reply(ow::completion(ow::text_message(std::string(4096, 'x'))));
  cd::OpenAIConduit client(config("openai", "gpt-4o"), nullptr, {clock, 1024});
  EXPECT_THAT([&] { (void)client.complete(one_user()); },
              testing::ThrowsMessage<cd::ProviderResponseError>(
                  HasSubstr("openai returned a reply too large to read")));
  EXPECT_EQ(openai.count(), 1u);
}

}  // namespace
