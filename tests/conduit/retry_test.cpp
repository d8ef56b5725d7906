#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "tests/conduit/helpers.hpp"

namespace {

namespace cd = praxo::core::conduit;
using cd::Json;
using ::testing::HasSubstr;
using ::testing::Not;

cd::RateLimitError rate_limit(praxo::support::Headers headers = {},
                              std::optional<std::string> message = "slow down",
                              std::optional<Json> body = std::nullopt) {
  return cd::RateLimitError("anthropic rate limit exceeded (HTTP 429): slow down", "anthropic", 429,
                            std::move(message), std::move(body), std::move(headers));
}

// Runs with_retry over a script of outcomes: each entry either throws the given error or, when
// empty, returns a result.
struct Scripted {
  std::vector<std::optional<cd::RateLimitError>> outcomes;
  int calls = 0;
  cd::CompletionResult operator()() {
    const auto& next = outcomes.at(static_cast<size_t>(calls++));
    if (next) throw *next;
    return cd::CompletionResult{"done"};
  }
};

struct SleepLog {
  std::shared_ptr<praxo::testing::RecordingClock> clock =
      std::make_shared<praxo::testing::RecordingClock>(1000.0);
  cd::detail::RetryEnv env() { return {clock, std::nullopt}; }
  [[nodiscard]] std::vector<double> waits() const { return clock->waits(); }
};

TEST(WithRetry, OneAttemptPrintsAdviceAndRethrowsTheSameError) {
  Scripted fn{{rate_limit({}, "too many tokens")}};
  SleepLog sleeps;
  praxo::testing::Shown shown;
  try {
    (void)cd::detail::with_retry(std::ref(fn), 1, 60.0, sleeps.env());
    FAIL() << "no error";
  } catch (const cd::RateLimitError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_EQ(e.message(), "too many tokens");
  }
  const std::string out = shown.take();
  EXPECT_EQ(out, cd::detail::rate_limit_advice("too many tokens"));
  EXPECT_THAT(out, Not(HasSubstr("retrying")));
  EXPECT_TRUE(sleeps.waits().empty());
}

TEST(WithRetry, ThreeAttemptsBackOffThenAdviseAndRethrowTheThird) {
  Scripted fn{{rate_limit(), rate_limit(), rate_limit({}, "third")}};
  SleepLog sleeps;
  praxo::testing::Shown shown;
  EXPECT_THROW((void)cd::detail::with_retry(std::ref(fn), 3, 60.0, sleeps.env()),
               cd::RateLimitError);
  const std::string out = shown.take();
  EXPECT_EQ(sleeps.waits(), (std::vector<double>{60.0, 120.0}));
  EXPECT_EQ(out,
            "[praxo] Rate limit hit — retrying in 60s (attempt 1/3): slow down\n"
            "[praxo] Rate limit hit — retrying in 120s (attempt 2/3): slow down\n" +
                cd::detail::rate_limit_advice("third"));
  EXPECT_EQ(fn.calls, 3);
}

TEST(WithRetry, SuccessOnSecondAttemptReturnsIt) {
  Scripted fn{{rate_limit({{"retry-after", "0"}}), std::nullopt}};
  SleepLog sleeps;
  praxo::testing::Shown shown;
  EXPECT_EQ(cd::detail::with_retry(std::ref(fn), 3, 60.0, sleeps.env()).text, "done");
  EXPECT_EQ(shown.take(), "[praxo] Rate limit hit — retrying in 0s (attempt 1/3): slow down\n");
  EXPECT_EQ(sleeps.waits(), std::vector<double>{0.0});
}

TEST(WithRetry, OtherErrorsPassAtOnceWithoutOutput) {
  SleepLog sleeps;
  const std::vector<std::function<void()>> failures = {
      [] {
        throw cd::ProviderStatusError("anthropic API error (HTTP 401): bad key", "anthropic", 401);
      },
      [] {
        throw cd::ProviderStatusError("anthropic API error (HTTP 500): boom", "anthropic", 500);
      },
      [] { throw cd::ProviderTimeoutError("openai request timed out (timeout): x", "openai"); },
      [] { throw std::invalid_argument("caller error"); },
  };
  for (const auto& failure : failures) {
    int calls = 0;
    praxo::testing::Shown shown;
    EXPECT_ANY_THROW((void)cd::detail::with_retry(
        [&]() -> cd::CompletionResult {
          ++calls;
          failure();
          return {"never"};
        },
        3, 60.0, sleeps.env()));
    EXPECT_EQ(shown.take(), "");
    EXPECT_EQ(calls, 1);
  }
  EXPECT_TRUE(sleeps.waits().empty());
}

TEST(WithRetry, NoAttemptsIsAnErrorWithoutCalling) {
  int calls = 0;
  EXPECT_THAT(
      [&] { (void)cd::detail::with_retry([&] { return ++calls, cd::CompletionResult{"x"}; }, 0); },
      testing::ThrowsMessage<std::runtime_error>(
          testing::StrEq("_with_retry: exhausted attempts")));
  EXPECT_EQ(calls, 0);
}

TEST(WithRetry, AWaitThatWouldPassTheDeadlineIsNotMade) {
  Scripted fn{{rate_limit({{"retry-after", "30"}}), std::nullopt}};
  auto clock = std::make_shared<praxo::testing::RecordingClock>(100.0);
  const cd::detail::RetryEnv env{clock, praxo::support::steady_at(120.0)};
  praxo::testing::Shown shown;
  EXPECT_THROW((void)cd::detail::with_retry(std::ref(fn), 3, 60.0, env), cd::RateLimitError);
  EXPECT_THAT(shown.take(), HasSubstr("RATE LIMIT ERROR"));
  EXPECT_TRUE(clock->waits().empty());
  EXPECT_EQ(fn.calls, 1);

  // A wait that ends in time is made.
  Scripted again{{rate_limit({{"retry-after", "10"}}), std::nullopt}};
  praxo::testing::Shown again_shown;
  EXPECT_EQ(cd::detail::with_retry(std::ref(again), 3, 60.0, env).text, "done");
  (void)again_shown.take();
  EXPECT_EQ(clock->waits(), std::vector<double>{10.0});
}

TEST(RateLimitWait, HeadersAndFallbacks) {
  struct Case {
    praxo::support::Headers headers;
    int64_t attempt;
    double wait;
  };
  const Case cases[] = {
      {{{"retry-after", "7"}}, 0, 7.0},
      {{{"Retry-After", "0.4"}}, 0, 0.4},
      {{{"retry-after", "0"}}, 2, 0.0},
      {{{"retry-after", ""}, {"x-ratelimit-reset-tokens", "12"}}, 0, 12.0},
      {{{"x-ratelimit-reset-tokens", "12"}}, 1, 12.0},
      {{{"retry-after", "soon"}, {"x-ratelimit-reset-tokens", "12"}}, 0, 60.0},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 1, 120.0},
      {{{"x-ratelimit-reset-tokens", "84ms"}}, 2, 240.0},
      {{{"retry-after", "0x10"}}, 0, 60.0},
      {{{"retry-after", "inf"}}, 0, 60.0},
      {{{"retry-after", "-5"}}, 0, 0.0},
      {{}, 0, 60.0},
      {{}, 1, 120.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(cd::detail::rate_limit_wait(rate_limit(c.headers), 60.0, c.attempt, 1e6),
                     c.wait)
        << (c.headers.empty() ? "" : c.headers[0].second);
  }
  EXPECT_DOUBLE_EQ(cd::detail::rate_limit_wait(rate_limit(), 2.0, 3, 1e6), 16.0);
}

TEST(RateLimitWait, FractionSleepsWholeAndPrintsRounded) {
  Scripted fn{{rate_limit({{"retry-after", "0.4"}}), std::nullopt}};
  SleepLog sleeps;
  praxo::testing::Shown shown;
  (void)cd::detail::with_retry(std::ref(fn), 2, 60.0, sleeps.env());
  EXPECT_THAT(shown.take(), HasSubstr("retrying in 0s (attempt 1/2)"));
  EXPECT_EQ(sleeps.waits(), std::vector<double>{0.4});
}

TEST(ExtractRateLimitMessage, MessageThenBodyThenOwnText) {
  const std::string own = "anthropic rate limit exceeded (HTTP 429): slow down";
  struct Case {
    std::optional<std::string> message;
    std::optional<Json> body;
    std::string expected;
  };
  const Case cases[] = {
      {"given", Json{{"error", {{"message", "from body"}}}}, "given"},
      {std::nullopt, Json{{"error", {{"message", "from body"}}}}, "from body"},
      {std::nullopt, Json{{"error", {{"type", "rate_limit_error"}}}}, own},
      {std::nullopt, Json{{"type", "error"}}, own},
      {std::nullopt, Json{{"error", "a text"}}, own},
      {std::nullopt, Json::array({1}), own},
      {std::nullopt, std::nullopt, own},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cd::detail::extract_rate_limit_message(rate_limit({}, c.message, c.body)),
              c.expected);
  }
}

