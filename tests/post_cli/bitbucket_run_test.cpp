// `praxo review --post` in a Bitbucket Pipelines job, against the loopback Bitbucket that takes
// credentials and serves diffs the way the platform does: every run starts from a fresh checkout
// with no store files, on a pull request that modifies, adds, renames and deletes files and that
// people and other accounts have commented on. Each kind of credential the README documents runs
// with exactly the scopes it lists, so the platform never names the account to it. A second run
// posts no duplicate; the run after the fix resolves the system's thread; nobody else's comment
// is touched, nor taken for the system's for its heading or its markers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/comments/models_marks.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/utf8.hpp"
#include "tests/fakes/bitbucket_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tests/post_cli/custom_reviewers.hpp"
#include "tests/post_cli/fault_walk.hpp"
#include "tests/post_cli/reply_threads.hpp"
#include "tools/praxo/cli.hpp"
#include "tools/praxo/post_command.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = praxo::testing::openai_wire;
namespace review_script = praxo::testing::review_script;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr const char* kHead = "9f2c4e7a1b3d5f6081a2b3c4d5e6f708192a3b4c";
// The credentials of the README's set-up: an Atlassian API token with the account's e-mail, or a
// repository access token alone, sent as a bearer token.
struct Credential {
  const char* name;
  const char* user;
  const char* secret;
  const char* scheme;
};
const Credential kApiToken{"ApiToken", "dev@example.com", "ATATT3xFfGF0-pipelines", "Basic "};
const Credential kAccessToken{"AccessToken", "", "ATCTT3xFfGF0-repository", "Bearer "};

// The real commit's diff (a modified CMakeLists.txt and an added file), with a renamed-and-edited
// file and a deleted one after it.
std::string pull_request_diff(const std::string& first_line) {
  std::string diff = praxo::support::read_file(praxo::testing::test_data("cli/multihunk.diff"));
  const std::string raised = "+cmake_minimum_required(VERSION 3.0)\n";
  diff.replace(diff.find(raised), raised.size(), "+" + first_line + "\n");
  return diff +
         "diff --git a/old/names.txt b/new/names.txt\nsimilarity index 80%\n"
         "rename from old/names.txt\nrename to new/names.txt\n--- a/old/names.txt\n"
         "+++ b/new/names.txt\n@@ -1,2 +1,2 @@\n alpha\n-beta\n+gamma\n"
         "diff --git a/legacy.c b/legacy.c\ndeleted file mode 100644\n--- a/legacy.c\n"
         "+++ /dev/null\n@@ -1,2 +0,0 @@\n-int main(void) {\n-}\n";
}

