// The installed `praxo` program as a CI job runs it: its standard output is all a script gets,
// so it must hold the report alone, and its exit status must say whether the review reached
// the pull request. Each run is a fresh checkout (no store files) against the loopback GitHub
// and chat-completions fakes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/process.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace wire = praxo::testing::openai_wire;
namespace review_script = praxo::testing::review_script;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// The review's reply tracking also reads the pull request itself (its author).
class GitHubWithPull : public praxo::testing::GitHubFake {
 public:
  GitHubWithPull() : GitHubFake("ghs-token") {
    // The target branch's ignore file, as the checkout has it: the review reads the target's.
    set_repo_file(".aiignore", "*.lock\n");
    route("GET", "/repos/{}/{}/pulls/{}", [](auto&, auto& p, auto&) {
      return json(200, {{"number", std::stoll(p[2])}, {"user", {{"login", "octocat"}}}});
    });
  }
};

class CiJob : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    program = review_script::praxo_program();
    review_script::use_fake_provider(env, openai.base_url());
    review_script::without_ci_job(env);
    env.set("GITHUB_TOKEN", "ghs-token");
    env.set("GITHUB_API_URL", github.base_url());
    const std::string diff =
        praxo::support::read_file(praxo::testing::test_data("cli/multihunk.diff"));
    github.add_file(7, {{"filename", "CMakeLists.txt"},
                        {"status", "modified"},
                        {"patch", diff.substr(diff.find("@@"))}});
    review_script::write_reviewed_tree();
    openai.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
      const std::string system = review_script::system_text(body);
      if (system.find("You are Tovi") != std::string::npos) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (rate_limit_tovi && ++tovi_calls == 1) return wire::rate_limited({{"retry-after", "0"}});
      }
      return wire::ok(wire::completion(wire::text_message(reply_for(system))));
    });
  }

  static std::string reply_for(const std::string& system) {
    if (system.find("You are Tovi") != std::string::npos) return review_script::TOVI;
    if (system.find("You are Quarn") != std::string::npos) return review_script::QUARN;
    return review_script::CLEAN;
  }

  praxo::support::ProcessResult praxo(std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return praxo::support::run_process(args, {.timeout = std::chrono::seconds(120)});
  }
  // Runs the program as a shell pipeline whose reader has already gone (`praxo ... | head -c 0`):
  // standard output is a pipe nobody reads, SIGPIPE at its default; standard error goes to
  // `err_path`. Returns the wait status.
  // Where a job step's standard output goes when the report cannot be written there.
  enum class LostReport {
    closed_pipe,  // a pipe whose reader has gone (EPIPE)
    closed,       // closed before the start, as `>&-` does (EBADF)
    full_disk,    // /dev/full (ENOSPC)
  };
  int praxo_into_closed_pipe(std::vector<std::string> args, const std::string& err_path,
                             LostReport where = LostReport::closed_pipe) {
    args.insert(args.begin(), program);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (where == LostReport::closed_pipe) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    } else if (where == LostReport::closed) {
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }
  praxo::support::ProcessResult post(const std::string& format) {
    return praxo({"review", "--post", "--platform", "github", "--pr", "7", "--repo", "octo/app",
                  "--format", format});
  }

  std::string program;
  praxo::testing::ScopedEnv env;
  praxo::testing::OpenAIFake openai;
  GitHubWithPull github;
  std::mutex mutex;
  bool rate_limit_tovi = false;
  int tovi_calls = 0;
};

TEST_F(CiJob, RateLimitedPostedReviewPrintsOneJsonDocument) {
  rate_limit_tovi = true;
  const auto run = post("json");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Json doc;
  ASSERT_NO_THROW(doc = Json::parse(run.out)) << run.out;  // the whole output, nothing around it
  EXPECT_THAT(doc["results"], SizeIs(1));
  EXPECT_GE(tovi_calls, 2);
  EXPECT_THAT(run.err, HasSubstr("[praxo] Review posted to PR #7 — 1 inline comment(s)"));
  EXPECT_THAT(github.review_comments(7), SizeIs(1));
  EXPECT_THAT(github.issue_comments(7), SizeIs(1));
}

