// The installed `praxo` program pointed at one server with --api-url, and no CI variable naming
// another: every platform client of the run (diff, description, reply tracking, posting) talks to
// that server, and the token never travels anywhere else. The proxy variables send every request
// for any host but 127.0.0.1 to a trap that counts connections, so a request meant for a public
// service (or any other host) is caught instead of leaving the machine.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/process.hpp"
#include "tests/fakes/bitbucket_fake.hpp"
#include "tests/fakes/github_fake.hpp"
#include "tests/fakes/gitlab_fake.hpp"
#include "tests/fakes/openai_fake.hpp"
#include "tests/fakes/review_script.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace wire = praxo::testing::openai_wire;
namespace review_script = praxo::testing::review_script;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A TCP listener on loopback that accepts and closes every connection, counting them.
class Trap {
 public:
  // Binds to port 0, left so by the zeroed address, so the system picks a free port and test
  // programs running side by side do not collide.
  Trap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The steps run left to right and stop at the first failure. `getsockname` comes last because
    // it overwrites `addr` with the port actually chosen.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      // After a failure the thread is not started, which is why the destructor asks whether it is
      // joinable.
      ADD_FAILURE() << "the trap cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;  // the listener was shut down
        // Counted before the connection is closed, so by the time a client sees it close, the
        // count already includes it.
        ++connections_;
        ::close(client);
      }
    });
  }
  // The order matters: the shutdown wakes the thread blocked in `accept`, the join waits for it to
  // leave, and the descriptor is closed last. Closed earlier, its number could be reused while the
  // thread still accepts on it.
  ~Trap() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // A copy would share the descriptor, and both objects would shut it down and close it.
  Trap(const Trap&) = delete;
  Trap& operator=(const Trap&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the accepting thread adds to it while the test thread reads it.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class ApiRoot : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    program_ = review_script::praxo_program();
    review_script::without_ci_job(env);
    // Both spellings are removed first, so an exemption inherited from the machine cannot let a
    // request slip past the trap.
    env.unset("no_proxy");
    env.unset("NO_PROXY");
    review_script::use_fake_provider(env, openai.base_url());
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env.set(name, trap.url());
    }
    // Exempts just the loopback address, where the fake servers listen; requests for other hosts
    // go through the proxy variables to the trap.
    env.set("no_proxy", "127.0.0.1");
    review_script::write_reviewed_tree();
    // The answer is picked by the name in the system prompt: Tovi and Quarn get their own texts,
    // everyone else the clean one. The review thus has something to post.
    openai.push([](const praxo::testing::RecordedRequest&, const Json& body) {
      const std::string system = review_script::system_text(body);
      std::string reply = review_script::CLEAN;
      if (system.find("You are Tovi") != std::string::npos) reply = review_script::TOVI;
      if (system.find("You are Quarn") != std::string::npos) reply = review_script::QUARN;
      return wire::ok(wire::completion(wire::text_message(reply)));
    });
  }

  static std::string diff() {
    return praxo::support::read_file(praxo::testing::test_data("cli/multihunk.diff"));
  }
  // Drops everything before the first "@@", since GitHub's "patch" and GitLab's "diff" members
  // hold hunks without the file header above them.
  static std::string hunks() {
    const std::string text = diff();
    return text.substr(text.find("@@"));
  }

  // One posted review of pull request 7 of `repo`, addressed to `api_url` alone.
  praxo::support::ProcessResult post(const std::string& platform, const std::string& repo,
                                     const std::string& api_url) {
    // Runs the program as a separate process, so the variables set through `env` must be in place
    // before this call. The server's address is passed by `--api-url`, and the time limit keeps a
    // hanging run from blocking the suite.
    return praxo::support::run_process({program_, "review", "--post", "--platform", platform,
                                        "--pr", "7", "--repo", repo, "--api-url", api_url},
                                       {.timeout = std::chrono::seconds(120)});
  }

  // The exit status alone is not enough: a failed reply tracking is only a warning and the run
  // goes on. The two messages are therefore looked for as well, to show that those clients reached
  // the server too.
  void expect_nothing_elsewhere(const praxo::support::ProcessResult& run) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(trap.connections(), 0) << "a request left for another host\n" << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("reply tracking skipped")));
    EXPECT_THAT(run.err, Not(HasSubstr("description could not be read")));
  }

  std::string program_;
  praxo::testing::ScopedEnv env;
  Trap trap;
  praxo::testing::OpenAIFake openai;
};

