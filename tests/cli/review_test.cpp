// `praxo review` end to end: a real diff through the whole pipeline against the loopback
// chat-completions fake, which answers each agent by its system prompt (pre-analysis,
// reviewers, synthesis, verifier). Text and JSON reports, progress lines, exit statuses and the
// one-line errors a user can fix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/http_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tools/praxo/cli.hpp"

namespace {

namespace cli = praxo::cli;
namespace wire = praxo::testing::openai_wire;
using praxo::support::Json;
using praxo::testing::review_script::CLEAN;
using praxo::testing::review_script::QUARN;
using praxo::testing::review_script::system_text;
using praxo::testing::review_script::TOVI;
using praxo::testing::review_script::use_fake_provider;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  int status;
  std::string out, err;
};

const char* const PRESCAN =
    R"({"detected_areas": [{"emoji": "B", "description": "Build script"}],)"
    R"( "selected_agents": [{"emoji": "T", "name": "Tovi", "reason": "build logic",)"
    R"( "files": ["CMakeLists.txt"]}, {"emoji": "E", "name": "Elvy", "reason": "flags",)"
    R"( "files": ["CMakeLists.txt"]}], "languages": ["cmake"], "risk_areas": ["build"],)"
    R"( "summary": "Raises the CMake minimum and adds install options."})";

class ReviewCommand : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    use_fake_provider(env, fake.base_url());
    const auto source = praxo::support::env_get("PRAXO_SOURCE_DIR");
    ASSERT_TRUE(source.has_value());
    diff = *source + "/tests/data/cli/multihunk.diff";
    praxo::testing::review_script::write_reviewed_tree();
    fake.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
      return wire::ok(wire::completion(wire::text_message(answer(system_text(body)))));
    });
  }

  // The scripted reply of the agent whose system prompt this is; a reply starting with "!" is
  // answered with that HTTP status instead.
  std::string answer(const std::string& system) {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [marker, agent] : AGENTS) {
      if (system.find(marker) == std::string::npos) continue;
      asked.push_back(agent);
      const auto it = replies.find(agent);
      return it == replies.end() ? CLEAN : it->second;
    }
    asked.push_back("?");
    return CLEAN;
  }

  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "review");
    std::ostringstream out, err;
    const int status = cli::run(args, out, err);
    return {status, out.str(), err.str()};
  }

  static inline const std::vector<std::pair<std::string, std::string>> AGENTS = {
      {"You are a code review orchestrator", "orvan"},
      {"You are an Intent-Drift auditor", "drift"},
      {"You are Quarn", "quarn"},
      {"You are Ilbra", "ilbra"},
      {"You are Tovi", "tovi"},
      {"You are Elvy", "elvy"},
      {"You are Jorv", "jorv"},
      {"You are Fesk", "fesk"}};

 public:  // the case tables arrange these through a reference
  praxo::testing::ScopedEnv env;
  praxo::testing::OpenAIFake fake;
  std::string diff;
  std::mutex mutex;
  std::map<std::string, std::string> replies{{"orvan", PRESCAN}, {"tovi", TOVI}, {"quarn", QUARN}};
  std::vector<std::string> asked;
};

TEST_F(ReviewCommand, TextReportGroupsFindingsByFileAndEndsWithTheVerdict) {
  const Outcome o = run({"--diff", diff});
  EXPECT_EQ(o.status, cli::EXIT_OK) << o.err;
  EXPECT_EQ(
      o.out,
      "CMakeLists.txt\n"
      "  line 1 [medium] tovi: [tovi] CMake 3.0 is older than the policies the script now relies "
      "on\n"
      "    suggestion: [tovi] Require CMake 3.5\n"
      "verdict: findings\n"
      // The pre-analysis sent the file to two reviewers: the others' categories were not looked at.
      "not reviewed (no reviewer of the category ran): architecture, performance\n");
  // Every step of the review shows on standard error, never on the report's stream.
  for (const char* step : {"[praxo] \u2500\u2500 Step 1/4: Parsing diff",
                           "[praxo] \u2500\u2500 Step 2/4: AI review (orchestrated)",
                           "[praxo] \u2500\u2500 Step 3/4: Consolidation \u2014 1 finding(s) "
                           "across 1 file(s)",
                           "[praxo] \u2500\u2500 Step 4/4: Verdict"}) {
    EXPECT_THAT(o.err, HasSubstr(step));
  }
  EXPECT_THAT(o.err, HasSubstr("Quarn: apply=1 "));
  EXPECT_EQ(asked.front(), "orvan");
  EXPECT_THAT(asked, ::testing::Contains("quarn"));
  EXPECT_EQ(fake.last_body()["model"], "gpt-4o");
}

