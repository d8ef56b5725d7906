#include "praxo_core/verify.hpp"
#include "tools/praxo/cli.hpp"

namespace praxo::cli {

Command verify_entry() {
  return Command{
      "check the installed package against a release manifest",
      "usage: praxo verify --manifest FILE\n\n"
      "Checks the installed package's compiled files against the SHA-256 values that the\n"
      "release manifest FILE records for this platform (scripts/release-manifest writes one).\n"
      "Says what it checked; exits 0 when they match (or when the manifest names no\n"
      "platforms, so nothing was checked), 1 with the reason when they do not.\n",
      [](const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
        const Options opts(args, {"--manifest"}, {});
        const auto manifest = opts.value("--manifest");
        if (!manifest) throw UsageError("--manifest FILE is required");
        return verify::verify_command(*manifest, out, err);
      }};
}

}  // namespace praxo::cli
