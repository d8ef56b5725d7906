// The OpenAI-compatible tool-use loop against a loopback fake of the chat-completions interface:
// first-turn tool choice, tool turns, invalid arguments, the turn cap, the deadline and the
// finalize request's time-out, usage and metrics; and a client's tool-using call reaching it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "praxo_core/core/metrics.hpp"
#include "praxo_core/core/relay.hpp"
#include "praxo_core/core/tools/hunt.hpp"
#include "praxo_core/core/tools/peek.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/clock.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace relay = praxo::core::relay;
namespace conduit = praxo::core::conduit;
namespace wire = praxo::testing::openai_wire;
using praxo::core::metrics::CapturingMetricsCollector;
using praxo::core::tools::peek::PeekTool;
using relay::Json;
using relay::ToolResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the relay loop against a scripted local server. A test queues replies on the fake, adjusts
// the shared arguments, calls run(), and then checks the result, the request bodies the fake kept,
// the log lines and the metrics. Deadlines are measured on a manual clock that tool handlers push
// forward, so long waits cost no real time; the HTTP time-out itself still runs in real time.
// Resetting the fake clears its requests but not the collected metrics, which add up over the runs
// of one test.
class OpenAIRelayTest : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    temp().write("src/app.ts", "export const app = 1;\n");
    // The path set holds this one file, so peek refuses any other path with an error result. Some
    // tests below rely on that refusal.
    peek_ =
        std::make_shared<PeekTool>(temp().work(), praxo::core::tools::peek::PathSet{"src/app.ts"});
    args_.model = "gpt-test";
    args_.call.messages = Json::array({Json{{"role", "user"}, {"content", "review this"}}});
    args_.call.tools = Json::array({PeekTool::tool_definition()});
    // The lambda owns a share of the tool, so the handler map can be copied or outlive the
    // fixture's pointer.
    args_.call.tool_handlers["peek"] = [p = peek_](const Json& in) { return p->call(in); };
    args_.call.options.max_iterations = 5;
    args_.call.options.max_tokens = 1000;
    args_.provider_label = "openrouter";
    args_.metrics = metrics_;
    args_.clock = clock_;
  }
  relay::CompletionResult run() { return relay::openai_relay(connection_, args_); }
  // Seconds on the manual clock, the same scale as options.deadline. A deadline built from the
  // real clock would have no relation to it.
  [[nodiscard]] double now() const { return praxo::support::steady_seconds(clock_->monotonic()); }
  // Appending one by one keeps a single call an array of one element; brace initialisation of JSON
  // can otherwise be read as a copy or as an object.
  static Json calls(std::initializer_list<Json> list) {
    Json out = Json::array();
    for (const Json& c : list) out.push_back(c);
    return out;
  }
  // The default usage, 10 input and 5 output tokens, is what tests see when they do not pass their
  // own.
  static Json tool_reply(const Json& tool_calls, Json usage = wire::usage(10, 5)) {
    return wire::completion(wire::tool_calls_message(tool_calls), "tool_calls", std::move(usage));
  }

  // Has to stay above connection_, whose initialiser asks the fake for its URL; members are
  // initialised in the order they are declared.
  praxo::testing::OpenAIFake fake_;
  conduit::ChatCompletionsConnection connection_{
      "test-key", {.provider_tag = "openrouter", .url = fake_.base_url() + "/chat/completions"}};
  std::shared_ptr<PeekTool> peek_;
  std::shared_ptr<CapturingMetricsCollector> metrics_ =
      std::make_shared<CapturingMetricsCollector>();
  conduit::OpenAIRelayArgs args_;
  // Moved on by 1000 seconds, so the monotonic reading starts at 1000. The deadline log lines
  // below contain that number.
  std::shared_ptr<praxo::support::ManualClock> clock_ = [] {
    auto clock = std::make_shared<praxo::support::ManualClock>(std::chrono::system_clock::now());
    clock->advance(std::chrono::seconds(1000));
    return clock;
  }();
};

