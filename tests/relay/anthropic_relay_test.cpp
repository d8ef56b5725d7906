// The Anthropic tool-use loop against a loopback fake of the Messages interface: turns, echo,
// the moving cache marker, the byte cap, the finalize call, usage and metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/core/metrics.hpp"
#include "praxo_core/core/relay.hpp"
#include "praxo_core/core/tools/peek.hpp"
#include "tests/fakes/anthropic_fake.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace relay = praxo::core::relay;
namespace wire = praxo::testing::anthropic_wire;
using praxo::core::conduit::AnthropicConnection;
using praxo::core::conduit::AnthropicRelayArgs;
using praxo::core::conduit::TokenUsage;
using praxo::core::metrics::CapturingMetricsCollector;
using praxo::core::tools::peek::PeekTool;
using relay::Json;
using relay::ToolResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Json kMarker = Json{{"type", "ephemeral"}, {"ttl", "1h"}};

class AnthropicRelayTest : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    temp().write("src/app.ts", "export const app = 1;\n");
    peek_ =
        std::make_shared<PeekTool>(temp().work(), praxo::core::tools::peek::PathSet{"src/app.ts"});
    args_.model = "claude-test";
    args_.call.messages = Json::array({Json{{"role", "user"}, {"content", "review this"}}});
    args_.call.tools = Json::array({PeekTool::tool_definition()});
    args_.call.tool_handlers["peek"] = [p = peek_](const Json& in) { return p->call(in); };
    args_.call.options.max_iterations = 5;
    args_.metrics = metrics_;
  }
  relay::CompletionResult run() { return relay::anthropic_relay(connection_, args_); }
  static Json peek_call(const std::string& id, const std::string& path) {
    return wire::tool_use_block(id, "peek", Json{{"path", path}});
  }
  static Json tool_turn(Json blocks, Json usage = wire::usage(10, 5)) {
    return wire::message(std::move(blocks), "tool_use", std::move(usage));
  }
  // Every tool-result block of a request body, in order.
  static std::vector<Json> tool_results(const Json& body) {
    std::vector<Json> out;
    for (const Json& entry : body["messages"]) {
      if (entry["role"] != "user" || !entry["content"].is_array()) continue;
      for (const Json& block : entry["content"]) {
        if (block.value("type", "") == "tool_result") out.push_back(block);
      }
    }
    return out;
  }
  static int markers(const Json& body) {
    int n = 0;
    for (const Json& r : tool_results(body)) n += r.contains("cache_control") ? 1 : 0;
    return n;
  }

  praxo::testing::AnthropicFake fake_;
  AnthropicConnection connection_{"test-key", fake_.base_url()};
  std::shared_ptr<PeekTool> peek_;
  std::shared_ptr<CapturingMetricsCollector> metrics_ =
      std::make_shared<CapturingMetricsCollector>();
  AnthropicRelayArgs args_;
};

TEST_F(AnthropicRelayTest, FinalAnswerAtOnce) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  fake_.reply(wire::message(Json::array({wire::text_block("ab"), wire::text_block("cd")}),
                            "end_turn", wire::usage(100, 20, 3, 4)));
  auto result = run();
  EXPECT_EQ(result.text, "abcd");
  EXPECT_EQ(result.usage, TokenUsage(100, 20, 3, 4));
  EXPECT_EQ(result.reasoning_details, std::nullopt);
  EXPECT_EQ(fake_.count(), 1u);
  Json body = fake_.last_body();
  EXPECT_EQ(body["model"], "claude-test");
  EXPECT_EQ(body["tools"], args_.call.tools);
  EXPECT_FALSE(body.contains("system"));
  EXPECT_FALSE(body.contains("output_config"));
  EXPECT_THAT(
      log.lines(),
      ElementsAre("DEBUG [relay-iter] agent=? iter=1/5 msgs=1",
                  "INFO [relay-done] agent=? iterations=1 stop_reason=end_turn text_len=4"));
  ASSERT_EQ(metrics_->events.size(), 1u);
  const auto& e = metrics_->events[0];
  EXPECT_EQ(e.event_type, "agent_call");
  EXPECT_EQ(e.provider, "anthropic");
  EXPECT_EQ(e.model, "claude-test");
  EXPECT_EQ(e.agent_name, std::nullopt);
  EXPECT_EQ(std::tie(e.input_tokens, e.output_tokens, e.cache_creation_tokens, e.cache_read_tokens),
            std::make_tuple(100, 20, 3, 4));
  EXPECT_THAT(e.timestamp, ::testing::EndsWith("+00:00"));
}