// A binary file in a diff file has no text for a reviewer: the report names it as left out, and
// it never reaches the provider as "[binary]".
TEST_F(ReviewCommand, ABinaryFileInTheDiffIsNamedAsLeftOut) {
  const auto with_binary = temp().write(
      "binary.diff", praxo::support::read_file(diff) +
                         "diff --git a/img/logo.png b/img/logo.png\nnew file mode 100644\n"
                         "index 0000000..3f2a9c1\n"
                         "Binary files /dev/null and b/img/logo.png differ\n");
  const Outcome o = run({"--diff", with_binary.string()});
  EXPECT_EQ(o.status, cli::EXIT_OK) << o.err;
  EXPECT_THAT(o.out, HasSubstr("excluded files:\n  img/logo.png: binary\n")) << o.out;
  EXPECT_THAT(o.err, HasSubstr("img/logo.png not reviewed: binary"));
  for (const auto& request : fake.requests()) {
    EXPECT_THAT(request.body, Not(HasSubstr("[binary]")));
  }
}

// The provider refuses a token limit above the model's output cap (the fake says so in the
// service's words); the review asks each model for what it takes.
TEST_F(ReviewCommand, GptFourOThroughTheStrictServiceReviewsInFull) {
  env.unset("PRAXO_PROVIDER");
  env.unset("PRAXO_MODEL");
  const Outcome o = run({"--diff", diff, "--provider", "openai", "--model", "gpt-4o"});
  EXPECT_EQ(o.status, cli::EXIT_OK) << o.err;
  EXPECT_THAT(o.out, HasSubstr("verdict: findings"));
  EXPECT_THAT(o.err, Not(HasSubstr("All agents failed")));
  ASSERT_FALSE(fake.bodies().empty());
  for (const Json& body : fake.bodies()) {
    EXPECT_EQ(body["model"], "gpt-4o");
    EXPECT_LE(body["max_tokens"].get<int64_t>(), 16384);
  }
}

// An Azure resource with an o3 deployment, set up with the documented variables and nothing
// else: the strict service takes every call of the review, and no reasoning eats an answer.
TEST_F(ReviewCommand, AzureWithAReasoningDeploymentReviewsInFull) {
  for (const char* name : {"PRAXO_PROVIDER", "PRAXO_MODEL", "PRAXO_BASE_URL", "OPENAI_API_KEY"}) {
    env.unset(name);
  }
  env.set("AZURE_OPENAI_API_KEY", "azure-test-key");
  env.set("PRAXO_AZURE_ENDPOINT", fake.server_url());
  env.set("PRAXO_AZURE_DEPLOYMENT", "review-o3");
  fake.deploy("review-o3", "o3");
  fake.expect_api_key("azure-test-key");
  const Outcome o = run({"--diff", diff, "--provider", "azure", "--model", "o3"});
  EXPECT_EQ(o.status, cli::EXIT_OK) << o.err;
  EXPECT_THAT(o.out, HasSubstr("line 1 [medium] tovi: [tovi] CMake 3.0 is older"));
  EXPECT_THAT(o.out, HasSubstr("verdict: findings"));
  EXPECT_THAT(asked, ::testing::IsSupersetOf({"orvan", "tovi", "quarn"}));
  EXPECT_THAT(o.err, HasSubstr("Quarn: apply=1 "));
  ASSERT_FALSE(fake.requests().empty());
  for (const auto& request : fake.requests()) {
    EXPECT_EQ(request.path, "/openai/deployments/review-o3/chat/completions");
    const Json body = Json::parse(request.body);
    EXPECT_GE(body["max_completion_tokens"].get<int64_t>(), 25000) << request.body.substr(0, 200);
  }
}