TEST_F(OpenAIRelayTest, FirstTurnToolChoice) {
  // The value is checked before anything is sent, which is why the fake has counted no request
  // after the throw.
  args_.tool_choice_first_turn = "maybe";
  EXPECT_THAT([&] { (void)run(); },
              ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(
                  "tool_choice_first_turn must be one of ['auto', 'none', 'required'], got "
                  "'maybe'.")));
  EXPECT_EQ(fake_.count(), 0u);

  struct Case {
    std::string choice;
    std::optional<Json> extra_body;
    bool first_has_choice;
  };
  // The choice is sent when it is "required" or "none" and the extra body has no reasoning member;
  // an empty extra body makes no difference. With reasoning, or with "auto", the key is left out
  // altogether.
  const std::vector<Case> cases = {
      {"required", std::nullopt, true},
      {"none", Json::object(), true},
      {"required", Json{{"reasoning", {{"effort", "high"}}}}, false},
      {"auto", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    // Drops the requests of the case before, so the count of two bodies below belongs to this run
    // alone.
    fake_.reset();
    fake_.push(
        wire::ok(tool_reply(calls({wire::tool_call("c1", "peek", R"({"path":"src/app.ts"})")}))));
    fake_.push(wire::ok(wire::completion(wire::text_message("done"))));
    args_.tool_choice_first_turn = c.choice;
    args_.extra_body = c.extra_body;
    // A call that reasons gets the room its client asks for; reasoning spends the limit first.
    const bool reasons = c.extra_body && c.extra_body->contains("reasoning");
    args_.call.options.max_tokens = reasons ? conduit::REASONING_MIN_TOKENS : 1000;
    EXPECT_EQ(run().text, "done");
    auto bodies = fake_.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].contains("tool_choice"), c.first_has_choice);
    if (c.first_has_choice) {
      EXPECT_EQ(bodies[0]["tool_choice"], c.choice);
    }
    // The choice holds for the first turn only. Were "required" repeated, the model would be made
    // to call a tool again and could not give its final answer.
    EXPECT_FALSE(bodies[1].contains("tool_choice"));
    // The reasoning knob travels as a top-level member of every request.
    EXPECT_EQ(bodies[0].contains("reasoning"), c.extra_body && c.extra_body->contains("reasoning"));
    // The members of extra_body are merged into the request; the wrapper's own name must not reach
    // the provider.
    EXPECT_FALSE(bodies[0].contains("extra_body"));
  }
}

TEST_F(OpenAIRelayTest, AnswerAtOnce) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  // The system blocks arrive as a single message, their texts joined with a space and
  // cache_control dropped: "a" and "b" become "a b".
  args_.call.options.system = Json::array(
      {Json{{"type", "text"}, {"text", "a"}, {"cache_control", {{"type", "ephemeral"}}}},
       Json{{"type", "text"}, {"text", "b"}}});
  args_.response_format = Json{{"type", "json_schema"}};
  Json message = wire::text_message("{\"status\": \"clean\"}");
  message["reasoning_details"] = Json::array({Json{{"type", "reasoning.text"}, {"text", "r"}}});
  fake_.reply(wire::completion(message, "stop", wire::usage(120, 30, 100)));
  auto result = run();
  EXPECT_EQ(result.text, "{\"status\": \"clean\"}");
  EXPECT_EQ(result.reasoning_details, message["reasoning_details"]);
  // 100 of the 120 input tokens were read from the cache. They go to the fourth field, and the
  // input count stays at 120 without subtracting them.
  EXPECT_EQ(result.usage, conduit::TokenUsage(120, 30, 0, 100));
  Json body = fake_.last_body();
  EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", "a b"}}));
  EXPECT_EQ(body["tools"][0]["type"], "function");
  EXPECT_EQ(body["tools"][0]["function"]["name"], "peek");
  EXPECT_EQ(body["response_format"], *args_.response_format);
  EXPECT_EQ(body["max_tokens"], 1000);
  // content_len is 19, the length of {"status": "clean"} with its braces, quotes and space.
  EXPECT_THAT(log.with_prefix("INFO [relay-final]"),
              ElementsAre("INFO [relay-final] agent=? finish_reason=stop content_len=19 "
                          "reasoning_details_len=1"));
  // The keys appear in the order of the request body, so this line also pins that order and shows
  // that no tool_choice was sent.
  EXPECT_THAT(log.with_prefix("INFO [relay-wire]"),
              ElementsAre("INFO [relay-wire] agent=? iter=0 keys=['model', 'messages', 'tools', "
                          "'max_tokens', 'temperature', 'response_format'] extra_body=None "
                          "response_format={'type': 'json_schema'}"));
  ASSERT_EQ(metrics_->events.size(), 1u);
  EXPECT_EQ(metrics_->events[0].provider, "openrouter");
  EXPECT_EQ(metrics_->events[0].cache_read_tokens, 100);
}

