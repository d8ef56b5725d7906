// A target branch with many custom reviewers of its own, each slow to answer, as the platform
// tests share it: at T = 1 s, COUNT reviewers that each take ANSWER_TIME run one after another for
// longer than the built-in reviewers' part of the run leaves them, so the run ends in time only
// when its bound counts the target's reviewers too, (12 + 2 x (4 + COUNT)) T.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "praxo_core/support/json.hpp"
#include "tests/fakes/review_script.hpp"
#include "tools/praxo/post_command.hpp"

namespace praxo::testing::custom_reviewers {

inline constexpr int COUNT = 24;
inline constexpr std::chrono::milliseconds ANSWER_TIME{800};
// The target's project file: T = 1 s and its agents folder.
inline constexpr const char* PRAXO_YML =
    "version: \"1\"\nreview:\n  agent_timeout_seconds: 1\nagents:\n  custom_agents_dir: "
    ".praxo/agents\n";

// The target branch's agent files, path and text.
[[nodiscard]] inline std::vector<std::pair<std::string, std::string>> files() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 1; i <= COUNT; ++i) {
    const std::string name = "custom" + std::to_string(i);
    out.emplace_back(".praxo/agents/" + name + ".md",
                     "---\nname: " + name + "\ndisplay_name: Custom " + std::to_string(i) +
                         "\nrole: reviewer\n---\nYou are Custom reviewer " + name +
                         ". Review the change for the team's own rules.\n");
  }
  return out;
}

// The model's side of the run: the pre-analysis picks Tovi and every custom reviewer for one
// file of the change, and each custom reviewer answers clean after ANSWER_TIME.
class Model {
 public:
  explicit Model(std::string file) : file_(std::move(file)) {}

  // The answer when `body` is the pre-analysis or a custom reviewer's request; nullopt otherwise.
  [[nodiscard]] std::optional<std::string> reply(const support::Json& body) {
    if (body.dump().find("You are a code review orchestrator") != std::string::npos) {
      support::Json selected = support::Json::array({{{"name", "tovi"}, {"files", {file_}}}});
      for (int i = 1; i <= COUNT; ++i) {
        selected.push_back({{"name", "custom" + std::to_string(i)}, {"files", {file_}}});
      }
      return support::Json{{"detected_areas", support::Json::array()},
                           {"selected_agents", selected},
                           {"languages", support::Json::array()},
                           {"risk_areas", support::Json::array()},
                           {"summary", "Changes " + file_ + "."}}
          .dump();
    }
    if (review_script::system_text(body).find("You are Custom reviewer") == std::string::npos) {
      return std::nullopt;
    }
    ++asked_;
    std::this_thread::sleep_for(ANSWER_TIME);
    return std::string(review_script::CLEAN);
  }

  [[nodiscard]] int asked() const { return asked_.load(); }

 private:
  std::string file_;
  std::atomic<int> asked_{0};
};

// The run's bound at T = 1 s with reviewers one after another, the target's counted.
[[nodiscard]] inline std::chrono::seconds bound() {
  return cli::run_budget_span(1, cli::BUILT_IN_REVIEWERS + COUNT, /*parallel=*/false);
}

// `run` timed, its line for the table of wall times printed. It exits 0, every custom reviewer
// was asked once, and it ends within the bound; the status and output, for the platform's own
// checks of what was posted.
inline std::pair<int, std::string> expect_each_has_its_part(
    const std::string& platform, const Model& model,
    const std::function<std::pair<int, std::string>()>& run) {
  EXPECT_EQ(bound(), std::chrono::seconds(68)) << "(12 + 2 x 28) T at T = 1 s";
  const auto start = std::chrono::steady_clock::now();
  auto [status, out] = run();
  const auto took = std::chrono::steady_clock::now() - start;
  std::cerr << "[run budget] " << platform << " | " << COUNT << " custom reviewers of "
            << ANSWER_TIME.count() << " ms | "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms (bound "
            << bound().count() << " s) | exit " << status << "\n";
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(model.asked(), COUNT) << out;
  EXPECT_LT(took, bound()) << out;
  return {status, out};
}

}  // namespace praxo::testing::custom_reviewers