TEST_F(CiJob, ASummaryThatCouldNotBePostedFailsTheJobAndIsNamed) {
  github.fail("POST", "/issues/7/comments", github.error(403), 10);
  const auto run = post("text");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("praxo review: the summary comment was not posted to github pull "
                                 "request #7\n"));
  EXPECT_THAT(run.out, HasSubstr("CMakeLists.txt\n  line 1 [medium] tovi"));  // the report stays
  EXPECT_THAT(github.issue_comments(7), SizeIs(0));
}

// Each exit status's JSON report carries its error: a posting that could not read the comments
// already there, or could not post its summary, says so in "error", not null.
TEST_F(CiJob, APostingThatFailedSaysWhyInTheJsonReport) {
  struct Case {
    const char* method;
    const char* suffix;
    const char* error;
    // The poster's own line, where nothing was posted: a read that really failed (a 5xx, long
    // before the deadline) is not said to be out of time.
    const char* poster_line = nullptr;
  };
  // In this order, on one pull request: the first posts its inline comment only, the second
  // nothing at all.
  const Case cases[] = {
      {"POST", "/issues/7/comments",
       "the summary comment was not posted to github pull request #7"},
      {"GET", "/pulls/7/comments", "the comments already there could not be read: pulls/7/comments",
       "Nothing was posted to PR #7: the comments already there could not be read "
       "(pulls/7/comments)"},
  };
  for (const Case& c : cases) {
    github.fail(c.method, c.suffix, github.error(500), 20);
    const auto run = post("json");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    Json doc;
    ASSERT_NO_THROW(doc = Json::parse(run.out)) << run.out;
    ASSERT_TRUE(doc["error"].is_string()) << run.out;
    EXPECT_THAT(doc["error"].get<std::string>(), HasSubstr(c.error));
    EXPECT_THAT(doc["results"], SizeIs(1));
    EXPECT_THAT(run.err, HasSubstr(c.error));
    if (c.poster_line != nullptr) {
      EXPECT_THAT(run.err, HasSubstr(c.poster_line));
    }
    EXPECT_THAT(run.err, Not(HasSubstr("reached its deadline")));
  }
}

// A posting whose deadline passes while it reads the comments already there says that time ran
// out, not that the comments could not be read; the JSON report's error says the same.
TEST_F(CiJob, APostingCutByItsDeadlineNamesTheDeadline) {
  github.set_repo_file(".praxo.yml", "version: \"1\"\nreview:\n  agent_timeout_seconds: 2\n");
  openai.reset();
  openai.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
    const std::string system = review_script::system_text(body);
    // Once the review is done (the verifier is its last call), the comment listing hangs.
    if (system.find("You are Quarn") != std::string::npos) {
      auto hang = github.error(500);
      hang.delay = std::chrono::minutes(2);
      github.fail("GET", "/pulls/7/comments", hang, 100);
    }
    return wire::ok(wire::completion(wire::text_message(reply_for(system))));
  });
  const auto run = post("json");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  Json doc;
  ASSERT_NO_THROW(doc = Json::parse(run.out)) << run.out;
  ASSERT_TRUE(doc["error"].is_string()) << run.out;
  const std::string error = doc["error"].get<std::string>();
  EXPECT_THAT(error, HasSubstr("nothing was posted to github pull request #7: posting reached its "
                               "deadline (twice agent_timeout_seconds) before the comments "
                               "already there were read"));
  EXPECT_THAT(run.err, HasSubstr(error));
  // The poster's own line names the deadline too, never a read that failed.
  EXPECT_THAT(run.err, HasSubstr("Nothing was posted to PR #7: posting reached its deadline "
                                 "before the comments already there were read"));
  EXPECT_THAT(run.err, Not(HasSubstr("could not be read")));
  EXPECT_THAT(github.review_comments(7), SizeIs(0));
}

