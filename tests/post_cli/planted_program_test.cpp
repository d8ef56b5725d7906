// Programs a pull request commits never run: a whole posted review, whose reviewer searches a
// file (ripgrep) and whose verifier reads the head commit (git), and the resolve step, with a
// `git` and an `rg` in the checkout reachable through every kind of PATH entry. The checkout
// belongs to another user, as a container job finds it, and the head commit is still read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/process.hpp"
#include "tests/fakes/git_checkout.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = praxo::testing::openai_wire;
namespace review_script = praxo::testing::review_script;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The reviewer's finding on the added line, with a replacement the verifier checks against the
// head's lines.
constexpr const char* kFinding = R"J({"status": "findings", "summary": "one issue",
 "confidence": 0.9, "findings": [{"file_path": "app.py", "line_number": 2,
 "severity": "high", "issue": "eval of outside data", "suggestion": "Parse it instead",
 "confidence": 0.9, "category": "security",
 "code_replacement": ["x = ast.literal_eval(data)"], "replacement_line_count": 1}]})J";

class PlantedProgram : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    program_ = review_script::praxo_program();
    checkout_ = temp().root() / "checkout";
    marker_ = temp().root() / "planted-programs-ran";
    auto& env = temp().env();
    review_script::without_ci_job(env);
    for (const char* name : {"SUDO_UID", "GITHUB_BASE_REF"}) env.unset(name);
    review_script::use_fake_provider(env, openai_.base_url());
    env.set("GITHUB_TOKEN", "ghs-token");
    env.set("GITHUB_API_URL", github_.base_url());
    env.set("GITHUB_ACTIONS", "true");
    env.set("GITHUB_REPOSITORY", "octo/app");
    github_.add_file(7, {{"filename", "app.py"},
                         {"status", "modified"},
                         {"patch", "@@ -1 +1,2 @@\n import os\n+x = eval(data)\n"}});
    openai_.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
      const std::string system = review_script::system_text(body);
      if (system.find("You are Quarn") != std::string::npos) {
        return wire::ok(wire::completion(wire::text_message(review_script::QUARN)));
      }
      if (system.find("You are Tovi") == std::string::npos) {
        return wire::ok(wire::completion(wire::text_message(review_script::CLEAN)));
      }
      // First a search of the changed file, then the finding.
      for (const Json& m : body["messages"]) {
        if (m.value("role", "") == "tool") {
          return wire::ok(wire::completion(wire::text_message(kFinding)));
        }
      }
      const Json call = wire::tool_call(
          "call_1", "hunt", R"({"path": "app.py", "query": "import", "context_lines": 0})");
      return wire::ok(
          wire::completion(wire::tool_calls_message(Json::array({call})), "tool_calls"));
    });
  }

  // The checkout: the head commits app.py's new line and a `git` and an `rg` in three folders;
  // the working tree has moved on from the head. Returns the head commit's id.
  std::string make_checkout() {
    praxo::testing::GitCheckout repo(checkout_);
    (void)repo.commit({{"app.py", "import os\n"}}, "base");
    const std::string planted = "#!/bin/sh\necho \"$0\" >> '" + marker_.string() + "'\nexit 1\n";
    std::map<std::string, std::string> files = {{"app.py", "import os\nx = eval(data)\n"}};
    for (const char* folder : {"", "bin/", "node_modules/.bin/"}) {
      for (const char* name : {"git", "rg"}) files[std::string(folder) + name] = planted;
    }
    for (const auto& [path, text] : files) repo.write(path, text);
    for (const auto& [path, text] : files) {
      if (path != "app.py") fs::permissions(checkout_ / path, fs::perms::owner_all);
    }
    const std::string head = repo.commit({}, "the change under review");
    repo.write("app.py", "import os\nx = WORKING_TREE(data)\n");
    praxo::testing::give_to_another_user(checkout_);
    return head;
  }

  // PATH as a careless job leaves it: empty and relative entries, and the checkout's own
  // folders by absolute path, all before the system's.
  void plant_path() {
    const std::string system = praxo::support::env_get("PATH").value_or("/usr/bin:/bin");
    temp().env().set("PATH", ".::bin:node_modules/.bin:" + (checkout_ / "bin").string() + ":" +
                                 (checkout_ / "node_modules/.bin").string() + ":" +
                                 checkout_.string() + ":" + system);
  }

  praxo::support::ProcessResult praxo(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    return praxo::support::run_process(args,
                                       {.cwd = checkout_, .timeout = std::chrono::seconds(120)});
  }

  std::string requests_text() const {
    std::string all;
    for (const auto& r : openai_.requests()) all += r.body + "\n";
    return all;
  }

  std::string program_;
  fs::path checkout_;
  fs::path marker_;  // written by a planted program that runs
  praxo::testing::OpenAIFake openai_;
  praxo::testing::GitHubFake github_{"ghs-token"};
};

TEST_F(PlantedProgram, NeverRunsInAPostedReviewOrTheResolveStep) {
  const std::string head = make_checkout();
  const fs::path event = temp().root() / "event.json";
  std::ofstream(event) << Json{{"pull_request", {{"number", 7}, {"head", {{"sha", head}}}}}};
  temp().env().set("GITHUB_EVENT_PATH", event.string());
  plant_path();

  const auto review = praxo({"review", "--post"});
  EXPECT_EQ(review.exit_code, 0) << review.err;
  const auto resolve = praxo(
      {"resolve", "--repo-path", checkout_.string(), "--ticket", "T-1", "--commit-sha", head});
  EXPECT_EQ(resolve.exit_code, 0) << resolve.err;

  EXPECT_FALSE(fs::exists(marker_)) << praxo::support::read_file(marker_);
  // The search ran and its lines reached the reviewer; the head commit, not the working tree,
  // was read, although git does not trust a checkout of another user by itself.
  const std::string sent = requests_text();
  EXPECT_NE(sent.find("1:import os"), std::string::npos) << "no search result reached the model";
  EXPECT_NE(sent.find("   2 | x = eval(data)"), std::string::npos) << "the head was not read";
  EXPECT_EQ(sent.find("WORKING_TREE"), std::string::npos) << "the working tree was read";
  EXPECT_THAT(review.err, Not(HasSubstr("git cannot read the pull request's head commit")));
  EXPECT_FALSE(github_.review_comments(7).empty()) << review.err;
}

}  // namespace
