// The resolve program a CI step starts: the command on the process's own arguments.
#include <iostream>
#include <string>
#include <vector>

#include "praxo_core/comments/resolve.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return praxo::comments::resolve::main(args, std::cout, std::cerr);
}
