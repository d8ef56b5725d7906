// A fixture for configuration tests: a fresh HOME and cwd, and every variable the configuration
// reads cleared, so the machine's own environment never leaks into a result.
#pragma once

#include <string>

#include "tests/fakes/temp_home.hpp"

namespace praxo::testing {

class ConfigEnvTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* name : {"ANTHROPIC_API_KEY",
                             "OPENAI_API_KEY",
                             "AZURE_OPENAI_API_KEY",
                             "OPENROUTER_API_KEY",
                             "PRAXO_API_KEY",
                             "GENAI_GATEWAY_URL",
                             "GITLAB_URL",
                             "CI_SERVER_URL",
                             "GITLAB_TOKEN",
                             "CI_PROJECT_ID",
                             "GITLAB_PROJECT_ID",
                             "CI_PROJECT_PATH",
                             "GITLAB_PROJECT_PATH",
                             "CI_PROJECT_URL",
                             "GITLAB_PROJECT_URL",
                             "AZURE_OPENAI_ENDPOINT",
                             "AZURE_OPENAI_DEPLOYMENT",
                             "AZURE_API_VERSION",
                             "AI_MAX_TOKENS",
                             "BITBUCKET_BUILD_NUMBER",
                             "MY_API_KEY",
                             "PRAXO_TEST_SECRET"}) {
      temp().env().unset(name);
    }
  }
  void set_env(const std::string& name, const std::string& value) { temp().env().set(name, value); }
};

}  // namespace praxo::testing
