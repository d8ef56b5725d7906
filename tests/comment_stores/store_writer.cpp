// store_writer ROOT ACK_FD: the crash test's writer factory. For each 8-byte command
// (pull-request number, writer count) read on standard input it forks that many writers, answers
// their process ids on standard output, waits until they are gone (the test kills them) and
// answers a zero. Writer `id` records "w<id>-<i>" in the fingerprint, comment-state and TOML
// stores of ROOT/round-<pr> until it is killed, writing (id, i) to ACK_FD after each step.
// Forking from this small process is far cheaper than starting a program per writer.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "praxo_core/comments/archive.hpp"
#include "praxo_core/comments/cellar.hpp"
#include "praxo_core/comments/shelf.hpp"
#include "tests/comment_stores/writer_names.hpp"

namespace {

// Each acknowledged step has written to all three stores of the round's own repository.
[[noreturn]] void write_until_killed(const std::string& repo, int pr, int id, int ack) {
  praxo::comments::archive::PerPRCommentStore archive(repo);
  praxo::comments::cellar::CommentCellar cellar(repo);
  praxo::comments::shelf::CommentShelf shelf(repo);
  for (int i = 0; i < 100000; ++i) {
    const std::string fp = store_test::writer_fp(id, i);
    archive.save_finding("github", pr, store_test::numbered("file", id), fp, "1", i, "body");
    cellar.save_comment("github", "o/r", pr, fp, "1");
    praxo::comments::models::PRComment comment;
    comment.pr_number = pr;
    comment.platform_comment_id = fp;
    shelf.create_comment(comment);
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
      if (pid == 0) {
        write_until_killed(std::string(argv[1]) + store_test::numbered("/round-", command[0]),
                           command[0], id, ack);
      }
      pids.push_back(pid);
    }
    if (::write(1, pids.data(), pids.size() * sizeof(pid_t)) < 0) return 3;
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    const pid_t done = 0;
    if (::write(1, &done, sizeof done) != sizeof done) return 3;
  }
  return 0;
}
