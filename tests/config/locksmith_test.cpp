/*
 * Tests how a provider's API key is found, how a failed search is reported, and which names count
 * as key variables. The fixture's resolve() folds the two outcomes, a returned key or a thrown
 * std::invalid_argument, into one string and hands the stream's lines back separately, so both can
 * be compared as text. The key tests start from the cleared environment of ConfigEnvTest and add
 * just the variables they need. The LocksmithNames tests look at names alone and need no fixture.
 */
#include "praxo_core/core/locksmith.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/config/config_env.hpp"

namespace {

namespace ks = praxo::core::locksmith;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class LocksmithTest : public praxo::testing::ConfigEnvTest {
 protected:
  // The report lines written while resolving (or the message when resolution fails).
  std::string resolve(const ks::ProviderKeySettings& s, std::string* report = nullptr) {
    std::ostringstream err;
    std::string out;
    // Only std::invalid_argument becomes text; another exception type leaves resolve() and fails
    // the test. The prefix keeps a message from passing for a key.
    try {
      out = ks::resolve_api_key(s, err);
    } catch (const std::invalid_argument& e) {
      out = std::string("ERROR: ") + e.what();
    }
    // Copied after the catch, so lines written before a throw are kept. Assignment replaces the
    // old content, so one string can serve several calls.
    if (report) *report = err.str();
    return out;
  }
};

struct KeyCase {
  const char* name;
  ks::ProviderKeySettings settings;
  std::vector<std::pair<const char*, const char*>> env;
  std::string expected;
};

TEST_F(LocksmithTest, SourcesAreTriedInOrderAndValuesReturnedVerbatim) {
  // The first two rows share one environment, MY_API_KEY=named and OPENROUTER_API_KEY=default.
  // With api_key given the result is "direct"; without it the variable named by api_key_env wins
  // and gives "named". Values are neither trimmed nor expanded: three blanks and "$KEY" come back
  // unchanged.
  const std::vector<KeyCase> cases{
      {"explicit key beats both variables",
       {.provider = "openrouter", .api_key = "direct", .api_key_env = "MY_API_KEY"},
       {{"MY_API_KEY", "named"}, {"OPENROUTER_API_KEY", "default"}},
       "direct"},
      {"named variable beats the default one",
       {.provider = "openrouter", .api_key_env = "MY_API_KEY"},
       {{"MY_API_KEY", "named"}, {"OPENROUTER_API_KEY", "default"}},
       "named"},
      {"empty named variable falls through",
       {.provider = "openrouter", .api_key_env = "MY_API_KEY"},
       {{"MY_API_KEY", ""}, {"OPENROUTER_API_KEY", "default"}},
       "default"},
      {"absent named variable falls through",
       {.provider = "anthropic", .api_key_env = "MY_API_KEY"},
       {{"ANTHROPIC_API_KEY", "ant"}},
       "ant"},
      {"blanks are a key", {.provider = "openai"}, {{"OPENAI_API_KEY", "   "}}, "   "},
      {"dollar value is a key", {.provider = "azure"}, {{"AZURE_OPENAI_API_KEY", "$KEY"}}, "$KEY"},
      {"custom reads PRAXO_API_KEY", {.provider = "custom"}, {{"PRAXO_API_KEY", "gw"}}, "gw"},
  };
  for (const KeyCase& c : cases) {
    // Lives for one iteration. The row about an absent MY_API_KEY tests absence only if the value
    // set by the row before it is gone by then.
    praxo::testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    std::string report;
    EXPECT_EQ(resolve(c.settings, &report), c.expected) << c.name;
    // A key that is found leaves the stream untouched; the debug lines belong to failures.
    EXPECT_EQ(report, "") << c.name;
  }
}

TEST_F(LocksmithTest, DefaultConfigWithoutKeyReportsFourLinesAndNamesTheVariable) {
  std::string report;
  EXPECT_EQ(resolve({.provider = "openrouter"}, &report),
            "ERROR: No API key found for provider 'openrouter'. Set api_key directly, set "
            "api_key_env to an env var name, or export OPENROUTER_API_KEY.");
  // No api_key_env is given, so the report has no line about a named variable, only the one for
  // the provider's default.
  EXPECT_EQ(report,
            "[praxo] ERROR: No API key resolved. Debug info:\n"
            "[praxo]   provider     = 'openrouter'\n"
            "[praxo]   api_key_env  = ''\n"
            "[praxo]   default env var 'OPENROUTER_API_KEY' is NOT set\n");
}

TEST_F(LocksmithTest, ReportFlagsAnUnexpandedVariableAndMasksPresentVariables) {
  std::string report;
  (void)resolve({.provider = "anthropic", .api_key_env = "${ANTHROPIC_KEY}"}, &report);
  // The text "${ANTHROPIC_KEY}" is never expanded: it is looked up as a name just as it stands,
  // which is why the warning is followed by a "NOT set" line for the same text.
  EXPECT_EQ(report,
            "[praxo] ERROR: No API key resolved. Debug info:\n"
            "[praxo]   provider     = 'anthropic'\n"
            "[praxo]   api_key_env  = '${ANTHROPIC_KEY}'\n"
            "[praxo]   WARNING: api_key_env looks like an unexpanded shell variable: "
            "'${ANTHROPIC_KEY}'\n"
            "[praxo]   env var '${ANTHROPIC_KEY}' is NOT set in the environment\n"
            "[praxo]   default env var 'ANTHROPIC_API_KEY' is NOT set\n");

  // A variable that is present gets other wording than an absent one: "starts with: ****" in place
  // of "is NOT set".
  set_env("MY_API_KEY", "");
  set_env("ANTHROPIC_API_KEY", "");
  (void)resolve({.provider = "anthropic", .api_key_env = "MY_API_KEY"}, &report);
  EXPECT_THAT(report,
              HasSubstr("[praxo]   env var 'MY_API_KEY' is set, value starts with: ****\n"));
  EXPECT_THAT(report,
              HasSubstr("[praxo]   default env var 'ANTHROPIC_API_KEY' starts with: ****\n"));
}

TEST_F(LocksmithTest, NamingTheDefaultVariableReportsItTwice) {
  std::string report;
  (void)resolve({.provider = "openai", .api_key_env = "OPENAI_API_KEY"}, &report);
  // The words "in the environment" occur only in the line for the named variable, so this match
  // cannot be met by the default line checked next.
  EXPECT_THAT(report, HasSubstr("env var 'OPENAI_API_KEY' is NOT set in the environment"));
  EXPECT_THAT(report, HasSubstr("default env var 'OPENAI_API_KEY' is NOT set"));
}

TEST_F(LocksmithTest, ProviderOutsideTheTableNeverReadsThePraxoKey) {
  set_env("PRAXO_API_KEY", "must-not-be-used");
  // The lookup is case-sensitive, so "Custom" is not "custom". The message still suggests
  // PRAXO_API_KEY, but that variable is not read although it is set, and the report has no default
  // line.
  for (const auto& [provider, quoted] :
       std::vector<std::pair<std::string, std::string>>{{"Custom", "'Custom'"}, {"", "''"}}) {
    std::string report;
    EXPECT_EQ(resolve({.provider = provider}, &report),
              "ERROR: No API key found for provider " + quoted +
                  ". Set api_key directly, set api_key_env to an env var name, or export "
                  "PRAXO_API_KEY.");
    EXPECT_THAT(report, Not(HasSubstr("default env var")));
  }
}

TEST_F(LocksmithTest, ReportNeverShowsAValue) {
  set_env("MY_API_KEY", "");
  set_env("OPENROUTER_API_KEY", "");
  std::string report;
  (void)resolve({.provider = "openrouter", .api_key_env = "MY_API_KEY"}, &report);
  set_env("PRAXO_TEST_SECRET", "s3cr3t-value");
  (void)resolve({.provider = "openrouter", .api_key_env = "PRAXO_TEST_SECRET"}, &report);
  EXPECT_THAT(report, Not(HasSubstr("s3cr3t")));
}

TEST_F(LocksmithTest, ValidationListsAzureGapsThenTheKeyMessage) {
  std::ostringstream err;
  // Validation collects problems in a fixed order instead of throwing at the first one. The
  // missing key still writes its debug lines to the stream, as the next check shows.
  EXPECT_THAT(ks::validate_provider_config({.provider = "azure"}, err),
              ElementsAre("azure_endpoint is required for Azure provider",
                          "azure_deployment is required for Azure provider",
                          "No API key found for provider 'azure'. Set api_key directly, set "
                          "api_key_env to an env var name, or export AZURE_OPENAI_API_KEY."));
  EXPECT_THAT(err.str(), HasSubstr("No API key resolved"));

  std::ostringstream quiet;
  set_env("AZURE_OPENAI_API_KEY", "k");
  EXPECT_THAT(
      ks::validate_provider_config(
          {.provider = "azure", .azure_endpoint = "https://e", .azure_deployment = "d"}, quiet),
      ElementsAre());
  EXPECT_EQ(quiet.str(), "");
  EXPECT_THAT(ks::validate_provider_config({.provider = "openai", .api_key = "k"}, quiet),
              ElementsAre());
}

TEST(LocksmithNames, KeyVariableNamesAProjectFileMayUse) {
  for (const char* ok : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY",
                         "OPENROUTER_API_KEY", "PRAXO_API_KEY", "TEAM_OPENROUTER_API_KEY"}) {
    EXPECT_TRUE(ks::is_key_variable_name(ok)) << ok;
  }
  // The suffix alone is not enough: something must precede it, and lower case, a leading digit,
  // '=', '-', blanks and "${}" are refused. The NUL name stands outside this list because a plain
  // C string would end at the NUL; its length 21 is 12 + 1 + 8.
  for (const char* bad :
       {"GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "_API_KEY", "MY_API_KEY_2", "my_api_key",
        "${OPENROUTER_API_KEY}", "GITHUB=X_API_KEY", "1ST_API_KEY", "MY-API_KEY", "MY API_KEY"}) {
    EXPECT_FALSE(ks::is_key_variable_name(bad)) << bad;
  }
  // The C lookup stops at a NUL: this name would read GITHUB_TOKEN.
  EXPECT_FALSE(ks::is_key_variable_name(std::string("GITHUB_TOKEN\0_API_KEY", 21)));
}

TEST(LocksmithNames, DefaultVariablesAreLookedUpExactly) {
  EXPECT_EQ(ks::default_key_env("openrouter"), "OPENROUTER_API_KEY");
  EXPECT_EQ(ks::default_key_env("OpenRouter"), std::nullopt);
  // Pins the table's size and first entry, so adding or reordering providers means changing these
  // two lines.
  EXPECT_EQ(ks::PROVIDER_DEFAULT_ENV_VARS.size(), 5u);
  EXPECT_EQ(ks::PROVIDER_DEFAULT_ENV_VARS.front().first, "anthropic");
}

}  // namespace