TEST_F(CiJob, AFailedCommentListingInReplyTrackingStillPostsTheReview) {
  // The first two listings of the review comments come before any reviewer runs: the scan for
  // what earlier runs posted, then reply tracking's.
  github.fail("GET", "/pulls/7/comments", github.error(500), 2);
  const auto run = post("text");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Won't-fix reply tracking skipped"));
  EXPECT_THAT(github.review_comments(7), SizeIs(1));
  EXPECT_THAT(github.issue_comments(7), SizeIs(1));
}

// The one-review batch is refused, so the comment goes alone; its review is accepted and only
// the read-back of its comment id fails: the comment landed and is not reported lost.
TEST_F(CiJob, ACommentWhoseReadBackFailedIsNotReportedLost) {
  github.set_first_id(5000);
  github.fail("POST", "/pulls/7/reviews", github.error(422), 1);
  // The review's id depends on what the run posted before it; any of the first few will do.
  for (int id = 5001; id <= 5005; ++id) {
    github.fail("GET", "/pulls/7/reviews/" + std::to_string(id) + "/comments", github.error(502));
  }
  const auto run = post("text");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("could not be read back"));
  EXPECT_THAT(run.err, HasSubstr("[praxo] Review posted to PR #7 — 1 inline comment(s)"));
  EXPECT_THAT(run.err, Not(HasSubstr("not posted")));
  EXPECT_THAT(github.review_comments(7), SizeIs(1));
  EXPECT_THAT(github.issue_comments(7), SizeIs(1));
}

// With --api-url and no CI variable, reply tracking reads the same server the posting writes to:
// the token never travels to the public host.
TEST_F(CiJob, TheApiUrlReachesReplyTrackingToo) {
  env.unset("GITHUB_API_URL");
  const auto run = praxo({"review", "--post", "--platform", "github", "--pr", "7", "--repo",
                          "octo/app", "--api-url", github.base_url()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("reply tracking skipped")));
  EXPECT_THAT(github.requests_to("GET", "/repos/octo/app/pulls/7/comments"), Not(SizeIs(0)));
  EXPECT_THAT(github.review_comments(7), SizeIs(1));
}

TEST_F(CiJob, ALockFileBumpBesideASmallChangeIsReviewed) {
  // The built-in ignore list, which names package-lock.json: an ignore file that gives no
  // pattern, on the target branch the review reads it from and in the checkout.
  std::remove(".aiignore");
  github.set_repo_file(".aiignore", "");
  std::string diff =
      "diff --git a/app.py b/app.py\n--- a/app.py\n+++ b/app.py\n@@ -1,2 +1,2 @@\n import os\n"
      "-print(os.name)\n+print(os.sep)\n"
      "diff --git a/package-lock.json b/package-lock.json\n--- a/package-lock.json\n"
      "+++ b/package-lock.json\n@@ -1,5000 +1,5000 @@\n";
  for (int i = 0; i < 5000; ++i) diff += "-  \"v" + std::to_string(i) + "\": \"1.0.0\",\n";
  for (int i = 0; i < 5000; ++i) diff += "+  \"v" + std::to_string(i) + "\": \"1.0.1\",\n";
  std::ofstream("pr.diff") << diff;
  std::ofstream("app.py") << "import os\nprint(os.sep)\n";
  const auto run = praxo({"review", "--diff", "pr.diff"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("[diff-limit]")));
  EXPECT_THAT(run.out,
              HasSubstr("excluded files:\n  package-lock.json: ignored (ignore_patterns)\n"));
  EXPECT_THAT(openai.server().requests(), Not(SizeIs(0)));
}

// A job step whose report cannot be written (piped into a reader that stops early, standard
// output closed, a full disk): the review is still posted, and the lost report fails the step
// instead of a silent death by SIGPIPE or a silent success.
TEST_F(CiJob, AReportNobodyReadsIsAnErrorAfterPosting) {
  for (const auto where : {LostReport::closed_pipe, LostReport::closed, LostReport::full_disk}) {
    const std::string err_path = (temp().root() / "err.txt").string();
    const int status = praxo_into_closed_pipe({"review", "--post", "--platform", "github", "--pr",
                                               "7", "--repo", "octo/app", "--format", "json"},
                                              err_path, where);
    const std::string err = praxo::support::read_file(err_path);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_THAT(err, HasSubstr("[praxo] Review posted to PR #7"));
    EXPECT_THAT(err, HasSubstr("praxo: cannot write the report to standard output"));
    EXPECT_THAT(github.review_comments(7), SizeIs(1));
    EXPECT_THAT(github.issue_comments(7), SizeIs(1));
  }
}

