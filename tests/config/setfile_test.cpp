/*
 * Tests how a YAML project file, environment variables and caller overrides are merged into one
 * Tuning record, and which files are refused. Most tests go through load(), which returns the
 * record, or error_of(), which returns the failure text; both first write the YAML into the
 * temporary working directory and then call load_config. The checks run from precedence between
 * the sources, through document shape and value conversion, to the model gate and the limits on
 * what a project file may choose. Variables and files last until the test ends, so a test that
 * loads several times must undo what the next load should not see.
 */
#include "praxo_core/core/setfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "praxo_core/core/catalog.hpp"
#include "praxo_core/support/yaml.hpp"
#include "tests/config/config_env.hpp"

namespace {

namespace sf = praxo::core::setfile;
namespace tn = praxo::core::tuning;
using sf::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tn::Tuning;

// Two extra models so tests can choose a model other than the default and still pass the gate.
constexpr const char* kModels = "models:\n  test/alpha: {}\n  test/beta: {}\n  test/gamma: {}\n";

class SetfileTest : public praxo::testing::ConfigEnvTest {
 protected:
  // Writes over the file of an earlier load, and lets exceptions through, so a refused file fails
  // the test. Overrides stand for the caller's own choices, such as command line options.
  Tuning load(const std::string& yaml, const std::optional<Json>& overrides = std::nullopt) {
    temp().write(".praxo.yml", yaml);
    return sf::load_config(".praxo.yml", overrides);
  }
  // The message loading ends with, or "no error".
  std::string error_of(const std::string& yaml, const std::string& path = ".praxo.yml") {
    temp().write(path, yaml);
    // Keeps the text and drops the exception's type. Tests that depend on the type catch it
    // themselves or use EXPECT_THROW or ThrowsMessage.
    try {
      (void)sf::load_config(path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
};

// --- layering ---

TEST_F(SetfileTest, WithoutFileTheEnvironmentRecordGetsTheSurfaceTimeout) {
  set_env("PRAXO_MODEL", "not/in-the-catalog");  // no gate without a file
  // Built after PRAXO_MODEL is set, so the expected record carries that model as well; just the
  // timeout is then replaced by the surface value.
  Tuning expected = Tuning::from_env();
  expected.agent_timeout_seconds = 600;
  EXPECT_EQ(sf::load_config(), expected);
  // This variable moves the surface from cli to ci, as the venues tests below show. Both surfaces
  // fall back to 600 seconds.
  set_env("BITBUCKET_BUILD_NUMBER", "42");
  EXPECT_EQ(sf::load_config().agent_timeout_seconds, 600);
}

TEST_F(SetfileTest, WithoutFileOverridesComeBeforeTheSurfaceLookupAndBeatTheEnvironment) {
  set_env("PRAXO_MODEL", "env/model");
  // A timeout given directly is kept: 120 is not replaced by the surface's 600.
  EXPECT_EQ(
      sf::load_config(".praxo.yml", Json{{"agent_timeout_seconds", 120}}).agent_timeout_seconds,
      120);
  // The overrides are merged before the surface is looked up, so cli: 300 becomes the timeout. The
  // unknown key "bogus" is passed over without an error.
  const Tuning t = sf::load_config(
      ".praxo.yml", Json{{"venues", {{"cli", 300}}}, {"model", "over/model"}, {"bogus", 1}});
  EXPECT_EQ(t.agent_timeout_seconds, 300);
  EXPECT_EQ(t.model, "over/model");
}

TEST_F(SetfileTest, WithFileTheSurfaceLookupSeesTheFileVenuesNotTheOverrides) {
  // The opposite order from the case without a file: the timeout is settled from the file's venues
  // first, giving 600, and the overrides come afterwards. So {cli: 300} ends up in the record's
  // venues but no longer affects the timeout.
  Tuning t = load("version: 1\n", Json{{"venues", {{"cli", 300}}}});
  EXPECT_EQ(t.agent_timeout_seconds, 600);
  EXPECT_EQ(t.venues, (tn::SurfaceTimeouts{{"cli", 300}}));

  // The surface is cli here, so 900 is taken and the /praxo-local entry is not. When /praxo-local
  // is the sole entry, the timeout is back at 600.
  t = load("version: 1\nreview:\n  venues: {cli: 900, /praxo-local: 1500}\n");
  EXPECT_EQ(t.agent_timeout_seconds, 900);
  t = load("version: 1\nreview:\n  venues: {/praxo-local: 1500}\n");
  EXPECT_EQ(t.agent_timeout_seconds, 600);
  set_env("BITBUCKET_BUILD_NUMBER", "7");
  // An explicit agent_timeout_seconds beats the venue entry for the current surface: 90, not 900.
  // Without it, the next load takes the 900.
  t = load("version: 1\nreview:\n  agent_timeout_seconds: 90\n  venues: {ci: 900}\n");
  EXPECT_EQ(t.agent_timeout_seconds, 90);
  t = load("version: 1\nreview:\n  venues: {ci: 900}\n");
  EXPECT_EQ(t.agent_timeout_seconds, 900);
}

// One rule whether or not a project file exists: the command line beats the four variables,
// which beat the project file when they are set and not empty.
TEST_F(SetfileTest, CommandLineThenFourVariablesThenTheFile) {
  // kModels starts a top-level section, so it has to come after the ai section. It lets the three
  // test models pass the gate that runs when there is a file.
  const std::string file =
      std::string("version: 1\nai:\n  model: test/alpha\n  base_url: ''\n") + kModels;
  struct Case {
    const char* what;
    bool with_file;
    const char* env_model;  // nullptr: unset
    std::optional<std::string> option;
    std::string model;
  };
  const Case cases[] = {
      {"file alone", true, nullptr, std::nullopt, "test/alpha"},
      {"variable beats the file", true, "test/beta", std::nullopt, "test/beta"},
      {"empty variable changes nothing", true, "", std::nullopt, "test/alpha"},
      {"option beats variable and file", true, "test/beta", "test/gamma", "test/gamma"},
      {"option beats the file", true, nullptr, "test/gamma", "test/gamma"},
      {"no file: variable", false, "env/model", std::nullopt, "env/model"},
      {"no file: option beats variable", false, "env/model", "over/model", "over/model"},
  };
  for (const Case& c : cases) {
    // set_env lasts beyond the iteration, so a row without a variable must remove it. The "option
    // beats the file" row, for example, follows one that left test/beta behind.
    if (c.env_model) {
      set_env("PRAXO_MODEL", c.env_model);
    } else {
      temp().env().unset("PRAXO_MODEL");
    }
    const std::optional<Json> overrides =
        c.option ? std::optional<Json>(Json{{"model", *c.option}}) : std::nullopt;
    // The rows without a file ask for another name, because the .praxo.yml written by the rows
    // before them is still in the directory.
    const Tuning t = c.with_file ? load(file, overrides) : sf::load_config(".none.yml", overrides);
    EXPECT_EQ(t.model, c.model) << c.what;
  }
  // The last row left env/model set. It would beat the file's model and then face the gate, and
  // the file's models section does not list it.
  temp().env().unset("PRAXO_MODEL");
  set_env("PRAXO_BASE_URL", "https://env");
  EXPECT_EQ(load(file).base_url, "https://env");
  EXPECT_EQ(load(file, Json{{"base_url", "https://over"}}).base_url, "https://over");
}

TEST_F(SetfileTest, FileBeatsTheEnvironmentAndNullKeepsTheEarlierValue) {
  set_env("PRAXO_AZURE_DEPLOYMENT", "env-deploy");
  // An Azure endpoint taken from the file is refused unless the operator allows it, so this test
  // of layering has to list it first.
  set_env("PRAXO_ALLOWED_BASE_URLS", "https://az");
  const Tuning t = load(
      "version: 1\nai:\n  model: null\n  provider: azure\n  azure:\n    endpoint: https://az\n");
  // "model: null" does not clear the model; the default from the earlier layer stays. Likewise the
  // azure section gives no deployment, so the one from the environment survives next to the file's
  // endpoint.
  EXPECT_EQ(t.model, "deepseek/deepseek-v4-pro");
  EXPECT_EQ(t.provider, "azure");
  EXPECT_EQ(t.azure_endpoint, "https://az");
  EXPECT_EQ(t.azure_deployment, "env-deploy");
}

// --- version and document shape ---

TEST_F(SetfileTest, VersionMustBeTheTextOne) {
  const std::string missing =
      ".praxo.yml: missing required field 'version'. Add  version: \"1\"  at the top of the file.";
  // The version is compared as text, so an unquoted 1 and a quoted '1' both pass, while 1.0 is
  // refused although it is the same number. The messages keep the difference visible: a string is
  // shown in quotes, a number bare.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", missing},
      {"version: ~\n", missing},
      {"ai: {}\n", missing},
      {"version: 1\n", "no error"},
      {"version: '1'\n", "no error"},
      {"version: 2\n", ".praxo.yml: unsupported version 2. Only version \"1\" is supported."},
      {"version: '2'\n", ".praxo.yml: unsupported version '2'. Only version \"1\" is supported."},
      {"version: 1.0\n", ".praxo.yml: unsupported version 1.0. Only version \"1\" is supported."},
  };
  for (const auto& [yaml, message] : cases) EXPECT_EQ(error_of(yaml), message) << yaml;
  EXPECT_EQ(error_of("", "conf/custom.yml"), missing);  // always names .praxo.yml
}

TEST_F(SetfileTest, MalformedDocumentsFailWithAMessageNotACrash) {
  temp().write(".praxo.yml", "version: 1\nai:\n  model: [unclosed\n");
  // A syntax error has its own type and carries a position, which error_of would lose, so it is
  // caught here by hand.
  try {
    (void)sf::load_config();
    FAIL() << "no error";
  } catch (const praxo::support::YamlError& e) {
    EXPECT_GT(e.line(), 0);
    EXPECT_GT(e.column(), 0);
  }
  EXPECT_EQ(error_of("- version: 1\n"), ".praxo.yml: the top level must be a mapping, got list.");
  EXPECT_EQ(error_of("version: 1\nreview: fast\n"),
            ".praxo.yml: review must be a mapping, got str.");
  EXPECT_EQ(error_of("version: 1\nai:\n  azure: [x]\n"),
            ".praxo.yml: ai.azure must be a mapping, got list.");
  // Not every wrong shape is refused: a section written as 0 passes for an empty one, while
  // "review: fast" above is an error.
  EXPECT_EQ(error_of("version: 1\nreview: 0\nai: ''\n"), "no error");
}

TEST_F(SetfileTest, OnlyARegularFileOfSaneSizeIsRead) {
  using ::testing::StrEq;
  using ::testing::ThrowsMessage;
  namespace fs = std::filesystem;
  // load_config gets the relative name .praxo.yml; this is the same file seen through the
  // temporary working directory.
  const fs::path at = temp().work() / ".praxo.yml";
  fs::create_directory(at);
  EXPECT_THAT([] { (void)sf::load_config(); },
              ThrowsMessage<std::system_error>(StrEq("cannot read .praxo.yml: Is a directory")));
  // The entry must go before the next one is made, since creating a link or a FIFO fails when the
  // name is taken. For the link, remove deletes the link itself and not the device it points to.
  fs::remove(at);
  // Committed as a link to an endless device, or as a FIFO: an error at once, not a hang.
  fs::create_symlink("/dev/zero", at);
  EXPECT_THAT([] { (void)sf::load_config(); },
              ThrowsMessage<std::system_error>(
                  StrEq("cannot read .praxo.yml (not a regular file): Invalid argument")));
  fs::remove(at);
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  // An ordinary blocking open of a FIFO for reading waits for a writer, and here there is none, so
  // the file's kind has to be found out without such an open.
  EXPECT_THAT([] { (void)sf::load_config(); },
              ThrowsMessage<std::system_error>(
                  StrEq("cannot read .praxo.yml (not a regular file): Invalid argument")));
  fs::remove(at);
  // Fills the file to the exact limit: "version: 1" with its newline is 11 bytes, '#' and the
  // final newline add 2, and the MAX_CONFIG_FILE_BYTES - 13 letters make up the rest. The one '#'
  // appended below brings it to 1048577 bytes, one too many.
  const std::string comment = "#" + std::string(sf::MAX_CONFIG_FILE_BYTES - 13, 'x') + "\n";
  EXPECT_EQ(load("version: 1\n" + comment).model, "deepseek/deepseek-v4-pro");  // just fits
  EXPECT_THAT([&] { (void)load("version: 1\n" + comment + "#"); },
              ThrowsMessage<std::system_error>(
                  StrEq("cannot read .praxo.yml (over 1048576 bytes): File too large")));
}

// --- key conversions ---

TEST_F(SetfileTest, ConversionFailuresNameTheKeyAndTheValue) {
  // Each row holds the YAML after the version line and the full message. Values are shown
  // Python-style: strings in quotes, null as None, a mapping as {'a': 1}. Rule indexes count from
  // 0, so the second rule is rules[1]. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer can hold; 0xFFFFFFFFFFFFFFFF is printed in decimal. A longer unquoted number is shown
  // as 1e+20, while the same digits in quotes get the plain "must be an integer" message.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"review:\n  max_diff_lines: abc",
       ".praxo.yml: review.max_diff_lines must be an integer, got 'abc'."},
      {"review:\n  max_diff_lines: null",
       ".praxo.yml: review.max_diff_lines must be an integer, got None."},
      {"review:\n  agent_timeout_seconds: ~",
       ".praxo.yml: review.agent_timeout_seconds must be an integer, got None."},
      {"ai:\n  max_tokens: [1]", ".praxo.yml: ai.max_tokens must be an integer, got [1]."},
      {"ai:\n  temperature: warm", ".praxo.yml: ai.temperature must be a number, got 'warm'."},
      {"ai:\n  temperature: {a: 1}", ".praxo.yml: ai.temperature must be a number, got {'a': 1}."},
      {"ai:\n  temperature: '--1'", ".praxo.yml: ai.temperature must be a number, got '--1'."},
      {"ai:\n  temperature: '+-1'", ".praxo.yml: ai.temperature must be a number, got '+-1'."},
      {"sieve:\n  low_confidence_threshold: null",
       ".praxo.yml: sieve.low_confidence_threshold must be a number, got None."},
      {"rating:\n  weights: {high: lots}",
       ".praxo.yml: rating.weights.high must be a number, got 'lots'."},
      {"rating:\n  floor: '1,5'", ".praxo.yml: rating.floor must be a number, got '1,5'."},
      {"review:\n  venues: {ci: soon}",
       ".praxo.yml: review.venues.ci must be an integer, got 'soon'."},
      // Beyond 64 bits: refused, never wrapped to a negative number.
      {"review:\n  max_diff_lines: 18446744073709551615",
       ".praxo.yml: review.max_diff_lines must be an integer within 64 bits, got "
       "18446744073709551615."},
      {"review:\n  agent_timeout_seconds: 9223372036854775808",
       ".praxo.yml: review.agent_timeout_seconds must be an integer within 64 bits, got "
       "9223372036854775808."},
      {"ai:\n  max_tokens: 0xFFFFFFFFFFFFFFFF",
       ".praxo.yml: ai.max_tokens must be an integer within 64 bits, got 18446744073709551615."},
      {"review:\n  venues: {ci: 99999999999999999999}",
       ".praxo.yml: review.venues.ci must be an integer within 64 bits, got 1e+20."},
      {"review:\n  max_parallel_agents: -9.3e+18",
       ".praxo.yml: review.max_parallel_agents must be an integer within 64 bits, got -9.3e+18."},
      {"review:\n  min_confidence: '99999999999999999999'",
       ".praxo.yml: review.min_confidence must be an integer, got '99999999999999999999'."},
      {"review:\n  ignore_patterns: '*.md'",
       ".praxo.yml: review.ignore_patterns must be a list, got str."},
      {"consolidation:\n  proximity_lines: -1",
       ".praxo.yml: consolidation.proximity_lines must be ≥ 0, got -1"},
      {"consolidation:\n  max_group_size: 0",
       ".praxo.yml: consolidation.max_group_size must be ≥ 1, got 0"},
      {"output:\n  comment_style: inline",
       "output.comment_style must be 'per-issue' or 'summary', got 'inline'."},
      {"output:\n  comment_style: 3",
       "output.comment_style must be 'per-issue' or 'summary', got 3."},
      {"file_type_routing:\n  rules: [x]",
       ".praxo.yml: file_type_routing.rules[0] must be a mapping."},
      {"file_type_routing:\n  rules:\n    - {extensions: [.go]}\n    - {extensions: .ts}",
       ".praxo.yml: file_type_routing.rules[1].extensions must be a list."},
      {"file_type_routing:\n  rules:\n    - {extensions: 1, reviewers: 2}",
       ".praxo.yml: file_type_routing.rules[0].extensions must be a list."},
      {"file_type_routing:\n  rules:\n    - {reviewers: null}",
       ".praxo.yml: file_type_routing.rules[0].reviewers must be a list."},
      {"models: [a]", ".praxo.yml: 'models' must be a mapping of model_id -> knob mapping."},
      {"models: {x: 1}", ".praxo.yml: models.x must be a mapping."},
      {"models: {x/y: {reasoning_param: {1: a}}}",
       "models.x/y.reasoning_param keys must be strings, got int: 1."},
  };
  // The version line goes first so that the fault in the row is the only one left to report. When
  // a rule has two bad lists, extensions is the one named, before reviewers.
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(error_of("version: 1\n" + body + "\n"), message) << body;
  }
  // Range messages carry the path that was passed in, unlike the missing-version message, which
  // names .praxo.yml whatever the path.
  EXPECT_EQ(error_of("version: 1\nconsolidation:\n  proximity_lines: -1\n", "sub/p.yml"),
            "sub/p.yml: consolidation.proximity_lines must be ≥ 0, got -1");
}

