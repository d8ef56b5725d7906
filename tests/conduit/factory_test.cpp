#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/metrics.hpp"
#include "tests/conduit/helpers.hpp"
#include "tests/fakes/anthropic_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace cd = praxo::core::conduit;
using cd::Json;
using praxo::core::metrics::CapturingMetricsCollector;
using praxo::core::metrics::NullMetricsCollector;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A provider class of a test: remembers whether it was given a collector.
class StubConduit : public cd::Conduit {
 public:
  StubConduit(const praxo::core::tuning::Tuning&, cd::MetricsPtr metrics = nullptr)
      : metrics(std::move(metrics)) {}
  cd::CompletionResult complete(const Json&, const cd::CompleteOptions& = {}) override {
    return {"stub"};
  }
  cd::MetricsPtr metrics;
};

class FactoryTest : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    temp().env().set("PRAXO_ANTHROPIC_BASE_URL", anthropic.base_url());
    temp().env().set("PRAXO_OPENROUTER_BASE_URL", openai.base_url());
  }
  void TearDown() override {
    cd::detail::remove_provider("acme");
    cd::register_provider("openai", cd::provider_class<cd::OpenAIConduit>());
    TempHomeTest::TearDown();
  }
  praxo::core::tuning::Tuning config(const std::string& provider) {
    auto c = praxo::testing::provider_config(provider, "gpt-4o");
    c.base_url = openai.base_url();
    c.azure_endpoint = openai.server_url();
    return c;
  }
  praxo::testing::AnthropicFake anthropic;
  praxo::testing::OpenAIFake openai;
};

template <class T>
bool is(const std::shared_ptr<cd::Conduit>& client) {
  return std::dynamic_pointer_cast<T>(client) != nullptr;
}

cd::MetricsPtr metrics_of(const std::shared_ptr<cd::Conduit>& client) {
  if (auto a = std::dynamic_pointer_cast<cd::AnthropicClient>(client)) return a->metrics();
  return std::dynamic_pointer_cast<cd::OpenAICompatibleClient>(client)->metrics();
}

TEST_F(FactoryTest, EachProviderGetsItsClientAndTheCollector) {
  auto collector = std::make_shared<CapturingMetricsCollector>();
  const std::pair<const char*, bool (*)(const std::shared_ptr<cd::Conduit>&)> table[] = {
      {"openai", &is<cd::OpenAIConduit>},       {"anthropic", &is<cd::AnthropicClient>},
      {"azure", &is<cd::AzureOpenAIConduit>},   {"openrouter", &is<cd::OpenRouterClient>},
      {"custom", &is<cd::CustomGatewayClient>},
  };
  anthropic.reply_text("from anthropic");
  openai.reply_text("from chat");
  for (const auto& [provider, check] : table) {
    auto with = cd::create_conduit(config(provider), collector);
    EXPECT_TRUE(check(with)) << provider;
    EXPECT_EQ(metrics_of(with), collector) << provider;
    auto without = cd::create_conduit(config(provider));
    EXPECT_NE(std::dynamic_pointer_cast<NullMetricsCollector>(metrics_of(without)), nullptr);
    // Every client reaches its fake through the configured or overridden address.
    const std::string expected =
        std::string(provider) == "anthropic" ? "from anthropic" : "from chat";
    EXPECT_EQ(with->complete(Json::array({{{"role", "user"}, {"content", "hi"}}})).text, expected)
        << provider;
  }
  EXPECT_EQ(anthropic.count(), 1u);
  EXPECT_EQ(openai.count(), 4u);
  EXPECT_EQ(collector->events.size(), 1u);  // only the Anthropic single shot records one
}

TEST_F(FactoryTest, UnknownProvidersAreRefusedWithTheSortedList) {
  const std::pair<const char*, const char*> cases[] = {
      {"OpenAI",
       "Unknown provider: 'OpenAI'. Known providers: ['anthropic', 'azure', 'custom', 'openai', "
       "'openrouter']"},
      {"",
       "Unknown provider: ''. Known providers: ['anthropic', 'azure', 'custom', 'openai', "
       "'openrouter']"},
  };
  for (const auto& [provider, message] : cases) {
    EXPECT_THAT([&] { (void)cd::create_conduit(config(provider)); },
                ThrowsMessage<std::invalid_argument>(StrEq(message)));
  }
}

TEST_F(FactoryTest, RegisteredProvidersJoinTheListAndNeverGetTheCollector) {
  cd::register_provider("acme", cd::provider_class<StubConduit>());
  EXPECT_THAT([&] { (void)cd::create_conduit(config("nope")); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("Unknown provider: 'nope'. Known providers: ['acme', 'anthropic', "
                        "'azure', 'custom', 'openai', 'openrouter']")));
  auto collector = std::make_shared<CapturingMetricsCollector>();
  auto client = cd::create_conduit(config("acme"), collector);
  ASSERT_TRUE(is<StubConduit>(client));
  EXPECT_EQ(std::dynamic_pointer_cast<StubConduit>(client)->metrics, nullptr);
  EXPECT_EQ(cd::as_tool_conduit(*client), nullptr);

  // Replacing a built-in name: the new class is built, with the collector.
  cd::register_provider("openai", cd::provider_class<StubConduit>());
  auto replaced = cd::create_conduit(config("openai"), collector);
  ASSERT_TRUE(is<StubConduit>(replaced));
  EXPECT_EQ(std::dynamic_pointer_cast<StubConduit>(replaced)->metrics, collector);
}

TEST_F(FactoryTest, ConstructorErrorsPassThrough) {
  auto c = config("openrouter");
  c.api_key.clear();
  testing::internal::CaptureStderr();
  EXPECT_THAT(
      [&] { (void)cd::create_conduit(c); },
      ThrowsMessage<std::invalid_argument>(testing::StartsWith("No API key found for provider ")));
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_THAT(diagnostics, testing::Not(testing::HasSubstr(praxo::testing::TEST_KEY)));
}

}  // namespace