// The README's default route (OpenRouter, DeepSeek-V4-Pro with its reasoning on) with reviewers
// that read the repository before they answer. The service refuses a tool turn sent back
// without the reasoning it came with; the review's every turn is taken and the review is whole.
TEST_F(ReviewCommand, DefaultRouteReviewersReadTheRepositoryWhileTheyReason) {
  for (const char* name : {"PRAXO_PROVIDER", "PRAXO_MODEL", "PRAXO_BASE_URL", "OPENAI_API_KEY"}) {
    env.unset(name);
  }
  env.set("OPENROUTER_API_KEY", "or-test-key");
  env.set("PRAXO_OPENROUTER_BASE_URL", fake.base_url());
  fake.expect_api_key("or-test-key");
  fake.reset();
  fake.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
    const std::string system = system_text(body);
    const bool reviewer = system.find("You are Tovi") != std::string::npos ||
                          system.find("You are Elvy") != std::string::npos;
    const bool read = std::any_of(body["messages"].begin(), body["messages"].end(),
                                  [](const Json& m) { return m.value("role", "") == "tool"; });
    if (reviewer && !read) {
      return wire::ok(wire::completion(wire::tool_calls_message(Json::array({wire::tool_call(
                                           "call_peek", "peek", R"({"path": "CMakeLists.txt"})")})),
                                       "tool_calls"));
    }
    return wire::ok(wire::completion(wire::text_message(answer(system))));
  });
  const Outcome o = run({"--diff", diff});
  EXPECT_EQ(o.status, cli::EXIT_OK) << o.err;
  EXPECT_THAT(o.out, HasSubstr("line 1 [medium] tovi: [tovi] CMake 3.0 is older"));
  EXPECT_THAT(o.out, HasSubstr("verdict: findings"));
  EXPECT_THAT(o.err, Not(HasSubstr("reasoning_content")));
  // Both reviewers read the file, and each sent its tool turn back with the reasoning details.
  int tool_turns = 0;
  for (const Json& body : fake.bodies()) {
    EXPECT_EQ(body["model"], "deepseek/deepseek-v4-pro");
    for (const Json& m : body["messages"]) {
      if (m.value("role", "") != "assistant" || !m.contains("tool_calls")) continue;
      ++tool_turns;
      EXPECT_EQ(m["reasoning_details"][0]["type"], "reasoning.text");
    }
  }
  EXPECT_EQ(tool_turns, 2);
  EXPECT_THAT(asked, ::testing::IsSupersetOf({"orvan", "tovi", "elvy", "quarn"}));
}

// A Claude model through OpenRouter, with reviewers that call a tool at every turn they are
// given: the closing request that asks for their findings carries the tool history, which the
// service refuses without the tools' definitions. The reviewers that used every turn are heard.
TEST_F(ReviewCommand, ReviewersUsingEveryToolTurnOnAClaudeRouteAreHeard) {
  for (const char* name : {"PRAXO_PROVIDER", "PRAXO_MODEL", "PRAXO_BASE_URL", "OPENAI_API_KEY"}) {
    env.unset(name);
  }
  env.set("OPENROUTER_API_KEY", "or-test-key");
  env.set("PRAXO_OPENROUTER_BASE_URL", fake.base_url());
  fake.expect_api_key("or-test-key");
  fake.reset();
  fake.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
    const std::string system = system_text(body);
    const bool reviewer = system.find("You are Tovi") != std::string::npos ||
                          system.find("You are Elvy") != std::string::npos;
    if (reviewer && body.value("tool_choice", Json()) != "none") {
      const std::string id = "call_" + std::to_string(body["messages"].size());
      return wire::ok(wire::completion(wire::tool_calls_message(Json::array({wire::tool_call(
                                           id, "peek", R"({"path": "CMakeLists.txt"})")})),
                                       "tool_calls"));
    }
    return wire::ok(wire::completion(wire::text_message(answer(system))));
  });
  const Outcome o =
      run({"--diff", diff, "--provider", "openrouter", "--model", "anthropic/claude-sonnet-4.5"});
  EXPECT_EQ(o.status, cli::EXIT_OK) << o.err;
  EXPECT_THAT(o.out, HasSubstr("line 1 [medium] tovi: [tovi] CMake 3.0 is older"));
  EXPECT_THAT(o.err, Not(HasSubstr("must define tools")));
  EXPECT_THAT(asked, ::testing::IsSupersetOf({"orvan", "tovi", "elvy", "quarn"}));
  // Each reviewer's closing request keeps the tools and forbids them.
  int closing = 0;
  for (const Json& body : fake.bodies()) {
    if (body.value("tool_choice", Json()) != "none") continue;
    ++closing;
    EXPECT_FALSE(body["tools"].empty());
  }
  EXPECT_EQ(closing, 2);
}

TEST_F(ReviewCommand, JsonReportCarriesResultsVerdictAndRunState) {
  const Outcome o = run({"--diff", diff, "--format", "json"});
  ASSERT_EQ(o.status, cli::EXIT_OK) << o.err;
  const Json doc = Json::parse(o.out);
  ASSERT_EQ(doc["results"].size(), 1U);
  const Json& result = doc["results"][0];
  EXPECT_EQ(result["file_path"], "CMakeLists.txt");
  EXPECT_EQ(result["error"], "");
  const Json finding = result["finding"];
  std::vector<std::string> members;
  for (const auto& [key, value] : finding.items()) members.push_back(key);
  EXPECT_THAT(members,
              ElementsAre("file_path", "line_number", "severity", "issue", "suggestion",
                          "confidence", "category", "agent_name", "code_replacement",
                          "replacement_line_count", "snippet", "attribution", "group_type"));
  EXPECT_EQ(finding["code_replacement"], Json::array({"cmake_minimum_required(VERSION 3.5)"}));
  EXPECT_EQ(Json::parse(result["response"].get<std::string>())["findings"][0], finding);
  EXPECT_EQ(doc["verdict"], "findings");
  EXPECT_EQ(doc["drift"], Json());
  EXPECT_EQ(doc["excluded_files"], Json::array());
  EXPECT_EQ(doc["files_reviewed"], 2);
  EXPECT_EQ(doc["reviewed_categories"], Json::array({"code-quality", "security"}));
  EXPECT_EQ(doc["fallback_mode"], "normal");
  EXPECT_EQ(doc["failed_agents"], Json::array());
  EXPECT_EQ(doc.at("error"), Json());
}

