// The engine: level file and its precedence, the deferred start-up reports, the proxy hook and
// the switch of the library loggers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "praxo_core/core/log.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/redact.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/log/log_fixture.hpp"

namespace praxo::testing {
namespace {

namespace lg = praxo::core::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Prepares a level file, an environment variable or a blocked log folder in the temporary home,
// then registers channels and checks their levels and the lines that reach the hook and the daily
// file. The engine is shared by the whole process and reads the level file when it is created, so
// a test writes that file before capture() or the first registration. Tests that loop over inputs
// call restart() for each one, which gives it a new engine and an empty registry.
class EngineTest : public LogTest {
 protected:
  std::filesystem::path today_file() {
    return log_dir() /
           (support::format_time(std::chrono::system_clock::now(), "%Y-%m-%d", false) + ".log");
  }
  // A fresh engine and registry, as at the start of a process.
  void restart() { lg::detail::reset_for_tests(); }
};

// An absent optional means no level file or an unset variable. That differs from an empty string,
// which sets the variable to nothing.
struct PrecedenceCase {
  std::optional<std::string> level_file;
  std::optional<std::string> env;
  int expected;
};

TEST_F(EngineTest, LevelComesFromEnvironmentThenLevelFileThenDefault) {
  // A variable that is set but is no known level name hides the level file and gives the code
  // default: with debug in the file, loud and even debug after a space end at INFO. An empty
  // variable counts as unset, so the file's DEBUG applies. In the file the channel key is
  // case-sensitive, and off, critical or a number is ignored.
  const std::vector<PrecedenceCase> cases = {
      {std::nullopt, std::nullopt, lg::INFO},
      {"pipeline: DEBUG\n", std::nullopt, lg::DEBUG},
      {"pipeline: verbose\n", std::nullopt, lg::VERBOSE},
      {"Pipeline: debug\n", std::nullopt, lg::INFO},
      {"pipeline: off\n", std::nullopt, lg::INFO},
      {"pipeline: critical\n", std::nullopt, lg::INFO},
      {"pipeline: 10\n", std::nullopt, lg::INFO},
      {"pipeline: debug\n", "loud", lg::INFO},
      {"pipeline: debug\n", " debug", lg::INFO},
      {"pipeline: debug\n", "error", lg::ERROR},
      {"pipeline: debug\n", "", lg::DEBUG},
      {"agent: error\n", std::nullopt, lg::INFO},
  };
  const auto path = lg::PraxoLogger::get_config_path();
  for (const auto& c : cases) {
    restart();
    // A row without a level file must not find the one written by the row before. Removing a path
    // that does not exist is no error.
    std::filesystem::remove(path);
    if (c.level_file) write_level_file(*c.level_file);
    if (c.env) {
      temp().env().set("PRAXO_LOG_PIPELINE", *c.env);
    } else {
      temp().env().unset("PRAXO_LOG_PIPELINE");
    }
    auto& ch = lg::Log::register_channel("pipeline", "P", lg::INFO);
    EXPECT_EQ(ch.level(), c.expected)
        << c.level_file.value_or("<none>") << " env " << c.env.value_or("<unset>");
    ch.set_level(lg::WARNING);
    EXPECT_EQ(ch.level(), lg::WARNING) << "set_level overrides all three";
  }
}

TEST_F(EngineTest, ConfigPathIsUnderHome) {
  EXPECT_EQ(lg::PraxoLogger::get_config_path(),
            temp().home() / ".config" / "praxo" / "log_channels.yaml");
}

TEST_F(EngineTest, UnusableLevelFileIsReportedOnceWhenCliRegisters) {
  const std::vector<std::string> contents = {
      "pipeline: [debug\n",         // syntax error
      "- pipeline\n- debug\n",      // a non-empty list
      "just a scalar\n",            // a scalar
      "---\na: 1\n---\nb: 2\n",     // two documents
      "pipeline: deb\xff\xfeug\n",  // not UTF-8 text
  };
  for (const auto& content : contents) {
    restart();
    clear_lines();
    write_level_file(content);
    capture();
    lg::Log::register_channel("pipeline", "P", lg::INFO);
    // Registering pipeline has already met the broken file, but the report waits for cli, the
    // channel it is written to.
    EXPECT_TRUE(lines().empty()) << content;
    auto& cli = lg::Log::register_channel("cli", "C", lg::INFO);
    lg::Log::register_channel("cli", "C", lg::INFO);
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u) << content;
    EXPECT_THAT(got[0], StartsWith("C [cli] WARNING (log.cpp:register_channel:"));
    EXPECT_THAT(got[0], HasSubstr(") log_channels.yaml is malformed — falling back to code "
                                  "defaults: "));
    EXPECT_GT(got[0].size(), got[0].find("defaults: ") + 10) << "the error's description";
    EXPECT_EQ(lg::Log::get("pipeline").level(), lg::INFO);
    EXPECT_EQ(cli.level(), lg::INFO);
  }
}

TEST_F(EngineTest, FolderAtLevelFilePathIsReportedToo) {
  std::filesystem::create_directories(lg::PraxoLogger::get_config_path());
  capture();
  lg::Log::register_channel("cli", "C", lg::INFO);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], HasSubstr("log_channels.yaml is malformed"));
}

