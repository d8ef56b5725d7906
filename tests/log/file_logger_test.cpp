// Daily log files: creation and appending, rollover at local midnight, retention, and the
// switch-off with its one warning. Time comes from a hand-moved clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "praxo_core/core/log.hpp"
#include "praxo_core/support/clock.hpp"
#include "tests/log/log_fixture.hpp"

namespace praxo::testing {
namespace {

namespace lg = praxo::core::log;
namespace fs = std::filesystem;
using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests that need a fixed day build a FileLogger on a folder in the temporary working directory
// and give it a clock they move by hand, which decides both the file's name and the age limit of
// the sweep. The first write of a day opens that day's file and sweeps old ones. A folder or write
// failure switches the logger off and stores one warning, which goes out once a cli channel
// exists. The test of the engine's own logger runs on the real clock instead.
class FileLoggerTest : public LogTest {
 protected:
  std::shared_ptr<support::ManualClock> clock_at(int y, int m, int d, int h = 10) {
    return std::make_shared<support::ManualClock>(local_time(y, m, d, h));
  }
  fs::path dir() { return temp().work() / "logs"; }
  std::set<std::string> files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.insert(e.path().filename());
    return names;
  }
  // The folder must already exist, since an ofstream creates no directories. The files are written
  // just now, so a sweep that deletes one goes by the date in its name, not by the file's real
  // age.
  void touch(const std::string& name) { std::ofstream(dir() / name) << "old\n"; }
};

TEST_F(FileLoggerTest, FirstLineCreatesTodaysFileAndLaterLinesAppend) {
  fs::create_directories(dir());
  std::ofstream(dir() / "2025-03-10.log") << "from an earlier run\n";
  lg::FileLogger logger(dir(), clock_at(2025, 3, 10));
  logger.write("one");
  logger.write("two\nlines");
  EXPECT_EQ(read_text(dir() / "2025-03-10.log"), "from an earlier run\none\ntwo\nlines\n");
  EXPECT_EQ(logger.current_file(), dir() / "2025-03-10.log");
}

TEST_F(FileLoggerTest, ProcessThatLogsNothingCreatesNoFile) {
  fs::create_directories(dir());
  touch("2000-01-01.log");
  lg::FileLogger logger(dir(), clock_at(2025, 3, 10));
  // The very old file is still there: the constructor neither opens today's file nor sweeps. Both
  // wait for the first write.
  EXPECT_EQ(files(), (std::set<std::string>{"2000-01-01.log"}));
}

TEST_F(FileLoggerTest, LinesAroundMidnightLandInTwoFilesAndEachNewFileSweeps) {
  auto clock = std::make_shared<support::ManualClock>(local_time(2025, 3, 10, 23, 59, 59));
  fs::create_directories(dir());
  touch("2025-03-06.log");  // D-4 on the 10th, D-5 on the 11th
  lg::FileLogger logger(dir(), clock);
  logger.write("before");
  EXPECT_TRUE(fs::exists(dir() / "2025-03-06.log"));
  // Moves the clock from 23:59:59 to 00:00:01 on the 11th, so the next write needs a new file.
  clock->advance(std::chrono::seconds(2));
  logger.write("after");
  EXPECT_EQ(read_text(dir() / "2025-03-10.log"), "before\n");
  EXPECT_EQ(read_text(dir() / "2025-03-11.log"), "after\n");
  EXPECT_FALSE(fs::exists(dir() / "2025-03-06.log")) << "the second file's sweep removed it";
}

TEST_F(FileLoggerTest, ClockSetBackContinuesTheEarlierDaysFile) {
  auto clock = std::make_shared<support::ManualClock>(local_time(2025, 3, 11, 0, 0, 5));
  lg::FileLogger logger(dir(), clock);
  logger.write("a");
  // The file follows the clock's day in both directions, not only when the day moves forward, so b
  // goes to the file of the 10th.
  clock->set(local_time(2025, 3, 10, 23, 59, 0));
  logger.write("b");
  EXPECT_EQ(read_text(dir() / "2025-03-10.log"), "b\n");
  EXPECT_EQ(read_text(dir() / "2025-03-11.log"), "a\n");
}

TEST_F(FileLoggerTest, SweepKeepsFiveDaysAndLeavesOtherNamesAlone) {
  fs::create_directories(dir());
  // True means the file stays. A name counts only if it begins with a full, real date and ends in
  // lower-case .log, so 2025-13-01 and 2023-02-29 stay as impossible dates and 2025-3-1 for its
  // missing zeros, while 2025-03-04-rotated is deleted. A future date stays too.
  const std::vector<std::pair<std::string, bool>> table = {
      {"2025-03-10.log", true},  {"2025-03-09.log", true},  {"2025-03-06.log", true},
      {"2025-03-05.log", false}, {"2025-02-01.log", false}, {"2025-03-04-rotated.log", false},
      {"notes.log", true},       {"2025-03-01.txt", true},  {"2025-03-01.LOG", true},
      {"2025-13-01.log", true},  {"2023-02-29.log", true},  {"2025-04-01.log", true},
      {"2025-3-1.log", true},    {"2025.log", true},
  };
  for (const auto& [name, kept] : table) touch(name);
  fs::create_directories(dir() / "2025-01-01.log");  // a folder: deletion fails, left alone

  lg::FileLogger logger(dir(), clock_at(2025, 3, 10, 10));
  logger.cleanup();
  for (const auto& [name, kept] : table) {
    EXPECT_EQ(fs::exists(dir() / name), kept) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir() / "2025-01-01.log"));
  EXPECT_FALSE(logger.disabled());
}

