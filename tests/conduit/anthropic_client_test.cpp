#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/metrics.hpp"
#include "tests/conduit/helpers.hpp"
#include "tests/fakes/anthropic_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace cd = praxo::core::conduit;
namespace aw = praxo::testing::anthropic_wire;
using cd::Json;
using praxo::core::metrics::CapturingMetricsCollector;
using praxo::core::metrics::NullMetricsCollector;
using ::testing::HasSubstr;
using ::testing::Not;

const char* MODEL = "claude-sonnet-4-5-20250929";

Json one_user(const std::string& text) {
  return Json::array({{{"role", "user"}, {"content", text}}});
}

class AnthropicClientTest : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    temp().env().set("PRAXO_ANTHROPIC_BASE_URL", fake.base_url());
    metrics = std::make_shared<CapturingMetricsCollector>();
  }
  cd::AnthropicClient client(bool retry = false) {
    auto config = praxo::testing::provider_config("anthropic", MODEL);
    config.retry_on_rate_limit = retry;
    return cd::AnthropicClient(config, metrics, {clock});
  }
  praxo::testing::AnthropicFake fake;
  std::shared_ptr<CapturingMetricsCollector> metrics;
  std::shared_ptr<praxo::testing::RecordingClock> clock =
      std::make_shared<praxo::testing::RecordingClock>();
};

TEST_F(AnthropicClientTest, SendsTheMessagesRequestWithItsHeaders) {
  fake.reply_text("looks fine");
  auto c = client();
  const auto result = c.complete(one_user("review this"));
  EXPECT_EQ(result.text, "looks fine");
  EXPECT_FALSE(result.reasoning_details);

  ASSERT_EQ(fake.count(), 1u);
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.path, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), praxo::testing::TEST_KEY);
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(request.has_header("authorization"));
  EXPECT_THAT(request.header("content-type"), HasSubstr("application/json"));
  EXPECT_EQ(fake.last_body(), (Json{{"model", MODEL},
                                    {"messages", one_user("review this")},
                                    {"max_tokens", 4096},
                                    {"temperature", 0.3}}));
}

TEST_F(AnthropicClientTest, SystemPromptForms) {
  fake.reply_text("ok");
  auto c = client();
  Json marked = {{"type", "text"}, {"text", "diff"}, {"cache_control", cd::CACHE_CONTROL_1H}};
  Json blocks = Json::array({marked, {{"type", "text"}, {"text", "prompt"}}});
  Json messages = Json::array(
      {{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "x"}}})}}});

  (void)c.complete(messages, {.system = Json("be brief")});
  EXPECT_EQ(fake.last_body()["system"], Json::array({{{"type", "text"}, {"text", "be brief"}}}));
  (void)c.complete(messages, {.system = blocks});
  EXPECT_EQ(fake.last_body()["system"], blocks);
  EXPECT_EQ(fake.last_body()["messages"], messages);  // no marker added
  (void)c.complete(messages);
  EXPECT_FALSE(fake.last_body().contains("system"));
}

TEST_F(AnthropicClientTest, CacheKeyAndReasoningChangeNothing) {
  fake.reply_text("ok");
  auto c = client();
  (void)c.complete(one_user("x"), {.max_tokens = 100, .temperature = 0.2});
  (void)c.complete(
      one_user("x"),
      {.max_tokens = 100, .temperature = 0.2, .cache_key = "abc", .reasoning_enabled = true});
  const auto bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0]["max_tokens"], 100);
  EXPECT_EQ(bodies[0]["temperature"], 0.2);
}

