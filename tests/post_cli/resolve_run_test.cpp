// `praxo resolve` in a pull-request job after the fix is pushed, on each platform with one
// credential of the README's set-up and the project's key named by the target branch's
// `.praxo.yml`: the system's fixed finding's thread is closed with one reply naming the commit;
// people's thread, and another writer's look-alike of the system's comment, are left alone. Then
// each request of that run fails in turn, each way a platform request fails: the pull request
// never holds a second reply, nobody else's comment changes, and the run exits 0 exactly when
// the thread is closed and answered, with an exit-1 message that names only what is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/process.hpp"
#include "tests/fakes/bitbucket_fake.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/gitlab_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tests/post_cli/checkout_stores.hpp"
#include "tests/post_cli/fault_walk.hpp"
#include "tools/praxo/cli.hpp"

namespace {

namespace fs = std::filesystem;
namespace walk = praxo::testing::walk;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "sk-team-key";
// The target branch's project file: the provider key in a variable of the team's choosing, and
// a short time-out so a hang costs little.
constexpr const char* kProjectFile =
    "version: \"1\"\nai:\n  api_key_env: TEAM_API_KEY\nreview:\n  agent_timeout_seconds: 1\n";
constexpr const char* kReplyWords = "Resolved: this finding is no longer reported";

// The resolve program of this build, beside its module as in an installed tree.
std::string resolve_program() {
  return (fs::path(praxo::testing::review_script::praxo_program()).parent_path().parent_path() /
          "praxo_core" / "comments" / "resolve")
      .string();
}

// The system's finding as a review leaves it: the comment's text, its footer and its marker.
std::string finding_body(const std::string& path, int64_t line) {
  return "**Raise the CMake minimum.** Versions before 3.5 are deprecated.\n\n"
         "\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:" +
         praxo::comments::fingerprint::fingerprint(path, line) + ")";
}

// The system's closing reply to its finding on `line`, as an earlier run left it: the words, then
// the state marker that records the close.
std::string closing_reply(int64_t line) {
  return std::string("\u2705 ") + kReplyWords +
         " as of commit h1 (dev).\n\n[//]: # (praxo:state=auto_resolved:fp=" +
         praxo::comments::fingerprint::fingerprint("CMakeLists.txt", line) +
         ":ts=2026-01-05T10:00:00Z)";
}

// What the pull request shows of the system's thread: whether it is closed and how many of the
// system's "resolved" replies it holds; and everything else on the pull request, which no run may
// change.
struct Seen {
  bool closed = false;
  int replies = 0;
  Json others;
};

// One platform's loopback service, set up as a pull request whose fix has been pushed.
class Side {
 public:
  virtual ~Side() = default;
  // A new service holding the pull request; the job's variables point at it.
  virtual praxo::testing::PlatformFake& fresh(praxo::testing::ScopedEnv& env) = 0;
  [[nodiscard]] virtual Seen seen() const = 0;
  // The next `times` replies to a thread fail with the platform's 500.
  virtual void refuse_replies(int times) = 0;
  // A finding of the system's (line 5) whose thread a person closed, without any reply.
  virtual void add_closed_by_person() = 0;
  // The target branch's project file becomes `text`.
  virtual void set_project_file(const std::string& text) = 0;
  [[nodiscard]] virtual praxo::testing::checkout_stores::PullRequest pull_request() const = 0;
  // A finding of the system's (line 7) that an earlier run closed with its reply, and a person
  // re-opened since.
  virtual void add_reopened_by_person() = 0;
  // Makes the service send null for the members a comment has no value for; false where the
  // platform's fake has no such form.
  virtual bool send_null_members() { return false; }
};

class GitHubSide : public Side {
 public:
  praxo::testing::PlatformFake& fresh(praxo::testing::ScopedEnv& env) override {
    fake_ = std::make_unique<praxo::testing::GitHubFake>("ghs-token");
    auto& gh = *fake_;
    // The job's own token: refused GET /user, posting as the account every workflow shares.
    gh.set_account("github-actions[bot]", /*user_endpoint=*/false);
    gh.set_repo_file(".praxo.yml", kProjectFile);
    const Json bot = {{"login", "github-actions[bot]"}, {"type", "Bot"}};
    const std::string body = finding_body("CMakeLists.txt", 1);
    thread_ = gh.add_review_comment(7, {{"path", "CMakeLists.txt"},
                                        {"line", 1},
                                        {"body", praxo::core::hostlink::seal_body(kKey, body)},
                                        {"user", bot}});
    // Another workflow on the shared account wrote the same text, unsealed: not the system's.
    (void)gh.add_review_comment(
        7, {{"path", "CMakeLists.txt"}, {"line", 3}, {"body", body}, {"user", bot}});
    const int64_t person = gh.add_review_comment(7, {{"path", "CMakeLists.txt"},
                                                     {"line", 9},
                                                     {"body", "Why is this needed?"},
                                                     {"user", {{"login", "alice"}}}});
    (void)gh.add_review_comment(
        7, {{"in_reply_to_id", person}, {"body", "Old generators."}, {"user", {{"login", "bob"}}}});
    env.set("GITHUB_ACTIONS", "true");
    env.set("GITHUB_REPOSITORY", "octo/app");
    env.set("GITHUB_PR_NUMBER", "7");
    env.set("GITHUB_TOKEN", "ghs-token");
    env.set("GITHUB_API_URL", gh.base_url());
    return gh;
  }
  [[nodiscard]] Seen seen() const override {
    Seen out{.closed = fake_->thread_resolved(thread_), .others = Json::array()};
    for (const Json& c : fake_->review_comments(7)) {
      if (c["id"] == thread_) continue;
      if (c.value("in_reply_to_id", Json()) == thread_) {
        out.replies += c["body"].get<std::string>().find(kReplyWords) != std::string::npos;
        continue;
      }
      out.others.push_back(
          {c, fake_->thread_resolved(c["id"].get<int64_t>()) ? "resolved" : "open"});
    }
    out.others.push_back(fake_->issue_comments(7));
    return out;
  }
  void refuse_replies(int times) override {
    fake_->fail("POST", "/replies", fake_->error(500), times);
  }
  void add_closed_by_person() override {
    const Json bot = {{"login", "github-actions[bot]"}, {"type", "Bot"}};
    const int64_t id = fake_->add_review_comment(
        7, {{"path", "CMakeLists.txt"},
            {"line", 5},
            {"body", praxo::core::hostlink::seal_body(kKey, finding_body("CMakeLists.txt", 5))},
            {"user", bot}});
    fake_->set_thread_resolved(id, true, "alice");
  }
  void set_project_file(const std::string& text) override {
    fake_->set_repo_file(".praxo.yml", text);
  }
  [[nodiscard]] praxo::testing::checkout_stores::PullRequest pull_request() const override {
    return {"github", "octo", "app"};
  }
  void add_reopened_by_person() override {
    const Json bot = {{"login", "github-actions[bot]"}, {"type", "Bot"}};
    const int64_t id = fake_->add_review_comment(
        7, {{"path", "CMakeLists.txt"},
            {"line", 7},
            {"body", praxo::core::hostlink::seal_body(kKey, finding_body("CMakeLists.txt", 7))},
            {"user", bot}});
    (void)fake_->add_review_comment(
        7, {{"in_reply_to_id", id},
            {"body", praxo::core::hostlink::seal_body(kKey, closing_reply(7))},
            {"user", bot}});
  }

