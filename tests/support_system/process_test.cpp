#include "praxo_core/support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "tests/fakes/temp_home.hpp"

namespace sup = praxo::support;
namespace fs = std::filesystem;
using praxo::testing::TempHomeTest;
using namespace std::chrono_literals;

namespace {

class Process : public TempHomeTest {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = temp().write(name, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST_F(Process, ArgumentsGoLiterallyNeverThroughAShell) {
  const std::vector<std::string> argv = {"printf", "%s|",          "a b", "'q'", "\"d\"",
                                         "$HOME",  "; echo pwned", "*",   ""};
  const auto r = sup::run_process(argv);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|'q'|\"d\"|$HOME|; echo pwned|*||");
}

TEST_F(Process, CapturesBothStreamsExitCodeAndInput) {
  const auto r =
      sup::run_process({"sh", "-c", "cat; echo err >&2; exit 3"}, {.stdin_data = "from stdin\n"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "from stdin\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST_F(Process, LargeInputAndOutputDoNotDeadlock) {
  std::string big(8u * 1024 * 1024, 'x');
  const auto r = sup::run_process({"cat"}, {.stdin_data = big});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), big.size());
}

TEST_F(Process, AChildThatStopsReadingIsNoError) {
  const auto r = sup::run_process({"true"}, {.stdin_data = std::string(4u * 1024 * 1024, 'x')});
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Process, WithoutInputTheChildReadsEndOfFile) {
  const auto r = sup::run_process({"cat"}, {.timeout = 10s});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST_F(Process, OutputBeyondTheLimitIsDrainedAndDropped) {
  const auto r = sup::run_process({"head", "-c", "100000", "/dev/zero"}, {.max_output = 1000});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 1000u);
}

TEST_F(Process, AReaderThatHasEnoughEndsTheChild) {
  // yes(1) never ends by itself: only the stop ends this run.
  std::string seen;
  const auto r = sup::run_process({"yes", "again"}, {.on_output = [&](std::string_view chunk) {
                                    seen.append(chunk);
                                    return seen.size() < 100000;
                                  }});
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_TRUE(r.out.empty());
  EXPECT_GE(seen.size(), 100000u);
  EXPECT_TRUE(seen.starts_with("again\nagain\n"));
}

TEST_F(Process, TimeOutKillsTheChildAndWhatItStarted) {
  const fs::path marker = temp().work() / "grandchild-survived";
  const auto started = std::chrono::steady_clock::now();
  const auto r = sup::run_process(
      {"sh", "-c", "(sleep 2; touch '" + marker.string() + "') & echo started; sleep 30"},
      {.timeout = 300ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");  // what came before the end is kept
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Process, TimeOutAlsoCoversAChildThatClosedItsOutput) {
  const auto r = sup::run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, {.timeout = 200ms});
  EXPECT_TRUE(r.timed_out);
}

TEST_F(Process, RunsInTheGivenFolder) {
  fs::create_directory(temp().work() / "sub");
  const auto r = sup::run_process({"pwd"}, {.cwd = temp().work() / "sub"});
  EXPECT_EQ(r.out, (temp().work() / "sub").string() + "\n");
  EXPECT_THROW((void)sup::run_process({"pwd"}, {.cwd = temp().work() / "missing"}),
               sup::ProcessError);
}

TEST_F(Process, StartFailuresThrowProcessError) {
  EXPECT_THROW((void)sup::run_process({}), sup::ProcessError);
  EXPECT_THROW((void)sup::run_process({"praxo-no-such-program"}), sup::ProcessError);
  EXPECT_THROW((void)sup::run_process({(temp().work() / "nothing").string()}), sup::ProcessError);
  EXPECT_THROW((void)sup::run_process({"echo", std::string("need\0zz", 7)}), std::invalid_argument);
  const auto signalled = sup::run_process({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(signalled.exit_code, -1);
  EXPECT_EQ(signalled.term_signal, SIGTERM);
}

TEST_F(Process, FindProgramSkipsEmptyAndRelativeEntries) {
  const fs::path bin = temp().root() / "bin";
  fs::create_directory(bin);
  const fs::path tool = script("tool", "echo tool\n");
  fs::copy_file(tool, bin / "tool");
  fs::permissions(bin / "tool", fs::perms::owner_all);
  // In the working folder only: reachable through "", "." and "rel" entries, which are skipped.
  script("local-only", "echo local\n");
  fs::create_directory(temp().work() / "rel");
  script("rel/rel-only", "echo rel\n");
  // Not executable, and a folder of that name: neither is a program.
  temp().write("plain/not-exec", "x");
  fs::create_directories(bin / "dir-tool");

  temp().env().set("PATH", ":.:rel::" + bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(sup::find_program("tool"), bin / "tool");
  EXPECT_EQ(sup::find_program("local-only"), std::nullopt);
  EXPECT_EQ(sup::find_program("rel-only"), std::nullopt);
  EXPECT_EQ(sup::find_program("dir-tool"), std::nullopt);
  EXPECT_EQ(sup::find_program("sh")->filename(), "sh");
  EXPECT_EQ(sup::find_program("rel/rel-only"), std::nullopt);
  EXPECT_EQ(sup::find_program(""), std::nullopt);
  temp().env().set("PATH", (temp().work() / "plain").string());
  EXPECT_EQ(sup::find_program("not-exec"), std::nullopt);
  // run_process looks names up the same way.
  temp().env().set("PATH", ".:" + bin.string());
  EXPECT_EQ(sup::run_process({"tool"}).out, "tool\n");
  EXPECT_THROW((void)sup::run_process({"local-only"}), sup::ProcessError);
}

}  // namespace