TEST(RateLimitAdvice, IsTheFixedBlock) {
  EXPECT_EQ(cd::detail::rate_limit_advice("m"),
            "\n[praxo] ❌ RATE LIMIT ERROR — agent failed.\n"
            "  Reason : m\n\n"
            "  Any one of the following will fix this:\n"
            "  1. Keep PRs small (< ~500 lines). Large diffs send more tokens per agent\n"
            "     call than your plan's per-minute limit allows.\n"
            "  2. Upgrade your Anthropic API tier. Tier 2 (90k TPM) requires $40 spend\n"
            "     and resolves most large-diff rate limits. Visit https://console.anthropic.com\n"
            "     → Settings → Billing, or contact sales to request a limit increase.\n"
            "  3. Set review.retry_on_rate_limit: true in .praxo.yml to automatically wait\n"
            "     and retry when the rate limit resets (makes large-diff reviews slow\n"
            "     but reliable on any plan).\n"
            "  4. Set review.max_parallel_agents: 1 in .praxo.yml to run agents sequentially\n"
            "     and avoid multiple agents consuming your token budget at once.\n\n");
}

TEST(RateLimitAdvice, NamesTheProviderInUse) {
  const std::pair<const char*, const char*> cases[] = {
      {"openai", "Raise your OpenAI usage tier"},
      {"azure", "Azure OpenAI deployment"},
      {"openrouter", "OpenRouter account"},
      {"custom", "operator of your custom gateway"},
  };
  for (const auto& [provider, advice] : cases) {
    const std::string block = cd::detail::rate_limit_advice("m", provider);
    EXPECT_THAT(block, HasSubstr(advice)) << provider;
    EXPECT_THAT(block, Not(HasSubstr("Anthropic"))) << provider;
    EXPECT_THAT(block, HasSubstr("  3. Set review.retry_on_rate_limit: true")) << provider;
  }
  // The block shown when a call ends is the provider's of the error.
  Scripted fn{{cd::RateLimitError("openai rate limit exceeded (HTTP 429): x", "openai", 429,
                                  std::string("x"))}};
  praxo::testing::Shown shown;
  EXPECT_THROW((void)cd::detail::with_retry(std::ref(fn), 1), cd::RateLimitError);
  EXPECT_EQ(shown.take(), cd::detail::rate_limit_advice("x", "openai"));
}

