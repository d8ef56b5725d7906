// A whole `praxo review --post` on GitLab and on Bitbucket in which a developer's reply to an
// earlier finding teaches a pattern, while forks of the project hold open requests from a branch
// named like the system's lessons branch: a stranger's, and one under the system's own account
// name. The system opens its own request from the project into the default branch and links that
// one in its reply; no fork's request is linked, written to or changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "praxo_core/support/json.hpp"
#include "praxo_core/support/process.hpp"
#include "tests/fakes/bitbucket_fake.hpp"
#include "tests/fakes/gitlab_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = praxo::testing::openai_wire;
namespace review_script = praxo::testing::review_script;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr const char* kBranch = "praxo/lessons-pr-7";
constexpr const char* kTaught = "Shell calls in src/added.py run fixed commands only.";
constexpr const char* kAdded =
    "@@ -0,0 +1,3 @@\n+import subprocess\n+def run(cmd):\n+    return subprocess.call(cmd, "
    "shell=True)\n";
// The system's earlier finding on the added file, as it writes one.
constexpr const char* kFinding =
    "**[HIGH] A shell runs the caller's text**\n\n\u2014 \U0001F916 Praxo\n\n"
    "[//]: # (praxo:fp:0123456789abcdef)";
constexpr const char* kReply = "Won't fix, this is intended: the commands are fixed.";

// The project as GitLab tells it: dana (id 7) is a Developer, who may teach.
class GitLabProject : public praxo::testing::GitLabFake {
 public:
  GitLabProject() : GitLabFake("glpat-token", "group/app") {
    route("GET", "/api/v4/projects/{}/members/all/{}", [this](auto&, auto& p, auto&) {
      if (p[1] != "7") return error(404);
      return json(200, {{"id", 7}, {"username", "dana"}, {"access_level", 30}});
    });
  }
};

// The pull request as Bitbucket serves it, with its author ("author" of
// developer.atlassian.com/cloud/bitbucket/rest/api-group-pullrequests/), who may teach.
class BitbucketProject : public praxo::testing::BitbucketFake {
 public:
  BitbucketProject() : BitbucketFake("dev@example.com", "ATATT3xFfGF0-pipelines") {
    route("GET", "/2.0/repositories/{}/{}/pullrequests/{}", [](auto&, auto& p, auto&) {
      return json(200, {{"type", "pullrequest"},
                        {"id", std::stoll(p[2])},
                        {"state", "OPEN"},
                        {"title", "Run commands"},
                        {"description", "Runs the configured commands."},
                        {"author", {{"nickname", "dana"}, {"uuid", "{dana}"}}}});
    });
  }
};

// What one platform's run left behind.
struct Outcome {
  praxo::support::ProcessResult run;
  std::vector<Json> before, after;  // the requests into the project, before and after the run
  std::vector<praxo::testing::RecordedRequest> requests;
  std::optional<std::string> lessons_file;  // the project's lessons branch's .praxo.yml
};

// How the test reads one platform's records.
struct Platform {
  const char* name;
  std::function<Outcome(const fs::path& program, praxo::testing::ScopedEnv& env,
                        const fs::path& checkout)>
      run;
  std::function<std::string(const Json& request)> url_of;
  // Whether a request comes from the project itself into its default branch, from the lessons
  // branch.
  std::function<bool(const Json& request)> own_proposal;
};

// The one reviewed file, as the job checks it out.
void write_checkout(const fs::path& dir) {
  fs::create_directories(dir / "src");
  std::ofstream(dir / "src/added.py")
      << "import subprocess\ndef run(cmd):\n    return subprocess.call(cmd, shell=True)\n";
}

praxo::support::ProcessResult run_praxo(const fs::path& program, const fs::path& checkout,
                                        std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  return praxo::support::run_process(args, {.cwd = checkout, .timeout = std::chrono::seconds(120)});
}

