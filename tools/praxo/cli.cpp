#include "tools/praxo/cli.hpp"

#include <exception>

#include "praxo_core/platform_support.hpp"

namespace praxo::cli {

CommandError::~CommandError() = default;

Options::Options(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                 const std::vector<std::string>& flags) {
  auto is = [](const std::vector<std::string>& names, const std::string& n) {
    for (const auto& x : names) {
      if (x == n) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--help" || name == "-h") {
      flags_["--help"] = true;
    } else if (is(valued, name)) {
      if (inline_value) {
        values_[name] = *inline_value;
      } else if (i + 1 < args.size()) {
        values_[name] = args[++i];
      } else {
        throw UsageError(name + " needs a value");
      }
    } else if (is(flags, name) && !inline_value) {
      flags_[name] = true;
    } else {
      throw UsageError("unknown option or argument: " + args[i]);
    }
  }
}

std::optional<std::string> Options::value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool Options::flag(const std::string& name) const { return flags_.count(name) != 0; }

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"resolve", resolve_entry()},
      {"review", review_entry()},
      {"verify", verify_entry()},
  };
  return table;
}

namespace {

void overview(std::ostream& out) {
  out << "usage: praxo <command> [options]\n\n"
         "Reviews a pull request with a team of AI reviewer agents.\n\ncommands:\n";
  for (const auto& [name, command] : commands()) {
    out << "  " << name << std::string(name.size() < 10 ? 10 - name.size() : 1, ' ')
        << command.summary << "\n";
  }
  out << "\n'praxo <command> --help' shows a command's options; 'praxo --version' the version.\n";
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    overview(err);
    return EXIT_USAGE;
  }
  const std::string& first = args.front();
  if (first == "--help" || first == "-h" || first == "help") {
    overview(out);
    return EXIT_OK;
  }
  if (first == "--version") {
    out << "praxo " << platform_support::version() << "\n";
    return EXIT_OK;
  }
  const auto it = commands().find(first);
  if (it == commands().end()) {
    err << "praxo: unknown command '" << first << "' (see praxo --help)\n";
    return EXIT_USAGE;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    for (const auto& a : rest) {
      if (a == "--help" || a == "-h") {
        out << it->second.usage;
        return EXIT_OK;
      }
    }
    return it->second.run(rest, out, err);
  } catch (const UsageError& e) {
    err << "praxo " << first << ": " << e.what() << " (see praxo " << first << " --help)\n";
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    err << "praxo " << first << ": " << e.what() << "\n";
    return EXIT_FAILED;
  }
}

}  // namespace praxo::cli
