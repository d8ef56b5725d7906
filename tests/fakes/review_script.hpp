// Scripted model replies for whole reviews of tests/data/cli/multihunk.diff (the raised CMake
// minimum): the system text an agent is recognised by, one Tovi finding with a one-line
// replacement, a clean reviewer reply and a verifier that accepts. Header-only test data.
#pragma once

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/temp_home.hpp"

namespace praxo::testing::review_script {

// One finding of the Tovi reviewer on the raised CMake minimum (an added line).
inline constexpr const char* TOVI = R"J({"status": "findings", "summary": "one issue",
 "confidence": 0.9, "findings": [{"file_path": "CMakeLists.txt", "line_number": 1,
 "severity": "medium", "issue": "CMake 3.0 is older than the policies the script now relies on",
 "suggestion": "Require CMake 3.5", "confidence": 0.9, "category": "code-quality",
 "code_replacement": ["cmake_minimum_required(VERSION 3.5)"], "replacement_line_count": 1}]})J";

inline constexpr const char* CLEAN =
    R"({"status": "clean", "summary": "nothing to report", "confidence": 0.8})";

inline constexpr const char* QUARN =
    R"({"verdict": "apply", "reason": "the replacement fits the line"})";

// The variables by which a CI job of each platform names its pull request, repository and
// server: a whole run starts with none of them, and a test sets those of the job it stands for.
inline constexpr const char* CI_JOB_VARIABLES[] = {
    "GITHUB_ACTIONS",       "GITHUB_PR_NUMBER",     "GITHUB_REPOSITORY",
    "GITHUB_EVENT_PATH",    "GITHUB_API_URL",       "GITLAB_CI",
    "CI_MERGE_REQUEST_IID", "GITLAB_MR_IID",        "CI_PROJECT_ID",
    "CI_PROJECT_PATH",      "CI_API_V4_URL",        "CI_SERVER_URL",
    "GITLAB_URL",           "BITBUCKET_PR_ID",      "BITBUCKET_WORKSPACE",
    "BITBUCKET_REPO_SLUG",  "BITBUCKET_REPO_OWNER", "BITBUCKET_BUILD_NUMBER",
    "BITBUCKET_COMMIT"};

inline void without_ci_job(ScopedEnv& env) {
  for (const char* name : CI_JOB_VARIABLES) env.unset(name);
}

// The `praxo` program of this build, for the whole runs that start it.
[[nodiscard]] inline std::string praxo_program() {
  const auto build = support::env_get("PRAXO_BUILD_DIR");
  if (!build) throw std::runtime_error("PRAXO_BUILD_DIR is not set: run the tests through ctest");
  return *build + "/bin/praxo";
}

// The settings of a review whose model answers from the chat-completions fake at `base_url`,
// with metrics off.
inline void use_fake_provider(ScopedEnv& env, const std::string& base_url) {
  env.set("OPENAI_API_KEY", "sk-test-key");
  env.set("PRAXO_PROVIDER", "openai");
  env.set("PRAXO_MODEL", "gpt-4o");
  env.set("PRAXO_BASE_URL", base_url);
  env.unset("PRAXO_METRICS_ENABLED");
}

// The working tree the review reads: the project ignores only lock files (the built-in list
// skips *.txt), and CMakeLists.txt is as the change leaves it, for the verifier to read.
inline void write_reviewed_tree() {
  std::ofstream(".aiignore") << "*.lock\n";
  std::ofstream("CMakeLists.txt") << "cmake_minimum_required(VERSION 3.0)\n"
                                     "set(CMAKE_ALLOW_LOOSE_LOOP_CONSTRUCTS ON)\n\n"
                                     "project(zlib C)\n";
}

// The system text of a chat-completions request: every system message's content, in text or
// in blocks.
inline std::string system_text(const support::Json& body) {
  std::string text;
  if (!body.is_object() || !body.contains("messages")) return text;
  for (const support::Json& m : body["messages"]) {
    if (m.value("role", "") != "system") continue;
    const support::Json& content = m["content"];
    if (content.is_string()) text += content.get<std::string>();
    if (content.is_array()) {
      for (const support::Json& block : content) text += block.value("text", "");
    }
  }
  return text;
}

// Scripted model answer (test data, no service behaviour): the fix run's answer when `body` asks
// for a fix (nullopt otherwise): the lines it was shown,
// the finding's own line ended by a "# fixed" comment, as a minimal fix rewrites that line alone.
inline std::optional<std::string> ruvel_fix(const support::Json& body) {
  for (const support::Json& message : body.value("messages", support::Json::array())) {
    const support::Json& content = message.value("content", support::Json());
    if (!content.is_string()) continue;
    const std::string prompt = content.get<std::string>();
    if (prompt.find("You are Ruvel") == std::string::npos) continue;
    const std::size_t line_at = prompt.find("\nLine: ");
    const std::size_t range_at = prompt.find("**Current code (lines ");
    if (line_at == std::string::npos || range_at == std::string::npos) return std::nullopt;
    const int line = std::stoi(prompt.substr(line_at + 7));
    const int start = std::stoi(prompt.substr(range_at + 22));
    const std::size_t open = prompt.find("```\n", range_at) + 4;
    const std::string snippet = prompt.substr(open, prompt.find("\n```", open) - open);
    support::Json fixed = support::Json::array();
    std::size_t from = 0;
    for (int number = start; from <= snippet.size(); ++number) {
      const std::size_t end = std::min(snippet.find('\n', from), snippet.size());
      const std::string text = snippet.substr(from, end - from);
      fixed.push_back(number == line ? text + "  # fixed" : text);
      from = end + 1;
    }
    return support::Json{{"fixed_lines", fixed},
                         {"confidence", 95},
                         {"explanation", "The line the finding names, fixed."}}
        .dump();
  }
  return std::nullopt;
}

}  // namespace praxo::testing::review_script