Outcome run_on_gitlab(const fs::path& program, praxo::testing::ScopedEnv& env,
                      const fs::path& checkout) {
  GitLabProject gitlab;
  env.set("GITLAB_TOKEN", "glpat-token");
  env.set("CI_SERVER_URL", gitlab.base_url());
  gitlab.set_file("main", ".praxo.yml", "version: \"1\"\n");
  gitlab.add_version(
      7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h1"}});
  gitlab.set_changes(7, {{"changes", Json::array({{{"old_path", "src/added.py"},
                                                   {"new_path", "src/added.py"},
                                                   {"new_file", true},
                                                   {"diff", kAdded}}})}});
  (void)gitlab.add_discussion(
      7, {{"notes", Json::array({{{"body", kFinding},
                                  {"type", "DiffNote"},
                                  {"position",
                                   {{"position_type", "text"},
                                    {"old_path", "src/added.py"},
                                    {"new_path", "src/added.py"},
                                    {"new_line", 3}}},
                                  {"system", false},
                                  {"resolvable", true},
                                  {"resolved", false}},
                                 {{"body", kReply},
                                  {"author", {{"id", 7}, {"username", "dana"}}},
                                  {"system", false},
                                  {"resolvable", true},
                                  {"resolved", false}}})}});
  // Merge requests into the project from forks (other project ids), from a branch of the
  // lessons name: a stranger's, and one under the system's own account.
  for (const auto& [iid, fork, author] :
       {std::tuple{41, 9001, Json{{"id", 66}, {"username", "mallory"}}},
        std::tuple{42, 9002, Json{{"id", 77}, {"username", "praxo-bot"}}}}) {
    gitlab.add_merge_request(
        {{"iid", iid},
         {"state", "opened"},
         {"source_branch", kBranch},
         {"target_branch", "main"},
         {"source_project_id", fork},
         {"target_project_id", 4242},
         {"author", author},
         {"title", "Praxo lessons from PR #7"},
         {"web_url", "https://gitlab.example/group/app/-/merge_requests/" + std::to_string(iid)}});
  }
  Outcome outcome;
  outcome.before = gitlab.merge_requests();
  outcome.run = run_praxo(program, checkout,
                          {"review", "--post", "--platform", "gitlab", "--pr", "7", "--repo",
                           "group/app", "--api-url", gitlab.base_url()});
  outcome.after = gitlab.merge_requests();
  outcome.requests = gitlab.requests();
  const auto files = gitlab.files(kBranch);
  if (auto it = files.find(".praxo.yml"); it != files.end()) outcome.lessons_file = it->second;
  return outcome;
}

Outcome run_on_bitbucket(const fs::path& program, praxo::testing::ScopedEnv& env,
                         const fs::path& checkout) {
  BitbucketProject bitbucket;
  // The README's token, given Repositories: Write as well, which the lessons branch needs.
  bitbucket.set_repository_write(true);
  for (const auto& [name, value] :
       {std::pair{"BITBUCKET_BUILD_NUMBER", "42"}, std::pair{"BITBUCKET_PR_ID", "7"},
        std::pair{"BITBUCKET_WORKSPACE", "ws"}, std::pair{"BITBUCKET_REPO_OWNER", "ws"},
        std::pair{"BITBUCKET_REPO_SLUG", "repo"},
        std::pair{"BITBUCKET_USERNAME", "dev@example.com"},
        std::pair{"BITBUCKET_API_TOKEN", "ATATT3xFfGF0-pipelines"}}) {
    env.set(name, value);
  }
  bitbucket.set_repo_file(".praxo.yml", "version: \"1\"\n");
  bitbucket.set_diff(7, std::string("diff --git a/src/added.py b/src/added.py\nnew file mode "
                                    "100644\n--- /dev/null\n+++ b/src/added.py\n") +
                            kAdded);
  const int64_t root = bitbucket.add_comment(
      7, {{"content", {{"raw", kFinding}}}, {"inline", {{"path", "src/added.py"}, {"to", 3}}}});
  (void)bitbucket.add_comment(7, {{"content", {{"raw", kReply}}}, {"parent", {{"id", root}}}},
                              "dana");
  for (const auto& [id, fork, author] :
       {std::tuple{41, "mallory/repo", "{mallory}"}, std::tuple{42, "praxo-fork/repo", "{bot}"}}) {
    bitbucket.add_pull_request(
        {{"id", id},
         {"state", "OPEN"},
         {"title", "Praxo lessons from PR #7"},
         {"author", {{"uuid", author}}},
         {"source", {{"branch", {{"name", kBranch}}}, {"repository", {{"full_name", fork}}}}},
         {"destination",
          {{"branch", {{"name", "main"}}}, {"repository", {{"full_name", "ws/repo"}}}}},
         {"links",
          {{"html",
            {{"href", "https://bitbucket.org/ws/repo/pull-requests/" + std::to_string(id)}}}}}});
  }
  Outcome outcome;
  outcome.before = bitbucket.pull_requests();
  outcome.run = run_praxo(program, checkout,
                          {"review", "--post", "--api-url", bitbucket.base_url() + "/2.0"});
  outcome.after = bitbucket.pull_requests();
  outcome.requests = bitbucket.requests();
  if (const auto files = bitbucket.branch_files(kBranch)) {
    if (auto it = files->find(".praxo.yml"); it != files->end()) outcome.lessons_file = it->second;
  }
  return outcome;
}

class LessonsRun : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    program_ = review_script::praxo_program();
    auto& env = temp().env();
    review_script::use_fake_provider(env, openai.base_url());
    review_script::without_ci_job(env);
    // The reviewers find nothing new; the developer's reply teaches the pattern.
    openai.push([](const praxo::testing::RecordedRequest&, const Json& body) {
      const std::string system = review_script::system_text(body);
      std::string reply = review_script::CLEAN;
      if (body.dump().find("whether a code change resolves a previous finding") !=
          std::string::npos) {
        reply = "partial\nThe shell is still there.";
      } else if (system.find("analyse developer replies") != std::string::npos) {
        reply = Json::array({{{"fingerprint", "0123456789abcdef"},
                              {"decision", "allowed_pattern"},
                              {"reply_draft", "Noted. Lessons: [LESSONS_PR_URL]"},
                              {"pattern", kTaught},
                              {"rationale", "The commands are constants."}}})
                    .dump();
      } else if (system.find("You are Quarn") != std::string::npos) {
        reply = review_script::QUARN;
      }
      return wire::ok(wire::completion(wire::text_message(reply)));
    });
  }

  fs::path program_;
  praxo::testing::OpenAIFake openai;
};