TEST_F(AnthropicClientTest, FirstBlockTextUsageAndOneMetricsEvent) {
  praxo::testing::ChannelCapture channel{&praxo::core::switchboard::Log::ilbra()};
  Json usage = {{"input_tokens", 3}, {"output_tokens", 391}};  // no cache counts
  fake.reply(aw::message(Json::array({aw::text_block("first"), aw::text_block("second")}),
                         "end_turn", usage));
  auto c = client();
  const auto result = c.complete(one_user("x"), {.agent_name = "elvy"});
  EXPECT_EQ(result.text, "first");
  EXPECT_EQ(result.usage, cd::TokenUsage(3, 391, 0, 0));
  ASSERT_EQ(metrics->events.size(), 1u);
  const auto& e = metrics->events[0];
  EXPECT_EQ(e.event_type, "agent_call");
  EXPECT_EQ(e.agent_name, "elvy");
  EXPECT_EQ(e.provider, "anthropic");
  EXPECT_EQ(e.model, MODEL);
  EXPECT_EQ(e.input_tokens, 3);
  EXPECT_EQ(e.output_tokens, 391);
  EXPECT_EQ(e.cache_creation_tokens, 0);
  EXPECT_THAT(e.timestamp, testing::EndsWith("+00:00"));
  EXPECT_THAT(channel.text(),
              HasSubstr("[anthropic] cache_creation=0 cache_read=0 input=3 output=391"));

  fake.reset();
  fake.reply(
      aw::message(Json::array({aw::text_block("x")}), "end_turn", aw::usage(5, 6, 1111, 22)));
  const auto cached = c.complete(one_user("x"));
  EXPECT_EQ(cached.usage, cd::TokenUsage(5, 6, 1111, 22));
  ASSERT_EQ(metrics->events.size(), 2u);
  EXPECT_FALSE(metrics->events[1].agent_name);
  EXPECT_EQ(metrics->events[1].cache_creation_tokens, 1111);
  EXPECT_EQ(metrics->events[1].cache_read_tokens, 22);
}

TEST_F(AnthropicClientTest, RateLimitWithoutRetryAdvisesAndFails) {
  fake.push(aw::rate_limited({{"retry-after", "7"}}));
  auto c = client(false);
  praxo::testing::Shown shown;
  try {
    (void)c.complete(one_user("x"));
    FAIL() << "no error";
  } catch (const cd::RateLimitError& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("429"));
    EXPECT_EQ(e.header("Retry-After"), "7");
    EXPECT_EQ((*e.body())["error"]["type"], "rate_limit_error");
  }
  const std::string out = shown.take();
  EXPECT_THAT(out, HasSubstr("  Reason : This request would exceed the rate limit"));
  EXPECT_TRUE(clock->waits().empty());
  EXPECT_TRUE(metrics->events.empty());
  EXPECT_EQ(fake.count(), 1u);
}

TEST_F(AnthropicClientTest, RateLimitWithRetryTriesThreeTimes) {
  fake.push(aw::rate_limited());
  fake.push(aw::rate_limited({{"retry-after", aw::HTTP_DATE}}));
  fake.reply_text("finally");
  auto c = client(true);
  praxo::testing::Shown shown;
  EXPECT_EQ(c.complete(one_user("x")).text, "finally");
  const std::string out = shown.take();
  EXPECT_THAT(out, HasSubstr("retrying in 60s (attempt 1/3)"));
  EXPECT_THAT(out, HasSubstr("retrying in 120s (attempt 2/3)"));
  EXPECT_EQ(clock->waits(), (std::vector<double>{60.0, 120.0}));
  EXPECT_EQ(fake.count(), 3u);
  EXPECT_EQ(metrics->events.size(), 1u);
}