TEST_F(ReviewCommand, RateLimitedReviewerIsRunAgainWithLessContext) {
  int tovi_calls = 0;
  fake.reset();
  fake.push([&](const praxo::testing::RecordedRequest&, const Json& body) {
    const std::string system = system_text(body);
    if (system.find("You are Tovi") != std::string::npos && ++tovi_calls == 1) {
      return wire::rate_limited({{"retry-after", "0"}});
    }
    return wire::ok(wire::completion(wire::text_message(answer(system))));
  });
  const Outcome o = run({"--diff", diff, "--format", "json"});
  ASSERT_EQ(o.status, cli::EXIT_OK) << o.err;
  const Json doc = Json::parse(o.out);
  EXPECT_EQ(doc["fallback_mode"], "file_assigned");
  EXPECT_EQ(doc["results"].size(), 1U);
  EXPECT_THAT(o.err, HasSubstr("\u26A0 Rate limit hit on tovi \u2014 switching to file-assigned "
                               "mode (reduced context)"));
}

// The line names the first failure; credentials are advised only when the key was refused.
TEST_F(ReviewCommand, EveryReviewerFailingEndsWithOneLineAndStatusOne) {
  struct Case {
    const char* name;
    praxo::testing::ScriptedResponse answer;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"the key is refused",
       wire::status(401, "Incorrect API key provided", "invalid_request_error"),
       "praxo review: All agents failed \u2014 review aborted. First error: authentication error "
       "(401) (check the provider's API key and that it may use the model)\n"},
      {"the request is refused",
       wire::status(400, "Invalid 'messages': empty array.", "invalid_request_error"),
       "praxo review: All agents failed \u2014 review aborted. First error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.push(c.answer);
    const Outcome o = run({"--diff", diff});
    EXPECT_EQ(o.status, cli::EXIT_FAILED);
    EXPECT_EQ(o.out, "");
    const std::string last = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
    EXPECT_THAT(last, StartsWith(c.last));
    EXPECT_THAT(last, Not(HasSubstr("credit balance")));
    if (c.name == std::string("the request is refused")) {
      EXPECT_THAT(last, HasSubstr("Invalid 'messages'"));
      EXPECT_THAT(last, Not(HasSubstr("API key")));
    }
  }
}

// A proxy that refuses the run's requests and quotes their headers back, as a proxy's error
// page may, shows its credentials nowhere: not on standard output, standard error or in the JSON
// report, whichever variable names it and whether it answers 407 or 403.
TEST_F(ReviewCommand, AProxysCredentialsReachNoOutput) {
  praxo::testing::FakeHttpServer proxy;
  // The password holds an "@", written %40 in the address and sent decoded.
  const std::string user = "praxo-proxy", password = "Pr@xy-s3cret";
  const std::string basic = praxo::support::base64_encode(user + ":" + password);
  const std::vector<std::string> shown_nowhere = {password, "Pr%40xy-s3cret", basic};
  for (const char* variable : {"http_proxy", "ALL_PROXY"}) {
    for (const int status : {407, 403}) {
      SCOPED_TRACE(std::string(variable) + " " + std::to_string(status));
      for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                               "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        env.unset(name);
      }
      env.set(variable,
              "http://" + user + ":Pr%40xy-s3cret@127.0.0.1:" + std::to_string(proxy.port()));
      proxy.clear_requests();
      proxy.on_prefix("POST", "http://", [status](const praxo::testing::RecordedRequest& r) {
        std::string quoted;
        for (const auto& [name, value] : r.headers) quoted += name + ": " + value + "\n";
        return praxo::testing::ScriptedResponse{.status = status,
                                                .body = "Access denied. Your request:\n" + quoted,
                                                .content_type = "text/plain"};
      });
      for (const char* format : {"text", "json"}) {
        const Outcome o = run({"--diff", diff, "--format", format});
        EXPECT_EQ(o.status, cli::EXIT_FAILED) << o.err;
        // The refusal reached the run: its words are shown, its quoted credentials are not.
        EXPECT_THAT(o.out + o.err, HasSubstr("Access denied.")) << o.out << o.err;
        for (const std::string& secret : shown_nowhere) {
          EXPECT_THAT(o.out, Not(HasSubstr(secret))) << format;
          EXPECT_THAT(o.err, Not(HasSubstr(secret))) << format;
        }
      }
      const auto seen = proxy.requests();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic " + basic);
    }
  }
}