 private:
  std::unique_ptr<praxo::testing::GitHubFake> fake_;
  int64_t thread_ = 0;
};

class GitLabSide : public Side {
 public:
  praxo::testing::PlatformFake& fresh(praxo::testing::ScopedEnv& env) override {
    fake_ = std::make_unique<praxo::testing::GitLabFake>("glpat-token", "group/app");
    auto& gl = *fake_;
    gl.set_account("praxo-bot");
    gl.set_file("main", ".praxo.yml", kProjectFile);
    auto note = [](std::string body, int64_t line, Json author) {
      Json n = {{"body", std::move(body)},
                {"type", "DiffNote"},
                {"resolvable", true},
                {"resolved", false},
                {"position", {{"new_path", "CMakeLists.txt"}, {"new_line", line}}}};
      if (!author.is_null()) n["author"] = std::move(author);
      return n;
    };
    const std::string body = finding_body("CMakeLists.txt", 1);
    thread_ = gl.add_discussion(7, {{"notes", Json::array({note(body, 1, nullptr)})}});
    (void)gl.add_discussion(
        7, {{"notes", Json::array({note(body, 1, {{"id", 9}, {"username", "mallory"}})})}});
    (void)gl.add_discussion(
        7,
        {{"notes", Json::array({note("Why is this needed?", 9, {{"id", 5}, {"username", "alice"}}),
                                note("Old generators.", 9, {{"id", 6}, {"username", "bob"}})})}});
    env.set("GITLAB_CI", "true");
    env.set("CI_PROJECT_PATH", "group/app");
    env.set("CI_MERGE_REQUEST_IID", "7");
    env.set("GITLAB_TOKEN", "glpat-token");
    env.set("CI_SERVER_URL", gl.base_url());
    return gl;
  }
  [[nodiscard]] Seen seen() const override {
    Seen out{.others = Json::array()};
    for (const Json& d : fake_->discussions(7)) {
      if (d["id"] != thread_) {
        out.others.push_back(d);
        continue;
      }
      out.closed = d["notes"][0].value("resolved", false);
      for (const Json& n : d["notes"]) {
        out.replies += n["body"].get<std::string>().find(kReplyWords) != std::string::npos;
      }
    }
    out.others.push_back(fake_->notes(7));
    return out;
  }
  void refuse_replies(int times) override {
    fake_->fail("POST", "/notes", fake_->error(500), times);
  }
  void add_closed_by_person() override {
    (void)fake_->add_discussion(
        7, {{"notes",
             Json::array({{{"body", finding_body("CMakeLists.txt", 5)},
                           {"type", "DiffNote"},
                           {"resolvable", true},
                           {"resolved", true},
                           {"resolved_by", {{"id", 5}, {"username", "alice"}}},
                           {"position", {{"new_path", "CMakeLists.txt"}, {"new_line", 5}}}}})}});
  }
  void set_project_file(const std::string& text) override {
    fake_->set_file("main", ".praxo.yml", text);
  }
  [[nodiscard]] praxo::testing::checkout_stores::PullRequest pull_request() const override {
    return {"gitlab", "group", "app"};
  }
  void add_reopened_by_person() override {
    Json first = {{"body", finding_body("CMakeLists.txt", 7)},
                  {"type", "DiffNote"},
                  {"resolvable", true},
                  {"resolved", false},
                  {"position", {{"new_path", "CMakeLists.txt"}, {"new_line", 7}}}};
    Json reply = first;
    reply["body"] = closing_reply(7);
    (void)fake_->add_discussion(7, {{"notes", Json::array({first, reply})}});
  }

