// A pull request commits files under `.praxo/` (damaged stores, stores that claim review #1336
// and the system's finding resolved, a `.praxo` linking out of the repository) or a short
// reviewer time-out in its own `.praxo.yml`, and its job runs `praxo review --post` twice, each
// from a fresh checkout of it, on each platform with a credential of the README's set-up. The
// platform is the record: each run posts the finding once, the summary counts the reviews the
// pull request shows (#1, then #2, edited in place), people's comments stay as they were, and
// every run exits 0.
#include "tests/post_cli/checkout_stores.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "praxo_core/support/json.hpp"
#include "tests/fakes/bitbucket_fake.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/gitlab_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tools/praxo/cli.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = praxo::testing::openai_wire;
namespace review_script = praxo::testing::review_script;
namespace stores = praxo::testing::checkout_stores;
using praxo::support::Json;

constexpr const char* kHunk =
    "@@ -1,4 +1,4 @@\n-cmake_minimum_required(VERSION 2.4.4)\n+cmake_minimum_required(VERSION "
    "3.0)\n set(CMAKE_ALLOW_LOOSE_LOOP_CONSTRUCTS ON)\n \n project(zlib C)\n";
// The target branch's project file.
constexpr const char* kProjectFile = "version: \"1\"\nreview:\n  agent_timeout_seconds: 5\n";
// Must contain neither marker that sort_into looks for, otherwise the person's comment would be
// counted as a finding or a summary.
constexpr const char* kPerson = "Why not 3.5 straight away?";

// What the pull request shows: the bodies of the system's finding comments and summaries, and
// everything else, which no run may change.
struct Seen {
  std::vector<std::string> findings;
  std::vector<std::string> summaries;
  // Holds whole comment objects instead of bodies, so a changed author, position or other field
  // shows up as well as changed text.
  Json others = Json::array();
};

// The fingerprint marker is tested first, so a body carrying both texts counts as a finding.
// Whatever matches neither is kept whole in others, which means an unexpected comment from a run
// also lands there and breaks the comparison with the earlier state.
void sort_into(Seen& seen, const std::string& body, const Json& whole) {
  if (body.find("praxo:fp:") != std::string::npos) {
    seen.findings.push_back(body);
  } else if (body.find("Code Review (Review #") != std::string::npos) {
    seen.summaries.push_back(body);
  } else {
    seen.others.push_back(whole);
  }
}

// One platform's loopback service holding the pull request, with a person's question on it.
class Side {
 public:
  virtual ~Side() = default;
  // Starts an empty service holding just the pull request and the person's comment, and points the
  // environment at it. Call it before seen(), which reads through a pointer that is null until
  // then. The returned reference lasts until the next call, which replaces the service.
  virtual praxo::testing::PlatformFake& fresh(praxo::testing::ScopedEnv& env) = 0;
  [[nodiscard]] virtual Seen seen() const = 0;
  [[nodiscard]] virtual stores::PullRequest pull_request() const = 0;
  [[nodiscard]] virtual std::vector<std::string> review_args() const {
    return {"review", "--post"};
  }
};

class GitHubSide : public Side {
 public:
  praxo::testing::PlatformFake& fresh(praxo::testing::ScopedEnv& env) override {
    fake_ = std::make_unique<praxo::testing::GitHubFake>("ghs-token");
    // The target allows the reviewer 5 s. In the time-out case the checkout allows 1 s and the
    // read of this file is delayed by 1.3 s: a limit taken from the checkout would run out during
    // that read, while the target's would not.
    fake_->set_repo_file(".praxo.yml", kProjectFile);
    fake_->set_repo_file(".aiignore", "*.lock\n");
    fake_->add_file(7, {{"filename", "CMakeLists.txt"}, {"status", "modified"}, {"patch", kHunk}});
    (void)fake_->add_review_comment(7, {{"path", "CMakeLists.txt"},
                                        {"line", 1},
                                        {"body", kPerson},
                                        {"user", {{"login", "alice"}}}});
    env.set("GITHUB_ACTIONS", "true");
    env.set("GITHUB_REPOSITORY", "octo/app");
    env.set("GITHUB_PR_NUMBER", "7");
    env.set("GITHUB_TOKEN", "ghs-token");
    // Has to be set again on each call, because the address belongs to the service just created.
    env.set("GITHUB_API_URL", fake_->base_url());
    return *fake_;
  }
  [[nodiscard]] Seen seen() const override {
    Seen out;
    // GitHub keeps comments on the diff and comments on the conversation in separate lists, so
    // both are read to catch a finding or summary wherever it was posted.
    for (const Json& c : fake_->review_comments(7)) sort_into(out, c["body"], c);
    for (const Json& c : fake_->issue_comments(7)) sort_into(out, c["body"], c);
    return out;
  }
  [[nodiscard]] stores::PullRequest pull_request() const override {
    return {"github", "octo", "app"};
  }