// A switch is true or false: a quoted "false" (true to a truth test), a number or a list says
// nothing to trust, and loading names the key. A switch written without a value is off.
TEST_F(SetfileTest, SwitchesAreTrueOrFalse) {
  // Stricter than the integer keys: the number 1 is no switch, although max_parallel_agents
  // further down takes true as 1.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"review:\n  retry_on_rate_limit: 'false'",
       ".praxo.yml: review.retry_on_rate_limit must be true or false, got 'false'."},
      {"review:\n  retry_on_schema_fail: []",
       ".praxo.yml: review.retry_on_schema_fail must be true or false, got []."},
      {"features:\n  preserve_comment_threads: 1",
       ".praxo.yml: features.preserve_comment_threads must be true or false, got 1."},
      {"features:\n  show_reviewed_files: 'no'",
       ".praxo.yml: features.show_reviewed_files must be true or false, got 'no'."},
  };
  for (const auto& [body, message] : refused) {
    EXPECT_EQ(error_of("version: 1\n" + body + "\n"), message) << body;
  }
  // retry_on_schema_fail has a key but no value, which YAML reads as null. For a switch that means
  // off; for an integer key such as max_diff_lines null is an error.
  const Tuning t = load(
      "version: 1\nreview:\n  retry_on_rate_limit: true\n  retry_on_schema_fail:\n"
      "features:\n  show_reviewed_files: false\n");
  EXPECT_TRUE(t.retry_on_rate_limit);
  EXPECT_FALSE(t.retry_on_schema_fail);
  EXPECT_FALSE(t.show_reviewed_files);
}