TEST_F(FileLoggerTest, SweepAtExactlyMidnightKeepsTheFifthDayBack) {
  fs::create_directories(dir());
  touch("2025-03-05.log");
  auto clock = std::make_shared<support::ManualClock>(local_time(2025, 3, 10, 0, 0, 0));
  lg::FileLogger logger(dir(), clock);
  logger.cleanup();
  EXPECT_TRUE(fs::exists(dir() / "2025-03-05.log"));
  // A file's date counts from its midnight. At 00:00 on the 10th the file of the 5th is exactly
  // five days old and stays; one millisecond later it is past the limit and goes.
  clock->advance(std::chrono::milliseconds(1));
  logger.cleanup();
  EXPECT_FALSE(fs::exists(dir() / "2025-03-05.log"));
}

TEST_F(FileLoggerTest, FileWhereTheFolderShouldBeSwitchesLoggingOff) {
  std::ofstream(dir()) << "not a folder";
  lg::FileLogger logger(dir(), clock_at(2025, 3, 10));
  EXPECT_TRUE(logger.disabled());
  EXPECT_THAT(logger.startup_warning(), StartsWith("FileLogger: log directory '" + dir().string() +
                                                   "' is unwritable — file logging disabled: "));
  logger.write("dropped");
  logger.cleanup();
  EXPECT_EQ(read_text(dir()), "not a folder");
}

TEST_F(FileLoggerTest, WriteFailureSwitchesLoggingOffWithOneWarning) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> spoil;  // spoils today's file path
  };
  const std::vector<Case> cases = {
      {"full device", [](const fs::path& p) { fs::create_symlink("/dev/full", p); }},
      {"folder in the way", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    c.spoil(dir() / "2025-03-10.log");
    lg::FileLogger logger(dir(), clock_at(2025, 3, 10));
    // Construction succeeds because today's file isn't opened until the first write.
    EXPECT_FALSE(logger.disabled()) << c.what;
    logger.write("lost");
    EXPECT_TRUE(logger.disabled()) << c.what;
    EXPECT_THAT(logger.startup_warning(), StartsWith("FileLogger: write to '" + dir().string() +
                                                     "' failed — file logging disabled: "))
        << c.what;
    // The searched text is 10 characters long, so a size beyond its end means that the error's
    // description follows.
    EXPECT_GT(logger.startup_warning().size(), logger.startup_warning().find("disabled: ") + 10);
  }
}

