// The command line's contract: exit statuses, one clear line for errors a user can fix, help
// for every command. The in-process runs cover the parsing; one run of the real program checks
// that it starts from its own folder and keeps the same statuses.
#include "tools/praxo/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/process.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace cli = praxo::cli;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status;
  std::string out, err;
};

class CliTest : public praxo::testing::TempHomeTest {
 protected:
  Outcome run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = cli::run(args, out, err);
    return {status, out.str(), err.str()};
  }
};

TEST_F(CliTest, UsageErrorsExitTwoWithOneLineSayingWhatToDo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "praxo: unknown command 'frobnicate' (see praxo --help)\n"},
      {{"review"},
       "praxo review: --diff FILE (or - for standard input) is required (see praxo review "
       "--help)\n"},
      {{"review", "--diff"}, "praxo review: --diff needs a value (see praxo review --help)\n"},
      {{"review", "--diff", "x.diff", "--format", "xml"},
       "praxo review: --format is text or json (see praxo review --help)\n"},
      {{"review", "--diff", "x.diff", "--colour"},
       "praxo review: unknown option or argument: --colour (see praxo review --help)\n"},
      {{"verify"}, "praxo verify: --manifest FILE is required (see praxo verify --help)\n"},
  };
  for (const auto& c : cases) {
    const auto o = run(c.args);
    EXPECT_EQ(o.status, cli::EXIT_USAGE) << c.args.front();
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(run({}).status, cli::EXIT_USAGE);
}

TEST_F(CliTest, HelpAndVersionExitZero) {
  EXPECT_THAT(run({"--version"}).out, StartsWith("praxo "));
  const auto overview = run({"--help"});
  EXPECT_EQ(overview.status, cli::EXIT_OK);
  for (const auto& [name, command] : cli::commands()) {
    EXPECT_THAT(overview.out, HasSubstr("  " + name));
    const auto help = run({name, "--help"});
    EXPECT_EQ(help.status, cli::EXIT_OK) << name;
    EXPECT_THAT(help.out, StartsWith("usage: praxo " + name)) << name;
  }
}

TEST_F(CliTest, ABrokenProjectFileFailsWithOneLineAndNoTrace) {
  temp().write(".praxo.yml", "version: \"1\"\nai: [unclosed\n");
  const auto o = run({"review", "--diff", "x.diff"});
  EXPECT_EQ(o.status, cli::EXIT_FAILED);
  EXPECT_THAT(o.err, StartsWith("praxo review: cannot load the configuration: "));
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

TEST_F(CliTest, AMissingConfigFileNamedOnTheCommandLineIsAnError) {
  const auto o = run({"review", "--diff", "x.diff", "--config", "nowhere.yml"});
  EXPECT_EQ(o.status, cli::EXIT_FAILED);
  EXPECT_EQ(o.err, "praxo review: configuration file not found: nowhere.yml\n");
}

TEST_F(CliTest, VerifyReportsAnUnreadableManifestAsFailure) {
  const auto o = run({"verify", "--manifest", "missing.json"});
  EXPECT_EQ(o.status, cli::EXIT_FAILED);
  EXPECT_THAT(o.err, HasSubstr("missing.json"));
}

TEST_F(CliTest, TheInstalledProgramStartsFromItsOwnFolder) {
  const auto build = praxo::support::env_get("PRAXO_BUILD_DIR");
  ASSERT_TRUE(build.has_value());
  const std::string program = *build + "/bin/praxo";
  const auto version = praxo::support::run_process({program, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, StartsWith("praxo "));
  EXPECT_EQ(praxo::support::run_process({program, "nonsense"}).exit_code, cli::EXIT_USAGE);
}

}  // namespace
