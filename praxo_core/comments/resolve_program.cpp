// The resolve program a CI step starts. It hands the step to the installed front end beside it
// (PREFIX/bin/praxo, found from this file's own place) as `praxo resolve` with the same arguments,
// so a step that starts either one runs one command: the same run budget, the same provider key
// and the target branch's project file. The command's own options and exit statuses are those of
// `praxo resolve`; a front end that is missing or cannot start is an installation fault, named on
// standard error with exit status 1 (nothing was resolved).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kNothingResolved = 1;

// PREFIX/bin/praxo for this program at PREFIX/praxo_core/comments/resolve; the build tree has the
// same shape.
fs::path front_end() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path() / ".." / ".." / "bin" / "praxo").lexically_normal();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path praxo = front_end();
  if (praxo.empty()) {
    std::cerr << "resolve: error: cannot find this program's own file, and so not the praxo "
                 "front end it runs; nothing was resolved\n";
    return kNothingResolved;
  }
  const std::string program = praxo.string();
  std::vector<char*> args;
  args.push_back(const_cast<char*>(program.c_str()));
  args.push_back(const_cast<char*>("resolve"));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // The argument vector as given, never through a shell; the environment is the step's.
  ::execv(program.c_str(), args.data());
  const int error = errno;
  std::cerr << "resolve: error: cannot start the praxo front end at " << program << " ("
            << std::strerror(error)
            << "); this program runs `praxo resolve` and needs the whole installed tree "
               "(scripts/install); nothing was resolved\n";
  return kNothingResolved;
}
