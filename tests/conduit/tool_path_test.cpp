// The tool path of the clients: what they hand to relay's loops through the hooks (stand-in
// loops registered here), and what happens when no loop can be found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/metrics.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/clock.hpp"
#include "tests/conduit/helpers.hpp"
#include "tests/fakes/anthropic_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace cd = praxo::core::conduit;
using cd::Json;
using ::testing::HasSubstr;

// What the stand-in loops saw, and what they do: each call pops the next outcome (a rate-limit
// error when true).
struct Seen {
  std::vector<cd::AnthropicRelayArgs> anthropic;
  std::vector<cd::OpenAIRelayArgs> openai;
  std::vector<const void*> connections;
  std::vector<bool> rate_limited;
};
Seen seen;

void maybe_rate_limit() {
  if (!seen.rate_limited.empty()) {
    const bool limited = seen.rate_limited.front();
    seen.rate_limited.erase(seen.rate_limited.begin());
    if (limited)
      throw cd::RateLimitError("x rate limit exceeded (HTTP 429): busy", "x", 429, "busy");
  }
}

cd::CompletionResult anthropic_loop(const cd::AnthropicConnection& c,
                                    const cd::AnthropicRelayArgs& a) {
  seen.anthropic.push_back(a);
  seen.connections.push_back(&c);
  maybe_rate_limit();
  return {"anthropic loop", cd::TokenUsage(1, 2)};
}

cd::CompletionResult openai_loop(const cd::ChatCompletionsConnection& c,
                                 const cd::OpenAIRelayArgs& a) {
  seen.openai.push_back(a);
  seen.connections.push_back(&c);
  maybe_rate_limit();
  return {"openai loop", cd::TokenUsage(3, 4)};
}

const Json TOOLS =
    Json::array({{{"name", "peek"}, {"description", "d"}, {"input_schema", Json::object()}}});

cd::ToolHandlers handlers() {
  return {{"peek", [](const Json&) { return cd::ToolResult{"content", false}; }}};
}

Json one_user() { return Json::array({{{"role", "user"}, {"content", "review"}}}); }

Json three_state_output() {
  return {{"format", {{"type", "json_schema"}, {"schema", {{"type", "object"}}}}}};
}

class ToolPathTest : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    seen = Seen{};
    saved_hooks = cd::detail::current_relay_hooks();
    cd::register_relay_hooks({&anthropic_loop, &openai_loop});
    temp().env().set("PRAXO_ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
    metrics = std::make_shared<praxo::core::metrics::CapturingMetricsCollector>();
  }
  void TearDown() override {
    cd::register_relay_hooks(saved_hooks);
    TempHomeTest::TearDown();
  }
  cd::ClientOptions options(double now = 0.0) {
    clock = std::make_shared<praxo::testing::RecordingClock>(now);
    return {clock};
  }
  praxo::core::tuning::Tuning config(const std::string& provider, const std::string& model,
                                     bool retry = false) {
    auto c = praxo::testing::provider_config(provider, model);
    c.base_url = "http://127.0.0.1:9/v1";
    c.azure_endpoint = "http://127.0.0.1:9";
    c.retry_on_rate_limit = retry;
    return c;
  }
  std::shared_ptr<praxo::core::metrics::CapturingMetricsCollector> metrics;
  std::shared_ptr<praxo::testing::RecordingClock> clock;
  cd::RelayHooks saved_hooks;
};

TEST_F(ToolPathTest, AnthropicHandsTheWholeConversationToItsLoop) {
  cd::AnthropicClient client(config("anthropic", "claude-sonnet-4-5-20250929"), metrics, options());
  const auto result = client.complete_with_tools(one_user(), TOOLS, handlers(),
                                                 {.system = Json("sys"),
                                                  .agent_name = "elvy",
                                                  .output_config = three_state_output(),
                                                  .reasoning_enabled = true,
                                                  .deadline = -5.0});
  EXPECT_EQ(result.text, "anthropic loop");
  ASSERT_EQ(seen.anthropic.size(), 1u);
  const auto& a = seen.anthropic[0];
  EXPECT_EQ(a.model, "claude-sonnet-4-5-20250929");
  EXPECT_EQ(a.call.messages, one_user());
  EXPECT_EQ(a.call.tools, TOOLS);
  EXPECT_EQ(a.call.tool_handlers.count("peek"), 1u);
  EXPECT_EQ(a.call.options.max_iterations, 5);
  EXPECT_EQ(a.call.options.max_tokens, 4096);
  EXPECT_DOUBLE_EQ(a.call.options.temperature, 0.3);
  EXPECT_EQ(a.call.options.system, Json("sys"));
  EXPECT_EQ(a.call.options.agent_name, "elvy");
  EXPECT_EQ(a.metrics, metrics);
  EXPECT_EQ(a.call.options.output_config, three_state_output());
  EXPECT_FALSE(a.tool_result_bytes_cap);
  EXPECT_EQ(seen.connections[0], &client.connection());

  (void)client.complete_with_tools(one_user(), TOOLS, handlers(),
                                   {.max_iterations = 0, .max_tokens = 900, .temperature = 0.2});
  EXPECT_EQ(seen.anthropic[1].call.options.max_iterations, 0);
  EXPECT_EQ(seen.anthropic[1].call.options.max_tokens, 900);
  EXPECT_FALSE(seen.anthropic[1].call.options.output_config);
}