TEST_F(AnthropicRelayTest, FinalAnswerWithoutText) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  args_.call.options.agent_name = "elvy";
  fake_.reply(wire::message(Json::array({peek_call("t1", "src/app.ts")}), "end_turn"));
  auto result = run();
  EXPECT_EQ(result.text, "");
  EXPECT_THAT(log.with_prefix("WARNING [relay-empty-text]"),
              ElementsAre("WARNING [relay-empty-text] agent=elvy stop_reason=end_turn "
                          "blocks=[tool_use(name='peek', input={'path': 'src/app.ts'})] "
                          "n_blocks=1 \u2014 final response carried no text content"));
  EXPECT_EQ(metrics_->events.at(0).agent_name, "elvy");
}

TEST_F(AnthropicRelayTest, ToolTurnEchoAndMarker) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  fake_.push(wire::ok(tool_turn(Json::array(
      {wire::thinking_block("hmm"), wire::text_block("look"), peek_call("t1", "src/app.ts"),
       peek_call("t2", "README.md"), wire::tool_use_block("t3", "peek", Json{{"paths", 1}})}))));
  fake_.push(wire::ok(wire::message(Json::array({wire::text_block("done")}))));
  const Json caller_messages = args_.call.messages;
  auto result = run();
  EXPECT_EQ(result.text, "done");
  EXPECT_EQ(args_.call.messages, caller_messages);
  ASSERT_EQ(fake_.count(), 2u);

  Json second = fake_.bodies()[1]["messages"];
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0], caller_messages[0]);
  EXPECT_EQ(
      second[1],
      (Json{{"role", "assistant"},
            {"content", Json::array({Json{{"type", "text"}, {"text", "look"}},
                                     peek_call("t1", "src/app.ts"), peek_call("t2", "README.md"),
                                     wire::tool_use_block("t3", "peek", Json{{"paths", 1}})})}}));
  const Json& results = second[2]["content"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (Json{{"type", "tool_result"},
                              {"tool_use_id", "t1"},
                              {"content", "export const app = 1;\n"},
                              {"is_error", false},
                              {"cache_control", kMarker}}));
  EXPECT_EQ(results[1]["is_error"], true);
  EXPECT_THAT(results[1]["content"].get<std::string>(), HasSubstr("not in this PR's file set"));
  EXPECT_EQ(
      results[2]["content"],
      "Error invoking 'peek': TypeError: execute() got an unexpected keyword argument 'paths'");
  EXPECT_EQ(markers(fake_.bodies()[1]), 1);

  EXPECT_EQ(log.with_prefix("INFO [tool-call]").size(), 1u);
  EXPECT_EQ(log.with_prefix("WARNING [tool-call-error]").size(), 2u);
}

TEST_F(AnthropicRelayTest, MarkerMovesToTheNewestSuccessfulResult) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  // A caller entry that already carries a stale marker loses it too. (The service takes a tool
  // result only as the answer to a tool use of the turn before.)
  args_.call.messages.push_back(
      Json{{"role", "assistant"},
           {"content", Json::array({wire::tool_use_block("old", "peek", {{"path", "a"}})})}});
  args_.call.messages.push_back(Json{{"role", "user"},
                                     {"content", Json::array({Json{{"type", "tool_result"},
                                                                   {"tool_use_id", "old"},
                                                                   {"content", "x"},
                                                                   {"cache_control", kMarker}}})}});
  fake_.push(wire::ok(tool_turn(Json::array({peek_call("a", "src/app.ts")}))));
  fake_.push(
      wire::ok(tool_turn(Json::array({peek_call("b", "src/app.ts"), peek_call("c", "nope")}))));
  fake_.push(wire::ok(tool_turn(Json::array({peek_call("d", "nope")}))));
  fake_.push(wire::ok(wire::message(Json::array({wire::text_block("ok")}))));
  const Json before = args_.call.messages;
  run();
  auto bodies = fake_.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(markers(bodies[0]), 1);  // the caller's own, untouched before the first turn
  auto marked = [](const Json& body) {
    std::vector<std::string> ids;
    for (const Json& r : tool_results(body)) {
      if (r.contains("cache_control")) ids.push_back(r["tool_use_id"]);
    }
    return ids;
  };
  EXPECT_THAT(marked(bodies[1]), ElementsAre("a"));
  EXPECT_THAT(marked(bodies[2]), ElementsAre("b"));  // c failed: the newest success is b
  EXPECT_THAT(marked(bodies[3]), ElementsAre());     // an all-error turn marks nothing
  EXPECT_EQ(args_.call.messages, before);
}

