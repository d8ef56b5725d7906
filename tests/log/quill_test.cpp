// Deferred log arguments render only when their line is written.
#include "praxo_core/core/quill.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/core/log.hpp"
#include "praxo_core/support/logging.hpp"
#include "tests/log/log_fixture.hpp"

namespace praxo::testing {
namespace {

namespace lg = praxo::core::log;
using praxo::core::quill::Lazy;

using LazyTest = LogTest;

// Passes a Lazy, which holds a producer function, to a channel and to a plain logger and counts
// the producer's runs. The producer runs when the line is formatted, after the level check, so a
// dropped line costs no rendering. No result is kept: rendering twice runs it twice.
TEST_F(LazyTest, ProducerRunsAtEachRenderingAndNeverAtConstruction) {
  int calls = 0;
  const Lazy lazy([&] { return "call " + std::to_string(++calls); });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(lazy.str(), "call 1");
  EXPECT_EQ(lazy.str(), "call 2");
  EXPECT_EQ(Lazy([] { return std::string(); }).str(), "");
}

TEST_F(LazyTest, ChannelRendersItOnlyForLinesThatPass) {
  capture();
  auto& ch = lg::Log::register_channel("agent", "A", lg::INFO);
  int calls = 0;
  const Lazy lazy([&] {
    ++calls;
    return std::string("costly");
  });
  ch.debug("state: %s", lazy);
  EXPECT_EQ(calls, 0);
  ch.info("state: %s", lazy);
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(lines().at(0), ::testing::EndsWith(") state: costly"));
}

TEST_F(LazyTest, PlainLoggerRendersItOnlyWhenEnabled) {
  auto& plain = support::logger("praxo_core.tests.quill");
  plain.set_level(lg::WARNING);
  std::vector<std::string> seen;
  support::set_log_sink([&](const support::LogRecord& r) { seen.push_back(r.message); });
  int calls = 0;
  const Lazy lazy([&] {
    ++calls;
    return std::string("x");
  });
  plain.info("%s", lazy);
  EXPECT_EQ(calls, 0);
  plain.warning("got %s", lazy);
  EXPECT_EQ(calls, 1);
  // The sink refers to the local vector seen, so it is removed before the test returns.
  support::set_log_sink({});
  EXPECT_EQ(seen, std::vector<std::string>{"got x"});
}

TEST_F(LazyTest, ProducerErrorReachesTheLoggingCall) {
  capture();
  auto& ch = lg::Log::register_channel("agent", "A", lg::INFO);
  // The return type is written out because a lambda that only throws would otherwise return void.
  const Lazy failing([]() -> std::string { throw std::runtime_error("producer failed"); });
  // An error in the producer isn't swallowed by the channel; it leaves info().
  EXPECT_THROW(ch.info("%s", failing), std::runtime_error);
}

}  // namespace
}  // namespace praxo::testing
