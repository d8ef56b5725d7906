#include "praxo_core/support/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/log_capture.hpp"

namespace sup = praxo::support;

namespace {

// Captures records for one test and restores the root level afterwards.
class Logging : public ::testing::Test {
 protected:
  void TearDown() override { sup::set_root_level(sup::level::WARNING); }
  std::vector<sup::LogRecord> records() const { return capture_.records(); }

 private:
  praxo::testing::LogCapture capture_;
};

TEST_F(Logging, LevelNames) {
  EXPECT_EQ(sup::level_name(5), "VERBOSE");
  EXPECT_EQ(sup::level_name(sup::level::WARNING), "WARNING");
  EXPECT_EQ(sup::level_name(sup::level::CRITICAL), "CRITICAL");
  EXPECT_EQ(sup::level_name(17), "Level 17");
  sup::add_level_name(17, "SEVENTEEN");
  EXPECT_EQ(sup::level_name(17), "SEVENTEEN");
}

TEST_F(Logging, LoggersAreNamedSingletonsFollowingTheRootLevel) {
  auto& lg = sup::logger("praxo_core.test.levels");
  EXPECT_EQ(&lg, &sup::logger("praxo_core.test.levels"));
  EXPECT_EQ(lg.name(), "praxo_core.test.levels");
  EXPECT_EQ(sup::root_level(), sup::level::WARNING);
  lg.info("hidden");
  lg.warning("shown %d", 1);
  sup::set_root_level(sup::level::VERBOSE);
  lg.verbose("now %s", "verbose");
  lg.set_level(sup::level::ERROR);  // its own level wins over the root
  lg.warning("hidden again");
  lg.error("err");
  lg.set_level(sup::level::NOTSET);
  const auto got = records();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "shown 1");
  EXPECT_EQ(got[0].level, sup::level::WARNING);
  EXPECT_EQ(got[0].logger, "praxo_core.test.levels");
  EXPECT_EQ(got[1].message, "now verbose");
  EXPECT_EQ(got[1].level, 5);
  EXPECT_EQ(got[2].message, "err");
}

TEST_F(Logging, FormattingFollowsTheSystemFormatterAndFallsBackSideBySide) {
  auto& lg = sup::logger("praxo_core.test.format");
  lg.warning("[praxo] %s took %.1fs (%r)", "review", 2.25, "x");
  lg.warning("100% sure");  // no arguments: the text is not formatted at all
  lg.warning("%d files", "many");
  lg.warning("%s and %s", "one");
  lg.log(sup::level::ERROR, "plain %s", {sup::Json("call")});
  const auto got = records();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].message, "[praxo] review took 2.2s ('x')");
  EXPECT_EQ(got[1].message, "100% sure");
  EXPECT_EQ(got[2].message, "%d files ['many']");
  EXPECT_EQ(got[3].message, "%s and %s ['one']");
  EXPECT_EQ(got[4].message, "plain call");
}

TEST_F(Logging, ASinkThatThrowsNeverReachesTheCaller) {
  sup::set_log_sink([](const sup::LogRecord&) { throw std::runtime_error("sink down"); });
  EXPECT_NO_THROW(sup::logger("praxo_core.test.throw").error("x"));
}

TEST_F(Logging, WithoutASinkWarningsGoToStandardErrorAsTheBareMessage) {
  sup::set_log_sink(nullptr);
  sup::set_root_level(sup::level::DEBUG);
  ::testing::internal::CaptureStderr();
  auto& lg = sup::logger("praxo_core.test.stderr");
  lg.info("not shown %d", 1);
  lg.warning("careful %d", 2);
  lg.error("broken");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "careful 2\nbroken\n");
}

TEST_F(Logging, ManyThreadsLogWholeRecords) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      auto& lg = sup::logger("praxo_core.test.thread" + std::to_string(t % 2));
      for (int i = 0; i < 100; ++i) lg.warning("t%d i%d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(records().size(), 800u);
}

}  // namespace
