// Pattern injection: the section texts, which entries reach which agent, and the failures that
// leave later agents untouched.
#include "praxo_core/core/doctrine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/priming/agents.hpp"

namespace {

namespace doctrine = praxo::core::doctrine;
using praxo::testing::PromptAgent;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Json = praxo::support::Json;

Json entry(const std::string& pattern, const std::string& rationale, Json applies_to = nullptr) {
  Json e = {{"pattern", pattern}, {"rationale", rationale}};
  if (!applies_to.is_null()) e["applies_to"] = applies_to;
  return e;
}

TEST(PatternSections, AllowedBeforeDisallowedWithValuesUnchanged) {
  EXPECT_EQ(doctrine::build_pattern_prompt_sections({}, {}), "");
  EXPECT_EQ(doctrine::build_pattern_prompt_sections(
                {entry("raw SQL in migrations", "reviewed by DBA"), entry("a\nb", "")},
                {entry("eval(", "never")}),
            "## Allowed Patterns \u2014 Do Not Flag\nThe following patterns represent intentional "
            "design decisions. Do NOT report findings for these:\n- raw SQL in migrations \u2014 "
            "reviewed by DBA\n- a\nb \u2014 \n\n## Disallowed Patterns \u2014 Always Flag\nThe "
            "following patterns should always be reported, regardless of confidence:\n- eval( "
            "\u2014 never");
  EXPECT_EQ(doctrine::build_pattern_prompt_sections({}, {entry("p", "r")}),
            "## Disallowed Patterns \u2014 Always Flag\nThe following patterns should always be "
            "reported, regardless of confidence:\n- p \u2014 r");
}

TEST(PatternSections, TargetingIsExactButCaseBlind) {
  EXPECT_TRUE(doctrine::pattern_matches_agent(entry("p", "r"), "elvy"));
  EXPECT_TRUE(doctrine::pattern_matches_agent(entry("p", "r", Json::array()), "elvy"));
  EXPECT_TRUE(doctrine::pattern_matches_agent(entry("p", "r", {"ELVY"}), "Elvy"));
  EXPECT_FALSE(doctrine::pattern_matches_agent(entry("p", "r", {" elvy"}), "elvy"));
  EXPECT_FALSE(doctrine::pattern_matches_agent(entry("p", "r", {"elv"}), "elvy"));
  EXPECT_THAT(
      [] { (void)doctrine::pattern_matches_agent(entry("p", "r", {3}), "elvy"); },
      ThrowsMessage<std::invalid_argument>(StrEq("applies_to names must be text, got int")));
}

TEST(PatternInjection, PrependsOnlyTheEntriesThatApplyEachTime) {
  auto elvy = std::make_shared<PromptAgent>("elvy", "E");
  auto jorv = std::make_shared<PromptAgent>("jorv", "J");
  const std::vector<Json> allowed = {entry("a", "ra", {"elvy"}), entry("b", "rb", {"ghost"})};
  doctrine::inject_patterns(std::vector{elvy, jorv}, allowed, {});
  EXPECT_EQ(jorv->prompt(), "J");
  const std::string section = doctrine::build_pattern_prompt_sections({allowed[0]}, {});
  EXPECT_EQ(elvy->prompt(), section + "\n\nE");
  doctrine::inject_patterns(std::vector{elvy}, allowed, {});
  EXPECT_EQ(elvy->prompt(), section + "\n\n" + section + "\n\nE");
}

TEST(PatternInjection, AFailureStopsAtThatAgent) {
  auto first = std::make_shared<PromptAgent>("first", "1");
  auto broken = std::make_shared<PromptAgent>("broken", "2", "", false);
  auto last = std::make_shared<PromptAgent>("last", "3");
  const std::vector<std::shared_ptr<PromptAgent>> agents = {first, broken, last};
  EXPECT_THAT([&] { doctrine::inject_patterns(agents, {entry("p", "r")}, {}); },
              ThrowsMessage<std::invalid_argument>(StrEq("agent 'broken' has no definition")));
  EXPECT_NE(first->prompt(), "1");
  EXPECT_EQ(last->prompt(), "3");
  const Json no_rationale = {{"pattern", "p"}};
  EXPECT_THAT([&] { doctrine::inject_patterns(std::vector{last}, {}, {no_rationale}); },
              ThrowsMessage<std::out_of_range>(StrEq("'rationale'")));
  EXPECT_EQ(last->prompt(), "3");
}

}  // namespace