 private:
  std::unique_ptr<praxo::testing::GitLabFake> fake_;
  std::string thread_;
};

// The repository access token: Bitbucket never names its account, which the run learns on the
// pull request.
class BitbucketSide : public Side {
 public:
  praxo::testing::PlatformFake& fresh(praxo::testing::ScopedEnv& env) override {
    fake_ = std::make_unique<praxo::testing::BitbucketFake>("", "ATCTT3xFfGF0-repository");
    auto& bb = *fake_;
    bb.set_repo_file(".praxo.yml", kProjectFile);
    const std::string body = finding_body("CMakeLists.txt", 1);
    const Json at = {{"path", "CMakeLists.txt"}, {"to", 1}};
    thread_ = bb.add_comment(7, {{"content", {{"raw", body}}}, {"inline", at}}, "bot");
    (void)bb.add_comment(7, {{"content", {{"raw", body}}}, {"inline", at}}, "mallory");
    const int64_t person = bb.add_comment(7,
                                          {{"content", {{"raw", "Why is this needed?"}}},
                                           {"inline", {{"path", "CMakeLists.txt"}, {"to", 9}}}},
                                          "alice");
    (void)bb.add_comment(
        7, {{"content", {{"raw", "Old generators."}}}, {"parent", {{"id", person}}}}, "bob");
    env.set("BITBUCKET_BUILD_NUMBER", "42");
    env.set("BITBUCKET_PR_ID", "7");
    env.set("BITBUCKET_WORKSPACE", "ws");
    env.set("BITBUCKET_REPO_OWNER", "ws");
    env.set("BITBUCKET_REPO_SLUG", "repo");
    env.unset("BITBUCKET_USERNAME");
    env.set("BITBUCKET_API_TOKEN", "ATCTT3xFfGF0-repository");
    env.set("PRAXO_BITBUCKET_API_URL", bb.base_url());
    return bb;
  }
  [[nodiscard]] Seen seen() const override {
    Seen out{.others = Json::array()};
    for (const Json& c : fake_->comments(7)) {
      if (c["id"] == thread_) {
        out.closed = c.contains("resolution") && !c["resolution"].is_null();
      } else if (c.contains("parent") && c["parent"]["id"] == thread_) {
        out.replies +=
            c["content"]["raw"].get<std::string>().find(kReplyWords) != std::string::npos;
      } else {
        out.others.push_back(c);
      }
    }
    return out;
  }
  void refuse_replies(int times) override {
    fake_->fail("POST", "/pullrequests/7/comments", fake_->error(500), times);
  }
  void add_closed_by_person() override {
    const Json alice = {{"type", "user"}, {"nickname", "alice"}, {"uuid", "{alice}"}};
    (void)fake_->add_comment(7,
                             {{"content", {{"raw", finding_body("CMakeLists.txt", 5)}}},
                              {"inline", {{"path", "CMakeLists.txt"}, {"to", 5}}},
                              {"resolution", {{"type", "comment_resolution"}, {"user", alice}}}},
                             "bot");
  }
  void set_project_file(const std::string& text) override {
    fake_->set_repo_file(".praxo.yml", text);
  }
  [[nodiscard]] praxo::testing::checkout_stores::PullRequest pull_request() const override {
    return {"bitbucket", "ws", "repo"};
  }
  void add_reopened_by_person() override {
    const int64_t id =
        fake_->add_comment(7,
                           {{"content", {{"raw", finding_body("CMakeLists.txt", 7)}}},
                            {"inline", {{"path", "CMakeLists.txt"}, {"to", 7}}}},
                           "bot");
    (void)fake_->add_comment(
        7, {{"content", {{"raw", closing_reply(7)}}}, {"parent", {{"id", id}}}}, "bot");
  }
  bool send_null_members() override {
    fake_->set_null_members(true);
    return true;
  }