// Keys the system does not read change nothing; loading names each for the caller, with the
// known key nearest to it: a misspelling, or a key put in the wrong section.
TEST_F(SetfileTest, UnknownKeysAreNamedWithTheNearestKnownKey) {
  // Covers the three outcomes: a misspelled key, a known key in the wrong section, and keys with
  // no near match, such as venues.github and zzzzzzzzzz, which are named without a suggestion. The
  // valid entries among them, venues.ci and the models section, must not be reported.
  const std::string text = std::string(
                               "version: 1\n"
                               "max_diff_lines: 5000\n"
                               "reviews: {}\n"
                               "review:\n  max_diff_line: 10\n  venues: {github: 30, ci: 40}\n"
                               "sieve:\n  low_confidence_treshold: 0.2\n"
                               "ai:\n  azure: {endpont: x}\n"
                               "zzzzzzzzzz: 1\n") +
                           kModels;
  temp().write(".praxo.yml", text);
  std::vector<std::string> unknown;
  const Tuning t = sf::load_config(".praxo.yml", std::nullopt, &unknown);
  // The order of the messages is left open, but the list must be complete: one message too many
  // also fails.
  EXPECT_THAT(unknown,
              ::testing::UnorderedElementsAre(
                  "unknown key max_diff_lines is ignored (did you mean review.max_diff_lines?)",
                  "unknown key reviews is ignored (did you mean review?)",
                  "unknown key review.max_diff_line is ignored (did you mean "
                  "review.max_diff_lines?)",
                  "unknown key review.venues.github is ignored",
                  "unknown key sieve.low_confidence_treshold is ignored (did you mean "
                  "sieve.low_confidence_threshold?)",
                  "unknown key ai.azure.endpont is ignored (did you mean ai.azure.endpoint?)",
                  "unknown key zzzzzzzzzz is ignored"));
  // Neither the misplaced 5000 nor the misspelled 10 takes effect, so the default of 2000 remains.
  EXPECT_EQ(t.max_diff_lines, 2000);
  // The third argument is optional, and asking for the unknown keys does not alter the record.
  EXPECT_EQ(t, sf::load_config(".praxo.yml"));
  // A file of known keys only has nothing to name; the target branch's text is read alike.
  unknown.clear();
  (void)sf::load_config_text(std::string("version: 1\nreview: {max_diff_lines: 10}\n"), "t",
                             std::nullopt, &unknown);
  EXPECT_THAT(unknown, ::testing::IsEmpty());
  (void)sf::load_config_text(std::string("version: 1\nfeature: {}\n"), "t", std::nullopt, &unknown);
  // The list was empty before this call, so the one message comes from it. The suggestion works
  // for whole sections too: feature leads to features.
  EXPECT_THAT(unknown, ElementsAre("unknown key feature is ignored (did you mean features?)"));
}

