// verify_probe --manifest FILE: exits with what the installation check answers.
#include <iostream>
#include <string_view>

#include "praxo_core/verify.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--manifest") {
    std::cerr << "usage: verify_probe --manifest FILE\n";
    return 2;
  }
  return praxo::verify::verify_command(argv[2], std::cout, std::cerr);
}
