// What reaches the services and what comes back from them, for all five clients: a key that a
// provider echoes is scrubbed from everything shown or kept, the structured-output schema goes
// out in the strict form the chat-completions services accept and the reply comes back in the
// caller's form, connections are reused, and outside numbers never overflow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/core/blueprint.hpp"
#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/metrics.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/conduit/helpers.hpp"
#include "tests/fakes/anthropic_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace cd = praxo::core::conduit;
namespace bp = praxo::core::blueprint;
namespace sup = praxo::support;
namespace wire = praxo::testing::openai_wire;
using cd::Json;
using praxo::testing::TEST_KEY;
using ::testing::HasSubstr;
using ::testing::Not;

class WireTest : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    temp().env().set("PRAXO_OPENROUTER_BASE_URL", openai.base_url());
    temp().env().set("PRAXO_ANTHROPIC_BASE_URL", anthropic.base_url());
  }
  std::shared_ptr<cd::Conduit> make(const std::string& provider, bool retry = false) {
    auto c = praxo::testing::provider_config(provider, "gpt-4o");
    c.base_url = openai.base_url();
    c.azure_endpoint = openai.server_url();
    c.retry_on_rate_limit = retry;
    const cd::ClientOptions options{clock};
    if (provider == "anthropic") return std::make_shared<cd::AnthropicClient>(c, nullptr, options);
    if (provider == "openai") return std::make_shared<cd::OpenAIConduit>(c, nullptr, options);
    if (provider == "azure") return std::make_shared<cd::AzureOpenAIConduit>(c, nullptr, options);
    if (provider == "openrouter") {
      return std::make_shared<cd::OpenRouterClient>(c, nullptr, options);
    }
    return std::make_shared<cd::CustomGatewayClient>(c, nullptr, options);
  }
  praxo::testing::OpenAIFake openai;
  praxo::testing::AnthropicFake anthropic;
  std::shared_ptr<praxo::testing::RecordingClock> clock =
      std::make_shared<praxo::testing::RecordingClock>();
};

Json one_user() { return Json::array({{{"role", "user"}, {"content", "review"}}}); }

const char* const PROVIDERS[] = {"anthropic", "openai", "azure", "openrouter", "custom"};

TEST_F(WireTest, AKeyEchoedByTheProviderIsScrubbedFromEverythingShownOrKept) {
  const std::string echo = std::string("limit for ") + TEST_KEY;
  const Json body = {{"error", {{"message", {{"detail", echo}}}, {"type", echo}}}};
  const auto answer = praxo::testing::make_answer(
      429, sup::dumps(body), {{"retry-after", "0"}, {"x-echo", std::string("key=") + TEST_KEY}});
  for (const std::string provider : PROVIDERS) {
    openai.reset();
    anthropic.reset();
    openai.push(answer);
    anthropic.push(answer);
    auto client = make(provider, true);
    praxo::testing::Shown shown;
    try {
      (void)client->complete(one_user());
      ADD_FAILURE() << provider << ": no error";
    } catch (const cd::RateLimitError& e) {
      const std::string out = shown.take();
      EXPECT_THAT(out, HasSubstr("retrying in 0s (attempt 2/3): {'detail': 'limit for ***'}\n"))
          << provider;
      EXPECT_THAT(out, HasSubstr("  Reason : {'detail': 'limit for ***'}\n")) << provider;
      std::string kept = std::string(e.what()) + e.message().value_or("") + sup::dumps(*e.body());
      for (const auto& [name, value] : e.headers()) kept += name + ": " + value + "\n";
      EXPECT_THAT(out + kept, Not(HasSubstr(TEST_KEY))) << provider;
      EXPECT_EQ(e.header("x-echo"), "key=***") << provider;
      EXPECT_EQ((*e.body())["error"]["type"], "limit for ***") << provider;
    }
  }
}

TEST_F(WireTest, StrictFormOfTheThreeStateSchema) {
  const Json strict = cd::detail::strict_schema_form(bp::THREE_STATE_SCHEMA);
  EXPECT_EQ(strict["type"], "object");
  EXPECT_EQ(strict["additionalProperties"], false);
  EXPECT_EQ(strict["required"], Json::array({"response"}));
  const Json& states = strict["properties"]["response"]["anyOf"];
  ASSERT_EQ(states.size(), 3u);

  // Every object lists all its properties as required, and none says "const".
  std::function<void(const Json&)> check = [&](const Json& schema) {
    if (!schema.is_object()) return;
    EXPECT_FALSE(schema.contains("const")) << schema;
    if (auto properties = schema.find("properties"); properties != schema.end()) {
      Json names = Json::array();
      for (const auto& item : properties->items()) names.push_back(item.key());
      EXPECT_EQ(schema["required"], names) << schema;
    }
    for (const auto& item : schema.items()) {
      if (item.value().is_array()) {
        for (const Json& sub : item.value()) check(sub);
      } else {
        check(item.value());
      }
    }
  };
  check(strict);

  // Properties that could be left out now admit null; the others keep their type.
  const Json& findings = states[0]["properties"];
  EXPECT_EQ(findings["status"], (Json{{"type", "string"}, {"enum", {"findings"}}}));
  EXPECT_EQ(findings["summary"]["type"], Json::array({"string", "null"}));
  const Json& item = findings["findings"]["items"]["properties"];
  EXPECT_EQ(item["line_number"]["type"], "integer");
  EXPECT_EQ(item["code_replacement"]["type"], Json::array({"array", "null"}));
  EXPECT_EQ(item["replacement_line_count"]["type"], Json::array({"integer", "null"}));
  EXPECT_EQ(item["severity"]["enum"], Json::array({"high", "medium", "low", "info"}));
  const Json& error = states[2]["properties"]["error"]["properties"];
  EXPECT_EQ(error["iterations_used"]["type"], Json::array({"integer", "null"}));
  // The schema itself is left as it is.
  EXPECT_EQ(bp::THREE_STATE_SCHEMA.begin().key(), "anyOf");
}