// A script reading the JSON report gets one document from a review that failed too, carrying
// the error (the line standard error ends with, when the review stopped), and the status stays 1.
TEST_F(ReviewCommand, AFailedReviewPrintsOneJsonDocumentCarryingTheError) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    bool stopped;  // no report but the error
  };
  const std::vector<Case> cases = {
      {"the diff is refused for its size",
       [] {
         std::ofstream(".praxo.yml")
             << "version: 1\nreview:\n  max_diff_lines: 40\n  ignore_patterns: [\"*.in\"]\n";
       },
       "diff too large: the diff changes", false},
      {"every reviewer fails",
       [this] {
         std::filesystem::remove(".praxo.yml");
         fake.reset();
         fake.push(wire::status(401, "Incorrect API key provided", "invalid_request_error"));
       },
       "All agents failed", true},
      {"the project file is broken",
       [] { std::ofstream(".praxo.yml") << "version: \"1\"\nai: [unclosed\n"; },
       "cannot load the configuration: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Outcome o = run({"--diff", diff, "--format", "json"});
    EXPECT_EQ(o.status, cli::EXIT_FAILED);
    Json doc;
    ASSERT_NO_THROW(doc = Json::parse(o.out)) << o.out;
    ASSERT_TRUE(doc.contains("error") && doc["error"].is_string()) << o.out;
    const std::string error = doc["error"].get<std::string>();
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_EQ(doc.size() == 1, c.stopped);
    if (c.stopped) {
      EXPECT_THAT(o.err, ::testing::EndsWith("praxo review: " + error + "\n"));
    }
  }
}

// A reviewer that failed while the others worked: the report still shows the findings and its
// last lines say which reviewer failed and why; the exit status stays 0.
TEST_F(ReviewCommand, TextReportNamesTheReviewerThatFailedAndWhy) {
  fake.reset();
  fake.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
    const std::string system = system_text(body);
    if (system.find("You are Elvy") != std::string::npos) {
      return wire::status(400, "Invalid 'messages': empty array.", "invalid_request_error");
    }
    return wire::ok(wire::completion(wire::text_message(answer(system))));
  });
  const Outcome o = run({"--diff", diff});
  EXPECT_EQ(o.status, cli::EXIT_OK) << o.err;
  EXPECT_THAT(o.out, HasSubstr("  line 1 [medium] tovi: "));
  const std::size_t at = o.out.find("agent elvy failed: ");
  ASSERT_NE(at, std::string::npos) << o.out;
  const std::string line = o.out.substr(at, o.out.find('\n', at) - at);
  EXPECT_THAT(line, HasSubstr("400")) << line;
  EXPECT_THAT(o.out, Not(HasSubstr("agent tovi failed")));
}

TEST_F(ReviewCommand, EarlyReturnsSayWhatHappened) {
  struct Case {
    const char* name;
    std::string project_file;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"diff too large",
       "version: 1\nreview:\n  max_diff_lines: 40\n  ignore_patterns: [\"*.in\"]\n",
       cli::EXIT_FAILED,
       "[diff-limit]\n  the diff changes 81 lines, more than review.max_diff_lines (40). Split "
       "the change into smaller pull requests, add generated or vendored files to "
       "review.ignore_patterns (or .aiignore), or raise review.max_diff_lines in .praxo.yml.\n"},
      {"nothing left after filtering",
       "version: 1\nreview:\n  ignore_patterns: [\"CMakeLists.txt\", \"*.in\"]\n", cli::EXIT_OK,
       "no findings: no files to review after filtering\nexcluded files:\n"
       "  CMakeLists.txt: ignored (ignore_patterns)\n"
       "  cmake/zlib-config.cmake.in: ignored (ignore_patterns)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(".praxo.yml") << c.project_file;
    asked.clear();
    const Outcome o = run({"--diff", diff});
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_THAT(asked, IsEmpty());
  }
  // The JSON report names the files left out with the same reasons.
  const Outcome json = run({"--diff", diff, "--format", "json"});
  const Json doc = Json::parse(json.out);
  EXPECT_EQ(doc["excluded_files"], Json::array({"CMakeLists.txt", "cmake/zlib-config.cmake.in"}));
  EXPECT_EQ(doc["left_out"],
            Json::array({{{"file_path", "CMakeLists.txt"}, {"reason", "ignored (ignore_patterns)"}},
                         {{"file_path", "cmake/zlib-config.cmake.in"},
                          {"reason", "ignored (ignore_patterns)"}}}));
}