class BitbucketRun : public praxo::testing::TempHomeTest,
                     public ::testing::WithParamInterface<Credential> {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    review_script::use_fake_provider(env, openai.base_url());
    // The variables of a pull-request pipeline and the repository's secured variables.
    env.set("BITBUCKET_BUILD_NUMBER", "42");
    env.set("BITBUCKET_PR_ID", "7");
    env.set("BITBUCKET_WORKSPACE", "ws");
    env.set("BITBUCKET_REPO_OWNER", "ws");
    env.set("BITBUCKET_REPO_SLUG", "repo");
    if (std::string(GetParam().user).empty()) {
      env.unset("BITBUCKET_USERNAME");
    } else {
      env.set("BITBUCKET_USERNAME", GetParam().user);
    }
    env.set("BITBUCKET_API_TOKEN", GetParam().secret);
    env.set("PRAXO_BITBUCKET_API_URL", bitbucket.base_url());
    // The head commit of the pull request, which the job checks out and names.
    env.set("BITBUCKET_COMMIT", kHead);
    bitbucket.add_commit_hash(kHead);
    // The target branch ignores only lock files too: a pull-request job reads its own .aiignore
    // there, never in the checkout.
    bitbucket.set_repo_file(".aiignore", "*.lock\n");
    for (const char* name : {"GITHUB_ACTIONS", "GITLAB_CI"}) env.unset(name);
    // Nothing leaves the machine: a request to a public https host fails at once.
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.set(name, "http://127.0.0.1:9");
    bitbucket.set_diff(7, pull_request_diff("cmake_minimum_required(VERSION 3.0)"));
    bitbucket.set_description(7, "Raise the CMake minimum", "## Summary\nNewer CMake.");
    // What people and other accounts said before the first run.
    alice_ = bitbucket.add_comment(7, {{"content", {{"raw", "Thanks, looks sensible."}}}}, "alice");
    bob_ = bitbucket.add_comment(7,
                                 {{"content", {{"raw", "Why not 3.5 straight away?"}}},
                                  {"inline", {{"path", "CMakeLists.txt"}, {"to", 20}}}},
                                 "bob");
    other_bot_ = bitbucket.add_comment(7,
                                       {{"content", {{"raw", "Coverage: 81% (+0.2%)"}}},
                                        {"inline", {{"path", "new/names.txt"}, {"to", 2}}}},
                                       "coverage-bot");
    // Another account's comments that look like the system's: one opens with the summary
    // heading, one ends with the footer and marker of the finding this review will report.
    lookalike_summary_ = bitbucket.add_comment(
        7, {{"content", {{"raw", "## 🤖 Praxo — Code Review (Review #9)\n\nAll clear!"}}}},
        "mallory");
    lookalike_finding_ = bitbucket.add_comment(
        7,
        {{"content",
          {{"raw", "Seen before.\n\n\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:" +
                       praxo::comments::fingerprint::fingerprint("CMakeLists.txt", 1) + ")"}}},
         {"inline", {{"path", "CMakeLists.txt"}, {"to", 1}}}},
        "mallory");
    for (const Json& c : bitbucket.comments(7)) {
      original_[c["id"].get<int64_t>()] = c["content"]["raw"].get<std::string>();
    }
    answer_with(review_script::TOVI);
  }

  // The reviewers' answers: Tovi's from `tovi`, the verifier's acceptance, the others clean;
  // asked whether a change resolves an earlier finding, the model says it does.
  void answer_with(std::string tovi) {
    openai.reset();
    openai.push([tovi](const praxo::testing::RecordedRequest&, const Json& body) {
      if (body.dump().find("whether a code change resolves a previous finding") !=
          std::string::npos) {
        return wire::ok(wire::completion(wire::text_message("fully\nThe minimum is now 3.5.")));
      }
      const std::string system = review_script::system_text(body);
      std::string reply = review_script::CLEAN;
      if (system.find("You are Tovi") != std::string::npos) reply = tovi;
      if (system.find("You are Quarn") != std::string::npos) reply = review_script::QUARN;
      return wire::ok(wire::completion(wire::text_message(reply)));
    });
  }

  // One pipeline run in a checkout of its own, with a HOME of its own, against `platform` (the
  // fake the runs talk to unless given), with `praxo_yml` as the project's configuration when
  // given (else the fixture's).
  std::pair<int, std::string> run(const std::string& first_line,
                                  praxo::testing::BitbucketFake* platform = nullptr,
                                  const std::string& praxo_yml = "") {
    if (platform == nullptr) platform = live_;
    ++runs_;
    const fs::path checkout = temp().root() / ("checkout-" + std::to_string(runs_));
    fs::create_directories(checkout / "home");
    // The project ignores only lock files, so the build script is reviewed.
    std::ofstream(checkout / ".aiignore") << "*.lock\n";
    const std::string& yml = praxo_yml.empty() ? praxo_yml_ : praxo_yml;
    if (!yml.empty()) {
      std::ofstream(checkout / ".praxo.yml") << yml;
      platform->set_repo_file(".praxo.yml", yml);  // the target branch's applies
    }
    std::ofstream(checkout / "CMakeLists.txt") << first_line
                                               << "\nset(CMAKE_ALLOW_LOOSE_LOOP_CONSTRUCTS ON)\n\n"
                                                  "project(zlib C)\n";
    fs::current_path(checkout);
    env.set("HOME", (checkout / "home").string());
    std::ostringstream out, err;
    ::testing::internal::CaptureStdout();
    const int status =
        praxo::cli::run({"review", "--post", "--api-url", platform->base_url() + "/2.0"}, out, err);
    return {status, ::testing::internal::GetCapturedStdout() + out.str() + err.str()};
  }

  // The comments the run's account wrote, in order.
  std::vector<Json> own(const praxo::testing::BitbucketFake* platform = nullptr) const {
    std::vector<Json> mine;
    for (const Json& c : (platform ? platform : live_)->comments(7)) {
      const Json& user = praxo::support::member(c, "user");
      if (praxo::support::member(user, "nickname") == "bot") mine.push_back(c);
    }
    return mine;
  }

  void expect_others_untouched(const praxo::testing::BitbucketFake* platform = nullptr,
                               const std::string& what = "") const {
    if (platform == nullptr) platform = live_;
    std::map<int64_t, std::string> said = {{alice_, "Thanks, looks sensible."},
                                           {bob_, "Why not 3.5 straight away?"},
                                           {other_bot_, "Coverage: 81% (+0.2%)"}};
    for (const Json& c : platform->comments(7)) {
      const int64_t id = c["id"].get<int64_t>();
      if (original_.contains(id) && !said.contains(id)) said[id] = original_.at(id);
    }
    for (const auto& [id, text] : said) {
      bool found = false;
      for (const Json& c : platform->comments(7)) {
        if (c["id"] != id) continue;
        found = true;
        EXPECT_EQ(c["content"]["raw"], text) << what;
        EXPECT_FALSE(c.contains("resolution")) << text << "\n" << what;
      }
      EXPECT_TRUE(found) << text << "\n" << what;
    }
  }

  // A new loopback Bitbucket holding `comments` on the pull request, its diff `first_line` makes
  // and the rest of `bitbucket`'s set-up; the runs talk to it from now on.
  praxo::testing::BitbucketFake& platform_with(const std::vector<Json>& comments,
                                               const std::string& first_line) {
    copies_.push_back(
        std::make_unique<praxo::testing::BitbucketFake>(GetParam().user, GetParam().secret));
    auto& copy = *copies_.back();
    copy.add_commit_hash(kHead);
    copy.set_repo_file(".aiignore", "*.lock\n");
    copy.set_diff(7, pull_request_diff(first_line));
    copy.set_description(7, "Raise the CMake minimum", "## Summary\nNewer CMake.");
    for (const Json& c : comments) (void)copy.add_comment(7, c);
    live_ = &copy;
    env.set("PRAXO_BITBUCKET_API_URL", copy.base_url());
    return copy;
  }

  // The system's comments as the walk judges them.
  praxo::testing::walk::Shape shape_of(const praxo::testing::BitbucketFake& platform) const {
    praxo::testing::walk::Shape out;
    std::map<int64_t, std::string> thread_of;
    for (const Json& c : own(&platform)) {
      const std::string raw = c["content"]["raw"].get<std::string>();
      if (c.contains("parent")) {
        const auto parent = thread_of.find(c["parent"]["id"].get<int64_t>());
        out.reply(parent == thread_of.end() ? "?" : parent->second);
      } else if (raw.starts_with(praxo::comments::models::SUMMARY_HEADING)) {
        out.summary(raw);
      } else {
        const std::string key =
            "thread " + praxo::comments::models::footer_fingerprint(raw).value_or(raw);
        out.thread(key, c.contains("resolution"));
        thread_of[c["id"].get<int64_t>()] = key;
      }
    }
    return out;
  }

  // Three runs, each request of each failing in turn with each of `faults`: the first run, a
  // second run on the same head, and the run after a push that fixes the finding.
  void walk_three_runs(const std::vector<praxo::testing::walk::Fault>& faults, int t_seconds) {
    praxo_yml_ =
        "version: \"1\"\nreview:\n  agent_timeout_seconds: " + std::to_string(t_seconds) + "\n";
    namespace walk = praxo::testing::walk;
    using Fake = praxo::testing::BitbucketFake;
    std::string first_line = "cmake_minimum_required(VERSION 3.0)";
    walk::Platform<Fake> platform{
        .make = [] { return std::make_unique<Fake>(GetParam().user, GetParam().secret); },
        .run =
            [&](Fake& fake) {
              env.set("PRAXO_BITBUCKET_API_URL", fake.base_url());
              return run(first_line, &fake);
            },
        .shape = [this](const Fake& fake) { return shape_of(fake); },
        .others_untouched = [this](
                                const Fake& fake,
                                const std::string& what) { expect_others_untouched(&fake, what); }};
    const std::vector<walk::Stage<Fake>> stages = {
        {"first run", [this](Fake&) { answer_with(review_script::TOVI); }},
        {"second run", [this](Fake&) { answer_with(review_script::TOVI); }},
        {"run after the fix",
         [&](Fake& fake) {
           first_line = "cmake_minimum_required(VERSION 3.5)";
           fake.set_diff(7, pull_request_diff(first_line));
           answer_with(review_script::CLEAN);
         }},
        // The thread the system closed stays open: a failed read of it is no thread without the
        // system's closing reply.
        {"run after a person re-opens the closed thread",
         [this](Fake& fake) {
           answer_with(review_script::CLEAN);
           for (const Json& c : own(&fake)) {
             if (!c.contains("resolution")) continue;
             EXPECT_TRUE(fake.reopen(7, c["id"].get<int64_t>()));
           }
         }},
    };
    const auto table = walk::stages<Fake>(bitbucket, stages, faults, platform, "Bitbucket");
    walk::print(std::cerr, "bitbucket", GetParam().name, table);
  }

  std::vector<std::unique_ptr<praxo::testing::BitbucketFake>> copies_;
  std::string praxo_yml_;  // the project file of every checkout, none when empty

  praxo::testing::ScopedEnv env;
  praxo::testing::OpenAIFake openai;
  praxo::testing::BitbucketFake bitbucket{GetParam().user, GetParam().secret};
  // The platform the runs talk to: `bitbucket`, or a copy of a pull request's state.
  praxo::testing::BitbucketFake* live_ = &bitbucket;
  int64_t alice_ = 0, bob_ = 0, other_bot_ = 0, lookalike_summary_ = 0, lookalike_finding_ = 0;
  std::map<int64_t, std::string> original_;
  int runs_ = 0;
};