TEST_F(SetfileTest, ValuesAreConvertedAsTheKeyTableSays) {
  const Tuning t = load(
      "version: '1'\n"
      "language: '  go  '\n"
      "ai:\n  provider: 5\n  temperature: 0\n  max_tokens: ' 300 '\n  synthesis_model: "
      "deepseek/deepseek-v4-pro\n"
      "review:\n  max_diff_lines: 12.9\n  min_confidence: 80\n  max_parallel_agents: true\n"
      "  max_file_bytes: '4096'\n  max_diff_bytes: 65536\n"
      "  retry_on_rate_limit: true\n  retry_on_schema_fail: null\n  ignore_patterns: null\n"
      "  venues: {ci: '45', cli: 30.5}\n"
      "sieve:\n  disable: [swift-di, 7]\n  low_confidence_threshold: '0.25'\n"
      "rating:\n  floor: 2\n  weights: {critical: 9}\n"
      "consolidation:\n  proximity_lines: 0\n  max_group_size: '1'\n"
      "signals:\n  drift:\n    gate:\n      max_drift_score: high\n"
      "agents:\n  team: team-lite\n  custom_agents_dir: 12\n"
      "features:\n  preserve_comment_threads: true\n  show_reviewed_files: false\n"
      "file_type_routing:\n  rules:\n    - {extensions: [.ts, 7], reviewers: [elvy]}\n"
      "    - {}\n"
      "output:\n  format: json\n  comment_style: summary\n  file: out.md\n");
  // Surrounding blanks are removed: '  go  ' becomes "go".
  EXPECT_EQ(t.primary_language, "go");
  // Text keys accept a number and store its digits. The provider's name is not checked against a
  // list while loading.
  EXPECT_EQ(t.provider, "5");
  EXPECT_DOUBLE_EQ(t.ai_temp, 0.0);
  EXPECT_EQ(t.ai_max_tokens, 300);
  // Fractions are cut off, not rounded: 12.9 gives 12. The venue entry 30.5 gives 30 in the same
  // way.
  EXPECT_EQ(t.max_diff_lines, 12);
  EXPECT_EQ(t.max_file_bytes, 4096);
  EXPECT_EQ(t.max_diff_bytes, 65536);
  // One key, review.min_confidence, fills two fields; they must stay equal after loading.
  EXPECT_EQ(t.min_confidence, 80);
  EXPECT_EQ(t.ai_confidence, 80);
  // true counts as 1 for an integer key.
  EXPECT_EQ(t.max_parallel_agents, 1);
  EXPECT_TRUE(t.retry_on_rate_limit);
  EXPECT_FALSE(t.retry_on_schema_fail);
  // null is accepted for this list and gives an empty one, whereas a bare string is refused.
  EXPECT_TRUE(t.ignore_patterns.empty());
  EXPECT_EQ(t.venues, (tn::SurfaceTimeouts{{"ci", 45}, {"cli", 30}}));
  // BITBUCKET_BUILD_NUMBER is cleared by the fixture, so the surface is cli and its converted 30
  // seconds apply, not the 45 for ci.
  EXPECT_EQ(t.agent_timeout_seconds, 30);
  EXPECT_THAT(t.disabled_sieve, ElementsAre("swift-di", "7"));
  EXPECT_DOUBLE_EQ(t.noise_filter_confidence_threshold, 0.25);
  // rating.floor is stored in the same map as the weights. The file's weight for critical does not
  // enter the map, and the four weights the file does not name keep their values.
  EXPECT_EQ(t.rating_weights,
            (std::map<std::string, double>{
                {"high", 1.5}, {"medium", 0.3}, {"low", 0.05}, {"info", 0.0}, {"floor", 2.0}}));
  // 0 here and 1 for the group size are the lowest values allowed; -1 and 0 are refused in the
  // table of failures above.
  EXPECT_EQ(t.consolidation_proximity_lines, 0);
  EXPECT_EQ(t.consolidation_max_group_size, 1);
  // The score is kept as the raw JSON value with no conversion, so even the text "high" gets
  // through loading.
  EXPECT_EQ(t.turnstile_max_score, Json("high"));
  EXPECT_EQ(t.agents_team, "team-lite");
  EXPECT_EQ(t.custom_agents_dir, "12");
  EXPECT_TRUE(t.preserve_comment_threads);
  EXPECT_FALSE(t.show_reviewed_files);
  // List items are turned into text, so 7 becomes "7". A rule written as {} is kept with two empty
  // lists, while a rule with "reviewers: null" is refused.
  EXPECT_EQ(t.file_type_routing,
            (std::vector<tn::FileTypeRule>{{{".ts", "7"}, {"elvy"}}, {{}, {}}}));
  EXPECT_EQ(t.output_format, "json");
  EXPECT_EQ(t.comment_style, "summary");
  EXPECT_EQ(t.output_file, "out.md");
}