// Adds an answer for the pull request itself, which the run reads for its title and description.
class GitHubWithPull : public praxo::testing::GitHubFake {
 public:
  GitHubWithPull() : GitHubFake("ghs-token") {
    // The target branch's ignore file, as the checkout has it: the review reads the target's.
    set_repo_file(".aiignore", "*.lock\n");
    // The three placeholders fill `p` in order: for "/repos/octo/app/pulls/7", `p[2]` is "7",
    // returned as the number 7.
    route("GET", "/repos/{}/{}/pulls/{}", [](auto&, auto& p, auto&) {
      return json(200, {{"number", std::stoll(p[2])},
                        {"title", "Raise the CMake minimum"},
                        {"body", "## Summary\nNewer CMake."},
                        {"user", {{"login", "octocat"}}}});
    });
  }
};

TEST_F(ApiRoot, GitHubRunTalksToTheGivenServerAlone) {
  GitHubWithPull github;
  github.add_file(7, {{"filename", "CMakeLists.txt"}, {"status", "modified"}, {"patch", hunks()}});
  // The same token the fake was constructed with.
  env.set("GITHUB_TOKEN", "ghs-token");
  const auto run = post("github", "octo/app", github.base_url());
  expect_nothing_elsewhere(run);
  // Three different uses of the server are checked: reading existing comments, posting the inline
  // finding, and posting the summary as an issue comment.
  EXPECT_THAT(github.requests_to("GET", "/repos/octo/app/pulls/7/comments"), Not(IsEmpty()));
  EXPECT_THAT(github.review_comments(7), Not(IsEmpty()));
  EXPECT_THAT(github.issue_comments(7), Not(IsEmpty()));
}

TEST_F(ApiRoot, GitLabRunTalksToTheGivenServerAlone) {
  praxo::testing::GitLabFake gitlab("glpat-token", "group/app");
  // GitLab places an inline discussion by the base, start and head commits of a merge request
  // version, so one must exist before the run.
  gitlab.add_version(
      7, {{"base_commit_sha", "b1"}, {"start_commit_sha", "s1"}, {"head_commit_sha", "h1"}});
  gitlab.set_changes(7, {{"changes", Json::array({{{"old_path", "CMakeLists.txt"},
                                                   {"new_path", "CMakeLists.txt"},
                                                   {"diff", hunks()}}})}});
  env.set("GITLAB_TOKEN", "glpat-token");
  const auto run = post("gitlab", "group/app", gitlab.base_url());
  expect_nothing_elsewhere(run);
  // GitLab takes the project path as a single URL segment, so the slash in "group/app" arrives as
  // "%2F".
  EXPECT_THAT(
      gitlab.requests_to("GET", "/api/v4/projects/group%2Fapp/merge_requests/7/discussions"),
      Not(IsEmpty()));
  EXPECT_THAT(gitlab.discussions(7), Not(IsEmpty()));
}

TEST_F(ApiRoot, BitbucketRunTalksToTheGivenServerAlone) {
  praxo::testing::BitbucketFake bitbucket("dev@example.com", "ATATT-api-token");
  // The whole diff with its file headers, unlike the other two platforms, because Bitbucket serves
  // a pull request's diff as plain text.
  bitbucket.set_diff(7, diff());
  bitbucket.set_description(7, "Raise the CMake minimum", "## Summary\nNewer CMake.");
  env.set("BITBUCKET_USERNAME", "dev@example.com");
  env.set("BITBUCKET_API_TOKEN", "ATATT-api-token");
  // For Bitbucket the given address includes the version segment, so the recorded request paths
  // below begin with "/2.0".
  const auto run = post("bitbucket", "ws/repo", bitbucket.base_url() + "/2.0");
  expect_nothing_elsewhere(run);
  EXPECT_THAT(bitbucket.requests_to("GET", "/2.0/repositories/ws/repo/pullrequests/7/comments"),
              Not(IsEmpty()));
  // Shows that the write went to this server as well, not just the reads.
  EXPECT_THAT(bitbucket.comments(7), Not(IsEmpty()));
}

}  // namespace