TEST_F(ToolPathTest, ARateLimitRunsTheWholeConversationAgain) {
  cd::AnthropicClient client(config("anthropic", "m", true), metrics, options());
  seen.rate_limited = {true, true, false};
  praxo::testing::Shown shown;
  EXPECT_EQ(client.complete_with_tools(one_user(), TOOLS, handlers(), {}).text, "anthropic loop");
  EXPECT_THAT(shown.take(), HasSubstr("(attempt 2/3): busy"));
  EXPECT_EQ(seen.anthropic.size(), 3u);
  EXPECT_EQ(seen.anthropic[2].call.messages, one_user());
  EXPECT_EQ(clock->waits(), (std::vector<double>{60.0, 120.0}));
}

TEST_F(ToolPathTest, RetryWaitStopsAtTheCallersDeadline) {
  cd::OpenAIConduit client(config("openai", "gpt-4o", true), metrics, options(100.0));
  seen.rate_limited = {true, false};
  praxo::testing::Shown shown;
  EXPECT_THROW((void)client.complete_with_tools(one_user(), TOOLS, handlers(), {.deadline = 130.0}),
               cd::RateLimitError);
  EXPECT_THAT(shown.take(), HasSubstr("RATE LIMIT ERROR"));
  EXPECT_TRUE(clock->waits().empty());
  EXPECT_EQ(seen.openai.size(), 1u);
}

// A client held to a run's budget hands its loop the earlier of the caller's deadline and the
// run's end, so the turns, their requests and the waits between attempts all end with the run.
TEST_F(ToolPathTest, AConversationEndsByTheRunsEndWhenThatComesFirst) {
  struct Case {
    std::optional<double> caller;
    std::optional<double> run_end;  // none: an unbounded budget
    std::optional<double> handed;
  };
  const std::vector<Case> cases = {
      {42.5, 30.0, 30.0},
      {20.0, 30.0, 20.0},
      {std::nullopt, 30.0, 30.0},
      {42.5, std::nullopt, 42.5},
  };
  for (const Case& c : cases) {
    seen = Seen{};
    std::vector<std::unique_ptr<cd::ToolConduit>> clients;
    clients.push_back(
        std::make_unique<cd::AnthropicClient>(config("anthropic", "m"), metrics, options()));
    clients.push_back(
        std::make_unique<cd::OpenAIConduit>(config("openai", "gpt-4o"), metrics, options()));
    for (const auto& client : clients) {
      const auto budget =
          c.run_end ? praxo::support::RunBudget::until(praxo::support::steady_at(*c.run_end), clock)
                    : praxo::support::RunBudget{};
      cd::hand_budget(*client, budget);
      (void)client->complete_with_tools(one_user(), TOOLS, handlers(), {.deadline = c.caller});
    }
    ASSERT_EQ(seen.anthropic.size(), 1u);
    ASSERT_EQ(seen.openai.size(), 1u);
    EXPECT_EQ(seen.anthropic[0].call.options.deadline, c.handed);
    EXPECT_EQ(seen.openai[0].call.options.deadline, c.handed);
  }
}