TEST_F(AnthropicRelayTest, ByteCapForcesFinalize) {
  for (int64_t payload : {79999, 80000}) {
    SCOPED_TRACE(payload);
    fake_.reset();
    praxo::testing::LogCapture log{"praxo_core.core.relay"};
    // é is two bytes: the cap counts UTF-8 bytes.
    std::string content = std::string(static_cast<std::size_t>(payload) - 2, 'x') + "\u00e9";
    args_.call.tool_handlers["big"] = [content](const Json&) { return ToolResult{content, false}; };
    fake_.push(
        wire::ok(tool_turn(Json::array({wire::tool_use_block("a", "big", Json::object())}))));
    fake_.push(wire::ok(wire::message(Json::array({wire::text_block("final")}))));
    auto result = run();
    EXPECT_EQ(result.text, "final");
    Json last = fake_.last_body();
    EXPECT_EQ(fake_.count(), 2u);
    // Only the finalize request forbids the tools.
    EXPECT_EQ(last.contains("tool_choice"), payload == 80000);
    if (payload == 80000) {
      EXPECT_THAT(log.with_prefix("WARNING [relay-cap-fired]"),
                  ElementsAre("WARNING [relay-cap-fired] agent=? cumulative_bytes=80000 "
                              "cap=80000 iteration=1/5 \u2014 forcing finalize"));
    }
  }
}

TEST_F(AnthropicRelayTest, TurnLimitForcesFinalize) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  args_.call.options.max_iterations = 2;
  args_.call.options.agent_name = "jorv";
  args_.call.options.system = "be terse";
  args_.call.options.output_config =
      Json{{"format", {{"type", "json_schema"}, {"schema", Json::object()}}}};
  fake_.push(wire::ok(tool_turn(Json::array({peek_call("a", "src/app.ts")}), wire::usage(100, 1))));
  fake_.push(
      wire::ok(tool_turn(Json::array({peek_call("b", "src/app.ts")}), wire::usage(200, 2, 7, 9))));
  fake_.push(wire::ok(
      wire::message(Json::array({wire::text_block("{}")}), "end_turn", wire::usage(50, 3, 1, 1))));
  auto result = run();
  EXPECT_EQ(result.text, "{}");
  // The last turn's usage plus the finalize response's, not the sum over all turns.
  EXPECT_EQ(result.usage, TokenUsage(250, 5, 8, 10));

  auto bodies = fake_.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const Json& b : bodies) {
    EXPECT_EQ(b["system"], Json::array({Json{{"type", "text"}, {"text", "be terse"}}}));
    EXPECT_EQ(b["output_config"], args_.call.options.output_config);
  }
  const Json& finalize = bodies[2];
  // The history holds tool-use blocks: the definitions stay, their use is forbidden.
  EXPECT_EQ(finalize["tools"], args_.call.tools);
  EXPECT_EQ(finalize["tool_choice"], (Json{{"type", "none"}}));
  EXPECT_FALSE(bodies[1].contains("tool_choice"));
  const Json& last_entry = finalize["messages"].back();
  EXPECT_EQ(last_entry["role"], "user");
  EXPECT_EQ(last_entry["content"][0]["type"], "tool_result");
  EXPECT_EQ(last_entry["content"].back(),
            (Json{{"type", "text"}, {"text", std::string(relay::FINALIZE_PROMPT)}}));
  EXPECT_THAT(log.with_prefix("INFO [relay-finalize"),
              ElementsAre("INFO [relay-finalize] agent=jorv iterations=2 max=2 \u2014 issuing "
                          "tool-free finalize call to surface findings synthesised so far",
                          "INFO [relay-finalize-outcome] agent=jorv stop_reason=end_turn "
                          "text_len=2 blocks=[text(2)]"));
  EXPECT_THAT(log.with_prefix("INFO [relay-done]"),
              ElementsAre("INFO [relay-done] agent=jorv iterations=3 stop_reason=end_turn "
                          "text_len=2"));
}