TEST_P(BitbucketRun, PostsOnceResolvesAfterTheFixAndLeavesOthersAlone) {
  auto [status, out] = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("[praxo] Review posted to PR #7 — 1 inline comment(s)\n"));
  auto mine = own();
  ASSERT_THAT(mine, SizeIs(2)) << out;
  EXPECT_EQ(mine[0]["inline"], (Json{{"path", "CMakeLists.txt"}, {"to", 1}}));
  EXPECT_EQ(bitbucket.new_file_span(7, mine[0]),
            std::make_optional(std::pair(int64_t{1}, int64_t{1})));
  EXPECT_THAT(mine[1]["content"]["raw"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #1)"));
  // Every request carried the credentials as the platform takes them.
  for (const auto& r : bitbucket.requests()) {
    EXPECT_THAT(r.header("Authorization"), StartsWith(GetParam().scheme)) << r.path;
  }
  expect_others_untouched();
  const int64_t thread = mine[0]["id"].get<int64_t>();

  std::tie(status, out) = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("0 new, 1 preserved inline comment(s)"));
  mine = own();
  ASSERT_THAT(mine, SizeIs(2)) << out;
  EXPECT_THAT(mine[1]["content"]["raw"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #2)"));
  expect_others_untouched();

  // The reviewers are less sure of the same finding: the noise filters set it aside. It is not
  // posted, and its thread is not taken for fixed.
  std::string doubtful = review_script::TOVI;
  for (auto at = doubtful.find("0.9"); at != std::string::npos; at = doubtful.find("0.9")) {
    doubtful.replace(at, 3, "0.3");
  }
  answer_with(doubtful);
  std::tie(status, out) = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("noise filters suppressed 1 finding(s)"));
  mine = own();
  ASSERT_THAT(mine, SizeIs(2)) << out;
  EXPECT_FALSE(mine[0].contains("resolution")) << out;

  // The author raises the minimum as suggested; the reviewers find nothing more.
  bitbucket.set_diff(7, pull_request_diff("cmake_minimum_required(VERSION 3.5)"));
  answer_with(review_script::CLEAN);
  std::tie(status, out) = run("cmake_minimum_required(VERSION 3.5)");
  ASSERT_EQ(status, 0) << out;
  bool resolved = false;
  for (const Json& c : bitbucket.comments(7)) {
    if (c["id"] == thread) resolved = c.contains("resolution");
  }
  EXPECT_TRUE(resolved) << out;
  // The one reply of the run says why, in the system's thread and nowhere else.
  mine = own();
  ASSERT_THAT(mine, SizeIs(3)) << out;
  EXPECT_EQ(mine[2]["parent"]["id"], thread);
  EXPECT_THAT(mine[2]["content"]["raw"].get<std::string>(),
              StartsWith("✅ The code change resolves this issue."));
  expect_others_untouched();
}

// A repository access token is a user of its own that cannot be changed after creation; the
// token that replaces it is another user. The next run knows the system's finding and summary by
// their seal: it posts no finding again and one summary in place of the old, which only its
// author may edit and which stays as it was; once the finding is fixed it closes the earlier
// user's thread. A person's copies of the system's comments, the text as shown or quoted, are
// not the system's: never edited, closed or counted.
TEST_P(BitbucketRun, ANewTokenPostsNothingTwiceAndTellsTheSummaryItCannotEdit) {
  auto [status, out] = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  const auto by = [this](const std::string& who) {
    std::vector<Json> found;
    for (const Json& c : bitbucket.comments(7)) {
      if (c["user"]["nickname"] == who) found.push_back(c);
    }
    return found;
  };
  const std::vector<Json> first = by("bot");
  ASSERT_THAT(first, SizeIs(2)) << out;
  const Json finding = first[0];
  const Json old_summary = first[1];
  // What a person sees of the system's comments: the text without its hidden seal line.
  const auto shown = [](const Json& c) {
    const std::string raw = c["content"]["raw"].get<std::string>();
    return praxo::core::hostlink::unseal_body("sk-test-key", raw).value_or(raw);
  };
  ASSERT_NE(shown(old_summary), old_summary["content"]["raw"].get<std::string>()) << "sealed";
  std::string quoted;
  std::istringstream lines(old_summary["content"]["raw"].get<std::string>());
  for (std::string line; std::getline(lines, line);) quoted += "> " + line + "\n";
  std::vector<int64_t> copies = {
      bitbucket.add_comment(
          7, {{"content", {{"raw", shown(finding)}}}, {"inline", finding["inline"]}}, "alice"),
      bitbucket.add_comment(7, {{"content", {{"raw", shown(old_summary)}}}}, "alice"),
      bitbucket.add_comment(7, {{"content", {{"raw", quoted}}}}, "bob")};
  const auto copies_now = [&] {
    std::vector<Json> found;
    for (const Json& c : bitbucket.comments(7)) {
      if (std::find(copies.begin(), copies.end(), c["id"].get<int64_t>()) != copies.end()) {
        found.push_back(c);
      }
    }
    return found;
  };
  const std::vector<Json> copied = copies_now();

  bitbucket.set_poster("bot-renewed");
  std::tie(status, out) = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("0 new, 1 preserved inline comment(s)"));
  EXPECT_THAT(out, HasSubstr("Warning: the summary comment " +
                             std::to_string(old_summary["id"].get<int64_t>()) +
                             " was posted under an earlier token's account"));
  EXPECT_EQ(by("bot"), first);
  std::vector<Json> renewed = by("bot-renewed");
  ASSERT_THAT(renewed, SizeIs(1)) << out;
  EXPECT_THAT(renewed[0]["content"]["raw"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #2)"));
  EXPECT_THAT(renewed[0]["content"]["raw"].get<std::string>(),
              HasSubstr("was posted under an earlier token's account, and only its author can "
                        "edit it: this comment takes its place."));
  EXPECT_EQ(copies_now(), copied);
  expect_others_untouched();

  // Again with the new token: its own summary is edited; nothing else is written.
  std::tie(status, out) = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, Not(HasSubstr("Warning: the summary comment")));
  EXPECT_EQ(by("bot"), first);
  renewed = by("bot-renewed");
  ASSERT_THAT(renewed, SizeIs(1)) << out;
  EXPECT_THAT(renewed[0]["content"]["raw"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #3)"));

  // The minimum is raised: the earlier user's thread is closed, with one reply.
  bitbucket.set_diff(7, pull_request_diff("cmake_minimum_required(VERSION 3.5)"));
  answer_with(review_script::CLEAN);
  std::tie(status, out) = run("cmake_minimum_required(VERSION 3.5)");
  ASSERT_EQ(status, 0) << out;
  renewed = by("bot-renewed");
  ASSERT_THAT(renewed, SizeIs(2)) << out;
  EXPECT_EQ(renewed[1]["parent"]["id"], finding["id"]);
  bool closed = false;
  for (const Json& c : bitbucket.comments(7)) {
    if (c["id"] == finding["id"]) closed = c.contains("resolution");
  }
  EXPECT_TRUE(closed) << out;
  EXPECT_EQ(copies_now(), copied);
  expect_others_untouched();
}

// Comments whose members without a value come as null (a top-level comment's "parent", a general
// comment's "inline", an open thread's "resolution", "deleted"), and a comment of an account
// that is gone ("user": null), mean what they mean without those members: the system's replies
// in its thread stay its own, so the runs after the fix add no second closing reply, and a thread
// a person re-opened stays open.
TEST_P(BitbucketRun, NullMembersAreAbsentMembers) {
  bitbucket.set_null_members(true);
  (void)bitbucket.add_comment(7, {{"content", {{"raw", "Ship it."}}}, {"user", nullptr}});
  auto [status, out] = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  ASSERT_THAT(own(), SizeIs(2)) << out;
  const int64_t thread = own()[0]["id"].get<int64_t>();

  bitbucket.set_diff(7, pull_request_diff("cmake_minimum_required(VERSION 3.5)"));
  answer_with(review_script::CLEAN);
  for (int again = 0; again < 2; ++again) {
    std::tie(status, out) = run("cmake_minimum_required(VERSION 3.5)");
    EXPECT_EQ(status, 0) << out;
    const auto mine = own();
    ASSERT_THAT(mine, SizeIs(3)) << again << "\n" << out;  // the finding, the summary, one reply
    EXPECT_TRUE(mine[0].contains("resolution")) << out;
    EXPECT_EQ(mine[2]["parent"]["id"], thread);
  }
  ASSERT_TRUE(bitbucket.reopen(7, thread));
  std::tie(status, out) = run("cmake_minimum_required(VERSION 3.5)");
  EXPECT_EQ(status, 0) << out;
  ASSERT_THAT(own(), SizeIs(3)) << out;
  EXPECT_FALSE(own()[0].contains("resolution")) << out;
  expect_others_untouched();
}

// A comment whose answer is lost after it landed (a 502, a cut connection) is looked for before
// anything is sent again: the finding and the summary are there once and the run succeeds. A
// comment listing that cannot be read posts nothing and is named.
TEST_P(BitbucketRun, LostAnswersAreLookedForAndAnUnreadListingPostsNothing) {
  praxo::testing::ScriptedResponse cut;
  cut.cut_connection = true;
  bitbucket.land_then("POST", "/pullrequests/7/comments", bitbucket.error(502));
  bitbucket.land_then("POST", "/pullrequests/7/comments", cut);
  auto [status, out] = run("cmake_minimum_required(VERSION 3.0)");
  EXPECT_EQ(status, 0) << out;
  ASSERT_THAT(own(), SizeIs(2)) << out;  // the finding and the summary

  bitbucket.fail("GET", "/pullrequests/7/comments", bitbucket.error(500), 10);
  std::tie(status, out) = run("cmake_minimum_required(VERSION 3.0)");
  EXPECT_EQ(status, 1) << out;
  EXPECT_THAT(out, HasSubstr("could not be read: pullrequests/7/comments"));
  ASSERT_THAT(own(), SizeIs(2)) << out;
  EXPECT_THAT(own()[1]["content"]["raw"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #1)"));
  expect_others_untouched();
}

// A comment listing that hangs once the review is done is cut by posting's deadline: nothing is
// posted, and the run says that time ran out, not that the comments could not be read.
TEST_P(BitbucketRun, APostingCutByItsDeadlineNamesTheDeadline) {
  if (std::string(GetParam().name) != "AccessToken") GTEST_SKIP() << "one credential suffices";
  openai.reset();
  openai.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
    const std::string system = review_script::system_text(body);
    std::string reply = review_script::CLEAN;
    if (system.find("You are Tovi") != std::string::npos) reply = review_script::TOVI;
    // The verifier is the review's last call: from then on the comment listing hangs.
    if (system.find("You are Quarn") != std::string::npos) {
      reply = review_script::QUARN;
      auto hang = bitbucket.error(500);
      hang.delay = std::chrono::minutes(2);
      bitbucket.fail("GET", "/pullrequests/7/comments", hang, 100);
    }
    return wire::ok(wire::completion(wire::text_message(reply)));
  });
  const auto [status, out] = run("cmake_minimum_required(VERSION 3.0)", nullptr,
                                 "version: \"1\"\nreview:\n  agent_timeout_seconds: 2\n");
  EXPECT_EQ(status, 1) << out;
  EXPECT_THAT(out, HasSubstr("Nothing was posted to PR #7: posting reached its deadline before "
                             "the comments already there were read"));
  EXPECT_THAT(out, HasSubstr("posting reached its deadline (twice agent_timeout_seconds)"));
  EXPECT_THAT(out, Not(HasSubstr("could not be read")));
  EXPECT_THAT(own(), SizeIs(0)) << out;
  expect_others_untouched();
}

// The pull request shows the review as a build of its head commit: in progress while the
// review runs, then its outcome; a run that fails on the way leaves it failed, never running.
TEST_P(BitbucketRun, SetsAndCompletesTheBuildStatusOfTheHeadCommit) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int status;
    const char* state;
    const char* description;
  };
  const std::vector<Case> cases = {
      // The first run's first comment is refused; its summary goes through.
      {"a comment refused", [this] { bitbucket.fail("POST", "/comments", bitbucket.error(400)); },
       1, "FAILED", "Praxo review: not every comment was posted"},
      {"posted", [] {}, 0, "SUCCESSFUL", "Praxo review posted, verdict: findings"},
      {"the provider refuses the key",
       [this] {
         openai.reset();
         openai.push(wire::status(401, "Incorrect API key provided.", "invalid_request_error"));
       },
       1, "FAILED", "Praxo review failed"},
  };

  for (const Case& c : cases) {
    answer_with(review_script::TOVI);
    c.arrange();
    const std::size_t before = bitbucket.statuses().size();
    const auto [status, out] = run("cmake_minimum_required(VERSION 3.0)");
    EXPECT_EQ(status, c.status) << c.name << "\n" << out;
    const std::vector<Json> statuses = bitbucket.statuses();
    ASSERT_EQ(statuses.size(), before + 2) << c.name << "\n" << out;
    EXPECT_EQ(statuses[before]["state"], "INPROGRESS") << c.name;
    EXPECT_EQ(statuses[before]["commit"], kHead) << c.name;
    const auto current = bitbucket.build_status(kHead, "praxo-io");
    ASSERT_TRUE(current) << c.name;
    EXPECT_EQ((*current)["state"], c.state) << c.name;
    EXPECT_EQ((*current)["description"], c.description) << c.name;
  }
}

// One run budget bounds every platform phase, the build status included: at T = 1 s the run may
// take (12 + 2 x 4) T = 20 s. Each phase's first request fails in each way a request can (a hang,
// a trickle, a 5xx, a 429 asking for 600 s); both build statuses fail together too. The run ends
// within the bound, and exits 0 only when the review is on the pull request.
TEST_P(BitbucketRun, EveryPhaseEndsWithinTheRunsBoundAndItsStatusSaysWhatWasNotDone) {
  using praxo::testing::RequestFault;
  if (std::string(GetParam().name) != "AccessToken") GTEST_SKIP() << "one credential suffices";
  const auto bound = praxo::cli::run_budget_span(1, praxo::cli::BUILT_IN_REVIEWERS, false);
  struct Phase {
    const char* name;
    const char* method;
    const char* suffix;
    int times;
    // Its first request is made before the configuration that applies is known: bounded by the
    // default T, which the pull request's own file never shortens (a hang, a trickle or a rate
    // limit there may hold the run that long): only the failure answered at once is walked.
    bool before_configuration = false;
  };
  const Phase phases[] = {
      {"reads: the diff", "GET", "/pullrequests/7/diff", 1, true},
      {"reads: the description", "GET", "/pullrequests/7", 1},
      {"build status: both", "POST", "/statuses/build", 2, true},
      {"posting: the comments", "POST", "/pullrequests/7/comments", 1},
  };
  for (const Phase& phase : phases) {
    for (const RequestFault fault : praxo::testing::REQUEST_FAULTS) {
      if (phase.before_configuration && fault != RequestFault::server_error) continue;
      praxo::testing::BitbucketFake fake{GetParam().user, GetParam().secret};
      fake.add_commit_hash(kHead);
      fake.set_repo_file(".aiignore", "*.lock\n");
      fake.set_diff(7, pull_request_diff("cmake_minimum_required(VERSION 3.0)"));
      fake.set_description(7, "Raise the CMake minimum", "## Summary\nNewer CMake.");
      env.set("PRAXO_BITBUCKET_API_URL", fake.base_url());
      fake.fail(phase.method, phase.suffix, fake.faulty(fault), phase.times);
      const auto start = std::chrono::steady_clock::now();
      const auto [status, out] = run("cmake_minimum_required(VERSION 3.0)", &fake,
                                     "version: \"1\"\nreview:\n  agent_timeout_seconds: 1\n");
      const auto took = std::chrono::steady_clock::now() - start;
      const std::string what = std::string(phase.name) + ", " + fault_name(fault) + ":\n" + out;
      std::cerr << "[run budget] bitbucket | " << phase.name << " | " << fault_name(fault) << " | "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                << " ms | exit " << status << "\n";
      EXPECT_LT(took, bound) << what;
      // A platform that asked the run to wait 600 s gets no more writes from it, whichever of
      // the run's requests it answered so.
      if (fault == RequestFault::rate_limited) {
        EXPECT_EQ(status, 1) << what;
      }
      std::size_t inline_comments = 0, summaries = 0;
      for (const Json& c : fake.comments(7)) {
        if (c["user"]["nickname"] != "bot") continue;
        ++(c.contains("inline") ? inline_comments : summaries);
      }
      EXPECT_EQ(status == 0, inline_comments == 1 && summaries == 1) << what;
      if (status != 0) {
        EXPECT_THAT(out, HasSubstr("praxo review: ")) << what;
      }
      EXPECT_LE(inline_comments, 1u) << what;
      EXPECT_LE(summaries, 1u) << what;
      // Unless the platform asked the run to stop writing, the build ends saying how it went.
      const auto statuses = fake.statuses();
      if (phase.times == 1 && fault != RequestFault::rate_limited) {
        ASSERT_FALSE(statuses.empty()) << what;
        EXPECT_EQ(statuses.back()["state"], status == 0 ? "SUCCESSFUL" : "FAILED") << what;
      }
    }
  }
}

// Every reviewer the run may start has its part of the run, the target branch's custom agents
// too (custom_reviewers.hpp): each of the target's 24 slow reviewers answers, the review is
// posted beside everyone else's comments, and the run ends within the bound that counts them.
TEST_P(BitbucketRun, TheTargetsCustomReviewersEachHaveTheirPartOfTheRun) {
  if (std::string(GetParam().name) != "AccessToken") GTEST_SKIP() << "one credential suffices";
  namespace custom = praxo::testing::custom_reviewers;
  const fs::path checkout = temp().root() / ("checkout-" + std::to_string(runs_ + 1));
  for (const auto& [path, text] : custom::files()) {
    bitbucket.set_repo_file(path, text);
    fs::create_directories((checkout / path).parent_path());
    std::ofstream(checkout / path) << text;
  }
  custom::Model model("CMakeLists.txt");
  openai.reset();
  openai.push([&model](const praxo::testing::RecordedRequest&, const Json& body) {
    const std::string system = review_script::system_text(body);
    std::string reply = model.reply(body).value_or(review_script::CLEAN);
    if (system.find("You are Tovi") != std::string::npos) reply = review_script::TOVI;
    if (system.find("You are Quarn") != std::string::npos) reply = review_script::QUARN;
    return wire::ok(wire::completion(wire::text_message(reply)));
  });
  const auto [status, out] = custom::expect_each_has_its_part("bitbucket", model, [this] {
    return run("cmake_minimum_required(VERSION 3.0)", nullptr, custom::PRAXO_YML);
  });
  const auto mine = own();
  ASSERT_THAT(mine, SizeIs(2)) << out;
  EXPECT_EQ(mine[0]["inline"], (Json{{"path", "CMakeLists.txt"}, {"to", 1}}));
  EXPECT_THAT(mine[1]["content"]["raw"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #1)"));
  expect_others_untouched();
}

// Each build status has its own T, apart from the reads: a first status that hangs costs the run
// that T and no more, as one answered 503 costs it nothing, and the review is posted either way,
// the build then ending with its outcome.
TEST_P(BitbucketRun, AFirstBuildStatusThatHangsCostsItsOwnTimeNotTheReview) {
  if (std::string(GetParam().name) != "AccessToken") GTEST_SKIP() << "one credential suffices";
  const auto bound = praxo::cli::run_budget_span(1, praxo::cli::BUILT_IN_REVIEWERS, false);
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    int status;
  };
  const Case cases[] = {{"held", std::chrono::seconds(10), 502}, {"503", {}, 503}};
  for (const Case& c : cases) {
    praxo::testing::BitbucketFake fake{GetParam().user, GetParam().secret};
    fake.add_commit_hash(kHead);
    fake.set_repo_file(".aiignore", "*.lock\n");
    fake.set_diff(7, pull_request_diff("cmake_minimum_required(VERSION 3.0)"));
    fake.set_description(7, "Raise the CMake minimum", "## Summary\nNewer CMake.");
    (void)fake.add_comment(7, {{"content", {{"raw", "Thanks, looks sensible."}}}}, "alice");
    env.set("PRAXO_BITBUCKET_API_URL", fake.base_url());
    praxo::testing::ScriptedResponse answer = fake.error(c.status);
    answer.delay = c.delay;
    fake.fail("POST", "/statuses/build", answer, 1);
    const auto start = std::chrono::steady_clock::now();
    const auto [status, out] = run("cmake_minimum_required(VERSION 3.0)", &fake,
                                   "version: \"1\"\nreview:\n  agent_timeout_seconds: 1\n");
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string what = std::string(c.name) + ":\n" + out;
    std::cerr << "[run budget] bitbucket | first build status " << c.name << " | "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms | exit " << status << "\n";
    EXPECT_EQ(status, 0) << what;
    EXPECT_LT(took, bound) << what;
    std::size_t inline_comments = 0, summaries = 0;
    for (const Json& comment : fake.comments(7)) {
      if (comment["user"]["nickname"] != "bot") continue;
      ++(comment.contains("inline") ? inline_comments : summaries);
    }
    EXPECT_EQ(inline_comments, 1u) << what;
    EXPECT_EQ(summaries, 1u) << what;
    const auto current = fake.build_status(kHead, "praxo-io");
    ASSERT_TRUE(current) << what;
    EXPECT_EQ((*current)["state"], "SUCCESSFUL") << what;
  }
}

// Reply tracking with 20 threads to read and answer, at T = 1 s: its read of the threads, or
// every one of its 20 answers, fails each way a request can. The run ends within the bound; it
// exits 0 only when the review is on the pull request, and a rate limit met by reply tracking
// holds every later write of the run, posting's included, which the exit status then names.
TEST_P(BitbucketRun, TwentyThreadsWithRepliesEndWithinTheRunsBound) {
  namespace threads = praxo::testing::reply_threads;
  using praxo::testing::RequestFault;
  if (std::string(GetParam().name) != "AccessToken") GTEST_SKIP() << "one credential suffices";
  const auto bound = praxo::cli::run_budget_span(1, praxo::cli::BUILT_IN_REVIEWERS, false);
  openai.reset();
  openai.push([](const praxo::testing::RecordedRequest&, const Json& body) {
    const std::string system = review_script::system_text(body);
    std::string reply = review_script::CLEAN;
    if (system.find("You are Tovi") != std::string::npos) reply = review_script::TOVI;
    if (system.find("You are Quarn") != std::string::npos) reply = review_script::QUARN;
    return wire::ok(
        wire::completion(wire::text_message(threads::analysis_reply(body).value_or(reply))));
  });
  // The earlier findings of the credentials' account, each answered by the pull request's
  // author.
  auto with_threads = [&](praxo::testing::BitbucketFake& fake) {
    fake.add_commit_hash(kHead);
    fake.set_repo_file(".aiignore", "*.lock\n");
    fake.set_diff(7, pull_request_diff("cmake_minimum_required(VERSION 3.0)"));
    fake.set_description(7, "Raise the CMake minimum", "## Summary\nNewer CMake.");
    fake.set_pull_author(7, "alice");
    for (int line = 1; line <= threads::THREADS; ++line) {
      const int64_t top =
          fake.add_comment(7, {{"content", {{"raw", threads::finding_body(line)}}},
                               {"inline", {{"path", threads::THREADS_FILE}, {"to", line}}}});
      fake.add_comment(
          7, {{"content", {{"raw", threads::DEVELOPER_REPLY}}}, {"parent", {{"id", top}}}},
          "alice");
    }
    env.set("PRAXO_BITBUCKET_API_URL", fake.base_url());
  };
  struct Count {
    std::size_t reviewed = 0, summaries = 0, answers = 0;
  };
  auto count = [](const praxo::testing::BitbucketFake& fake) {
    Count n;
    for (const Json& c : fake.comments(7)) {
      if (c["user"]["nickname"] != "bot") continue;
      const std::string body = c["content"]["raw"].get<std::string>();
      if (body.find(threads::ANSWER) != std::string::npos) {
        ++n.answers;
      } else if (!c.contains("inline")) {
        ++n.summaries;
      } else if (c["inline"]["path"] == "CMakeLists.txt") {
        ++n.reviewed;
      }
    }
    return n;
  };
  const std::string yml = "version: \"1\"\nreview:\n  agent_timeout_seconds: 1\n";
  std::vector<praxo::testing::RecordedRequest> undisturbed;
  {
    praxo::testing::BitbucketFake fake{GetParam().user, GetParam().secret};
    with_threads(fake);
    const auto start = std::chrono::steady_clock::now();
    const auto [status, out] = run("cmake_minimum_required(VERSION 3.0)", &fake, yml);
    threads::print("bitbucket", "no fault", std::chrono::steady_clock::now() - start, status,
                   count(fake).answers);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(count(fake).answers, static_cast<std::size_t>(threads::THREADS)) << out;
    undisturbed = fake.requests();
  }
  const auto read = threads::threads_read(undisturbed, "/pullrequests/7/comments", "\"parent\"");
  ASSERT_TRUE(read);
  for (const threads::Case& c : threads::cases()) {
    praxo::testing::BitbucketFake fake{GetParam().user, GetParam().secret};
    with_threads(fake);
    if (c.target == threads::Target::THREADS_READ) {
      fake.fail_request(*read, fake.faulty(c.fault), /*landed=*/false);
    } else {
      // Reply tracking answers before the review is posted: its answers meet the faults first.
      fake.fail("POST", "/pullrequests/7/comments", fake.faulty(c.fault),
                threads::answers_failing(c.fault));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto [status, out] = run("cmake_minimum_required(VERSION 3.0)", &fake, yml);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string what = threads::name(c) + ":\n" + out;
    const Count n = count(fake);
    threads::print("bitbucket", threads::name(c), took, status, n.answers);
    EXPECT_LT(took, bound) << what;
    // Exit 0 only with the review and every answer on the pull request.
    const bool answered = n.answers == static_cast<std::size_t>(threads::THREADS);
    EXPECT_EQ(status == 0, n.reviewed == 1 && n.summaries == 1 && answered) << what;
    if (!answered && c.target == threads::Target::EVERY_ANSWER) {
      EXPECT_THAT(out, HasSubstr("answer(s) to developers' replies")) << what;
    }
    EXPECT_LE(n.reviewed, 1u) << what;
    EXPECT_LE(n.summaries, 1u) << what;
    if (c.fault == RequestFault::rate_limited) {
      EXPECT_EQ(status, 1) << what;
      EXPECT_THAT(out, HasSubstr("asked to wait")) << what;
    }
  }
}

// A binary file in Bitbucket's diff has no text for a reviewer: it is named as not reviewed in
// the summary and never reaches the provider as "[binary]".
TEST_P(BitbucketRun, ABinaryFileIsNamedAsNotReviewed) {
  bitbucket.set_diff(7, pull_request_diff("cmake_minimum_required(VERSION 3.0)") +
                            "diff --git a/img/logo.png b/img/logo.png\nnew file mode 100644\n"
                            "index 0000000..3f2a9c1\n"
                            "Binary files /dev/null and b/img/logo.png differ\n");
  const auto [status, out] = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  const auto mine = own();
  ASSERT_THAT(mine, SizeIs(2)) << out;
  const std::string summary = mine[1]["content"]["raw"].get<std::string>();
  EXPECT_THAT(summary, HasSubstr("### Files Not Reviewed (1)\n- `img/logo.png` \u2014 binary\n"))
      << summary;
  EXPECT_THAT(summary, Not(HasSubstr("- `img/logo.png`\n")));  // not among the reviewed
  for (const auto& request : openai.requests()) {
    EXPECT_THAT(request.body, Not(HasSubstr("[binary]")));
    EXPECT_THAT(request.body, Not(HasSubstr("img/logo.png")));
  }
}

// A pull request that adds 1,000 figures for the documentation: none is reviewed, and the
// summary naming them would be longer than Bitbucket takes. It is posted within the cap, the
// list shortened with a count and the comment saying it was cut.
TEST_P(BitbucketRun, ASummaryOfAThousandFilesNotReviewedIsPostedWithinTheCap) {
  std::string diff = pull_request_diff("cmake_minimum_required(VERSION 3.0)");
  for (int i = 0; i < 1000; ++i) {
    const std::string path = "docs/reference/figures/figure-" + std::to_string(1000 + i) + ".png";
    diff += "diff --git a/" + path + " b/" + path +
            "\nnew file mode 100644\nindex 0000000..3f2a9c1\n" + "Binary files /dev/null and b/" +
            path + " differ\n";
  }
  bitbucket.set_diff(7, diff);
  const auto [status, out] = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  const auto mine = own();
  ASSERT_THAT(mine, SizeIs(2)) << out;
  const std::string raw = mine[1]["content"]["raw"].get<std::string>();
  EXPECT_LE(praxo::support::utf8::length(raw), 31000u);
  // What a person sees: the text without its hidden seal line.
  const std::string summary = praxo::core::hostlink::unseal_body("sk-test-key", raw).value_or(raw);
  ASSERT_NE(summary, raw) << "sealed";
  EXPECT_THAT(summary, StartsWith("## \U0001F916 Praxo \u2014 Code Review (Review #1)"));
  EXPECT_THAT(summary, HasSubstr("### Files Not Reviewed (1000)\n"
                                 "- `docs/reference/figures/figure-1000.png` \u2014 binary\n"));
  const std::string more = "\n- \u2026 and ";
  const std::size_t at = summary.find(more);
  ASSERT_NE(at, std::string::npos) << summary.substr(summary.size() - 600);
  const int left = std::stoi(summary.substr(at + more.size()));
  EXPECT_THAT(summary.substr(at), StartsWith(more + std::to_string(left) +
                                             " more, left out of this comment to fit the "
                                             "platform's size limit\n"));
  // Those listed are the first ones, and the count adds up.
  EXPECT_THAT(summary, HasSubstr("figure-" + std::to_string(1999 - left) + ".png"));
  EXPECT_THAT(summary, Not(HasSubstr("figure-" + std::to_string(2000 - left) + ".png")));
  EXPECT_THAT(summary, ::testing::EndsWith("\n\n> \u26A0\uFE0F This comment was cut to fit the "
                                           "platform's size limit; the job's output lists every "
                                           "finding."));
  // The finding is posted as before.
  EXPECT_THAT(mine[0]["content"]["raw"].get<std::string>(), HasSubstr("CMake 3.0"));
}

// The target's agents folder holds a link and a submodule beside an agent file, as the checkout
// does: both are skipped with a warning, never read, and the agent file is reviewed with.
TEST_P(BitbucketRun, ALinkAndASubmoduleInTheTargetsAgentsFolderAreSkipped) {
  const std::string agent =
      "---\nname: tovi\ndisplay_name: Tovi\nrole: reviewer\n---\n"
      "You are Tovi. TARGET PROMPT.\n";
  bitbucket.set_repo_file(".praxo/agents/tovi.md", agent);
  bitbucket.set_repo_link(".praxo/agents/linked.md", "tovi.md");
  bitbucket.set_repo_submodule(".praxo/agents/shared.md");
  const fs::path agents =
      temp().root() / ("checkout-" + std::to_string(runs_ + 1)) / ".praxo/agents";
  fs::create_directories(agents);
  std::ofstream(agents / "tovi.md") << agent;
  fs::create_symlink("tovi.md", agents / "linked.md");
  fs::create_directory(agents / "shared.md");  // a submodule not cloned
  const auto [status, out] = run("cmake_minimum_required(VERSION 3.0)", nullptr,
                                 "version: \"1\"\nagents:\n  custom_agents_dir: .praxo/agents\n");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("Skipping custom agent .praxo/agents/linked.md on the target "
                             "branch: a link, not a file"));
  EXPECT_THAT(out, HasSubstr("Skipping custom agent .praxo/agents/shared.md on the target "
                             "branch: a submodule, not a file"));
  EXPECT_THAT(out, Not(HasSubstr("changes the review's own configuration")));
  bool target_prompt_sent = false;
  for (const auto& request : openai.requests()) {
    target_prompt_sent |= request.body.find("TARGET PROMPT") != std::string::npos;
  }
  EXPECT_TRUE(target_prompt_sent) << out;
  for (const auto& request : bitbucket.requests()) {
    EXPECT_THAT(request.path, Not(HasSubstr("linked.md")));
    EXPECT_THAT(request.path, Not(HasSubstr("shared.md")));
  }
}

// Three runs, each request of each failing in turn, each way a request fails: the first run, a
// second run on the same head, and the run after a push that fixes the finding. Whatever fails,
// the pull request never holds a second summary, a second thread of the finding or a second
// reply; nobody else's comment changes; the run exits 0 exactly when the pull request shows the
// comments, summary and closed thread the undisturbed run leaves, and an exit-1 message names
// only what is missing.
TEST_P(BitbucketRun, EachRequestOfThreeRunsFailingInTurnDoublesNothing) {
  // No case waits for its bound, so T costs nothing; at 1 s a retried listing on a loaded
  // machine left the judge no time and the walk failed for the machine, not the code.
  walk_three_runs(praxo::testing::walk::faults(/*with_hang=*/false), 5);
}

// The same walk with each request's answer hanging past posting's deadline after a write landed,
// at T = 1 s: each case waits out its bound (about 80 s of waiting per credential).
TEST_P(BitbucketRun, EachRequestOfThreeRunsHangingInTurnDoublesNothing) {
  walk_three_runs(praxo::testing::walk::hang_only(), 1);
}

// Other people's comments that look like the system's, however many and wherever they stand,
// do not hide the system's own: the rerun finds its summary and finding and posts nothing again.
TEST_P(BitbucketRun, LookAlikesOfAnyNumberHideNothing) {
  auto [status, out] = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  const std::vector<Json> first = own();
  ASSERT_THAT(first, SizeIs(2)) << out;
  // Seven more people copy the summary and the finding's comment, ahead of the system's and
  // after it.
  std::vector<Json> comments;
  for (int i = 0; i < 7; ++i) {
    for (const Json& mine : first) {
      Json copy = {
          {"content", mine["content"]},
          {"user", {{"nickname", "copier"}, {"uuid", "{copier-" + std::to_string(i) + "}"}}}};
      if (mine.contains("inline")) copy["inline"] = mine["inline"];
      comments.push_back(copy);
    }
  }
  std::vector<Json> state;
  for (const Json& c : comments) {
    Json ahead = c;
    ahead["id"] = 100 + static_cast<int64_t>(state.size());
    state.push_back(ahead);
  }
  for (const Json& c : bitbucket.comments(7)) state.push_back(c);
  for (const Json& c : comments) state.push_back(c);
  auto& platform = platform_with(state, "cmake_minimum_required(VERSION 3.0)");
  for (const Json& c : platform.comments(7)) {
    if (c["user"]["nickname"] == "copier") {
      original_.emplace(c["id"].get<int64_t>(), c["content"]["raw"].get<std::string>());
    }
  }
  std::tie(status, out) = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("0 new, 1 preserved inline comment(s)"));
  const std::vector<Json> mine = own();
  ASSERT_THAT(mine, SizeIs(2)) << out;
  EXPECT_EQ(mine[0]["id"], first[0]["id"]);
  EXPECT_THAT(mine[1]["content"]["raw"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #2)"));
  expect_others_untouched();
}

// A second run on a pull request with 5,000 comments of other people reads each listing as few
// times as its writes require: a write that changes no comment (the build status, the account
// probe) keeps the listing read before it, and the run's readers before the review read one.
TEST_P(BitbucketRun, ASecondRunOnABusyPullRequestReadsTheListingFewTimes) {
  bitbucket.set_limit(6000);  // a count only, not the comment limit's test
  for (int i = 0; i < 5000; ++i) {
    (void)bitbucket.add_comment(7, {{"content", {{"raw", "note " + std::to_string(i)}}}}, "alice");
  }
  auto [status, out] = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  const std::size_t first = bitbucket.requests().size();
  std::tie(status, out) = run("cmake_minimum_required(VERSION 3.0)");
  ASSERT_EQ(status, 0) << out;
  const auto requests = bitbucket.requests();
  std::size_t pages = 0;
  for (std::size_t i = first; i < requests.size(); ++i) {
    pages += requests[i].method == "GET" && requests[i].path.ends_with("/pullrequests/7/comments");
  }
  std::cerr << "Bitbucket requests of a second run on 5,000 comments: " << requests.size() - first
            << " (" << pages << " comment listing pages)\n";
  // 51 pages each: the read that both the findings shown to the synthesis agent and reply
  // tracking take, and posting's, which looks afresh after the review. (Every write used to drop
  // it: five reads and more.)
  EXPECT_LE(pages, 2u * 51u);
}

INSTANTIATE_TEST_SUITE_P(ReadmeCredentials, BitbucketRun,
                         ::testing::Values(kApiToken, kAccessToken),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
