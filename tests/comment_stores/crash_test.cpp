// Writers killed at random moments (SIGKILL) while they update the three comment stores:
// afterwards every document parses and holds every update acknowledged before the kill. The number
// of rounds is PRAXO_CRASH_ROUNDS (default 200) so it can run much longer outside CI.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/toml.hpp"
#include "tests/comment_stores/writer_names.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;

constexpr int kWriters = 2;

int rounds() {
  const auto text = sup::env_get("PRAXO_CRASH_ROUNDS");
  const int n = text ? std::atoi(text->c_str()) : 0;
  return n > 0 ? n : 200;
}

// A fresh folder on /dev/shm, removed when the test ends; none when there is no such mount.
// A process kill leaves the page cache intact, so memory-backed storage shows the same states a
// disk would, without a disk flush on every write.
class ShmFolder {
 public:
  ShmFolder() {
    char pattern[] = "/dev/shm/praxo-crash-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ShmFolder() {
    std::error_code ec;
    if (path_) fs::remove_all(*path_, ec);
  }
  const std::optional<fs::path>& path() const { return path_; }

 private:
  std::optional<fs::path> path_;
};

// The writer factory process and the three pipes it is driven through.
class Factory {
 public:
  explicit Factory(const fs::path& repo) {
    int in[2], out[2], ack[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(ack) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, ack[0]);
    const std::string args[] = {PRAXO_STORE_WRITER, repo.string(), std::to_string(ack[1])};
    char* argv[] = {const_cast<char*>(args[0].c_str()), const_cast<char*>(args[1].c_str()),
                    const_cast<char*>(args[2].c_str()), nullptr};
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(ack[1]);
    command_ = sup::UniqueFd(in[1]);
    answer_ = sup::UniqueFd(out[0]);
    ack_ = sup::UniqueFd(ack[0]);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    ::fcntl(ack_.get(), F_SETFL, O_NONBLOCK);
  }
  ~Factory() {
    command_.reset();
    ::waitpid(pid_, nullptr, 0);
  }

  std::vector<pid_t> start(int pr, int writers) {
    const int command[2] = {pr, writers};
    if (::write(command_.get(), command, sizeof command) != sizeof command) return {};
    std::vector<pid_t> pids(static_cast<std::size_t>(writers));
    read_all(pids.data(), pids.size() * sizeof(pid_t));
    return pids;
  }
  void await_gone() {
    pid_t done = -1;
    read_all(&done, sizeof done);
  }
  // Acknowledgements received so far; with `wait`, blocks until at least one arrives.
  std::set<std::pair<int, int>> acks(bool wait) {
    std::set<std::pair<int, int>> out;
    if (wait) {
      pollfd p{ack_.get(), POLLIN, 0};
      (void)::poll(&p, 1, 30000);
    }
    int record[2];
    while (::read(ack_.get(), record, sizeof record) == sizeof record) {
      out.emplace(record[0], record[1]);
    }
    return out;
  }

 private:
  void read_all(void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::read(answer_.get(), p, size);
      if (n <= 0) throw std::runtime_error("writer factory went away");
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  pid_t pid_ = -1;
  sup::UniqueFd command_, answer_, ack_;
};

std::string fp(int writer, int i) { return store_test::writer_fp(writer, i); }

TEST(StoreCrash, KilledWritersNeverCorruptOrLoseAcknowledgedUpdates) {
  const int total = rounds();
  praxo::testing::TempHome home;
  ShmFolder shm;
  const fs::path repo = shm.path().value_or(home.work());
  Factory factory(repo);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  std::size_t acknowledged = 0;
  for (int round = 0; round < total; ++round) {
    const auto pids = factory.start(round, kWriters);
    ASSERT_EQ(pids.size(), std::size_t{kWriters});
    // The kill lands while the writers are busy: after the first acknowledgement.
    auto acks = factory.acks(true);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    factory.await_gone();
    acks.merge(factory.acks(false));
    ASSERT_FALSE(acks.empty()) << "round " << round;

    const fs::path root = repo / ("round-" + std::to_string(round));
    // Each document parses (these throw when corrupt) and holds every acknowledged update.
    const auto fingerprints = sup::parse_json(sup::read_file(
        root / ".praxo/comments" / ("github-PR-" + std::to_string(round) + ".json")));
    const auto state = sup::parse_json(sup::read_file(root / ".praxo/state/comments.json"));
    const auto comments = sup::parse_toml(
        sup::read_file(root / ".praxo/comments" / ("PR-" + std::to_string(round) + ".toml")));
    std::set<std::string> in_state, in_shelf;
    for (const auto& entry : state["github/o/r/" + std::to_string(round)]["inline_comments"]) {
      in_state.insert(entry["finding_fingerprint"].get<std::string>());
    }
    for (const auto& table : comments["comments"]) {
      in_shelf.insert(table["platform_comment_id"].get<std::string>());
    }
    for (const auto& [id, i] : acks) {
      const std::string f = fp(id, i);
      ASSERT_TRUE(fingerprints["files"][store_test::numbered("file", id)].contains(f))
          << "round " << round << " lost " << f;
      ASSERT_TRUE(in_state.contains(f)) << "round " << round << " lost " << f;
      ASSERT_TRUE(in_shelf.contains(f)) << "round " << round << " lost " << f;
    }
    acknowledged += acks.size();
  }
  RecordProperty("acknowledged", static_cast<int>(acknowledged));
}

}  // namespace