// Transient failures (5xx, 529, a dropped connection) are retried: provider_limits_test.
TEST_F(AnthropicClientTest, EveryOtherFailureIsAProviderErrorWithoutRetryOrEvent) {
  struct Case {
    praxo::testing::ScriptedResponse answer;
    const char* kind;
    const char* words;
  };
  const Case cases[] = {
      {aw::status(401, "authentication_error", "invalid x-api-key"), "ProviderStatusError", "401"},
      {aw::malformed(), "ProviderResponseError", "malformed reply"},
      {aw::truncated(), "ProviderResponseError", "malformed reply"},
      {aw::empty_body(), "ProviderResponseError", "empty reply"},
      {aw::ok(aw::message(Json::array())), "ProviderResponseError", "no text in its first"},
      {aw::ok(aw::message(Json::array({aw::thinking_block("hm"), aw::text_block("t")}))),
       "ProviderResponseError", "no text in its first"},
      {aw::ok(Json{{"content", "text"}, {"usage", {{"input_tokens", "x"}}}}),
       "ProviderResponseError", "malformed usage"},
  };
  auto c = client(true);
  for (const auto& kase : cases) {
    fake.reset();
    fake.push(kase.answer);
    praxo::testing::Shown shown;
    try {
      (void)c.complete(one_user("x"));
      ADD_FAILURE() << "no error for " << kase.words;
    } catch (const cd::ProviderError& e) {
      EXPECT_STREQ(e.kind(), kase.kind);
      EXPECT_THAT(std::string(e.what()), HasSubstr(kase.words));
      EXPECT_THAT(std::string(e.what()), Not(HasSubstr(praxo::testing::TEST_KEY)));
    }
    EXPECT_EQ(shown.take(), "");
    EXPECT_EQ(fake.count(), 1u) << kase.words;
  }
  EXPECT_TRUE(metrics->events.empty());
  EXPECT_TRUE(clock->waits().empty());
}

TEST_F(AnthropicClientTest, AKeyEchoedByTheProviderNeverReachesTheErrorText) {
  fake.push(aw::status(401, "authentication_error",
                       std::string("invalid x-api-key: ") + praxo::testing::TEST_KEY));
  auto c = client();
  try {
    (void)c.complete(one_user("x"));
    FAIL() << "no error";
  } catch (const cd::ProviderError& e) {
    EXPECT_THAT(std::string(e.what()), Not(HasSubstr(praxo::testing::TEST_KEY)));
    EXPECT_THAT(std::string(e.what()), HasSubstr("invalid x-api-key: ***"));
    EXPECT_THAT(*e.message(), Not(HasSubstr(praxo::testing::TEST_KEY)));
  }
}

TEST_F(AnthropicClientTest, ASlowAnswerIsWaitedFor) {
  fake.push(
      aw::slow(aw::message(Json::array({aw::text_block("late")})), std::chrono::milliseconds(300)));
  auto c = client();
  EXPECT_EQ(c.complete(one_user("x")).text, "late");
}

TEST_F(AnthropicClientTest, ConstructionNeedsAKeyAndContactsNoService) {
  auto config = praxo::testing::provider_config("anthropic", MODEL);
  config.api_key.clear();
  testing::internal::CaptureStderr();
  EXPECT_THAT([&] { cd::AnthropicClient c(config); },
              testing::ThrowsMessage<std::invalid_argument>(
                  testing::StartsWith("No API key found for provider ")));
  (void)testing::internal::GetCapturedStderr();

  cd::AnthropicClient quiet(praxo::testing::provider_config("anthropic", MODEL));
  EXPECT_EQ(fake.requests().size(), 0u);
  EXPECT_NE(std::dynamic_pointer_cast<NullMetricsCollector>(quiet.metrics()), nullptr);
  EXPECT_EQ(quiet.max_attempts(), 1);
  EXPECT_EQ(quiet.connection().base_url(), fake.base_url());
}

TEST_F(AnthropicClientTest, OneClientServesSeveralThreadsAtOnce) {
  fake.reply_text("shared");
  auto c = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (c.complete(one_user("x"), {.agent_name = "agent" + std::to_string(i)}).text == "shared") {
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(metrics->events.size(), 6u);
}

TEST(AnthropicClientAddress, DefaultsToTheServiceAddress) {
  praxo::testing::TempHome home;
  cd::AnthropicClient c(praxo::testing::provider_config("anthropic", MODEL));
  EXPECT_EQ(c.connection().base_url(), "https://api.anthropic.com");
}

}  // namespace