TEST_F(ReviewCommand, FixableErrorsPrintOneLineSayingWhatToDo) {
  struct Case {
    const char* name;
    std::function<void(ReviewCommand&)> arrange;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unreadable diff",
       [](ReviewCommand&) {},
       {"--diff", "missing.diff"},
       "praxo review: cannot read the diff missing.diff (check the path)\n"},
      {"unknown model", [](ReviewCommand&) {}, {"--model", "no-such-model"}, ""},
      {"missing API key", [](ReviewCommand& t) { t.env.unset("OPENAI_API_KEY"); }, {}, ""},
      // Last: the link stays. A project file that is a link is not followed out of the checkout.
      {"project file is a link",
       [](ReviewCommand&) {
         const auto outside = std::filesystem::absolute("../outside.yml");
         std::ofstream(outside) << "version: \"1\"\n";
         std::filesystem::create_symlink(outside, ".praxo.yml");
       },
       {},
       "praxo review: cannot load the configuration: refusing to follow a symbolic link: "
       ".praxo.yml\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--diff") == args.end()) {
      args.insert(args.begin(), {"--diff", diff});
    }
    const Outcome o = run(args);
    EXPECT_EQ(o.status, cli::EXIT_FAILED);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_THAT(o.err, StartsWith("praxo review: "));
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_THAT(o.err, Not(HasSubstr("sk-test-key")));
  }
  EXPECT_EQ(fake.count(), 0U);
}

// A --diff that holds no diff is a mistake, not an empty pull request: it is refused naming the
// file, before any model is asked, and the JSON report carries the same error. An empty diff
// is the one review with nothing to read.
TEST_F(ReviewCommand, ADiffFileThatHoldsNoDiffIsRefusedNamingIt) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string err;
  };
  const std::string no_diff =
      "praxo review: the diff input.diff holds no diff: no file section (a \"diff --git\" line "
      "or a \"---\"/\"+++\" header pair) was found; give the output of git diff\n";
  const auto source = *praxo::support::env_get("PRAXO_SOURCE_DIR");
  const std::vector<Case> cases = {
      {"the project's README",
       [&] { std::filesystem::copy_file(source + "/README.md", "input.diff"); }, no_diff},
      {"random bytes",
       [] {
         std::string bytes;
         uint32_t x = 2463534242U;
         for (int i = 0; i < 65536; ++i) {
           x ^= x << 13;
           x ^= x >> 17;
           x ^= x << 5;
           bytes.push_back(static_cast<char>(x & 0xFF));
         }
         std::ofstream("input.diff", std::ios::binary) << bytes;
       },
       no_diff},
      {"a folder", [] { std::filesystem::create_directory("input.diff"); },
       "praxo review: cannot read the diff input.diff: it is a folder, not a file\n"},
      {"many megabytes of one letter",
       [] { std::ofstream("input.diff") << std::string(std::size_t{32} << 20, 'a'); }, no_diff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("input.diff");
    c.arrange();
    asked.clear();
    const Outcome o = run({"--diff", "input.diff"});
    EXPECT_EQ(o.status, cli::EXIT_FAILED);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_THAT(asked, IsEmpty());
    const Outcome json = run({"--diff", "input.diff", "--format", "json"});
    EXPECT_EQ(json.status, cli::EXIT_FAILED);
    EXPECT_EQ(Json::parse(json.out), Json({{"error", c.err.substr(14, c.err.size() - 15)}}));
  }
  // An empty diff (or one of blank lines) has nothing to review, and says so.
  for (const char* text : {"", "\n\n"}) {
    std::filesystem::remove_all("input.diff");
    std::ofstream("input.diff") << text;
    const Outcome o = run({"--diff", "input.diff"});
    EXPECT_EQ(o.status, cli::EXIT_OK) << o.err;
    EXPECT_EQ(o.out, "no findings: no files to review after filtering\n");
  }
  EXPECT_EQ(fake.count(), 0U);
}

// --provider alone runs that provider's model of the catalog, never the default route's model
// (which the provider would refuse); a provider the catalog has no model for (a deployment or a
// gateway names its own) is a usage error that says what to add.
TEST_F(ReviewCommand, ProviderWithoutModelRunsThatProvidersDefault) {
  env.unset("PRAXO_PROVIDER");
  env.unset("PRAXO_MODEL");
  const Outcome o = run({"--diff", diff, "--provider", "openai"});
  EXPECT_EQ(o.status, cli::EXIT_OK) << o.err;
  EXPECT_THAT(o.out, HasSubstr("verdict: findings"));
  ASSERT_FALSE(fake.bodies().empty());
  for (const Json& body : fake.bodies()) EXPECT_EQ(body["model"], "gpt-4o");
  const std::size_t sent = fake.count();
  for (const std::string provider : {"azure", "custom"}) {
    SCOPED_TRACE(provider);
    const Outcome refused = run({"--diff", diff, "--provider", provider});
    EXPECT_EQ(refused.status, cli::EXIT_USAGE);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "praxo review: --provider " + provider +
                               " needs --model: the catalog has no default model for " + provider +
                               " (name the model its deployment serves) (see praxo review "
                               "--help)\n");
  }
  EXPECT_EQ(fake.count(), sent);
  // A model of the provider's own, from the project file, stays.
  std::ofstream(".praxo.yml") << "version: 1\nai:\n  model: gpt-4o-mini\n";
  ASSERT_EQ(run({"--diff", diff, "--provider", "openai"}).status, cli::EXIT_OK);
  const std::vector<Json> bodies = fake.bodies();
  ASSERT_GT(bodies.size(), sent);
  for (std::size_t i = sent; i < bodies.size(); ++i) EXPECT_EQ(bodies[i]["model"], "gpt-4o-mini");
}

