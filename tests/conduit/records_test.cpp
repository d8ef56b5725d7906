#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/core/conduit.hpp"

namespace {

namespace cd = praxo::core::conduit;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(TokenUsage, DefaultsAndZeroCountsAreValid) {
  EXPECT_EQ(cd::TokenUsage(), cd::TokenUsage(0, 0, 0, 0));
  const cd::TokenUsage u(1, 2, 3, 4);
  EXPECT_EQ(u.input_tokens, 1);
  EXPECT_EQ(u.output_tokens, 2);
  EXPECT_EQ(u.cache_creation_input_tokens, 3);
  EXPECT_EQ(u.cache_read_input_tokens, 4);
}

TEST(TokenUsage, FirstNegativeCountInFieldOrderIsNamed) {
  struct Case {
    int64_t in, out, creation, read;
    const char* message;
  };
  const Case cases[] = {
      {-1, 0, 0, -5, "TokenUsage.input_tokens must be non-negative, got -1"},
      {0, -2, 0, 0, "TokenUsage.output_tokens must be non-negative, got -2"},
      {0, 0, -3, -4, "TokenUsage.cache_creation_input_tokens must be non-negative, got -3"},
      {0, 0, 0, -7, "TokenUsage.cache_read_input_tokens must be non-negative, got -7"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { (void)cd::TokenUsage(c.in, c.out, c.creation, c.read); },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
  }
}

TEST(CompletionResult, TextAloneHasZeroUsageOfItsOwnAndNoReasoning) {
  const cd::CompletionResult a{"x"};
  EXPECT_EQ(a.usage, cd::TokenUsage());
  EXPECT_FALSE(a.reasoning_details.has_value());
}

TEST(CompleteOptions, DefaultsAre4096TokensAndTemperature03) {
  const cd::CompleteOptions o;
  EXPECT_EQ(o.max_tokens, 4096);
  EXPECT_DOUBLE_EQ(o.temperature, 0.3);
  EXPECT_FALSE(o.system || o.cache_key || o.agent_name);
  EXPECT_FALSE(o.reasoning_enabled);
}

}  // namespace