TEST_F(OpenAIRelayTest, ToolCallsInvalidArgumentsAndUnknownTools) {
  std::atomic<int> handler_calls{0};
  args_.call.tool_handlers["count"] = [&](const Json& in) {
    ++handler_calls;
    return ToolResult{"args=" + praxo::support::dumps(in), false};
  };
  // Six calls in one turn, each ending differently: a good read, JSON without its closing brace,
  // empty arguments, an unknown tool, an array in place of an object, and a path outside the set.
  // One bad call must not stop the others from being answered.
  fake_.push(wire::ok(tool_reply(calls({
      wire::tool_call("c1", "peek", R"({"path": "src/app.ts"})"),
      wire::tool_call("c2", "count", R"({"path": "src/app.ts")"),
      wire::tool_call("c3", "count", ""),
      wire::tool_call("c4", "grep", "{}"),
      wire::tool_call("c5", "peek", R"(["src/app.ts"])"),
      wire::tool_call("c6", "peek", R"({"path": "README.md"})"),
  }))));
  fake_.push(wire::ok(wire::completion(wire::text_message("done"))));
  EXPECT_EQ(run().text, "done");
  // Of the two calls to count, c2 fails in parsing and never reaches the handler; c3 does.
  EXPECT_EQ(handler_calls.load(), 1);

  Json messages = fake_.bodies()[1]["messages"];
  // The user message, the assistant message with its calls, and six tool results make eight. Each
  // call id needs its answer in the next request, so failures are reported as tool messages too.
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_TRUE(messages[1]["content"].is_null());
  EXPECT_EQ(messages[1]["tool_calls"].size(), 6u);
  // Skips the user and assistant messages, so index 0 is the answer to c1.
  auto tool_message = [&](std::size_t i) { return messages[i + 2]; };
  EXPECT_EQ(
      tool_message(0),
      (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "export const app = 1;\n"}}));
  EXPECT_THAT(tool_message(1)["content"].get<std::string>(),
              ::testing::MatchesRegex("Error: tool arguments were not valid JSON \\([^)]+\\)\\. "
                                      "Please retry with a syntactically valid JSON object\\."));
  // The reason in brackets is kept short: the position the parser reports is not passed on to the
  // model.
  EXPECT_THAT(tool_message(1)["content"].get<std::string>(), ::testing::Not(HasSubstr("column")));
  // An empty argument string counts as an empty object, not as invalid JSON, and the handler runs.
  EXPECT_EQ(tool_message(2)["content"], "args={}");
  EXPECT_EQ(tool_message(3)["content"],
            "Error: tool 'grep' is not available. Available tools: ['count', 'peek']");
  // An array is valid JSON, so it passes the argument parsing and is turned down one step later,
  // by the dispatcher's error result.
  EXPECT_EQ(tool_message(4)["content"],
            "Error invoking 'peek': TypeError: execute() argument after ** must be a mapping, not "
            "list");
  EXPECT_THAT(tool_message(5)["content"].get<std::string>(),
              HasSubstr("not in this PR's file set"));
}