TEST_F(EngineTest, EmptyOrFalseLevelFileGivesNoLevelsAndNoWarning) {
  // These contents come to an empty or false value and count as no levels. An empty list is
  // therefore silent, whereas a non-empty one is reported as malformed.
  for (const std::string content : {"", "null\n", "false\n", "{}\n", "[]\n", "0\n", "~\n"}) {
    restart();
    write_level_file(content);
    auto& engine = capture();
    EXPECT_TRUE(engine.yaml_config().empty()) << content;
    lg::Log::register_channel("cli", "C", lg::INFO);
    EXPECT_TRUE(lines().empty()) << content;
  }
}

TEST_F(EngineTest, ReportDroppedByCliThresholdIsNotRepeated) {
  write_level_file("[oops\n");
  // ERROR lies above the report's WARNING, so cli drops the report when it registers. The stored
  // parse error is cleared all the same, and lowering the level later can't bring it back.
  temp().env().set("PRAXO_LOG_CLI", "error");
  auto& engine = capture();
  auto& cli = lg::Log::register_channel("cli", "C", lg::INFO);
  EXPECT_TRUE(engine.yaml_parse_error().empty());
  cli.set_level(lg::DEBUG);
  lg::Log::register_channel("cli", "C", lg::DEBUG);
  EXPECT_TRUE(lines().empty());
}

TEST_F(EngineTest, BothStartupProblemsAreReportedInOrderAtCliRegistration) {
  write_level_file("[oops\n");
  std::filesystem::create_directories(log_dir().parent_path());
  // A plain file at the folder's path keeps the logger from creating its folder, which gives the
  // second start-up problem.
  std::ofstream(log_dir()) << "a file where the folder should be";
  capture();
  for (const char* name : {"pipeline", "agent", "ilbra"}) lg::Log::register_channel(name, "E", 20);
  EXPECT_TRUE(lines().empty());
  lg::Log::register_channel("cli", "C", lg::INFO);
  lg::Log::register_channel("position", "E", lg::INFO);
  // This line shows that both reports come before ordinary output and that later traffic repeats
  // neither.
  lg::Log::get("position").info("later line");
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], HasSubstr("log_channels.yaml is malformed"));
  EXPECT_THAT(got[1], HasSubstr("(log_file.cpp:try_emit_startup_warning:"));
  EXPECT_THAT(got[1], HasSubstr(") FileLogger: log directory '" + log_dir().string() +
                                "' is unwritable — file logging disabled: "));
  EXPECT_THAT(got[2], HasSubstr("later line"));
}

TEST_F(EngineTest, LinesReachTheHookAndTheDailyFileAlike) {
  capture();
  auto& ch = lg::Log::register_channel("pipeline", "P", lg::INFO);
  ch.info("first");
  ch.warning("second\nwith a second line");
  // Compares the whole text: the two-line message is one entry for the hook but two physical lines
  // in the file, and each entry ends with one newline.
  EXPECT_EQ(read_text(today_file()), lines()[0] + "\n" + lines()[1] + "\n");
}