// Project-file mistakes are heard before anything is spent: a key the system does not read is
// named on standard error with the key meant (the review goes on), a value out of its range or
// of another kind fails the run naming the key, and the JSON report carries that error.
TEST_F(ReviewCommand, ProjectFileMistakesAreNamedNotTakenInSilence) {
  std::ofstream(".praxo.yml") << "version: 1\nmax_diff_lines: 40\n";
  const Outcome warned = run({"--diff", diff});
  EXPECT_EQ(warned.status, cli::EXIT_OK) << warned.err;
  EXPECT_THAT(warned.err, HasSubstr("[praxo] \u26A0 .praxo.yml: unknown key max_diff_lines is "
                                    "ignored (did you mean review.max_diff_lines?)\n"));
  EXPECT_THAT(warned.out, Not(HasSubstr("unknown key")));
  struct Case {
    const char* name;
    std::string project_file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a threshold written as a percentage",
       "version: 1\nsieve:\n  low_confidence_threshold: 70\n",
       "the configuration is not valid: sieve.low_confidence_threshold must be between 0.0 and "
       "1.0, got 70.0. (fix .praxo.yml or the command line)"},
      {"a negative answer cap", "version: 1\nai:\n  max_tokens: -1\n",
       "the configuration is not valid: ai.max_tokens (or AI_MAX_TOKENS) must be at least 1, got "
       "-1. (fix .praxo.yml or the command line)"},
      {"a quoted false", "version: 1\nreview:\n  retry_on_rate_limit: \"false\"\n",
       "cannot load the configuration: .praxo.yml: review.retry_on_rate_limit must be true or "
       "false, got 'false'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(".praxo.yml") << c.project_file;
    asked.clear();
    const Outcome o = run({"--diff", diff});
    EXPECT_EQ(o.status, cli::EXIT_FAILED);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "praxo review: " + c.error + "\n");
    EXPECT_THAT(asked, IsEmpty());
    const Outcome json = run({"--diff", diff, "--format", "json"});
    EXPECT_EQ(json.status, cli::EXIT_FAILED);
    EXPECT_EQ(Json::parse(json.out), Json({{"error", c.error}}));
  }
}

// A reviewer that reports thousands of findings has only its most severe consolidated: the
// report says so in its note, not only the progress lines.
TEST_F(ReviewCommand, FindingsLeftOutByTheCapAreNamedInTheReport) {
  Json many = Json::parse(TOVI);
  const Json one = many["findings"][0];
  many["findings"] = Json::array();
  for (int i = 0; i < 60; ++i) many["findings"].push_back(one);
  replies["tovi"] = many.dump();
  const Outcome o = run({"--diff", diff, "--format", "json"});
  ASSERT_EQ(o.status, cli::EXIT_OK) << o.err;
  const Json doc = Json::parse(o.out);
  EXPECT_EQ(doc["note"], "tovi reported 60 findings; only the 50 most severe were consolidated");
  EXPECT_EQ(doc["error"], Json());
  const Outcome text = run({"--diff", diff});
  EXPECT_THAT(text.out, HasSubstr("note: tovi reported 60 findings; only the 50 most severe were "
                                  "consolidated\n"));
}