TEST_F(OpenAIRelayTest, TurnLimitForcesFinalize) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  // Both permitted turns are spent on tool calls, so a third request has to close the
  // conversation.
  args_.call.options.max_iterations = 2;
  args_.call.options.agent_name = "tovi";
  args_.response_format = Json{{"type", "json_schema"}};
  args_.response_format_override = Json{{"type", "json_object"}};
  fake_.push(
      wire::ok(tool_reply(calls({wire::tool_call("a", "peek", R"({"path":"src/app.ts"})")}))));
  fake_.push(wire::ok(tool_reply(calls({wire::tool_call("b", "peek", R"({"path":"src/app.ts"})")}),
                                 wire::usage(100, 20, 60))));
  // The closing reply carries a tool call although tool use was forbidden. Its text is taken, and
  // the call is only named in the log.
  Json finalize_message =
      wire::tool_calls_message(calls({wire::tool_call("z", "hunt", "{}")}), "x");
  fake_.push(wire::ok(wire::completion(finalize_message, "stop", wire::usage(150, 10, 90))));
  auto result = run();
  EXPECT_EQ(result.text, "x");
  // The closing reply is added to the last turn's usage and not to the sum of all turns: 100 + 150
  // input, 20 + 10 output, 60 + 90 cached. The first turn's 10 and 5 are not in it, or the input
  // would be 260.
  EXPECT_EQ(result.usage, conduit::TokenUsage(250, 30, 0, 150));

  auto bodies = fake_.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The override replaces response_format on all three requests, the closing one included.
  for (const Json& b : bodies) EXPECT_EQ(b["response_format"], *args_.response_format_override);
  // The closing request keeps the tools, which a Claude model needs to read the tool history,
  // and forbids their use.
  EXPECT_EQ(bodies[2]["tools"], bodies[1]["tools"]);
  EXPECT_EQ(bodies[2]["tool_choice"], "none");
  EXPECT_EQ(bodies[2]["messages"].back(),
            (Json{{"role", "user"}, {"content", std::string(relay::FINALIZE_PROMPT)}}));
  // The prefix has no closing bracket on purpose: it matches both the [relay-finalize] line and
  // the [relay-finalize-outcome] line.
  EXPECT_THAT(
      log.with_prefix("INFO [relay-finalize"),
      ElementsAre("INFO [relay-finalize] agent=tovi provider=openrouter iterations=2 "
                  "max=2 \u2014 issuing tool-free finalize call to surface findings "
                  "synthesised so far",
                  "INFO [relay-finalize-outcome] agent=tovi provider=openrouter "
                  "finish_reason=stop text_len=1 blocks=[text(1), tool_call(name='hunt')]"));
  EXPECT_EQ(metrics_->events.at(0).agent_name, "tovi");
}

TEST_F(OpenAIRelayTest, FinalizeWithoutTextAndNoTurns) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  args_.call.options.max_iterations = 1;
  fake_.push(
      wire::ok(tool_reply(calls({wire::tool_call("a", "peek", R"({"path":"src/app.ts"})")}))));
  // A reply with neither text nor usage, stopped by the length limit. The run still returns
  // normally, with an empty text and a warning in place of the info line.
  fake_.push(wire::ok(wire::completion(wire::text_message(std::nullopt), "length", std::nullopt)));
  auto result = run();
  EXPECT_EQ(result.text, "");
  EXPECT_THAT(log.with_prefix("WARNING [relay-finalize-outcome]"),
              ElementsAre("WARNING [relay-finalize-outcome] agent=? provider=openrouter "
                          "finish_reason=length text_len=0 blocks=[(none)] \u2014 finalize call "
                          "produced no text; the no-tools safety net did not recover findings"));
  // Without usage on the finalize reply, the last turn's stays.
  EXPECT_EQ(result.usage, conduit::TokenUsage(10, 5));

  fake_.reset();
  // With no turns permitted there is nothing to summarise, so not even the closing request is
  // sent. The result is empty with zero usage.
  args_.call.options.max_iterations = 0;
  auto none = run();
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.usage, conduit::TokenUsage());
  EXPECT_EQ(fake_.count(), 0u);
  // Each of the two runs recorded one event, also the one that sent nothing.
  EXPECT_EQ(metrics_->events.size(), 2u);
}

TEST_F(OpenAIRelayTest, DeadlineReachedBeforeTheFirstTurn) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  args_.call.options.deadline = now() + 20.0;  // within the 30-second reserve
  fake_.reply(wire::completion(wire::text_message("late but fine")));
  auto result = run();
  EXPECT_EQ(result.text, "late but fine");
  ASSERT_EQ(fake_.count(), 1u);
  // The reserve is used up before turn 0, but 20 seconds do remain, so the closing request is sent
  // as the first and only one: the user message followed by the finalize prompt.
  Json body = fake_.last_body();
  EXPECT_EQ(body["tool_choice"], "none");
  EXPECT_EQ(body["messages"].size(), 2u);
  EXPECT_THAT(log.with_prefix("INFO [deadline-"),
              ElementsAre("INFO [deadline-check] agent=? iter=0 deadline=1020.000 "
                          "time_now=1000.000 remain=20.000",
                          "INFO [deadline-exceeded] agent=? iter=0 \u2014 breaking to finalize"));
}

