#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "praxo_core/core/conduit.hpp"

namespace {

namespace cd = praxo::core::conduit;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Counts are checked in field order: the first negative one is named, zero is a count.
TEST(TokenUsage, CountsAreCheckedInFieldOrder) {
  struct Case {
    int64_t in, out, creation, read;
    const char* message;  // none: valid
  };
  const Case cases[] = {
      {0, 0, 0, 0, nullptr},
      {1, 2, 3, 4, nullptr},
      {-1, 0, 0, -5, "TokenUsage.input_tokens must be non-negative, got -1"},
      {0, -2, 0, 0, "TokenUsage.output_tokens must be non-negative, got -2"},
      {0, 0, -3, -4, "TokenUsage.cache_creation_input_tokens must be non-negative, got -3"},
      {0, 0, 0, -7, "TokenUsage.cache_read_input_tokens must be non-negative, got -7"},
  };
  for (const auto& c : cases) {
    if (c.message == nullptr) {
      const cd::TokenUsage u(c.in, c.out, c.creation, c.read);
      EXPECT_EQ(std::make_tuple(u.input_tokens, u.output_tokens, u.cache_creation_input_tokens,
                                u.cache_read_input_tokens),
                std::make_tuple(c.in, c.out, c.creation, c.read));
      continue;
    }
    EXPECT_THAT([&] { (void)cd::TokenUsage(c.in, c.out, c.creation, c.read); },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
  }
  EXPECT_EQ(cd::TokenUsage(), cd::TokenUsage(0, 0, 0, 0));
}

TEST(CompletionResult, TextAloneHasZeroUsageOfItsOwnAndNoReasoning) {
  const cd::CompletionResult a{"x"};
  EXPECT_EQ(a.usage, cd::TokenUsage());
  EXPECT_FALSE(a.reasoning_details.has_value());
}

}  // namespace
