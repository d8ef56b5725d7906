#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "praxo_core/core/setfile.hpp"
#include "praxo_core/support/yaml.hpp"

namespace {

namespace sf = praxo::core::setfile;
using sf::Json;
using sf::Tuning;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ValidateConfig, DefaultRecordIsValid) {
  EXPECT_THAT(sf::validate_config(Tuning{}), IsEmpty());
}

struct RangeCase {
  const char* name;
  std::function<void(Tuning&)> change;
  std::vector<std::string> expected;
};

TEST(ValidateConfig, BoundsAreInclusiveAndMessagesExact) {
  const std::vector<RangeCase> cases{
      {"lowest diff", [](Tuning& t) { t.max_diff_lines = 1; }, {}},
      {"cap", [](Tuning& t) { t.max_diff_lines = 20000; }, {}},
      {"zero diff",
       [](Tuning& t) { t.max_diff_lines = 0; },
       {"max_diff_lines must be between 1 and 20000, got 0."}},
      {"over cap",
       [](Tuning& t) { t.max_diff_lines = 20001; },
       {"max_diff_lines must be between 1 and 20000, got 20001."}},
      // The byte budgets, and the ignore list every changed file is matched against.
      {"byte budgets at their bounds",
       [](Tuning& t) {
         t.max_file_bytes = 1;
         t.max_diff_bytes = 16 * 1024 * 1024;
       },
       {}},
      {"byte budgets out of range",
       [](Tuning& t) {
         t.max_file_bytes = 0;
         t.max_diff_bytes = 16 * 1024 * 1024 + 1;
       },
       {"max_file_bytes must be between 1 and 16777216, got 0.",
        "max_diff_bytes must be between 1 and 16777216, got 16777217."}},
      {"ignore list at its bounds",
       [](Tuning& t) {
         t.ignore_patterns.assign(1000, "*.gen.*");
         t.ignore_patterns[0] = std::string(256, '*');
       },
       {}},
      {"ignore list too long",
       [](Tuning& t) { t.ignore_patterns.assign(1001, "*.gen.*"); },
       {"ignore_patterns (review.ignore_patterns or .aiignore) must hold at most 1000 patterns, "
        "got 1001."}},
      {"ignore pattern too long",
       [](Tuning& t) {
         t.ignore_patterns = {"*.lock", std::string(257, 'a'), std::string(300, 'b')};
       },
       {"ignore_patterns (review.ignore_patterns or .aiignore) must hold patterns of at most 256 "
        "bytes, got one of 257."}},
      {"confidence bounds", [](Tuning& t) { t.min_confidence = 100; }, {}},
      {"confidence low",
       [](Tuning& t) { t.min_confidence = -1; },
       {"min_confidence must be between 0 and 100, got -1."}},
      {"confidence high",
       [](Tuning& t) { t.min_confidence = 101; },
       {"min_confidence must be between 0 and 100, got 101."}},
      {"timeout bounds", [](Tuning& t) { t.agent_timeout_seconds = 1800; }, {}},
      {"timeout zero",
       [](Tuning& t) { t.agent_timeout_seconds = 0; },
       {"agent_timeout_seconds must be between 1 and 1800, got 0."}},
      {"timeout high",
       [](Tuning& t) { t.agent_timeout_seconds = 1801; },
       {"agent_timeout_seconds must be between 1 and 1800, got 1801."}},
      {"venues in range",
       [](Tuning& t) {
         t.venues = {{"ci", 1}, {"cli", 1800}};
       },
       {}},
      {"venues in map order",
       [](Tuning& t) {
         t.venues = {{"cli", 5000}, {"ci", 0}};
       },
       {"venues.cli must be between 1 and 1800, got 5000.",
        "venues.ci must be between 1 and 1800, got 0."}},
      {"parallel bounds", [](Tuning& t) { t.max_parallel_agents = 10; }, {}},
      {"parallel zero",
       [](Tuning& t) { t.max_parallel_agents = 0; },
       {"max_parallel_agents must be between 1 and 10, got 0."}},
      {"parallel high",
       [](Tuning& t) { t.max_parallel_agents = 11; },
       {"max_parallel_agents must be between 1 and 10, got 11."}},
      {"temperature bounds", [](Tuning& t) { t.ai_temp = 2.0; }, {}},
      {"temperature low",
       [](Tuning& t) { t.ai_temp = -0.1; },
       {"temperature must be between 0.0 and 2.0, got -0.1."}},
      {"temperature high",
       [](Tuning& t) { t.ai_temp = 3.0; },
       {"temperature must be between 0.0 and 2.0, got 3.0."}},
      {"drift 0", [](Tuning& t) { t.turnstile_max_score = 0; }, {}},
      {"drift 1.0", [](Tuning& t) { t.turnstile_max_score = 1.0; }, {}},
      {"drift true",
       [](Tuning& t) { t.turnstile_max_score = true; },
       {"signals.drift.gate.max_drift_score must be a number between 0.0 and 1.0, got True."}},
      {"drift text",
       [](Tuning& t) { t.turnstile_max_score = "0.5"; },
       {"signals.drift.gate.max_drift_score must be a number between 0.0 and 1.0, got '0.5'."}},
      {"drift list",
       [](Tuning& t) { t.turnstile_max_score = Json::array({1}); },
       {"signals.drift.gate.max_drift_score must be a number between 0.0 and 1.0, got [1]."}},
      {"drift 1.5",
       [](Tuning& t) { t.turnstile_max_score = 1.5; },
       {"signals.drift.gate.max_drift_score must be a number between 0.0 and 1.0, got 1.5."}},
      {"drift 2",
       [](Tuning& t) { t.turnstile_max_score = 2; },
       {"signals.drift.gate.max_drift_score must be a number between 0.0 and 1.0, got 2."}},
      {"drift nan",
       [](Tuning& t) { t.turnstile_max_score = std::numeric_limits<double>::quiet_NaN(); },
       {"signals.drift.gate.max_drift_score must be a number between 0.0 and 1.0, got nan."}},
      // The answer's cap, the noise threshold (a fraction, as confidences are) and the weights.
      {"least token cap, threshold and weights at their bounds",
       [](Tuning& t) {
         t.ai_max_tokens = 1;
         t.noise_filter_confidence_threshold = 1.0;
         t.rating_weights["high"] = 0.0;
       },
       {}},
      {"threshold 0", [](Tuning& t) { t.noise_filter_confidence_threshold = 0.0; }, {}},
      {"token cap, threshold given as a percentage, negative weight",
       [](Tuning& t) {
         t.ai_max_tokens = -4000;
         t.noise_filter_confidence_threshold = 70;
         t.rating_weights["low"] = -0.5;
       },
       {"ai.max_tokens (or AI_MAX_TOKENS) must be at least 1, got -4000.",
        "sieve.low_confidence_threshold must be between 0.0 and 1.0, got 70.0.",
        "rating.weights.low must be 0.0 or more, got -0.5."}},
      {"zero token cap, threshold nan",
       [](Tuning& t) {
         t.ai_max_tokens = 0;
         t.noise_filter_confidence_threshold = std::numeric_limits<double>::quiet_NaN();
       },
       {"ai.max_tokens (or AI_MAX_TOKENS) must be at least 1, got 0.",
        "sieve.low_confidence_threshold must be between 0.0 and 1.0, got nan."}},
  };
  for (const RangeCase& c : cases) {
    Tuning t;
    c.change(t);
    EXPECT_EQ(sf::validate_config(t), c.expected) << c.name;
  }
}

