#include "praxo_core/comments/resolve.hpp"
#include "tools/praxo/cli.hpp"

namespace praxo::cli {

// The resolve program's own command: it prints its usage errors itself and never fails the step.
Command resolve_entry() {
  return Command{"resolve the review comments whose findings were fixed (CI step)",
                 comments::resolve::help_text("praxo resolve"),
                 [](const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
                   return comments::resolve::main(args, out, err, "praxo resolve");
                 }};
}

}  // namespace praxo::cli