TEST_F(OpenAIRelayTest, DeadlinePassingDuringToolsStopsTheTurns) {
  // The deadline is at 1100 and the tool moves the clock to 1075. The 25 seconds left are less
  // than the 30-second reserve, so the next request is the closing one, though the turn cap of 5
  // is far off.
  args_.call.options.deadline = now() + 100.0;
  int turns_seen = 0;
  args_.call.tool_handlers["slow"] = [&](const Json&) {
    ++turns_seen;
    clock_->advance(std::chrono::seconds(75));  // the tool eats most of the time left
    return ToolResult{"ok", false};
  };
  fake_.push(wire::ok(tool_reply(calls({wire::tool_call("a", "slow", "{}")}))));
  fake_.push(wire::ok(wire::completion(wire::text_message("summary"))));
  auto result = run();
  EXPECT_EQ(result.text, "summary");
  EXPECT_EQ(turns_seen, 1);
  auto bodies = fake_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["tool_choice"], "none");
}

TEST_F(OpenAIRelayTest, FinalizeTimeoutIsTheTimeLeftWhenItIsSent) {
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  args_.call.options.deadline = now() + 1000.0;
  // One turn is enough to go straight from the slow tool to the finalize request.
  args_.call.options.max_iterations = 1;
  // The turn's tool runs until two seconds are left: the finalize request may take two seconds,
  // not the thousand that were left before the turn.
  args_.call.tool_handlers["slow"] = [&](const Json&) {
    clock_->advance(std::chrono::seconds(998));
    return ToolResult{"ok", false};
  };
  fake_.push(wire::ok(tool_reply(calls({wire::tool_call("a", "slow", "{}")}))));
  // The reply takes three real seconds against a limit of two: the deadline is at 2000 and the
  // tool leaves the clock at 1998. A limit worked out before the turn would let this reply through
  // and the test would see "too late" as its result.
  fake_.push(wire::slow(wire::completion(wire::text_message("too late")),
                        std::chrono::milliseconds(3000)));
  EXPECT_THAT([&] { (void)run(); },
              ::testing::ThrowsMessage<conduit::ProviderTimeoutError>(
                  ::testing::StartsWith("openrouter request timed out (timeout): ")));
  EXPECT_THAT(log.with_prefix("WARNING [finalize-timeout]"),
              ElementsAre(::testing::StartsWith("WARNING [finalize-timeout] agent=? \u2014 HTTP "
                                                "timeout fired (")));
  // A conversation that ends in an exception records no metrics event, even though its first turn
  // succeeded.
  EXPECT_TRUE(metrics_->events.empty());
}

// The deadline may be the run's end: once a tool has used it up, no finalize request goes out
// with a grace period of its own; the conversation ends as timed out.
TEST_F(OpenAIRelayTest, NothingIsSentOnceTheDeadlineHasPassed) {
  // The deadline is at 1100 and the tool moves the clock to 1150, so no time is left at all. That
  // differs from the test where 25 seconds remained and a closing request was still allowed.
  args_.call.options.deadline = now() + 100.0;
  args_.call.tool_handlers["slow"] = [&](const Json&) {
    clock_->advance(std::chrono::seconds(150));
    return ToolResult{"ok", false};
  };
  fake_.push(wire::ok(tool_reply(calls({wire::tool_call("a", "slow", "{}")}))));
  // Queued so that a request sent by mistake would succeed and be noticed; the count of one shows
  // it was never asked for.
  fake_.push(wire::ok(wire::completion(wire::text_message("after the end"))));
  EXPECT_THAT([&] { (void)run(); },
              ::testing::ThrowsMessage<conduit::ProviderTimeoutError>(
                  ::testing::StrEq("openrouter request timed out (timeout): the call's deadline "
                                   "passed before it was sent")));
  EXPECT_EQ(fake_.count(), 1u);
}

TEST_F(OpenAIRelayTest, ToolsSeeTheDeadlineLessTheReserve) {
  args_.call.options.deadline = now() + 100.0;
  // Stays empty if the tool finds no deadline, and the assertion after the run then fails.
  std::optional<double> seconds_left;
  args_.call.tool_handlers["probe"] = [&](const Json&) {
    auto d = praxo::core::tools::peek::current_deadline();
    if (d) {
      // The tools' deadline is a point on the real steady clock, while the option was set on the
      // manual one. The loop therefore has to carry over the time remaining, not the raw value.
      seconds_left = std::chrono::duration<double>(*d - std::chrono::steady_clock::now()).count();
    }
    return ToolResult{"ok", false};
  };
  fake_.push(wire::ok(tool_reply(calls({wire::tool_call("a", "probe", "{}")}))));
  fake_.push(wire::ok(wire::completion(wire::text_message("done"))));
  (void)run();
  ASSERT_TRUE(seconds_left);
  // 100 seconds less the 30-second reserve is 70. The tolerance covers the real time that passes
  // between setting the deadline and reading it.
  EXPECT_NEAR(*seconds_left, 70.0, 5.0);
  // The deadline is in force only while the loop runs its tools; left behind, it would limit later
  // calls on this thread.
  EXPECT_FALSE(praxo::core::tools::peek::current_deadline());
}