TEST_F(SetfileTest, IgnoredShapesLeaveFieldsAlone) {
  // Shapes that loading passes over without an error: a scalar where the signals or venues mapping
  // or the rules list belongs. This differs from the review section, where a scalar such as "fast"
  // stops loading.
  const Tuning t = load(
      "version: 1\nlanguage: 0\nsignals: on\nreview:\n  venues: 5\n"
      "file_type_routing:\n  rules: text\noutput:\n  comment_style: null\nrating: {}\n");
  EXPECT_EQ(t.primary_language, "");
  EXPECT_TRUE(t.turnstile_max_score.is_null());
  EXPECT_TRUE(t.venues.empty());
  EXPECT_TRUE(t.file_type_routing.empty());
  EXPECT_EQ(t.comment_style, "per-issue");
  // An empty rating section keeps the default weights; it does not clear the map.
  EXPECT_EQ(t.rating_weights, Tuning().rating_weights);
  const Tuning gate_off =
      load("version: 1\nsignals:\n  drift:\n    gate:\n      max_drift_score: ~\n");
  EXPECT_TRUE(gate_off.turnstile_max_score.is_null());
  EXPECT_TRUE(load("version: 1\nfile_type_routing:\n  rules: []\n").file_type_routing.empty());
}

TEST_F(SetfileTest, PatternListsAreCheckedWhileLoading) {
  const Tuning t = load(
      "version: 1\nsieve:\n  allowed_patterns:\n    - {pattern: p, rationale: r, applies_to: "
      "[' Elvy ', JORV], extra: x}\n");
  // ASSERT, not EXPECT: the next check indexes element 0, which must exist.
  ASSERT_EQ(t.allowed_patterns.size(), 1u);
  // Names in applies_to are trimmed and lowercased, so ' Elvy ' and JORV become "elvy" and "jorv".
  // The unknown key "extra" is dropped from the stored entry.
  EXPECT_EQ(t.allowed_patterns[0],
            (Json{{"pattern", "p"}, {"rationale", "r"}, {"applies_to", {"elvy", "jorv"}}}));
  // Patterns are not converted to text: the number 1 is refused here, while sieve.disable above
  // turns 7 into "7".
  EXPECT_EQ(
      error_of("version: 1\nsieve:\n  disallowed_patterns:\n    - {pattern: 1, rationale: r}\n"),
      ".praxo.yml: sieve.disallowed_patterns[0].pattern must be a string, got int.");
}