TEST(RateLimitError, TextNamesTheRateLimit) {
  const std::string text = rate_limit().what();
  EXPECT_THAT(text, HasSubstr("429"));
  EXPECT_THAT(text, HasSubstr("rate limit"));
  EXPECT_STREQ(rate_limit().kind(), "RateLimitError");
}

}  // namespace

namespace {

// A model call that lasts says so while it runs, naming who waits and for how long, from the one
// place every call passes through; a call that ends before the first line is due says nothing.
TEST(WithRetry, ALongCallShowsThatItIsStillRunning) {
  using namespace std::chrono_literals;
  const auto call = [](std::chrono::milliseconds lasts) {
    return [lasts] {
      std::this_thread::sleep_for(lasts);
      return cd::CompletionResult{"done"};
    };
  };
  cd::detail::RetryEnv env;
  env.waiting = "tovi";
  env.still_running_every = 100ms;
  {
    praxo::testing::Shown shown;
    EXPECT_EQ(cd::detail::with_retry(call(450ms), 1, 60.0, env).text, "done");
    const std::string out = shown.take();
    EXPECT_THAT(out, HasSubstr("[praxo] Still waiting for the model (tovi): 0 s so far\n"));
    EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 3) << out;
  }
  {
    praxo::testing::Shown shown;
    EXPECT_EQ(cd::detail::with_retry(call(10ms), 1, 60.0, env).text, "done");
    EXPECT_EQ(shown.take(), "");
  }
}

}  // namespace