TEST_F(OpenAIRelayTest, ProviderErrorsEndTheConversation) {
  fake_.push(
      wire::ok(tool_reply(calls({wire::tool_call("a", "peek", R"({"path":"src/app.ts"})")}))));
  // The failure comes after a successful tool turn. The loop neither retries nor returns a partial
  // result: the status and the body text go into the exception.
  fake_.push(wire::status(500, "boom"));
  EXPECT_THAT([&] { (void)run(); }, ::testing::ThrowsMessage<conduit::ProviderStatusError>(
                                        ::testing::StrEq("openrouter API error (HTTP 500): boom")));
  EXPECT_TRUE(metrics_->events.empty());
}

TEST_F(OpenAIRelayTest, AToolCallThatIsNotAnObjectIsAMalformedReply) {
  // A string, a number and an array stand where an object is expected. Such an entry has no id to
  // answer to, so it ends the run as a provider error and not as a tool message.
  for (const Json& entry : {Json("peek"), Json(7), Json::array({1})}) {
    fake_.reset();
    fake_.reply(tool_reply(calls({entry})));
    EXPECT_THAT([&] { (void)run(); },
                ::testing::ThrowsMessage<conduit::ProviderResponseError>(::testing::StrEq(
                    "openrouter returned a malformed reply: a tool call that is not an object")))
        << entry;
  }
  EXPECT_TRUE(metrics_->events.empty());
}

TEST_F(OpenAIRelayTest, MergedUsageSaturates) {
  args_.call.options.max_iterations = 1;
  // Adding the closing reply's 9 would pass the 64-bit limit for both input and cached tokens, and
  // signed overflow is undefined in C++. Those two stay at INT64_MAX, while the output is a plain
  // 2 + 1 = 3.
  fake_.push(wire::ok(tool_reply(calls({wire::tool_call("a", "peek", R"({"path":"src/app.ts"})")}),
                                 wire::usage(INT64_MAX - 5, 2, INT64_MAX))));
  fake_.push(wire::ok(wire::completion(wire::text_message("done"), "stop", wire::usage(9, 1, 9))));
  const auto result = run();
  EXPECT_EQ(result.usage, relay::TokenUsage(INT64_MAX, 3, 0, INT64_MAX));
}