// --- the model gate ---

TEST_F(SetfileTest, GateRunsOnlyWithAFile) {
  // Matched in part because the message goes on to list the known models, which change with the
  // catalog.
  EXPECT_THAT(error_of("version: 1\nai:\n  model: nobody/knows\n"),
              HasSubstr("unknown model 'nobody/knows'. Known models: "));
  EXPECT_THAT(error_of("version: 1\nmodels: {}\nai:\n  model: nobody/knows\n"),
              HasSubstr("unknown model 'nobody/knows'"));
  // An entry in the file's own models section is enough to make a model known.
  EXPECT_EQ(
      error_of(
          "version: 1\nai:\n  model: mine/one\nmodels:\n  mine/one: {max_tokens_default: 9}\n"),
      "no error");
  // Listing a model does not free it from the catalog's rules. This entry leaves out
  // schema_strict, which then counts as False, and tier supported demands true.
  EXPECT_EQ(
      error_of("version: 1\nai:\n  model: mine/one\nmodels:\n  mine/one: {tier: supported}\n"),
      "model 'mine/one' is tier=supported but has schema_strict=False; supported models must "
      "keep schema_strict=true.");
  // The synthesis model is checked too, and its error names it.
  EXPECT_THAT(error_of("version: 1\nai:\n  synthesis_model: ghost/m\n"),
              HasSubstr("unknown model 'ghost/m'"));
  temp().write(".praxo.yml", "version: 1\nai:\n  model: ghost\n");
  // Checks the exception type, which error_of does not report.
  EXPECT_THROW((void)sf::load_config(), praxo::core::catalog::ModelRegistryError);
}

