// This executable does not link the tool-use module: a tool-using call must find it beside the
// client library, load it and run the conversation through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/metrics.hpp"
#include "tests/conduit/helpers.hpp"
#include "tests/fakes/anthropic_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace cd = praxo::core::conduit;
namespace aw = praxo::testing::anthropic_wire;
namespace ow = praxo::testing::openai_wire;
using cd::Json;

// A fresh process starts without hooks (ctest runs each test alone); run together, the second
// test finds the loops that the first one loaded.
class LazyRelayTest : public praxo::testing::TempHomeTest {
 protected:
  std::atomic<int> tool_calls{0};
  cd::ToolHandlers handlers() {
    return {{"peek", [this](const Json& input) {
               ++tool_calls;
               return cd::ToolResult{"contents of " + input.value("path", std::string("?")), false};
             }}};
  }
  const Json tools = Json::array(
      {{{"name", "peek"},
        {"description", "read a file"},
        {"input_schema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}});
  const Json messages = Json::array({{{"role", "user"}, {"content", "review"}}});
};

TEST_F(LazyRelayTest, AnthropicConversationLoadsTheLoopOnFirstUse) {
  praxo::testing::AnthropicFake fake;
  temp().env().set("PRAXO_ANTHROPIC_BASE_URL", fake.base_url());
  fake.reply(aw::message(Json::array({aw::tool_use_block("toolu_1", "peek", {{"path", "a.py"}})}),
                         "tool_use", aw::usage(100, 10)));
  fake.push(aw::ok(aw::message(Json::array({aw::text_block("{\"findings\": []}")}), "end_turn",
                               aw::usage(300, 20))));
  auto metrics = std::make_shared<praxo::core::metrics::CapturingMetricsCollector>();
  cd::AnthropicClient client(praxo::testing::provider_config("anthropic", "claude"), metrics);
  const auto result =
      client.complete_with_tools(messages, tools, handlers(), {.agent_name = "elvy"});
  EXPECT_EQ(result.text, "{\"findings\": []}");
  EXPECT_EQ(tool_calls.load(), 1);
  ASSERT_EQ(fake.count(), 2u);
  const Json second = fake.bodies()[1];
  EXPECT_EQ(second["messages"].back()["content"][0]["tool_use_id"], "toolu_1");
  EXPECT_EQ(second["tools"], tools);
  EXPECT_EQ(metrics->events.size(), 1u);
  EXPECT_NE(cd::relay_hooks().anthropic, nullptr);
}

TEST_F(LazyRelayTest, ChatCompletionsConversationLoadsTheLoopOnFirstUse) {
  praxo::testing::OpenAIFake fake;
  fake.reply(ow::completion(
      ow::tool_calls_message(Json::array({ow::tool_call("call_1", "peek", R"({"path": "b.py"})")})),
      "tool_calls"));
  fake.push(ow::ok(ow::completion(ow::text_message("done"))));
  auto config = praxo::testing::provider_config("openai", "gpt-4o");
  config.base_url = fake.base_url();
  cd::OpenAIConduit client(config);
  const auto result = client.complete_with_tools(messages, tools, handlers(), {});
  EXPECT_EQ(result.text, "done");
  EXPECT_EQ(tool_calls.load(), 1);
  ASSERT_EQ(fake.count(), 2u);
  EXPECT_EQ(fake.bodies()[1]["messages"].back(),
            (Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "contents of b.py"}}));
}

}  // namespace