TEST(ValidateConfig, ProviderChecksAndFullOrder) {
  Tuning groq;
  groq.provider = "groq";
  EXPECT_THAT(sf::validate_config(groq),
              ElementsAre("Unknown provider 'groq'. Must be one of: anthropic, azure, custom, "
                          "openai, openrouter."));
  Tuning capital;
  capital.provider = "Azure";
  EXPECT_EQ(sf::validate_config(capital).size(), 1u);

  Tuning all;
  all.provider = "azure";
  all.max_diff_lines = 0;
  all.min_confidence = 101;
  all.agent_timeout_seconds = 0;
  all.venues = {{"ci", 0}};
  all.max_parallel_agents = 11;
  all.ai_temp = 2.5;
  all.turnstile_max_score = 1.5;
  EXPECT_THAT(sf::validate_config(all),
              ElementsAre("azure_endpoint is required when provider is 'azure'.",
                          "azure_deployment is required when provider is 'azure'.",
                          "max_diff_lines must be between 1 and 20000, got 0.",
                          "min_confidence must be between 0 and 100, got 101.",
                          "agent_timeout_seconds must be between 1 and 1800, got 0.",
                          "venues.ci must be between 1 and 1800, got 0.",
                          "max_parallel_agents must be between 1 and 10, got 11.",
                          "temperature must be between 0.0 and 2.0, got 2.5.",
                          "signals.drift.gate.max_drift_score must be a number between 0.0 and "
                          "1.0, got 1.5."));
}

