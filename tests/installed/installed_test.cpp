// The installed program as a user runs it: PREFIX/bin/praxo, started from an unrelated folder
// with nothing of the source or build tree in its environment, reviews a real diff against the
// loopback chat-completions fake. Its agents, teams and model catalog can only come from the
// installed tree. scripts/test installs with scripts/install and names the tree in
// PRAXO_INSTALLED_PREFIX; without it there is nothing installed to run, and the test skips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/process.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
namespace wire = praxo::testing::openai_wire;
namespace script = praxo::testing::review_script;
using sup::Json;
using ::testing::Contains;
using ::testing::HasSubstr;

const char* const PRESCAN =
    R"({"detected_areas": [{"emoji": "B", "description": "Build script"}],)"
    R"( "selected_agents": [{"emoji": "T", "name": "Tovi", "reason": "build logic",)"
    R"( "files": ["CMakeLists.txt"]}], "languages": ["cmake"], "risk_areas": ["build"],)"
    R"( "summary": "Raises the CMake minimum."})";

// The persona line each built-in agent file opens its system prompt with.
const std::map<std::string, std::string> PERSONAS = {
    {"You are a code review orchestrator", "orvan"},
    {"You are Quarn", "quarn"},
    {"You are Ilbra", "ilbra"},
    {"You are Tovi", "tovi"},
    {"You are Elvy", "elvy"},
    {"You are Jorv", "jorv"},
    {"You are Fesk", "fesk"}};

class InstalledProgram : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    // Read before the fresh home clears every PRAXO_* variable.
    const auto prefix = sup::env_nonempty("PRAXO_INSTALLED_PREFIX");
    TempHomeTest::SetUp();
    if (!prefix) GTEST_SKIP() << "PRAXO_INSTALLED_PREFIX is not set: scripts/test sets it";
    program = fs::path(*prefix) / "bin" / "praxo";
    ASSERT_TRUE(fs::is_regular_file(program)) << program;
    fake.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
      return wire::ok(wire::completion(wire::text_message(answer(script::system_text(body)))));
    });
  }

  std::string answer(const std::string& system) {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [persona, agent] : PERSONAS) {
      if (system.find(persona) == std::string::npos) continue;
      asked.insert(agent);
      if (agent == "orvan") return PRESCAN;
      if (agent == "tovi") return script::TOVI;
      if (agent == "quarn") return script::QUARN;
      return script::CLEAN;
    }
    return script::CLEAN;
  }

  // Only what a CI job would have: no PRAXO_SOURCE_DIR, PRAXO_BUILD_DIR or sanitizer settings.
  std::vector<std::string> job_environment() {
    return {"PATH=/usr/local/bin:/usr/bin:/bin",
            "HOME=" + temp().home().string(),
            "OPENAI_API_KEY=sk-test-key",
            "PRAXO_PROVIDER=openai",
            "PRAXO_MODEL=gpt-4o",
            "PRAXO_BASE_URL=" + fake.base_url()};
  }

  fs::path program;
  praxo::testing::OpenAIFake fake;
  std::mutex mutex;
  std::set<std::string> asked;
};

TEST_F(InstalledProgram, ReviewsADiffWithTheAgentsAndCatalogOfTheInstalledTree) {
  temp().write("pr.diff", sup::read_file(praxo::testing::test_data("cli/multihunk.diff")));
  temp().write(".aiignore", "*.lock\n");
  temp().write("CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.0)\nset(CMAKE_ALLOW_LOOSE_LOOP_CONSTRUCTS ON)\n\n"
               "project(zlib C)\n");

  const auto r =
      sup::run_process({program.string(), "review", "--diff", "pr.diff", "--format", "json"},
                       {.cwd = temp().work(),
                        .timeout = std::chrono::seconds(120),
                        .environment = job_environment()});

  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json report = sup::parse_json(r.out);
  EXPECT_EQ(report["verdict"], "findings");
  ASSERT_EQ(report["results"].size(), 1U) << r.out;
  EXPECT_EQ(report["results"][0]["file_path"], "CMakeLists.txt");
  EXPECT_EQ(report["results"][0]["finding"]["agent_name"], "tovi");
  // Every agent file was found beside the installed libraries, and the orchestrator, the reviewer
  // it picked and the verifier spoke from theirs; the catalog beside them knew the model.
  EXPECT_THAT(r.err, HasSubstr("Agents loaded (7)"));
  for (const char* agent : {"orvan", "tovi", "quarn"}) EXPECT_THAT(asked, Contains(agent));
  EXPECT_EQ(fake.last_body()["model"], "gpt-4o");
}

// The resolve program a CI step starts, from the installed tree: it hands the step to the
// installed front end beside it, which answers with the command's own usage and its no-context
// line.
TEST_F(InstalledProgram, TheResolveProgramRunsTheInstalledFrontEndsCommand) {
  const fs::path resolve = program.parent_path().parent_path() / "praxo_core/comments/resolve";
  ASSERT_TRUE(fs::is_regular_file(resolve)) << resolve;
  const sup::ProcessOptions job = {
      .cwd = temp().work(), .timeout = std::chrono::seconds(60), .environment = job_environment()};
  auto r = sup::run_process({resolve.string(), "--help"}, job);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("usage: praxo resolve [-h] --repo-path REPO_PATH"));
  r = sup::run_process({resolve.string(), "--repo-path", ".", "--ticket", "T"}, job);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No PR context detected, skipping comment resolution.\n");
}

}  // namespace