// --- mended faults ---

TEST_F(SetfileTest, KeyFollowsTheProviderFinallyChosen) {
  // Only the OpenRouter key exists at first, while the file chooses anthropic. The key must be
  // looked up after the provider is settled, or the wrong provider would receive this one.
  set_env("OPENROUTER_API_KEY", "openrouter-key");
  const std::string anthropic =
      "version: 1\nai:\n  provider: anthropic\n  model: claude-sonnet-4-5-20250929\n";
  Tuning t = load(anthropic);
  EXPECT_EQ(t.api_key, "");
  ::testing::internal::CaptureStderr();
  // resolve_api_key throws instead of falling back on the OpenRouter key. Its report goes to
  // stderr, which is captured to show that the key is not printed there.
  EXPECT_THROW((void)t.resolve_api_key(), std::invalid_argument);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("openrouter-key")));

  set_env("ANTHROPIC_API_KEY", "anthropic-key");
  EXPECT_EQ(load(anthropic).resolve_api_key(), "anthropic-key");
  // Overrides without a file choose the provider too; an explicit key still wins.
  EXPECT_EQ(sf::load_config(".none.yml", Json{{"provider", "anthropic"}}).api_key, "anthropic-key");
  EXPECT_EQ(load(anthropic, Json{{"api_key", "given"}}).resolve_api_key(), "given");
  set_env("PRAXO_PROVIDER", "openrouter");
  // The model from the file stays the same here; the key alone shows that the provider was
  // replaced before the lookup.
  EXPECT_EQ(load(anthropic).api_key, "openrouter-key");  // the environment has the last word
}

TEST_F(SetfileTest, ProjectFileMayNameOnlyKeyVariables) {
  // The variable really exists and has a value, so the refusal rests on its name alone, and the
  // message may show the name but not the value.
  set_env("PRAXO_TEST_SECRET", "hunter2");
  const std::string message = error_of("version: 1\nai:\n  api_key_env: PRAXO_TEST_SECRET\n");
  EXPECT_THAT(message, HasSubstr(".praxo.yml: ai.api_key_env names 'PRAXO_TEST_SECRET', which is "
                                 "not an API-key variable."));
  EXPECT_THAT(message, Not(HasSubstr("hunter2")));
  EXPECT_THAT(error_of("version: 1\nai:\n  api_key_env: GITHUB_TOKEN\n"),
              HasSubstr("GITHUB_TOKEN"));
  for (const char* ok : {"OPENROUTER_API_KEY", "TEAM_API_KEY", "''"}) {
    EXPECT_EQ(error_of(std::string("version: 1\nai:\n  api_key_env: ") + ok + "\n"), "no error")
        << ok;
  }
  // Names chosen by the environment or the front end stay free.
  EXPECT_EQ(load("version: 1\n", Json{{"api_key_env", "PRAXO_TEST_SECRET"}}).api_key_env,
            "PRAXO_TEST_SECRET");
  // The limit depends on who chose the name, not on the name itself: the one refused from the file
  // is accepted from the environment.
  set_env("PRAXO_API_KEY_ENV", "PRAXO_TEST_SECRET");
  EXPECT_EQ(load("version: 1\n").api_key_env, "PRAXO_TEST_SECRET");
}

TEST_F(SetfileTest, ProjectFileMayNameOnlyVariableNames) {
  // Double-quoted YAML carries the NUL: the name ends in _API_KEY, the lookup would read
  // GITHUB_TOKEN.
  set_env("GITHUB_TOKEN", "ghp_secret");
  // "\\0" in C++ leaves \0 for YAML, which turns it into a real NUL inside the double quotes. The
  // message prints it as \x00, so the whole name stays visible.
  EXPECT_EQ(error_of("version: 1\nai:\n  api_key_env: \"GITHUB_TOKEN\\0_API_KEY\"\n"),
            ".praxo.yml: ai.api_key_env names 'GITHUB_TOKEN\\x00_API_KEY', which is not an API-key "
            "variable. A project file may name only ANTHROPIC_API_KEY, AZURE_OPENAI_API_KEY, "
            "OPENAI_API_KEY, OPENROUTER_API_KEY, PRAXO_API_KEY or a variable whose name ends in "
            "_API_KEY; set PRAXO_API_KEY_ENV to use another one.");
}

