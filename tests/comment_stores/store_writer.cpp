// store_writer REPO ACK_FD: the crash test's writer factory. For each 8-byte command
// (pull-request number, writer count) read on standard input it forks that many writers, answers
// their process ids on standard output, waits until they are gone (the test kills them) and
// answers a zero. Writer `id` saves findings "w<id>-<i>" into one fingerprint document until it is
// killed, writing (id, i) to ACK_FD after each save returned. Forking from this small process
// is far cheaper than starting a program per writer.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "praxo_core/comments/archive.hpp"

namespace {

[[noreturn]] void write_until_killed(const char* repo, int pr, int id, int ack) {
  praxo::comments::archive::PerPRCommentStore store(repo);
  for (int i = 0; i < 100000; ++i) {
    store.save_finding("github", pr, "file" + std::to_string(id),
                       "w" + std::to_string(id) + "-" + std::to_string(i), "1", i, "body");
    const int record[2] = {id, i};
    if (::write(ack, record, sizeof record) != sizeof record) ::_exit(3);
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int ack = std::atoi(argv[2]);
  int command[2];
  while (::read(0, command, sizeof command) == sizeof command) {
    std::vector<pid_t> pids;
    for (int id = 0; id < command[1]; ++id) {
      const pid_t pid = ::fork();
      if (pid == 0) write_until_killed(argv[1], command[0], id, ack);
      pids.push_back(pid);
    }
    if (::write(1, pids.data(), pids.size() * sizeof(pid_t)) < 0) return 3;
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    const pid_t done = 0;
    if (::write(1, &done, sizeof done) != sizeof done) return 3;
  }
  return 0;
}