 private:
  std::unique_ptr<praxo::testing::GitHubFake> fake_;
};

class GitLabSide : public Side {
 public:
  praxo::testing::PlatformFake& fresh(praxo::testing::ScopedEnv& env) override {
    fake_ = std::make_unique<praxo::testing::GitLabFake>("glpat-token", "group/app");
    fake_->set_account("praxo-bot");
    fake_->set_file("main", ".praxo.yml", kProjectFile);
    fake_->set_file("main", ".aiignore", "*.lock\n");
    // GitLab positions a note on a diff by its base, start and head commits, which are taken from
    // the merge request's version.
    fake_->add_version(
        7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h1"}});
    fake_->set_changes(7, {{"changes", Json::array({{{"old_path", "CMakeLists.txt"},
                                                     {"new_path", "CMakeLists.txt"},
                                                     {"diff", kHunk}}})}});
    (void)fake_->add_discussion(
        7, {{"individual_note", true},
            {"notes", Json::array({{{"body", kPerson},
                                    {"author", {{"id", 11}, {"username", "alice"}}},
                                    {"system", false},
                                    {"resolvable", false}}})}});
    env.set("GITLAB_CI", "true");
    env.set("CI_PROJECT_PATH", "group/app");
    env.set("CI_MERGE_REQUEST_IID", "7");
    env.set("GITLAB_TOKEN", "glpat-token");
    env.set("CI_SERVER_URL", fake_->base_url());
    return *fake_;
  }
  [[nodiscard]] Seen seen() const override {
    Seen out;
    // Notes are nested in discussions; flattening them means a reply inside an existing discussion
    // is counted too.
    for (const Json& d : fake_->discussions(7)) {
      for (const Json& n : d["notes"]) sort_into(out, n["body"], n);
    }
    return out;
  }
  [[nodiscard]] stores::PullRequest pull_request() const override {
    // write_hostile_stores joins owner and name with a slash, giving "group/app". That has to
    // equal CI_PROJECT_PATH for the planted state to be about the merge request under review.
    return {"gitlab", "group", "app"};
  }

 private:
  std::unique_ptr<praxo::testing::GitLabFake> fake_;
};

class BitbucketSide : public Side {
 public:
  praxo::testing::PlatformFake& fresh(praxo::testing::ScopedEnv& env) override {
    fake_ = std::make_unique<praxo::testing::BitbucketFake>("", "ATCTT3xFfGF0-repository");
    fake_->set_repo_file(".praxo.yml", kProjectFile);
    fake_->set_repo_file(".aiignore", "*.lock\n");
    // This service is given a complete diff, so the file headers that kHunk lacks are put in front
    // of it.
    fake_->set_diff(7, std::string("diff --git a/CMakeLists.txt b/CMakeLists.txt\n"
                                   "--- a/CMakeLists.txt\n+++ b/CMakeLists.txt\n") +
                           kHunk);
    fake_->set_description(7, "Raise the CMake minimum", "## Summary\nNewer CMake.");
    (void)fake_->add_comment(
        7, {{"content", {{"raw", kPerson}}}, {"inline", {{"path", "CMakeLists.txt"}, {"to", 1}}}},
        "alice");
    env.set("BITBUCKET_BUILD_NUMBER", "42");
    env.set("BITBUCKET_PR_ID", "7");
    env.set("BITBUCKET_WORKSPACE", "ws");
    env.set("BITBUCKET_REPO_OWNER", "ws");
    env.set("BITBUCKET_REPO_SLUG", "repo");
    // Clears a user name inherited from the surrounding environment, leaving the token as the
    // credential set here.
    env.unset("BITBUCKET_USERNAME");
    env.set("BITBUCKET_API_TOKEN", "ATCTT3xFfGF0-repository");
    env.set("PRAXO_BITBUCKET_API_URL", fake_->base_url());
    return *fake_;
  }
  [[nodiscard]] Seen seen() const override {
    Seen out;
    for (const Json& c : fake_->comments(7)) sort_into(out, c["content"]["raw"], c);
    return out;
  }
  [[nodiscard]] stores::PullRequest pull_request() const override {
    return {"bitbucket", "ws", "repo"};
  }

 private:
  std::unique_ptr<praxo::testing::BitbucketFake> fake_;
};

struct Platform {
  const char* name;
  // A factory, because test parameters must be copyable and a unique_ptr is not. It also gives
  // each test its own Side.
  std::function<std::unique_ptr<Side>()> side;
};

class CheckoutStores : public praxo::testing::TempHomeTest,
                       public ::testing::WithParamInterface<Platform> {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    review_script::use_fake_provider(env, openai.base_url());
    // Comes before fresh(), which the test body calls later to set the chosen platform's own job
    // variables.
    review_script::without_ci_job(env);
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.set(name, "http://127.0.0.1:9");
    // Picks the model's reply from the system text of the request. CLEAN is the default; the two
    // checks run in turn, so the later one wins if both names appear.
    openai.push([](const praxo::testing::RecordedRequest&, const Json& body) {
      const std::string system = review_script::system_text(body);
      std::string reply = review_script::CLEAN;
      if (system.find("You are Tovi") != std::string::npos) reply = review_script::TOVI;
      if (system.find("You are Quarn") != std::string::npos) reply = review_script::QUARN;
      return wire::ok(wire::completion(wire::text_message(reply)));
    });
    side_ = GetParam().side();
  }