// The project's noise filters judge the consolidated findings: what they suppress is listed
// with its filter, counted in the text report and never shown as a finding, and the run's
// counts and verdict are those of what is reported.
TEST_F(ReviewCommand, NoiseFiltersOfTheProjectFileSetFindingsAside) {
  struct Case {
    const char* sieve;
    bool suppressed;
  };
  const std::vector<Case> cases = {
      {"sieve:\n  low_confidence_threshold: 0.95\n", true},
      {"sieve:\n  low_confidence_threshold: 0.95\n  disable: [low-confidence]\n", false},
      {"sieve:\n  disable: []\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sieve);
    std::ofstream(".praxo.yml") << "version: \"1\"\n" << c.sieve;
    const Outcome json = run({"--diff", diff, "--format", "json"});
    ASSERT_EQ(json.status, cli::EXIT_OK) << json.err;
    const Json doc = Json::parse(json.out);
    const Outcome text = run({"--diff", diff});
    ASSERT_EQ(text.status, cli::EXIT_OK) << text.err;
    if (c.suppressed) {
      EXPECT_EQ(doc["results"], Json::array());
      ASSERT_EQ(doc["suppressed"].size(), 1U);
      EXPECT_EQ(doc["suppressed"][0]["filter"], "low-confidence");
      EXPECT_EQ(doc["suppressed"][0]["file_path"], "CMakeLists.txt");
      EXPECT_EQ(doc["suppressed"][0]["finding"]["agent_name"], "tovi");
      EXPECT_THAT(text.out, HasSubstr("noise filters suppressed 1 finding(s): low-confidence 1\n"));
      EXPECT_THAT(text.out, Not(HasSubstr("line 1 [medium]")));
      EXPECT_EQ(doc["verdict"], "clean");
      EXPECT_THAT(text.out, HasSubstr("verdict: clean\n"));
      EXPECT_THAT(text.err,
                  HasSubstr("Step 3/4: Consolidation \u2014 0 finding(s) across 0 file(s)"));
      EXPECT_THAT(text.err, HasSubstr("Looks good"));
    } else {
      EXPECT_EQ(doc["results"].size(), 1U);
      EXPECT_EQ(doc["suppressed"], Json::array());
      EXPECT_EQ(doc["verdict"], "findings");
      EXPECT_THAT(text.err,
                  HasSubstr("Step 3/4: Consolidation \u2014 1 finding(s) across 1 file(s)"));
      EXPECT_THAT(text.out, Not(HasSubstr("noise filters")));
    }
  }
}

const char* const CONTRADICTS =
    R"({"intent_present": true, "intent_quality": "strong", "intent_quality_coaching": "",)"
    R"( "per_ac": [{"ac_id": "AC1", "verdict": "contradicts", "evidence": "CMakeLists.txt:1"}],)"
    R"( "summary": "The minimum is raised, the criterion keeps it."})";

// The drift record and the gate: a score above the threshold fails the command with one line
// naming both; without acceptance criteria the gate says it cannot judge and passes.
TEST_F(ReviewCommand, DriftGateDecidesTheExitStatus) {
  replies["drift"] = CONTRADICTS;
  std::ofstream("pr.md") << "Keep CMake 3.0\n\n## Acceptance Criteria\n- The minimum stays 3.0\n";
  std::ofstream("bare.md") << "Bump things\n";
  struct Case {
    const char* name;
    std::string gate;  // the project file's signals section
    std::string description;
    int status;
    Json outcome;
    std::string text_line;
  };
  const std::vector<Case> cases = {
      {"above the threshold", "signals:\n  drift:\n    gate:\n      max_drift_score: 0.1\n",
       "pr.md", cli::EXIT_FAILED, "fail",
       "drift gate: fail (drift score 1.0 is above the threshold 0.1)\n"},
      {"at the threshold", "signals:\n  drift:\n    gate:\n      max_drift_score: 1.0\n", "pr.md",
       cli::EXIT_OK, "pass", "drift gate: pass (drift score 1.0, threshold 1.0)\n"},
      {"no criteria", "signals:\n  drift:\n    gate:\n      max_drift_score: 0.1\n", "bare.md",
       cli::EXIT_OK, "not_assessable", "drift gate: not assessable"},
      {"gate off", "", "pr.md", cli::EXIT_OK, "off", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(".praxo.yml") << "version: \"1\"\n" << c.gate;
    const Outcome json = run({"--diff", diff, "--format", "json", "--description", c.description});
    EXPECT_EQ(json.status, c.status) << json.err;
    const Json doc = Json::parse(json.out);
    EXPECT_EQ(doc["drift_gate"]["outcome"], c.outcome);
    const Outcome text = run({"--diff", diff, "--description", c.description});
    EXPECT_EQ(text.status, c.status);
    if (c.text_line.empty()) {
      EXPECT_THAT(text.out, Not(HasSubstr("drift gate")));
    } else {
      EXPECT_THAT(text.out, HasSubstr(c.text_line));
    }
    if (c.status == cli::EXIT_FAILED) {
      EXPECT_THAT(text.err, ::testing::EndsWith(
                                "\npraxo review: the intent drift score 1.0 is above the drift "
                                "gate's threshold 0.1 (signals.drift.gate.max_drift_score)\n"));
    }
    if (std::string(c.description) == "pr.md") {
      std::vector<std::string> keys;
      for (const auto& [key, value] : doc["drift"].items()) keys.push_back(key);
      EXPECT_THAT(keys, ElementsAre("intent_quality", "intent_quality_coaching", "na",
                                    "drift_score", "per_ac", "summary"));
      EXPECT_EQ(doc["drift"]["drift_score"], 1.0);
    }
  }
}

}  // namespace