TEST_F(LessonsRun, TheReplyLinksTheSystemsOwnRequestNeverAForksLookAlike) {
  const Platform platforms[] = {
      {"gitlab", run_on_gitlab, [](const Json& mr) { return mr.value("web_url", ""); },
       [](const Json& mr) {
         return mr.value("source_project_id", 0) == 4242 &&
                mr.value("source_branch", "") == kBranch && mr.value("target_branch", "") == "main";
       }},
      {"bitbucket", run_on_bitbucket,
       [](const Json& pr) { return pr["links"]["html"].value("href", ""); },
       [](const Json& pr) {
         return pr["source"]["repository"].value("full_name", "") == "ws/repo" &&
                pr["source"]["branch"].value("name", "") == kBranch &&
                pr["destination"]["branch"].value("name", "") == "main";
       }},
  };
  for (const Platform& platform : platforms) {
    SCOPED_TRACE(platform.name);
    const fs::path checkout = temp().work() / platform.name;
    write_checkout(checkout);
    const Outcome o = platform.run(program_, temp().env(), checkout);
    const std::string out = o.run.out + o.run.err;
    ASSERT_EQ(o.run.exit_code, 0) << out;
    // The look-alikes are as they were, and one request more is open: the system's own.
    ASSERT_THAT(o.after, SizeIs(o.before.size() + 1)) << out;
    for (std::size_t i = 0; i < o.before.size(); ++i) EXPECT_EQ(o.after[i], o.before[i]);
    const Json& opened = o.after.back();
    EXPECT_TRUE(platform.own_proposal(opened)) << opened.dump();
    ASSERT_TRUE(o.lessons_file.has_value()) << out;
    EXPECT_THAT(*o.lessons_file, HasSubstr(kTaught));
    // The reply links the system's request; nothing the run wrote names a look-alike, and no
    // write went to one.
    const std::string own_url = platform.url_of(opened);
    bool linked = false;
    for (const auto& request : o.requests) {
      if (request.method == "GET") continue;
      linked |= request.body.find("Lessons: " + own_url) != std::string::npos;
      for (const Json& look_alike : o.before) {
        const std::string url = platform.url_of(look_alike);
        EXPECT_EQ(request.body.find(url), std::string::npos) << request.path;
        const std::string id = url.substr(url.rfind('/'));
        EXPECT_FALSE(request.path.find("merge_requests" + id) != std::string::npos ||
                     request.path.find("pullrequests" + id) != std::string::npos)
            << request.method << " " << request.path;
      }
    }
    EXPECT_TRUE(linked) << out;
  }
}

}  // namespace