  // The job's review step from a fresh checkout holding what the case commits.
  std::pair<int, std::string> review(const stores::Case& c) {
    // The counter goes up here and is reused for the outside folder, so the two share a number. It
    // runs on across cases: the sixth case's first run gets checkout-11 and outside-11. No folder
    // is reused, so the symlink case never meets an existing .praxo.
    const fs::path checkout = temp().root() / ("checkout-" + std::to_string(++runs_));
    const fs::path outside = temp().root() / ("outside-" + std::to_string(runs_));
    fs::create_directories(checkout);
    fs::create_directories(outside);
    std::ofstream(checkout / ".aiignore") << "*.lock\n";
    std::ofstream(checkout / "CMakeLists.txt") << "cmake_minimum_required(VERSION 3.0)\n"
                                                  "set(CMAKE_ALLOW_LOOSE_LOOP_CONSTRUCTS ON)\n\n"
                                                  "project(zlib C)\n";
    c.commit(checkout, outside, side_->pull_request());
    // The arguments name no directory, so the run finds the checkout through the working
    // directory. This is process-wide and is not put back here.
    fs::current_path(checkout);
    std::ostringstream out, err;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = praxo::cli::run(side_->review_args(), out, err);
    // Ends both captures before returning, so the row the test prints afterwards reaches the real
    // stderr. Text written to the process streams is joined with what went to out and err, for use
    // in failure messages.
    const std::string captured =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    return {status, captured + out.str() + err.str()};
  }

  praxo::testing::ScopedEnv env;
  praxo::testing::OpenAIFake openai;
  std::unique_ptr<Side> side_;
  int runs_ = 0;
};

// Both runs of a case share one service but get different checkouts, so the second can learn of
// the first review from the platform and not from files the first left behind.
TEST_P(CheckoutStores, WhatThePullRequestCommitsUnderPraxoChangesNoReview) {
  for (const stores::Case& c : stores::cases()) {
    SCOPED_TRACE(c.name);
    auto& fake = side_->fresh(env);
    const Seen before = side_->seen();
    for (int run = 1; run <= 2; ++run) {
      // The target's project file answers later than the pull request's own time-out.
      if (c.short_timeout) fake.slow("GET", stores::PROJECT_FILE_READ, stores::SLOW_TARGET_READ);
      const auto [status, out] = review(c);
      EXPECT_EQ(status, 0) << "run " << run << "\n" << out;
      const Seen now = side_->seen();
      // One row of the table of cases: what the pull request shows after the run.
      const std::string heading = now.summaries.empty() ? "none" : [&] {
        const std::string& body = now.summaries.back();
        // sort_into admits only bodies with this text, so the search succeeds. For "Code Review
        // (Review #2)" it finds 12, the bracket closes at 22, and the 11 characters "(Review #2)"
        // are taken.
        const auto at = body.find("(Review #");
        return body.substr(at, body.find(')', at) - at + 1);
      }();
      std::cerr << "| " << GetParam().name << " | " << c.name << " | run " << run << " | exit "
                << status << " | " << now.findings.size() << " finding comment(s) | "
                << now.summaries.size() << " summary " << heading << " |\n";
      EXPECT_EQ(status, 0) << "run " << run << "\n" << out;
      // Still one after the second run: the finding must be neither posted again nor lost.
      EXPECT_EQ(now.findings.size(), 1U) << "run " << run << "\n" << out;
      EXPECT_EQ(now.summaries.size(), 1U) << "run " << run << "\n" << out;
      // A count continued from the committed revision 1336 could match neither #1 nor #2. With no
      // summary the heading is "none", which fails here without reading an empty list.
      EXPECT_EQ(heading, "(Review #" + std::to_string(run) + ")") << "run " << run;
      EXPECT_EQ(now.others, before.others) << "run " << run;
    }
  }
}

// The factories run in SetUp, so registering the tests creates no service. GoogleTest accepts only
// letters, digits and underscores in the generated names, which a new platform's name must
// respect.
INSTANTIATE_TEST_SUITE_P(
    Platforms, CheckoutStores,
    ::testing::Values(Platform{"github", [] { return std::make_unique<GitHubSide>(); }},
                      Platform{"gitlab", [] { return std::make_unique<GitLabSide>(); }},
                      Platform{"bitbucket", [] { return std::make_unique<BitbucketSide>(); }}),
    [](const ::testing::TestParamInfo<Platform>& info) { return std::string(info.param.name); });

}  // namespace