TEST_F(ToolPathTest, OpenAIDriverSettlesKnobsAndFormats) {
  cd::OpenAIConduit client(config("openai", "acme/not-in-catalog"), metrics, options());
  (void)client.complete_with_tools(one_user(), TOOLS, handlers(),
                                   {.agent_name = "jorv",
                                    .output_config = three_state_output(),
                                    .reasoning_enabled = true,
                                    .deadline = 42.5});
  ASSERT_EQ(seen.openai.size(), 1u);
  const auto& a = seen.openai[0];
  EXPECT_EQ(a.model, "acme/not-in-catalog");
  EXPECT_EQ(a.provider_label, "openai");
  EXPECT_EQ(a.call.options.max_iterations, 5);
  EXPECT_EQ(a.call.options.max_tokens, 4096);
  EXPECT_EQ(a.tool_choice_first_turn, "auto");
  EXPECT_EQ(
      a.response_format,
      (Json{
          {"type", "json_schema"},
          {"json_schema",
           {{"name", "findings_response"}, {"strict", true}, {"schema", {{"type", "object"}}}}}}));
  EXPECT_FALSE(a.extra_body);
  EXPECT_FALSE(a.response_format_override);
  EXPECT_EQ(a.call.options.deadline, 42.5);
  EXPECT_EQ(a.call.options.agent_name, "jorv");
  EXPECT_EQ(a.metrics, metrics);
  EXPECT_FALSE(a.finalize_reserve);

  (void)client.complete_with_tools(one_user(), TOOLS, handlers(), {.max_tokens = 1500});
  EXPECT_EQ(seen.openai[1].call.options.max_tokens, 1500);
  EXPECT_FALSE(seen.openai[1].response_format);
}

TEST_F(ToolPathTest, OutputConfigToResponseFormat) {
  cd::CustomGatewayClient client(config("custom", "gpt-4o"), metrics, options());
  const Json schema = {{"type", "object"}};
  struct Case {
    Json output_config;
    std::optional<Json> response_format;
  };
  const Case cases[] = {
      {{{"format", {{"type", "json_schema"}, {"schema", schema}, {"name", "verdict"}}}},
       Json{{"type", "json_schema"},
            {"json_schema", {{"name", "verdict"}, {"strict", true}, {"schema", schema}}}}},
      {{{"format", {{"type", "json_object"}}}}, std::nullopt},
      {{{"format", {{"type", "json_schema"}}}}, std::nullopt},
      {{{"format", nullptr}}, std::nullopt},
      {{{"format", false}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    seen.openai.clear();
    (void)client.complete_with_tools(one_user(), TOOLS, handlers(),
                                     {.output_config = c.output_config});
    ASSERT_EQ(seen.openai.size(), 1u);
    EXPECT_EQ(seen.openai[0].response_format, c.response_format) << c.output_config;
  }
}

TEST_F(ToolPathTest, ReasoningKnobsReachTheLoopExceptOnAzure) {
  const char* model = "deepseek/deepseek-v4-pro";
  for (const std::string provider : {"openai", "openrouter", "custom", "azure"}) {
    seen.openai.clear();
    auto client = cd::create_conduit(config(provider, model), metrics);
    auto* tools = cd::as_tool_conduit(*client);
    ASSERT_NE(tools, nullptr);
    (void)tools->complete_with_tools(
        one_user(), TOOLS, handlers(),
        {.output_config = three_state_output(), .reasoning_enabled = true});
    (void)tools->complete_with_tools(one_user(), TOOLS, handlers(), {});
    ASSERT_EQ(seen.openai.size(), 2u);
    const auto& on = seen.openai[0];
    // A call asked to reason gets room for its reasoning beyond the model's default.
    EXPECT_EQ(on.call.options.max_tokens, provider == "azure" ? 16384 : cd::REASONING_MIN_TOKENS)
        << provider;
    EXPECT_EQ(seen.openai[1].call.options.max_tokens, 16384) << provider;
    if (provider == "azure") {
      EXPECT_FALSE(on.extra_body);
      EXPECT_FALSE(on.response_format_override);
    } else {
      EXPECT_EQ(on.extra_body, (Json{{"reasoning", {{"effort", "high"}, {"exclude", false}}}}))
          << provider;
      EXPECT_EQ(on.response_format_override, (Json{{"type", "json_object"}})) << provider;
    }
    EXPECT_TRUE(on.response_format);
    EXPECT_FALSE(seen.openai[1].extra_body);
    EXPECT_FALSE(seen.openai[1].response_format_override);
  }
}

TEST_F(ToolPathTest, WithoutAToolUseModuleTheCallFailsClearly) {
  cd::register_relay_hooks({});
  EXPECT_THAT([] { (void)cd::detail::load_relay_hooks("/nonexistent/libpraxo_relay.so"); },
              testing::ThrowsMessage<cd::RelayUnavailableError>(testing::StartsWith(
                  "Tool-using calls are unavailable: the tool-use module could not be "
                  "loaded (")));
  // A library that loads but registers nothing.
  EXPECT_THAT(
      [] { (void)cd::detail::load_relay_hooks("libm.so.6"); },
      testing::ThrowsMessage<cd::RelayUnavailableError>(HasSubstr("registered no tool-use loops")));

  cd::register_relay_hooks({&anthropic_loop, &openai_loop});
  EXPECT_EQ(cd::detail::load_relay_hooks("/nonexistent").openai, &openai_loop);
}

}  // namespace