TEST_F(FileLoggerTest, PendingWarningWaitsForCliAndIsDeliveredOnce) {
  std::ofstream(dir()) << "not a folder";
  lg::FileLogger logger(dir(), clock_at(2025, 3, 10));
  capture();
  logger.try_emit_startup_warning();  // no cli channel yet: held back
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(logger.startup_warning().empty());

  lg::Log::register_channel("cli", "C", lg::INFO);
  logger.write("next line");
  logger.write("and another");
  logger.try_emit_startup_warning();
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], StartsWith("C [cli] WARNING (log_file.cpp:try_emit_startup_warning:"));
  EXPECT_THAT(got[0], HasSubstr(") FileLogger: log directory '"));
  EXPECT_TRUE(logger.startup_warning().empty());
}

TEST_F(FileLoggerTest, WarningDroppedByCliThresholdIsNeverDeliveredLater) {
  std::ofstream(dir()) << "not a folder";
  lg::FileLogger logger(dir(), clock_at(2025, 3, 10));
  capture();
  auto& cli = lg::Log::register_channel("cli", "C", lg::ERROR);
  // ERROR lies above WARNING, so cli drops the text, yet the attempt uses up the pending warning.
  // Lowering the level afterwards finds nothing left to send.
  logger.try_emit_startup_warning();
  cli.set_level(lg::DEBUG);
  logger.try_emit_startup_warning();
  logger.write("x");
  EXPECT_TRUE(lines().empty());
}

TEST_F(FileLoggerTest, EngineWriteFailureIsReportedAtTheNextDispatchedLine) {
  fs::create_directories(log_dir());
  const auto today = support::format_time(std::chrono::system_clock::now(), "%Y-%m-%d", false);
  fs::create_symlink("/dev/full", log_dir() / (today + ".log"));
  capture();
  auto& cli = lg::Log::register_channel("cli", "C", lg::INFO);
  cli.info("first");
  // A line goes to the hook before the file step. The first line's write fails and leaves a
  // warning, which the second call sends after its own line, giving first, second, warning, third.
  cli.info("second");
  cli.info("third");
  const auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(got[0], HasSubstr(") first"));
  EXPECT_THAT(got[1], HasSubstr(") second"));
  EXPECT_THAT(got[2], HasSubstr(") FileLogger: write to '" + log_dir().string() + "' failed"));
  EXPECT_THAT(got[3], HasSubstr(") third"));
}

TEST_F(FileLoggerTest, GivenFolderIsUsedWithoutTildeExpansion) {
  // The tilde is taken as an ordinary folder name under the current directory, not as the home
  // folder.
  lg::FileLogger logger(fs::path("~") / "logs", clock_at(2025, 3, 10));
  logger.write("x");
  EXPECT_TRUE(fs::exists(temp().work() / "~" / "logs" / "2025-03-10.log"));
}

TEST_F(FileLoggerTest, DefaultFolderIsUnderHome) {
  lg::FileLogger logger;
  EXPECT_EQ(logger.log_dir(), log_dir());
  EXPECT_TRUE(fs::is_directory(log_dir()));
}

TEST_F(FileLoggerTest, EightThreadsWriteWholeLines) {
  lg::FileLogger logger(dir(), clock_at(2025, 3, 10));
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                     std::string(200, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto got = read_lines(dir() / "2025-03-10.log");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::string> unique(got.begin(), got.end());
  // 8 threads of 400 lines give 3200, and as all of them differ, none was written twice in place
  // of a lost one.
  EXPECT_EQ(unique.size(), got.size());
  for (const auto& line : got) {
    // The word thread and its space take 7 characters, so index 7 is the one-digit thread number.
    // A line of thread 2 must end in 200 letters c; a torn line would mix letters or come out
    // short.
    const int t = line[7] - '0';
    EXPECT_EQ(line.substr(line.size() - 200), std::string(200, static_cast<char>('a' + t)));
  }
}

}  // namespace
}  // namespace praxo::testing
