#include <filesystem>
#include <fstream>
#include <iostream>

#include "praxo_core/core/catalog.hpp"
#include "praxo_core/core/setfile.hpp"
#include "praxo_core/support/json.hpp"
#include "tools/praxo/cli.hpp"

namespace praxo::cli {

namespace {

namespace setfile = praxo::core::setfile;
using praxo::core::tuning::Tuning;

// The configuration of a review: `.praxo.yml` of the working directory (or --config FILE)
// with the command line's overrides on top, range-checked before anything is spent.
Tuning load_review_config(const Options& opts) {
  support::Json overrides = support::Json::object();
  if (auto p = opts.value("--provider")) overrides["provider"] = *p;
  if (auto m = opts.value("--model")) overrides["model"] = *m;
  const std::string path = opts.value("--config").value_or(".praxo.yml");
  if (opts.value("--config") && !std::filesystem::exists(path)) {
    throw CommandError("configuration file not found: " + path);
  }
  Tuning config;
  try {
    config = setfile::load_config(path, overrides);
  } catch (const praxo::core::catalog::ModelRegistryError& e) {
    throw CommandError(std::string(e.what()) +
                       " (choose a model of the catalog with --model or "
                       "in .praxo.yml)");
  } catch (const std::exception& e) {
    throw CommandError(std::string("cannot load the configuration: ") + e.what());
  }
  const auto problems = setfile::validate_config(config);
  if (!problems.empty()) {
    std::string text = "the configuration is not valid:";
    for (const auto& p : problems) text += "\n  " + p;
    throw CommandError(text);
  }
  return config;
}

int review(const std::vector<std::string>& args, std::ostream& /*out*/, std::ostream& /*err*/) {
  const Options opts(
      args, {"--diff", "--description", "--format", "--config", "--provider", "--model"}, {});
  const auto diff = opts.value("--diff");
  if (!diff) throw UsageError("--diff FILE (or - for standard input) is required");
  const std::string format = opts.value("--format").value_or("text");
  if (format != "text" && format != "json") throw UsageError("--format is text or json");
  (void)load_review_config(opts);
  throw CommandError("the review pipeline is not part of this build yet");
}

}  // namespace

Command review_entry() {
  return Command{
      "review a diff with the AI reviewer agents",
      "usage: praxo review --diff FILE|- [--description FILE] [--format text|json]\n"
      "                    [--config FILE] [--provider NAME] [--model ID]\n\n"
      "Reviews the unified diff FILE (- reads standard input) in the current repository.\n"
      "  --description FILE  the pull request's description, for intent drift and context\n"
      "  --format text|json  findings grouped by file (default), or one JSON document\n"
      "  --config FILE       the project configuration (default: .praxo.yml, when present)\n"
      "  --provider NAME     AI provider: openrouter, anthropic, openai, azure or custom\n"
      "  --model ID          model id from the catalog\n\n"
      "Exit status: 0 review done, 1 review failed, 2 usage error.\n",
      review};
}

}  // namespace praxo::cli
