#include "praxo_core/verify.hpp"
#include "tools/praxo/cli.hpp"

namespace praxo::cli {

Command verify_entry() {
  return Command{
      "check the installed package against a release manifest",
      "usage: praxo verify --manifest FILE\n\n"
      "Checks the installed package's compiled files against the SHA-256 values that the\n"
      "release manifest FILE records for this platform (scripts/release-manifest writes one).\n"
      "Exits 0 when they match, 1 with the reason when they do not.\n",
      [](const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
        const Options opts(args, {"--manifest"}, {});
        const auto manifest = opts.value("--manifest");
        if (!manifest) throw UsageError("--manifest FILE is required");
        return verify::verify_command(*manifest, err);
      }};
}

}  // namespace praxo::cli