// --- pattern entries ---

Json yaml(const char* text) { return praxo::support::load_yaml(text); }

std::string pattern_error(const char* entries_yaml) {
  try {
    (void)sf::detail::validate_patterns(yaml(entries_yaml), "allowed_patterns", ".praxo.yml");
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

TEST(ValidatePatterns, FalseLikeValuesAreEmptyAndOtherNonListsFail) {
  for (const char* empty : {"null", "[]", "''", "false", "0", "{}"}) {
    EXPECT_THAT(sf::detail::validate_patterns(yaml(empty), "allowed_patterns", ".praxo.yml"),
                IsEmpty())
        << empty;
  }
  for (const char* bad : {"{a: 1}", "text"}) {
    EXPECT_EQ(pattern_error(bad), ".praxo.yml: sieve.allowed_patterns must be a list.") << bad;
  }
}

TEST(ValidatePatterns, FirstProblemRaisesItsExactMessage) {
  const std::string at = ".praxo.yml: sieve.allowed_patterns[";
  const std::vector<std::pair<const char*, std::string>> cases{
      {"[x]", at + "0] must be a mapping with 'pattern' and 'rationale' keys."},
      {"[{rationale: r}]", at + "0] is missing required 'pattern' key."},
      {"[{pattern: null, rationale: r}]", at + "0].pattern must be a string, got NoneType."},
      {"[{pattern: 3}]", at + "0].pattern must be a string, got int."},
      {"[{pattern: p}]", at + "0] is missing required 'rationale' key."},
      {"[{pattern: p, rationale: [r]}]", at + "0].rationale must be a string, got list."},
      {"[{pattern: p, rationale: r, applies_to: elvy}]",
       at + "0].applies_to must be a list of agent name strings, got str."},
      {"[{pattern: p, rationale: r, applies_to: [elvy, 2]}]",
       at + "0].applies_to must contain only strings (agent names)."},
      {"[{pattern: p, rationale: r}, {pattern: p}]",
       at + "1] is missing required 'rationale' key."},
  };
  for (const auto& [entries, message] : cases)
    EXPECT_EQ(pattern_error(entries), message) << entries;
}

TEST(ValidatePatterns, EntriesAreNormalised) {
  const auto checked = sf::detail::validate_patterns(
      yaml("[{rationale: r, pattern: '', extra: 1}, {pattern: ' p ', rationale: r, applies_to: ["
           "' Elvy ', JORV, '', elvy]}, {pattern: p, rationale: r, applies_to: []}]"),
      "disallowed_patterns", "x.yml");
  ASSERT_EQ(checked.size(), 3u);
  EXPECT_EQ(checked[0], (Json{{"pattern", ""}, {"rationale", "r"}}));
  EXPECT_EQ(checked[0].begin().key(), "pattern");
  EXPECT_EQ(
      checked[1],
      (Json{{"pattern", " p "}, {"rationale", "r"}, {"applies_to", {"elvy", "jorv", "", "elvy"}}}));
  EXPECT_EQ(checked[2]["applies_to"], Json::array());
}

}  // namespace