 private:
  std::unique_ptr<praxo::testing::BitbucketFake> fake_;
  int64_t thread_ = 0;
};

struct Platform {
  const char* name;
  std::function<std::unique_ptr<Side>()> side;
};

class ResolveRun : public praxo::testing::TempHomeTest,
                   public ::testing::WithParamInterface<Platform> {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // The key is only where the project file says.
    env.set("TEAM_API_KEY", kKey);
    praxo::testing::review_script::without_ci_job(env);
    // Nothing leaves the machine: a request to a public https host fails at once.
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.set(name, "http://127.0.0.1:9");
    none_ = temp().root() / "none.json";
    std::ofstream(none_) << "[]";
    side_ = GetParam().side();
  }

  // The job's resolve step from a fresh checkout: the fix is pushed and no finding is reported
  // (`findings` names the review's report, `none_` unless given). The checkout holds what
  // `commits` commits, when given. The step runs `praxo resolve`, or with `program_` the resolve
  // program a step may start in its place, as a process of its own.
  std::pair<int, std::string> resolve(
      const praxo::testing::checkout_stores::Case* commits = nullptr,
      const std::optional<fs::path>& findings = std::nullopt) {
    const fs::path checkout = temp().root() / ("checkout-" + std::to_string(++runs_));
    const fs::path outside = temp().root() / ("outside-" + std::to_string(runs_));
    fs::create_directories(checkout);
    fs::create_directories(outside);
    std::ofstream(checkout / ".praxo.yml") << kProjectFile;
    if (commits != nullptr) commits->commit(checkout, outside, side_->pull_request());
    fs::current_path(checkout);
    const std::vector<std::string> args = {"--repo-path",
                                           checkout.string(),
                                           "--ticket",
                                           "T-1",
                                           "--new-findings-json",
                                           findings.value_or(none_).string(),
                                           "--commit-sha",
                                           "h2",
                                           "--commit-author",
                                           "dev"};
    if (program_) {
      std::vector<std::string> argv = {resolve_program()};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto r = praxo::support::run_process(argv, {.timeout = std::chrono::seconds(120)});
      return {r.exit_code, r.out + r.err};
    }
    std::vector<std::string> argv = {"resolve"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ostringstream out, err;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = praxo::cli::run(argv, out, err);
    const std::string captured =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    return {status, captured + out.str() + err.str()};
  }

  // Whether a run that ended with `status` and said `out` left `now` as it was meant to: a
  // second reply, or an exit status or message that says what the pull request does not show.
  static walk::Verdict judge(const Seen& before, const Seen& now, int status,
                             const std::string& out) {
    walk::Verdict v;
    v.duplicate = now.replies > 1;
    v.lie = (status == 0) != (now.closed && now.replies == 1);
    const auto said = [&](const char* words) { return out.find(words) != std::string::npos; };
    if (status != 0 && said("could not be resolved on")) v.lie = v.lie || now.closed;
    if (status != 0 && said("the reply saying so could not be posted")) {
      v.lie = v.lie || !now.closed || now.replies != 0;
    }
    if (status != 0 && said("no thread was resolved")) {
      v.lie = v.lie || now.closed != before.closed || now.replies != before.replies;
    }
    return v;
  }

  // Each request of the undisturbed run failing in turn (those `only` picks, when given), each
  // of `faults`.
  std::map<std::string, walk::Tally> walk_run(
      const std::vector<walk::Fault>& faults,
      const std::function<bool(const praxo::testing::RecordedRequest&)>& only = nullptr) {
    (void)arrange();
    const Seen before = side_->seen();
    std::vector<praxo::testing::RecordedRequest> requests;
    std::vector<std::size_t> at;  // each walked request's place in the run
    {
      auto& fake = arrange();
      const auto [status, out] = resolve();
      EXPECT_EQ(status, 0) << out;
      const auto all = fake.requests();
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (only && !only(all[i])) continue;
        requests.push_back(all[i]);
        at.push_back(i);
      }
    }
    std::cerr << GetParam().name << " requests walked: " << requests.size() << "\n";
    for (const auto& r : requests) std::cerr << "  " << r.method << " " << r.path << "\n";
    return walk::walk(requests, faults,
                      [&](std::size_t k, const praxo::testing::RecordedRequest& request,
                          const walk::Fault& fault) {
                        auto& fake = arrange();
                        fake.fail_request(at[k], fault.answer(fake), fault.landed);
                        const auto started = std::chrono::steady_clock::now();
                        const auto [status, out] = resolve();
                        slowest_ = std::max(slowest_,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started));
                        const Seen now = side_->seen();
                        const std::string what =
                            request.method + " " + request.path + " (" + fault.name + ")\n" + out;
                        const walk::Verdict verdict = judge(before, now, status, out);
                        EXPECT_FALSE(verdict.duplicate) << what;
                        EXPECT_FALSE(verdict.lie) << what;
                        EXPECT_EQ(now.others, before.others) << what;
                        return verdict;
                      });
  }

  // A fresh service holding the pull request, with the thread a person re-opened when asked.
  praxo::testing::PlatformFake& arrange() {
    auto& fake = side_->fresh(env);
    if (with_reopened_) side_->add_reopened_by_person();
    return fake;
  }
  bool with_reopened_ = false;

  // The slowest case of the walks so far ended within the step's bound at T = 1 s, give or take
  // the start and end of a run.
  void expect_within_the_bound() const {
    const auto bound = praxo::cli::resolve_budget_span(1);
    std::cerr << "slowest case: " << slowest_.count() << " ms, bound " << bound.count()
              << " s, a bare start of the program " << start_cost_.count() << " ms\n";
    EXPECT_LE(slowest_, bound + std::chrono::milliseconds(1'500) + start_cost_);
  }

  // The step resolves in both runs alike, the system's thread once and nothing else; a second
  // run adds nothing.
  void resolves_once_and_leaves_others_alone() {
    const auto& fake = side_->fresh(env);
    const Seen before = side_->seen();
    auto [status, out] = resolve();
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("\u2705 1 resolved, 0 dismissed, 0 remaining\n"));
    // The comment listing is read once, the account lookup's reading included.
    const auto requests = fake.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const praxo::testing::RecordedRequest& r) {
                              return r.method == "GET" && (r.path.ends_with("/comments") ||
                                                           r.path.ends_with("/discussions"));
                            }),
              1);
    Seen now = side_->seen();
    EXPECT_TRUE(now.closed) << out;
    EXPECT_EQ(now.replies, 1) << out;
    EXPECT_EQ(now.others, before.others);

    std::tie(status, out) = resolve();
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("\u2705 1 resolved, 0 dismissed, 0 remaining\n"));
    now = side_->seen();
    EXPECT_EQ(now.replies, 1) << out;
    EXPECT_EQ(now.others, before.others);
  }

  // A hang costs the run's whole bound per case (T = 1 s): every request, 15 to 30 s of waiting
  // per platform.
  void each_request_hanging_in_turn_ends_within_the_bound() {
    const auto table = walk_run(walk::hang_only());
    walk::print(std::cerr, GetParam().name, "README credential", table);
    expect_within_the_bound();
  }

  praxo::testing::ScopedEnv env;
  std::unique_ptr<Side> side_;
  fs::path none_;
  bool program_ = false;
  // What starting and ending the program costs without any work, when the step runs as one.
  std::chrono::milliseconds start_cost_{0};
  int runs_ = 0;
  std::chrono::milliseconds slowest_{0};  // the longest case of a walk
};