// A server that quotes the request's credentials back in an error body: whatever logs that
// body, the hook and the daily file see the placeholder, not the token.
TEST_F(EngineTest, CredentialsTheProcessSentNeverReachTheHookOrTheDailyFile) {
  capture();
  auto& ch = lg::Log::register_channel("pipeline", "P", lg::INFO);
  support::remember_secret("glpat-engine-0a1b2c3d");
  ch.error("GitLab 400 Bad Request\n  Response: {\"message\": \"PRIVATE-TOKEN: %s\"}",
           "glpat-engine-0a1b2c3d");
  {
    // The plain logger's line is checked through a capture of its own. The single line expected
    // from the hook below shows that the echo does not pass through it.
    LogCapture plain({"praxo_core.core.conduit.wire"});
    support::logger("praxo_core.core.conduit.wire").error("echo %s", "glpat-engine-0a1b2c3d");
    EXPECT_THAT(plain.text(), HasSubstr("echo ***"));
  }
  ASSERT_THAT(lines(), ::testing::SizeIs(1));
  EXPECT_THAT(lines()[0], HasSubstr("PRIVATE-TOKEN: ***"));
  const std::string filed = read_text(today_file());
  EXPECT_THAT(filed, HasSubstr("PRIVATE-TOKEN: ***"));
  EXPECT_THAT(filed, Not(HasSubstr("glpat-engine")));
}

TEST_F(EngineTest, FailingHookFailsTheCallAndTheLineIsNotFiled) {
  auto& engine = lg::PraxoLogger::shared();
  auto& ch = lg::Log::register_channel("pipeline", "P", lg::INFO);
  // The hook is called before the file is written and its exception leaves info(), so the line
  // never gets to the file.
  engine.setup([](const std::string&) { throw std::runtime_error("hook down"); });
  EXPECT_THROW(ch.info("lost"), std::runtime_error);
  engine.setup({});
  ch.info("kept");
  const auto filed = read_lines(today_file());
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_THAT(filed[0], ::testing::EndsWith(") kept"));
}

TEST_F(EngineTest, LibraryLoggersFollowTheVerboseSwitch) {
  const auto library_levels = [] {
    std::vector<int> levels;
    for (auto name : lg::THIRD_PARTY_LOGGERS) levels.push_back(support::logger(name).level());
    return levels;
  };
  // 42 marks a level that nothing has changed yet, so the first check can tell an untouched logger
  // from a switched one.
  for (auto name : lg::THIRD_PARTY_LOGGERS) support::logger(name).set_level(42);

  write_level_file("agent: verbose\n");
  temp().env().set("PRAXO_LOG_PIPELINE", "verbose");
  lg::Log::register_channel("pipeline", "P", lg::INFO);
  EXPECT_THAT(library_levels(), ElementsAre(42, 42, 42)) << "the environment alone switches none";
  auto& agent = lg::Log::register_channel("agent", "A", lg::INFO);
  EXPECT_THAT(library_levels(), ElementsAre(lg::DEBUG, lg::DEBUG, lg::DEBUG));
  agent.set_level(lg::INFO);
  EXPECT_THAT(library_levels(), ElementsAre(lg::DEBUG, lg::DEBUG, lg::DEBUG))
      << "pipeline is still VERBOSE through its environment";
  // With the last verbose channel gone the libraries go to WARNING, not back to the 42 they had at
  // first.
  lg::Log::get("pipeline").set_level(lg::INFO);
  EXPECT_THAT(library_levels(), ElementsAre(lg::WARNING, lg::WARNING, lg::WARNING));
  EXPECT_FALSE(lg::Log::is_any_verbose());
}

TEST_F(EngineTest, FirstCallsFromTwoThreadsShareOneEngine) {
  lg::PraxoLogger* seen[2] = {nullptr, nullptr};
  // Each thread writes its own slot and is joined before the slots are read, so the array needs no
  // lock.
  std::thread a([&] { seen[0] = &lg::PraxoLogger::shared(); });
  std::thread b([&] { seen[1] = &lg::PraxoLogger::shared(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &lg::PraxoLogger::shared());
}

}  // namespace
}  // namespace praxo::testing
