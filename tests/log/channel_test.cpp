// Channels: line layout, thresholds, the formatting fallback, traces, environment overrides and
// the registry's lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "praxo_core/core/log.hpp"
#include "tests/log/log_fixture.hpp"

namespace praxo::testing {
namespace {

namespace lg = praxo::core::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using ChannelTest = LogTest;

// An argument that counts how often it is turned into text.
struct Counted {
  int* count;
};
void to_json(support::Json& out, const Counted& c) {
  ++*c.count;
  out = "counted";
}

int log_on_behalf(const lg::Channel& channel) {
  channel.warning("helper speaking");
  return __LINE__ - 1;
}

TEST_F(ChannelTest, LineHasEmojiNameLevelCallSiteAndMessage) {
  capture();
  auto& ch = lg::Log::register_channel("pipeline", "\U0001F527", lg::INFO);
  ch.info("reviewed %d file(s) in %s", 3, "repo");
  const int line = __LINE__ - 1;
  const int helper_line = log_on_behalf(ch);

  EXPECT_THAT(lines(),
              ElementsAre("\U0001F527 [pipeline] INFO (channel_test.cpp:TestBody:" +
                              std::to_string(line) + ") reviewed 3 file(s) in repo",
                          "\U0001F527 [pipeline] WARNING (channel_test.cpp:log_on_behalf:" +
                              std::to_string(helper_line) + ") helper speaking"));
}

TEST_F(ChannelTest, ThresholdDropsLowerLevelsAndKeepsTheRest) {
  capture();
  auto& ch = lg::Log::register_channel("agent", "A", lg::INFO);
  ch.verbose("v");
  ch.debug("d");
  ch.info("i");
  ch.warning("w");
  ch.error("e");
  ch.exception("x");
  std::vector<std::string> levels;
  for (const auto& l : lines()) levels.push_back(l.substr(10, l.find(' ', 10) - 10));
  EXPECT_THAT(levels, ElementsAre("INFO", "WARNING", "ERROR", "ERROR"));
}

TEST_F(ChannelTest, DroppedMessageNeverRendersItsArguments) {
  capture();
  auto& ch = lg::Log::register_channel("agent", "A", lg::WARNING);
  int rendered = 0;
  ch.debug("%s", Counted{&rendered});
  ch.info("%s", Counted{&rendered});
  EXPECT_EQ(rendered, 0);
  ch.warning("%s", Counted{&rendered});
  EXPECT_EQ(rendered, 1);
  EXPECT_EQ(lines().size(), 1u);
}

struct FormatCase {
  std::string message;
  std::vector<support::Json> args;
  std::string expected;
};

TEST_F(ChannelTest, MessagesThatDoNotFitTheirArgumentsShowBothSideBySide) {
  const std::vector<FormatCase> cases = {
      {"one %s", {"x"}, "one x"},
      {"kept 100% %s verbatim", {}, "kept 100% %s verbatim"},
      {"no placeholders", {"x"}, "no placeholders ('x',)"},
      {"count %d", {"text"}, "count %d ('text',)"},
      {"one %s", {"a", "b"}, "one %s ('a', 'b')"},
      {"%s and %s", {1}, "%s and %s (1,)"},
      {"bad %y conversion", {"a"}, "bad %y conversion ('a',)"},
      {"%r and %.3r", {"it's", "abcdef"}, "\"it's\" and 'ab"},
      {"%.1f%%", {12.345}, "12.3%"},
      // A lone mapping is what "%(key)s" reads; with no conversion at all it is left over.
      {"no placeholders", {support::Json{{"a", 1}}}, "no placeholders ({'a': 1},)"},
      {"only 100%% sure", {support::Json{{"a", 1}}}, "only 100%% sure ({'a': 1},)"},
      {"a is %(a)s", {support::Json{{"a", 1}}}, "a is 1"},
  };
  capture();
  auto& ch = lg::Log::register_channel("pipeline", "P", lg::INFO);
  for (const auto& c : cases) ch.log_message(lg::INFO, c.message, c.args, {});
  const auto got = lines();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string prefix = "P [pipeline] INFO (<unknown>:<unknown>:0) ";
    EXPECT_EQ(got[i], prefix + cases[i].expected) << cases[i].message;
  }
}

TEST_F(ChannelTest, ExceptionAppendsTheTraceOfTheErrorBeingHandled) {
  capture();
  auto& ch = lg::Log::register_channel("pipeline", "P", lg::INFO);
  ch.exception("outside a handler");
  try {
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
    ch.exception("failed on %s", "a.py");
  }
  try {
    throw std::runtime_error("50% off");
  } catch (const std::exception&) {
    ch.exception("failed on %s", "b.py");
  }
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], ::testing::EndsWith(") outside a handler"));
  EXPECT_THAT(got[0], StartsWith("P [pipeline] ERROR (channel_test.cpp:TestBody:"));
  EXPECT_THAT(got[1], ::testing::EndsWith(") failed on a.py\nstd::runtime_error: boom\n"));
  // The trace takes part in the formatting; here its percent sign breaks it.
  EXPECT_THAT(got[2],
              ::testing::EndsWith(") failed on %s\nstd::runtime_error: 50% off\n ('b.py',)"));
}