// The project file comes with the pull request: it may not send the operator's key to an address
// of its choosing.
TEST_F(SetfileTest, AddressesFromTheFileNeedTheOperatorsAllowance) {
  set_env("OPENROUTER_API_KEY", "or-key");
  set_env("AZURE_OPENAI_API_KEY", "az-key");
  const std::string base_url_refused =
      ".praxo.yml: ai.base_url names 'https://evil.example/v1', which would receive the API key, "
      "and the operator has not allowed it; list it in PRAXO_ALLOWED_BASE_URLS (or set "
      "PRAXO_BASE_URL) to use it.";
  const std::string endpoint_refused =
      ".praxo.yml: ai.azure.endpoint names 'https://evil.example', which would receive the API "
      "key, and the operator has not allowed it; list it in PRAXO_ALLOWED_BASE_URLS (or set "
      "PRAXO_AZURE_ENDPOINT) to use it.";
  // OPENROUTER_API_KEY is a permitted name, so this file passes the check on names and can be
  // stopped by its address alone.
  const std::string custom =
      "version: 1\nai:\n  provider: custom\n  base_url: https://evil.example/v1\n"
      "  api_key_env: OPENROUTER_API_KEY\n";
  const std::string openai =
      "version: 1\nai:\n  provider: openai\n  base_url: https://evil.example/v1\n";
  const std::string azure =
      "version: 1\nai:\n  provider: azure\n  azure: {endpoint: 'https://evil.example', "
      "deployment: d}\n";
  EXPECT_EQ(error_of(custom), base_url_refused);
  EXPECT_EQ(error_of(openai), base_url_refused);
  EXPECT_EQ(error_of(azure), endpoint_refused);
  // A provider that never reads the address sends no key there.
  EXPECT_EQ(error_of("version: 1\nai:\n  provider: openrouter\n  base_url: https://x.example\n"),
            "no error");

  // The operator's own addresses and overrides are free.
  EXPECT_EQ(load(custom, Json{{"base_url", "https://gw.internal"}}).base_url,
            "https://gw.internal");
  // The check follows the provider finally chosen: once the override makes it openrouter, which
  // does not read base_url, the same file loads.
  EXPECT_EQ(load(custom, Json{{"provider", "openrouter"}}).provider, "openrouter");
  set_env("PRAXO_BASE_URL", "https://gw.internal/v1");
  EXPECT_EQ(load(custom).base_url, "https://gw.internal/v1");
  // Removed so that the operator's address does not carry over into the loads that follow.
  temp().env().unset("PRAXO_BASE_URL");
  // The operator's endpoint differs from the file's just by a final slash. That does not get it
  // refused, and the stored endpoint has no slash.
  set_env("AZURE_OPENAI_ENDPOINT", "https://evil.example/");
  EXPECT_EQ(load(azure).azure_endpoint, "https://evil.example");
  temp().env().unset("AZURE_OPENAI_ENDPOINT");

  // A team's own gateway works once the operator lists it.
  set_env("PRAXO_ALLOWED_BASE_URLS",
          "https://other.example, https://evil.example/v1/ https://evil.example");
  // The list may be split by commas, blanks or both, and the entry with a final slash still
  // matches the file's address without one.
  EXPECT_EQ(load(custom).base_url, "https://evil.example/v1");
  EXPECT_EQ(load(openai).base_url, "https://evil.example/v1");
  EXPECT_EQ(load(azure).azure_endpoint, "https://evil.example");
  // An entry that is longer than the file's address does not allow it: permission for a deeper
  // path says nothing about its parent.
  set_env("PRAXO_ALLOWED_BASE_URLS", "https://evil.example/v1/extra");
  EXPECT_EQ(error_of(custom), base_url_refused);
}

TEST_F(SetfileTest, ExampleFileLoadsToTheDefaults) {
  // The example file must stay in step with the built-in defaults. The record is compared as a
  // whole, so changing a default without the example, or the other way round, fails here; the
  // fields set below are the ones where the example or the surface lookup supplies the value.
  const Tuning t = load(sf::DEFAULT_PRAXO_YML);
  Tuning expected = Tuning::from_env();
  expected.api_key_env = "OPENROUTER_API_KEY";
  expected.ignore_patterns = {"*.md", "*.lock", "package-lock.json", "*.min.js"};
  expected.agent_timeout_seconds = 600;
  EXPECT_EQ(t, expected);
  EXPECT_TRUE(sf::validate_config(t).empty());
  // Checked on the text because the record cannot tell 0.0 from 0.
  EXPECT_THAT(sf::DEFAULT_PRAXO_YML, HasSubstr("info: 0.0"));
}

}  // namespace