// A provider outage answers every request with 503: each call ends within its deadline (the
// agent time-out, 5 s here) instead of waiting out the back-off of a minute and two, and the
// JSON report still comes as one document, carrying the error.
TEST_F(CiJob, AProviderAnswering503EndsTheReviewWithinItsDeadlines) {
  openai.reset();
  openai.push(wire::status(503, "The engine is currently overloaded."));
  std::ofstream(".praxo.yml") << "version: \"1\"\nreview:\n  agent_timeout_seconds: 5\n";
  const std::string diff =
      praxo::support::read_file(praxo::testing::test_data("cli/multihunk.diff"));
  std::ofstream("pr.diff") << diff;
  const auto started = std::chrono::steady_clock::now();
  const auto run = praxo({"review", "--diff", "pr.diff", "--format", "json"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_LT(took, std::chrono::seconds(20));
  Json doc;
  ASSERT_NO_THROW(doc = Json::parse(run.out)) << run.out;
  EXPECT_THAT(doc["error"].get<std::string>(), HasSubstr("All agents failed"));
  EXPECT_THAT(doc["error"].get<std::string>(), HasSubstr("503"));
}

// A provider that accepts the connection and never answers: with agent_timeout_seconds 5
// every call ends at 5 s, so the pre-analysis and one round of parallel reviewers hold the job
// about two time-outs (the bound is the pre-analysis, the drift pass when there is a
// description, and one time-out per round of max_parallel_agents reviewers), and the job fails
// saying why.
TEST_F(CiJob, AHungProviderEndsTheReviewWithinItsTimeOuts) {
  openai.reset();
  openai.push(wire::slow(wire::completion(wire::text_message(review_script::CLEAN)),
                         std::chrono::minutes(10)));
  std::ofstream(".praxo.yml")
      << "version: \"1\"\nreview:\n  agent_timeout_seconds: 5\n  max_parallel_agents: 4\n";
  const std::string diff =
      praxo::support::read_file(praxo::testing::test_data("cli/multihunk.diff"));
  std::ofstream("pr.diff") << diff;
  const auto started = std::chrono::steady_clock::now();
  const auto run = praxo({"review", "--diff", "pr.diff"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("timed out"));
  EXPECT_LT(took, std::chrono::seconds(25));
}

}  // namespace

namespace {

// A new file of 300 lines, each a hard-coded secret: twenty findings five lines apart (further
// than comments are grouped) from line 3 in a first run, from line 181 in the next.
constexpr int kSecretLines = 300;

std::string secrets_file() {
  std::string text;
  for (int i = 1; i <= kSecretLines; ++i) {
    text += "password_" + std::to_string(i) + " = \"hunter" + std::to_string(i) + "\"\n";
  }
  return text;
}

std::string added_patch(const std::string& text) {
  std::string patch = "@@ -0,0 +1," + std::to_string(kSecretLines) + " @@\n";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    patch += "+" + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return patch;
}

// Twenty findings of the Tovi reviewer, five lines apart from `first`.
std::string secret_findings(int first, const std::string& issue) {
  Json findings = Json::array();
  for (int line = first; line < first + 100; line += 5) {
    findings.push_back({{"file_path", "src/secrets.py"},
                        {"line_number", line},
                        {"severity", "high"},
                        {"issue", issue + " " + std::to_string(line)},
                        {"suggestion", "Read it from the environment"},
                        {"confidence", 0.9},
                        {"category", "security"}});
  }
  return Json{
      {"status", "findings"}, {"summary", "secrets"}, {"confidence", 0.9}, {"findings", findings}}
      .dump();
}

// The first user message of a chat-completions request.
std::string user_text(const Json& body) {
  for (const Json& m : body.value("messages", Json::array())) {
    if (m.value("role", "") == "user" && m["content"].is_string()) return m["content"];
  }
  return "";
}

}  // namespace

// The model phases after the review repeat per item: a judgement per earlier finding that is
// gone, a fix per fixable finding. With every such call hung, each phase runs a few calls at a
// time under one deadline of T: the run ends within posting's 2T plus T for the fixes, and its
// exit status and standard error say what was not done; the review itself is on the pull
// request, and no thread is touched that was not judged.
TEST_F(CiJob, HungJudgeAndFixCallsEndWithinTheirDeadlines) {
  github.add_file(7, {{"filename", "src/secrets.py"},
                      {"status", "added"},
                      {"patch", added_patch(secrets_file())}});
  std::filesystem::create_directories("src");
  std::ofstream("src/secrets.py") << secrets_file();
  // The target branch's project file is the one that applies to a pull request's review.
  github.set_repo_file(".praxo.yml", "version: \"1\"\nreview:\n  agent_timeout_seconds: 5\n");
  int run_number = 1;
  openai.reset();
  openai.push([&](const praxo::testing::RecordedRequest&, const Json& body) {
    const std::string system = review_script::system_text(body);
    const std::string user = user_text(body);
    const bool judge = user.starts_with("You are a senior code reviewer evaluating whether");
    const bool fixer = user.starts_with("You are Ruvel");
    if (judge || fixer) {
      return wire::slow(wire::completion(wire::text_message("fully\nDone.")),
                        std::chrono::minutes(10));
    }
    if (system.find("You are Tovi") != std::string::npos) {
      const std::lock_guard<std::mutex> lock(mutex);
      return wire::ok(wire::completion(wire::text_message(
          run_number == 1 ? secret_findings(3, "Unused import in module")
                          : secret_findings(181, "Hardcoded password in source"))));
    }
    return wire::ok(wire::completion(wire::text_message(review_script::CLEAN)));
  });
  const auto first = post("text");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_THAT(github.review_comments(7), SizeIs(20));
  {
    const std::lock_guard<std::mutex> lock(mutex);
    run_number = 2;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto second = praxo({"review", "--post", "--fix-suggestions", "--platform", "github",
                             "--pr", "7", "--repo", "octo/app"});
  const auto took = std::chrono::steady_clock::now() - started;
  std::cerr << "[ wall time ] hung judge and fix calls, T = 5 s: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(second.exit_code, 1) << second.err;
  // Posting's bound (2T) and the fixes' (T), with room for the review's own quick calls.
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_THAT(second.err, HasSubstr("praxo review: 20 earlier finding(s) were not judged in time; "
                                    "their threads on github pull request #7 stay open\n"));
  EXPECT_THAT(second.err, HasSubstr("praxo review: 20 fix suggestion(s) were not generated in "
                                    "time for github pull request #7\n"));
  EXPECT_THAT(second.out, HasSubstr("⏱️ **Not done in time:** 20 issue(s)"));
  // The review reached the pull request: twenty new comments, the summary of Review #2.
  const auto comments = github.review_comments(7);
  EXPECT_THAT(comments, SizeIs(40));
  for (const Json& c : comments) {
    EXPECT_FALSE(c.contains("in_reply_to_id") && !c["in_reply_to_id"].is_null()) << c.dump();
    EXPECT_THAT(c["body"].get<std::string>(), Not(HasSubstr("```suggestion")));
  }
  ASSERT_THAT(github.issue_comments(7), SizeIs(1));
  EXPECT_THAT(github.issue_comments(7)[0]["body"].get<std::string>(), HasSubstr("Review #2"));
  EXPECT_THAT(github.requests_to("POST", "/graphql"), Not(SizeIs(0)));
  for (const auto& r : github.requests_to("POST", "/graphql")) {
    EXPECT_THAT(r.body, Not(HasSubstr("resolveReviewThread")));
  }
}