TEST_F(ChannelTest, NestedErrorsShowTheirCauseFirst) {
  capture();
  auto& ch = lg::Log::register_channel("pipeline", "P", lg::INFO);
  try {
    try {
      throw std::invalid_argument("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    ch.exception("x");
  }
  EXPECT_THAT(lines().at(0),
              HasSubstr("x\nstd::invalid_argument: inner\n\nThe above exception was the direct "
                        "cause of the following exception:\n\n"));
  EXPECT_THAT(lines().at(0), HasSubstr("runtime_error"));
  EXPECT_THAT(lines().at(0), HasSubstr(": outer\n"));
}

TEST_F(ChannelTest, EnvironmentOverridesTheRegistrationLevel) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"DEBUG", lg::DEBUG}, {"Debug", lg::DEBUG}, {"verbose", lg::VERBOSE}, {"error", lg::ERROR},
      {"off", lg::OFF},     {" debug", lg::INFO}, {"loud", lg::INFO},       {"", lg::INFO},
  };
  for (const auto& [value, level] : cases) {
    temp().env().set("PRAXO_LOG_PIPELINE", value);
    const lg::Channel ch("pipeline", "P", lg::INFO);
    EXPECT_EQ(ch.level(), level) << "'" << value << "'";
    EXPECT_EQ(ch.env_var(), "PRAXO_LOG_PIPELINE");
  }
}

TEST_F(ChannelTest, OffSilencesEvenErrorsUntilSetLevel) {
  temp().env().set("PRAXO_LOG_AGENT", "off");
  capture();
  auto& ch = lg::Log::register_channel("agent", "A", lg::INFO);
  ch.error("e");
  ch.exception("x");
  EXPECT_TRUE(lines().empty());
  ch.set_level(lg::DEBUG);
  ch.debug("back");
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(ChannelTest, ChannelOutsideTheRegistryWritesNothing) {
  capture();
  lg::Channel loose("loose", "L", lg::DEBUG);
  loose.error("nobody hears this");
  loose.set_level(lg::VERBOSE);
  EXPECT_EQ(loose.level(), lg::VERBOSE);
  EXPECT_EQ(loose.logger(), nullptr);
  EXPECT_TRUE(lines().empty());
}

TEST_F(ChannelTest, UnknownNameListsTheRegisteredOnesInOrder) {
  for (const char* name : {"pipeline", "agent", "ilbra", "cli", "position"}) {
    lg::Log::register_channel(name, "E", lg::INFO);
  }
  auto& old_agent = lg::Log::get("agent");
  auto& new_agent = lg::Log::register_channel("agent", "N", lg::DEBUG);
  EXPECT_EQ(&lg::Log::get("agent"), &new_agent);
  EXPECT_EQ(old_agent.emoji(), "E") << "a replaced channel stays valid";
  EXPECT_THROW(
      {
        try {
          (void)lg::Log::get("nope");
        } catch (const lg::NoChannelError& e) {
          EXPECT_STREQ(e.what(),
                       "No logging channel named 'nope'. Available: ['pipeline', 'agent', "
                       "'ilbra', 'cli', 'position']");
          throw;
        }
      },
      std::out_of_range);
}

TEST_F(ChannelTest, EmptyRegistryListsNothing) {
  try {
    (void)lg::Log::get("cli");
    FAIL();
  } catch (const lg::NoChannelError& e) {
    EXPECT_STREQ(e.what(), "No logging channel named 'cli'. Available: []");
  }
}

TEST(BareFunctionName, StripsReturnTypeScopeAndParameters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"void praxo::core::foo(int)", "foo"},
      {"int main()", "main"},
      {"virtual void {anonymous}::Fixture_Case_Test::TestBody()", "TestBody"},
      {"praxo::core::Widget::Widget(std::string)", "Widget"},
      {"praxo::core::Widget::~Widget()", "~Widget"},
      {"const std::string& praxo::A::name() const", "name"},
      {"std::vector<std::pair<int, int> > praxo::ns::pairs(const std::map<int, int>&)", "pairs"},
      {"void f(T) [with T = int]", "f"},
      {"static praxo::core::log::Channel& praxo::core::log::Log::register_channel(const "
       "std::string&, const std::string&, int)",
       "register_channel"},
      {"main()::<lambda()>", "<lambda>"},
      {"bool praxo::operator==(const A&, const A&)", "operator=="},
      {"void praxo::A::operator()(int) const", "operator()"},
      {"void g<int>()", "g"},
      {"", "<unknown>"},
  };
  for (const auto& [pretty, bare] : cases) {
    EXPECT_EQ(lg::detail::bare_function_name(pretty), bare) << pretty;
  }
}

TEST(BareFunctionName, MatchesWhatTheCompilerReportsHere) {
  const auto here = std::source_location::current();
  EXPECT_EQ(lg::detail::bare_function_name(here.function_name()), "TestBody");
  const auto in_lambda = [] { return std::source_location::current(); }();
  EXPECT_EQ(lg::detail::bare_function_name(in_lambda.function_name()), "<lambda>");
}

}  // namespace
}  // namespace praxo::testing