// A model that thinks before it calls tools refuses the next turn unless each earlier tool-call
// message carries the reasoning it came with. The fake holds to that in both of its forms.
TEST_F(OpenAIRelayTest, TheFakeRefusesAToolTurnWithoutItsReasoning) {
  const Json call = wire::tool_call("c1", "peek", R"({"path":"src/app.ts"})");
  struct Form {
    const char* route;
    Json request;  // what makes the call a thinking one
    const char* member;
  };
  // The fake tells the forms apart by the request: a reasoning member brings back
  // reasoning_details, while the second model name alone brings back reasoning_content.
  const Form forms[] = {
      {"OpenRouter",
       {{"model", "deepseek/deepseek-v4-pro"}, {"reasoning", {{"effort", "high"}}}},
       "reasoning_details"},
      {"DeepSeek", {{"model", "deepseek-v4-pro"}}, "reasoning_content"},
  };
  const std::string words =
      "The `reasoning_content` in the thinking mode must be passed back to "
      "the API.";
  for (const Form& form : forms) {
    SCOPED_TRACE(form.route);
    fake_.reset();
    fake_.push(wire::ok(tool_reply(calls({call}))));
    fake_.push(wire::ok(wire::completion(wire::text_message("done"))));
    Json first = form.request;
    first["messages"] = Json::array({{{"role", "user"}, {"content", "review"}}});
    first["max_tokens"] = conduit::REASONING_MIN_TOKENS;
    // Goes through the connection without the loop, so what is tested here is the fake's own rule,
    // on which the loop's tests depend.
    const Json reply = connection_.create_chat_completion(first)["choices"][0]["message"];
    ASSERT_TRUE(reply.contains(form.member));

    Json back = reply;  // the assistant message as it came, then as a loop that drops reasoning
    // The plain "reasoning" member is not needed on the way back: the copy without it is the one
    // accepted at the end.
    back.erase("reasoning");
    Json bare = back;
    bare.erase(form.member);
    Json changed = back;
    // The altered value keeps the JSON type of its member, a string or an array, so it is refused
    // for its content and not for its shape.
    changed[form.member] = form.member == std::string("reasoning_content")
                               ? Json("something else")
                               : Json::array({{{"type", "reasoning.text"}, {"text", "x"}}});
    // Builds the second turn: the first request, then the given assistant message and the answer
    // to its call c1.
    auto next = [&](const Json& assistant) {
      Json body = first;
      body["messages"].push_back(assistant);
      body["messages"].push_back({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "x"}});
      return body;
    };
    for (const Json& assistant : {bare, changed}) {
      try {
        (void)connection_.create_chat_completion(next(assistant));
        // Reached only if the request was accepted; a refusal jumps to the handler below.
        ADD_FAILURE() << "taken: " << assistant;
      } catch (const conduit::ProviderStatusError& e) {
        EXPECT_EQ(e.status(), 400);
        const Json error = (*e.body())["error"];
        // The OpenRouter form wraps the upstream error: its own message is general, and the real
        // one sits in metadata.raw as JSON text that has to be parsed a second time.
        if (form.member == std::string("reasoning_details")) {
          EXPECT_EQ(error["message"], "Provider returned error");
          EXPECT_EQ(Json::parse(error["metadata"]["raw"].get<std::string>())["error"]["message"],
                    words);
        } else {
          EXPECT_EQ(error["message"], words);
        }
      }
    }
    // The unchanged message is accepted. It also gets the queued "done", so the two refusals
    // before it took nothing from the queue.
    EXPECT_EQ(connection_.create_chat_completion(next(back))["choices"][0]["message"]["content"],
              "done");
  }
  // Without thinking nothing is asked back.
  fake_.reset();
  fake_.push(wire::ok(wire::completion(wire::text_message("done"))));
  // The same tool history without reasoning, but for a model and a request that do not think, is
  // accepted.
  Json plain = {
      {"model", "gpt-4o"},
      {"messages", Json::array({{{"role", "user"}, {"content", "go"}},
                                wire::tool_calls_message(calls({call})),
                                {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "x"}}})}};
  EXPECT_EQ(connection_.create_chat_completion(plain)["choices"][0]["message"]["content"], "done");
}