// The review sealed its comment with the key the project file names: the resolve step reads the
// same key from the same file (the target branch's) and finds its thread; people's thread and a
// look-alike stay as they were; a second run adds nothing.
TEST_P(ResolveRun, ResolvesTheSystemsThreadOnceAndLeavesOthersAlone) {
  resolves_once_and_leaves_others_alone();
}

// The first run closes the fixed thread and its reply fails each time it is tried: the thread is
// closed without its word, and the run says so. The next run finds it closed by the system and
// gives the reply, once; a third adds nothing. The system's own thread a person closed gets no
// reply from any run.
TEST_P(ResolveRun, AThreadClosedWithoutItsReplyIsFinishedOnceByTheNextRun) {
  (void)side_->fresh(env);
  side_->add_closed_by_person();
  const Seen before = side_->seen();
  side_->refuse_replies(2);  // each try of the first run
  auto [status, out] = resolve();
  EXPECT_EQ(status, 1) << out;
  EXPECT_THAT(out, HasSubstr("the reply saying so could not be posted"));
  Seen now = side_->seen();
  EXPECT_TRUE(now.closed) << out;
  EXPECT_EQ(now.replies, 0) << out;
  for (const char* run : {"second", "third"}) {
    std::tie(status, out) = resolve();
    EXPECT_EQ(status, 0) << run << " run\n" << out;
    EXPECT_THAT(out, HasSubstr("\u2705 2 resolved, 0 dismissed, 0 remaining\n")) << run;
    now = side_->seen();
    EXPECT_TRUE(now.closed) << run;
    EXPECT_EQ(now.replies, 1) << run << " run\n" << out;
    EXPECT_EQ(now.others, before.others) << run;
  }
}