TEST_F(WireTest, StrictRepliesComeBackInTheCallersForm) {
  const Json& schema = bp::THREE_STATE_SCHEMA;
  struct Case {
    std::string reply;
    std::string text;
  };
  const Case cases[] = {
      {R"({"response": {"status": "findings", "findings": [{"file_path": "a.py", "line_number": 3,
          "severity": "low", "issue": "i", "suggestion": "s", "confidence": 0.5,
          "category": "security", "code_replacement": null, "replacement_line_count": null}],
          "summary": null}})",
       R"({"status": "findings", "findings": [{"file_path": "a.py", "line_number": 3, )"
       R"("severity": "low", "issue": "i", "suggestion": "s", "confidence": 0.5, )"
       R"("category": "security"}]})"},
      {R"({"response": {"status": "error", "error": {"code": "internal_error", "message": "m",
          "iterations_used": 4}}})",
       R"({"status": "error", "error": {"code": "internal_error", "message": "m", )"
       R"("iterations_used": 4}})"},
      {R"({"response": {"status": "clean", "summary": "ok", "confidence": 0.9}})",
       R"({"status": "clean", "summary": "ok", "confidence": 0.9})"},
      // Not a strict reply: the caller judges the text as it came.
      {"Based on my analysis", "Based on my analysis"},
      {"", ""},
      {R"({"status": "clean"})", R"({"status": "clean"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cd::detail::unwrap_strict_reply(c.reply, schema), c.text) << c.reply;
  }
}

TEST_F(WireTest, ToolPathSendsTheStrictFormAndReturnsTheThreeStateReply) {
  for (const std::string provider : {"openai", "azure", "openrouter", "custom"}) {
    openai.reset();
    openai.reply(wire::completion(wire::text_message(
        R"({"response": {"status": "findings", "findings": [], "summary": null}})")));
    auto client = make(provider);
    const auto result = cd::as_tool_conduit(*client)->complete_with_tools(
        one_user(), Json::array(), {}, {.output_config = bp::output_config_for_three_state()});
    EXPECT_EQ(result.text, R"({"status": "findings", "findings": []})") << provider;
    const Json format = openai.last_body()["response_format"];
    EXPECT_EQ(format["json_schema"]["strict"], true);
    EXPECT_EQ(format["json_schema"]["schema"],
              cd::detail::strict_schema_form(bp::THREE_STATE_SCHEMA))
        << provider;
  }
}

TEST_F(WireTest, AClientReusesItsConnection) {
  for (const std::string provider : PROVIDERS) {
    openai.reset();
    anthropic.reset();
    openai.reply_text("fine");
    anthropic.reply_text("fine");
    auto client = make(provider);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client->complete(one_user()).text, "fine");
    const auto seen = provider == "anthropic" ? anthropic.requests() : openai.requests();
    ASSERT_EQ(seen.size(), 3u) << provider;
    EXPECT_EQ(seen[2].remote_port, seen[0].remote_port) << provider;
  }
}

TEST_F(WireTest, AHugeRetryAfterWaitsNoLongerThanThePolicysLongestWait) {
  for (const std::string provider : PROVIDERS) {
    openai.reset();
    anthropic.reset();
    clock = std::make_shared<praxo::testing::RecordingClock>();
    openai.push(wire::rate_limited({{"retry-after", "1e300"}}));
    openai.push(wire::ok(wire::completion(wire::text_message("fine"))));
    anthropic.push(praxo::testing::anthropic_wire::rate_limited({{"retry-after", "1e300"}}));
    anthropic.push(praxo::testing::anthropic_wire::ok(praxo::testing::anthropic_wire::message(
        Json::array({praxo::testing::anthropic_wire::text_block("fine")}))));
    auto client = make(provider, true);
    praxo::testing::Shown shown;
    EXPECT_EQ(client->complete(one_user()).text, "fine") << provider;
    EXPECT_THAT(shown.take(),
                ::testing::StartsWith("[praxo] Rate limit hit — retrying in 120s (attempt 1/3)"))
        << provider;
    EXPECT_EQ(clock->waits(), std::vector<double>{120.0}) << provider;
  }
}

TEST_F(WireTest, UsageCountsConvertWithChecks) {
  struct Case {
    Json usage;
    std::optional<int64_t> count;
  };
  const Case cases[] = {
      {Json::parse(R"({"n": 12})"), 12},
      {Json::parse(R"({"n": 12.0})"), 12},
      {Json::parse(R"({"n": null})"), 0},
      {Json::object(), 0},
      {Json::parse(R"({"n": -3})"), -3},
      {Json::parse(R"({"n": 1e300})"), std::nullopt},
      {Json::parse(R"({"n": 18446744073709551615})"), std::nullopt},
      {Json::parse(R"({"n": 9223372036854775808.0})"), std::nullopt},
      {Json::parse(R"({"n": 1.5})"), std::nullopt},
      {Json::parse(R"({"n": "12"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.count) {
      EXPECT_EQ(cd::detail::usage_count(c.usage, "n", "openai"), *c.count) << c.usage;
    } else {
      EXPECT_THAT([&] { (void)cd::detail::usage_count(c.usage, "n", "openai"); },
                  testing::ThrowsMessage<cd::ProviderResponseError>(
                      testing::StrEq("openai returned a malformed usage count 'n'")))
          << c.usage;
    }
  }
}

}  // namespace