// The reasoning of every tool-call turn goes back with that turn, in the member and the form it
// came in, on every later request of the conversation; a final answer's reasoning is the result's.
TEST_F(OpenAIRelayTest, ReasoningGoesBackWithItsToolCalls) {
  // Two entries with different members, one of them opaque data with an id. A loop that kept only
  // the text, or rebuilt the entries, would fail the exact comparison below.
  const Json encrypted = Json::array(
      {{{"type", "reasoning.text"},
        {"text", "look at app.ts"},
        {"format", "unknown"},
        {"index", 0}},
       {{"type", "reasoning.encrypted"}, {"data", "gAAAAB=="}, {"id", "rs_1"}, {"index", 1}}});
  struct Case {
    const char* name;
    std::string model;
    std::optional<Json> extra_body;
    const char* member;
    std::optional<Json> scripted;  // reasoning the first reply carries; else the fake's own
  };
  const Case cases[] = {
      {"OpenRouter", "deepseek/deepseek-v4-pro", Json{{"reasoning", {{"effort", "high"}}}},
       "reasoning_details", std::nullopt},
      {"OpenRouter, encrypted", "deepseek/deepseek-v4-pro",
       Json{{"reasoning", {{"effort", "high"}}}}, "reasoning_details", encrypted},
      {"DeepSeek-compatible gateway", "deepseek-v4-pro", std::nullopt, "reasoning_content",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reset();
    args_.model = c.model;
    args_.extra_body = c.extra_body;
    args_.call.options.max_tokens = conduit::REASONING_MIN_TOKENS;
    Json first = wire::tool_calls_message(
        calls({wire::tool_call("t1", "peek", R"({"path":"src/app.ts"})")}));
    // Only the first reply is scripted; the second leaves its reasoning to the fake, as do the
    // cases without a script.
    if (c.scripted) first[c.member] = *c.scripted;
    fake_.push(wire::ok(wire::completion(first, "tool_calls")));
    // The path "x" is not in peek's set, so this call gets an error result. The turn still counts
    // as a tool turn and its reasoning must be kept.
    fake_.push(wire::ok(tool_reply(calls({wire::tool_call("t2", "peek", R"({"path":"x"})")}))));
    fake_.push(wire::ok(wire::completion(wire::text_message("done"))));
    const auto result = run();
    EXPECT_EQ(result.text, "done");
    const auto bodies = fake_.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    const Json& last = bodies[2]["messages"];
    ASSERT_EQ(last.size(), 5u);
    // The last request holds the user message, then an assistant and a tool message for each of
    // two turns. The assistant messages are therefore at 1 and 3.
    for (const std::size_t at : {std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(last[at]["role"], "assistant");
      EXPECT_TRUE(last[at].contains(c.member)) << at;
      EXPECT_FALSE(last[at].contains("reasoning")) << at;
    }
    if (c.scripted) {
      EXPECT_EQ(last[1][c.member], *c.scripted);
    }
    // Earlier turns are sent again as they were.
    EXPECT_EQ(bodies[1]["messages"][1], last[1]);
  }
  // The tool-free request that closes a conversation at its turn cap carries them too.
  fake_.reset();
  args_.model = "deepseek/deepseek-v4-pro";
  args_.extra_body = Json{{"reasoning", {{"effort", "high"}}}};
  // After one tool turn the next request is the closing one; its message 1 is that turn's
  // assistant message.
  args_.call.options.max_iterations = 1;
  fake_.push(wire::ok(tool_reply(calls({wire::tool_call("t3", "peek", R"({"path":"x"})")}))));
  fake_.push(wire::ok(wire::completion(wire::text_message("closed"))));
  EXPECT_EQ(run().text, "closed");
  const Json finalize = fake_.last_body();
  EXPECT_EQ(finalize["tool_choice"], "none");
  EXPECT_TRUE(finalize["messages"][1].contains("reasoning_details"));
}

}  // namespace

namespace {

// The provider clients reach the loops through the hooks this library fills when it loads.
TEST_F(OpenAIRelayTest, ClientToolCallsRunThroughTheLoops) {
  // The clients call the loops through these function pointers, so an empty hook would leave
  // complete_with_tools without a loop to run.
  conduit::RelayHooks hooks = conduit::relay_hooks();
  EXPECT_EQ(hooks.anthropic, &relay::anthropic_relay);
  ASSERT_NE(hooks.openai, nullptr);

  praxo::core::tuning::Tuning config;
  config.provider = "openai";
  config.api_key = "test-key";
  // Given without the /chat/completions path that the fixture's own connection spells out.
  config.base_url = fake_.base_url();
  config.model = "gpt-test-model";
  conduit::OpenAIConduit client(config, metrics_);
  fake_.push(
      wire::ok(tool_reply(calls({wire::tool_call("a", "peek", R"({"path":"src/app.ts"})")}))));
  fake_.push(wire::ok(wire::completion(wire::text_message("reviewed"))));
  // Fresh options, not the fixture's, so the run uses the default limits with just an agent name
  // set.
  conduit::ToolCallOptions options;
  options.agent_name = "fesk";
  auto result = client.complete_with_tools(args_.call.messages, args_.call.tools,
                                           args_.call.tool_handlers, options);
  EXPECT_EQ(result.text, "reviewed");
  ASSERT_EQ(fake_.count(), 2u);
  // Message 2 is the tool result, after the user and assistant messages. The file's text there
  // shows that the handler passed to the client was really run by the loop.
  EXPECT_EQ(fake_.bodies()[1]["messages"][2]["content"], "export const app = 1;\n");
  ASSERT_EQ(metrics_->events.size(), 1u);
  EXPECT_EQ(metrics_->events[0].agent_name, "fesk");
  // The label comes from the client's configuration and not from the fixture's "openrouter"
  // arguments, which this call does not use.
  EXPECT_EQ(metrics_->events[0].provider, "openai");
}

}  // namespace