// GitHub answers a close it could not finish with an untyped error, whether or not the thread was
// closed: the run looks, and the thread ends closed with one reply or the run says it is not.
TEST_P(ResolveRun, ACloseGitHubGaveUpOnIsLookedFor) {
  if (std::string(GetParam().name) != "github") GTEST_SKIP() << "an answer of GitHub's alone";
  const auto closes = [](const praxo::testing::RecordedRequest& r) {
    return r.body.find("resolveReviewThread") != std::string::npos;
  };
  const auto gave_up = [](const praxo::testing::PlatformFake&) {
    return praxo::testing::GitHubFake::graphql_gave_up();
  };
  const auto table = walk_run(
      {{"gave up", false, false, gave_up}, {"landed, gave up", true, true, gave_up}}, closes);
  for (const char* fault : {"gave up", "landed, gave up"}) {
    ASSERT_TRUE(table.contains(fault));
    EXPECT_EQ(table.at(fault).cases, 1);
  }
}

TEST_P(ResolveRun, EachRequestFailingInTurnDoublesNothingAndTellsTheTruth) {
  const auto table = walk_run(walk::faults(/*with_hang=*/false));
  walk::print(std::cerr, GetParam().name, "README credential", table);
}

// An earlier run closed a thread with its reply and a person re-opened it: whichever request of
// the run fails, that thread stays open and gets no word (the walk checks everything but the
// fixed thread is as it was).
TEST_P(ResolveRun, EachRequestFailingInTurnLeavesAThreadAPersonReopenedAsItIs) {
  with_reopened_ = true;
  const auto table = walk_run(walk::faults(/*with_hang=*/false));
  walk::print(std::cerr, GetParam().name, "README credential, a re-opened thread", table);
}