TEST_F(AnthropicRelayTest, FinalizeWithoutTextAndStillCallingTools) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  args_.call.options.max_iterations = 1;
  args_.call.options.system =
      Json::array({Json{{"type", "text"}, {"text", "diff"}, {"cache_control", kMarker}},
                   Json{{"type", "text"}, {"text", "prompt"}}});
  fake_.push(wire::ok(tool_turn(Json::array({peek_call("a", "src/app.ts")}))));
  fake_.push(wire::ok(tool_turn(Json::array({wire::thinking_block("t"), peek_call("b", "x")}))));
  auto result = run();
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(fake_.last_body()["system"], *args_.call.options.system);
  EXPECT_THAT(log.with_prefix("WARNING [relay-finalize-outcome]"),
              ElementsAre("WARNING [relay-finalize-outcome] agent=? stop_reason=tool_use "
                          "text_len=0 blocks=[thinking(ThinkingBlock), tool_use(name='peek')] "
                          "\u2014 finalize call produced no text; the no-tools safety net did "
                          "not recover findings"));
  EXPECT_THAT(log.with_prefix("WARNING [relay-max-iterations]"),
              ElementsAre("WARNING [relay-max-iterations] agent=? iterations=2 max=1 "
                          "stop_reason=tool_use text_len=0 \u2014 loop terminated mid-tool-use; "
                          "model never produced a final answer"));
  EXPECT_EQ(metrics_->events.size(), 1u);
}

TEST_F(AnthropicRelayTest, NoTurnsAllowed) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  args_.call.options.max_iterations = 0;
  auto result = run();
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.usage, TokenUsage());
  EXPECT_EQ(fake_.count(), 0u);
  EXPECT_THAT(log.lines(),
              ElementsAre("INFO [relay-done] agent=? iterations=0 stop_reason=? text_len=0"));
  ASSERT_EQ(metrics_->events.size(), 1u);
  EXPECT_EQ(metrics_->events[0].input_tokens, 0);
}

TEST_F(AnthropicRelayTest, ProviderErrorsEndTheConversation) {
  fake_.push(wire::ok(tool_turn(Json::array({peek_call("a", "src/app.ts")}))));
  fake_.push(wire::server_error());
  EXPECT_THROW(run(), praxo::core::conduit::ProviderError);
  EXPECT_TRUE(metrics_->events.empty());
}

TEST_F(AnthropicRelayTest, UsageCountsOutOfRangeEndTheConversationAsAProviderError) {
  for (const char* usage : {R"({"input_tokens": 1e300, "output_tokens": 1})",
                            R"({"input_tokens": 1, "output_tokens": 18446744073709551615})"}) {
    fake_.reset();
    Json reply = wire::message(Json::array({wire::text_block("done")}), "end_turn");
    reply["usage"] = Json::parse(usage);
    fake_.reply(reply);
    EXPECT_THAT([&] { (void)run(); },
                ::testing::Throws<praxo::core::conduit::ProviderResponseError>())
        << usage;
  }
  // The sum of the last turn and the finalize request holds at the largest count.
  fake_.reset();
  args_.call.options.max_iterations = 1;
  Json turn = tool_turn(Json::array({peek_call("a", "src/app.ts")}));
  turn["usage"] = wire::usage(INT64_MAX, 1);
  fake_.push(wire::ok(turn));
  fake_.push(
      wire::ok(wire::message(Json::array({wire::text_block("x")}), "end_turn", wire::usage(5, 1))));
  EXPECT_EQ(run().usage.input_tokens, INT64_MAX);
  EXPECT_EQ(metrics_->events.size(), 1u);
}

}  // namespace
