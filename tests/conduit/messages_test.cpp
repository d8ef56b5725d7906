#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/core/conduit.hpp"
#include "tests/conduit/helpers.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace cd = praxo::core::conduit;
using cd::Json;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

Json user(Json content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }
Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

TEST(OpenAIMessages, SystemPromptForms) {
  const Json messages = Json::array({user("hi")});
  struct Case {
    std::optional<Json> system;
    std::optional<std::string> content;  // none: no system message
  };
  Json marked = text_block("a");
  marked["cache_control"] = cd::CACHE_CONTROL_1H;
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {Json(""), ""},
      {Json("be brief"), "be brief"},
      {Json::array({marked, text_block("b")}), "a b"},
      {Json::array({text_block("a"), Json{{"type", "text"}}}), "a "},
      {Json::array({text_block("a"), Json("loose text"), text_block("b")}), "a b"},
  };
  for (const auto& c : cases) {
    const Json out = cd::openai_messages(messages, c.system);
    if (!c.content) {
      EXPECT_EQ(out, messages);
      continue;
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Json{{"role", "system"}, {"content", *c.content}}));
    EXPECT_EQ(out[1], messages[0]);
  }
}

TEST(OpenAIMessages, ContentBlocksLoseCacheMarkersAndALoneTextCollapses) {
  Json marked = text_block("diff text");
  marked["cache_control"] = Json{{"type", "ephemeral"}};
  Json two = Json::array({marked, text_block("second")});
  Json assistant = {{"role", "assistant"},
                    {"content", nullptr},
                    {"tool_calls", Json::array({{{"id", "c1"}, {"type", "function"}}})}};
  Json tool = {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "result"}};
  Json with_name = user(two);
  with_name["name"] = "reviewer";
  const Json messages = Json::array(
      {user(Json::array({marked})), with_name, user(Json::array()), user("plain"), assistant, tool,
       user(Json::array({Json{{"type", "image"}, {"cache_control", 1}}}))});
  const Json out = cd::openai_messages(messages, std::nullopt);
  ASSERT_EQ(out.size(), messages.size());
  EXPECT_EQ(out[0], user("diff text"));
  EXPECT_EQ(out[1], (Json{{"role", "user"},
                          {"content", Json::array({text_block("diff text"), text_block("second")})},
                          {"name", "reviewer"}}));
  EXPECT_EQ(out[2], user(Json::array()));
  EXPECT_EQ(out[3], messages[3]);
  EXPECT_EQ(out[4], assistant);
  EXPECT_EQ(out[5], tool);
  EXPECT_EQ(out[6], user(Json::array({Json{{"type", "image"}}})));
  // The caller's list is untouched.
  EXPECT_TRUE(messages[0]["content"][0].contains("cache_control"));
}

TEST(OpenAIMessages, CallerErrorsFail) {
  EXPECT_THROW((void)cd::openai_messages(Json::array({"not a mapping"}), std::nullopt),
               std::invalid_argument);
  EXPECT_THROW((void)cd::openai_messages(Json::array({user(Json::array({"x"}))}), std::nullopt),
               std::invalid_argument);
  EXPECT_THROW((void)cd::openai_messages(Json::array({user(Json::array({{{"type", "text"}}}))}),
                                         std::nullopt),
               std::invalid_argument);
}

TEST(ExtractCachedTokens, ReadsTheDetailsOrZero) {
  struct Case {
    std::optional<Json> usage;
    int64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {Json::object(), 0},
      {Json{{"prompt_tokens", 5}}, 0},
      {Json{{"prompt_tokens_details", Json::object()}}, 0},
      {Json{{"prompt_tokens_details", nullptr}}, 0},
      {Json{{"prompt_tokens_details", {{"cached_tokens", nullptr}}}}, 0},
      {Json{{"prompt_tokens_details", {{"cached_tokens", 2.5}}}}, 0},
      {Json{{"prompt_tokens_details", {{"cached_tokens", 100}}}}, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(cd::extract_cached_tokens(c.usage), c.expected);
  EXPECT_THAT(
      [] {
        (void)cd::extract_cached_tokens(Json{{"prompt_tokens_details", {{"cached_tokens", -1}}}});
      },
      ThrowsMessage<std::invalid_argument>(StrEq("API returned negative cached_tokens: -1")));
}

class BuildUsage : public praxo::testing::TempHomeTest {};

TEST_F(BuildUsage, MapsTheCountsAndWarnsOnlyWhenUsageIsMissing) {
  praxo::testing::ChannelCapture channel{&praxo::core::switchboard::Log::ilbra()};
  const Json usage = {{"prompt_tokens", 120},
                      {"completion_tokens", 30},
                      {"total_tokens", 150},
                      {"prompt_tokens_details", {{"cached_tokens", 100}}}};
  EXPECT_EQ(cd::build_openai_token_usage(usage, "openai"), cd::TokenUsage(120, 30, 0, 100));
  EXPECT_EQ(cd::build_openai_token_usage(Json::object(), "openai"), cd::TokenUsage());
  EXPECT_EQ(channel.text(), "");

  EXPECT_EQ(cd::build_openai_token_usage(std::nullopt, "azure"), cd::TokenUsage());
  EXPECT_THAT(channel.text(),
              HasSubstr("[azure] API response missing usage information — token counts "
                        "defaulting to 0"));
}

TEST_F(BuildUsage, NullCountsAreZeroAndBadOnesFail) {
  EXPECT_EQ(cd::build_openai_token_usage(Json{{"prompt_tokens", nullptr}, {"completion_tokens", 3}},
                                         "custom"),
            cd::TokenUsage(0, 3));
  EXPECT_THAT(
      [] {
        (void)cd::build_openai_token_usage(Json{{"prompt_tokens", -4}}, "custom");
      },
      ThrowsMessage<std::invalid_argument>(
          StrEq("TokenUsage.input_tokens must be non-negative, got -4")));
  EXPECT_THROW((void)cd::build_openai_token_usage(Json{{"prompt_tokens", "many"}}, "custom"),
               cd::ProviderResponseError);
  EXPECT_THROW((void)cd::build_openai_token_usage(Json("usage"), "custom"),
               cd::ProviderResponseError);
}

}  // namespace