// Comments whose members without a value come as null (a top-level comment's "parent", an open
// thread's "resolution", "deleted") mean what they mean without them: the fixed thread is closed
// with one reply, a second run adds none, and the thread a person re-opened stays open.
TEST_P(ResolveRun, NullMembersAreAbsentMembers) {
  (void)side_->fresh(env);
  if (!side_->send_null_members()) GTEST_SKIP() << "the platform's fake sends no null members";
  side_->add_reopened_by_person();
  const Seen before = side_->seen();
  for (const char* run : {"first", "second"}) {
    const auto [status, out] = resolve();
    EXPECT_EQ(status, 0) << run << " run\n" << out;
    const Seen now = side_->seen();
    EXPECT_TRUE(now.closed) << run << " run\n" << out;
    EXPECT_EQ(now.replies, 1) << run << " run\n" << out;
    EXPECT_EQ(now.others, before.others) << run << " run\n" << out;
  }
}

// The close of the fixed thread lands and its answer hangs past the run's deadline: the run ends
// within its bound and says only what is missing (the close is seen on the pull request).
TEST_P(ResolveRun, AHungCloseEndsWithinTheBoundAndIsSeenToHaveLanded) {
  const auto closes = [](const praxo::testing::RecordedRequest& r) {
    return r.path.ends_with("/resolve") ||
           r.body.find("resolveReviewThread") != std::string::npos ||
           (r.method == "PUT" && r.path.find("/discussions/") != std::string::npos);
  };
  const auto table = walk_run(walk::hang_only(), closes);
  ASSERT_TRUE(table.contains("landed, hang"));
  EXPECT_EQ(table.at("landed, hang").cases, 1);
  expect_within_the_bound();
}

TEST_P(ResolveRun, EachRequestHangingInTurnEndsWithinTheBound) {
  each_request_hanging_in_turn_ends_within_the_bound();
}

// What the pull request commits under `.praxo/` (damaged stores, stores that say the finding is
// resolved or claim review #1336, a `.praxo` linking out of the repository) or in its own
// `.praxo.yml` (a 1 s time-out, the target's file then served in 1.3 s) changes nothing: the
// fixed thread is closed with one reply, people's threads stay as they were, and the counts say
// what the pull request shows.
TEST_P(ResolveRun, WhatThePullRequestCommitsUnderPraxoChangesNoResolution) {
  namespace stores = praxo::testing::checkout_stores;
  for (const stores::Case& c : stores::cases()) {
    SCOPED_TRACE(c.name);
    auto& fake = side_->fresh(env);
    const Seen before = side_->seen();
    if (c.short_timeout) fake.slow("GET", stores::PROJECT_FILE_READ, stores::SLOW_TARGET_READ);
    const auto [status, out] = resolve(&c);
    const Seen now = side_->seen();
    std::cerr << "| " << GetParam().name << " | " << c.name << " | exit " << status << " | "
              << (now.closed ? "closed" : "open") << ", " << now.replies << " reply |\n";
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("\u2705 1 resolved, 0 dismissed, 0 remaining\n"));
    EXPECT_TRUE(now.closed) << out;
    EXPECT_EQ(now.replies, 1) << out;
    EXPECT_EQ(now.others, before.others);
  }
}

// A run that could not do its job resolves nothing, prints no counts and fails the step, naming
// why: a project file the loader refuses (as the review refuses it), a findings file that is
// missing or is a failed review's report, and on GitHub's shared account no key to tell the
// system's comments by.
TEST_P(ResolveRun, ARunThatCouldNotDoItsJobFailsAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<std::optional<fs::path>()> arrange;  // the findings file, when not none_
    const char* said;
    bool github_only = false;
  };
  const std::vector<Case> cases = {
      {"project file refused",
       [&]() -> std::optional<fs::path> {
         side_->set_project_file("version: \"2\"\nai:\n  api_key_env: TEAM_API_KEY\n");
         return std::nullopt;
       },
       "unsupported version"},
      {"findings file missing", [&] { return std::optional(temp().root() / "missing.json"); },
       "missing.json: cannot read"},
      {"a failed review's report",
       [&] {
         const fs::path report = temp().root() / "failed.json";
         std::ofstream(report) << R"({"error": "cannot reach the AI provider"})";
         return std::optional(report);
       },
       "the report is of a review that failed (cannot reach the AI provider)"},
      {"no provider key on the shared account",
       [&]() -> std::optional<fs::path> {
         env.unset("TEAM_API_KEY");
         return std::nullopt;
       },
       "no AI provider key is set", true},
  };
  for (const Case& c : cases) {
    if (c.github_only && std::string(GetParam().name) != "github") continue;
    SCOPED_TRACE(c.name);
    (void)side_->fresh(env);
    env.set("TEAM_API_KEY", kKey);
    const Seen before = side_->seen();
    const auto findings = c.arrange();
    const auto [status, out] = resolve(nullptr, findings);
    const Seen now = side_->seen();
    std::cerr << "| " << GetParam().name << " | " << c.name << " | exit " << status << " | "
              << (now.closed ? "closed" : "open") << ", " << now.replies << " reply |\n";
    EXPECT_EQ(status, 1) << out;
    EXPECT_THAT(out, HasSubstr(c.said));
    EXPECT_THAT(out, Not(HasSubstr("\u2705")));
    EXPECT_FALSE(now.closed) << out;
    EXPECT_EQ(now.replies, 0) << out;
    EXPECT_EQ(now.others, before.others);
  }
  env.set("TEAM_API_KEY", kKey);
}

// The resolve program a CI step starts in place of `praxo resolve`: the same step, with the key
// the target's project file names and within the same bound.
class ResolveProgramRun : public ResolveRun {
 protected:
  void SetUp() override {
    ResolveRun::SetUp();
    program_ = true;
    // The run's budget starts in the program: its own start and end (two programs, the shared
    // libraries loaded twice) lie outside it.
    for (int i = 0; i < 2; ++i) {
      const auto started = std::chrono::steady_clock::now();
      (void)praxo::support::run_process({resolve_program(), "--help"},
                                        {.timeout = std::chrono::seconds(60)});
      start_cost_ = std::max(start_cost_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started));
    }
  }
};

TEST_P(ResolveProgramRun, ResolvesTheSystemsThreadOnceAndLeavesOthersAlone) {
  resolves_once_and_leaves_others_alone();
}

TEST_P(ResolveProgramRun, EachRequestHangingInTurnEndsWithinTheBound) {
  each_request_hanging_in_turn_ends_within_the_bound();
}

const auto kPlatforms =
    ::testing::Values(Platform{"github", [] { return std::make_unique<GitHubSide>(); }},
                      Platform{"gitlab", [] { return std::make_unique<GitLabSide>(); }},
                      Platform{"bitbucket", [] { return std::make_unique<BitbucketSide>(); }});
const auto kPlatformName = [](const ::testing::TestParamInfo<Platform>& info) {
  return std::string(info.param.name);
};
INSTANTIATE_TEST_SUITE_P(Platforms, ResolveRun, kPlatforms, kPlatformName);
INSTANTIATE_TEST_SUITE_P(Platforms, ResolveProgramRun, kPlatforms, kPlatformName);

// What callers of the resolve program rely on, outside a pull request's job: its help and usage
// errors, the no-context line and their exit statuses; and, where the front end it hands over
// to is not beside it, an error that names it, with nothing resolved.
TEST(ResolveProgram, KeepsItsOptionsAndExitStatuses) {
  praxo::testing::ScopedEnv env;
  praxo::testing::review_script::without_ci_job(env);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } const cases[] = {
      {{"--help"}, 0, "--repo-path REPO_PATH", ""},
      {{"--repo-path", "."}, 2, "", "the following arguments are required: --ticket"},
      {{"--repo-path", ".", "--ticket", "T", "--bogus"}, 2, "", "unrecognized arguments: --bogus"},
      {{"--repo-path", ".", "--ticket", "T"}, 0, "No PR context detected", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {resolve_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = praxo::support::run_process(argv, {.timeout = std::chrono::seconds(60)});
    const std::string what = ::testing::PrintToString(c.args) + "\n" + r.out + r.err;
    EXPECT_EQ(r.exit_code, c.status) << what;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << what;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
  }
}

TEST(ResolveProgram, WithoutTheFrontEndBesideItSaysSoAndResolvesNothing) {
  praxo::testing::TempHome home;
  const fs::path alone = home.root() / "praxo_core" / "comments" / "resolve";
  fs::create_directories(alone.parent_path());
  fs::copy_file(resolve_program(), alone);
  const auto r = praxo::support::run_process({alone.string(), "--repo-path", ".", "--ticket", "T"},
                                             {.timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("cannot start the praxo front end at " +
                               (home.root() / "bin" / "praxo").string()));
  EXPECT_THAT(r.err, HasSubstr("nothing was resolved"));
}

}  // namespace
