// The praxo command line: parses the arguments, dispatches to one command and turns every
// failure into a message and an exit status (0 done, 1 failed, 2 usage error); it never lets
// an exception escape and never prints a trace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "praxo_core/support/errors.hpp"

namespace praxo::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// A command line that cannot be understood; the message says what to do instead.
using UsageError = praxo::support::UsageError;

// A failure the user can fix, reported as one line without a trace.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~CommandError() override;
};

// The options of one command: "--name value" options, "--flag" switches, and the order-free
// rest. "--name=value" is accepted too; "-" is a value, not an option.
class Options {
 public:
  // `valued`: options that take a value; `flags`: switches. Anything else is a usage error.
  Options(const std::vector<std::string>& args, const std::vector<std::string>& valued,
          const std::vector<std::string>& flags);
  [[nodiscard]] std::optional<std::string> value(const std::string& name) const;
  [[nodiscard]] bool flag(const std::string& name) const;
  [[nodiscard]] bool help() const { return flag("--help"); }

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> flags_;
};

struct Command {
  std::string summary;  // one line for the overview
  std::string usage;    // the command's --help text
  std::function<int(const std::vector<std::string>&, std::ostream&, std::ostream&)> run;
};

// The commands by name; each command file adds its own entry.
[[nodiscard]] const std::map<std::string, Command>& commands();

// Runs `args` (without the program name) and returns the exit status.
[[nodiscard]] int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The commands' entries, defined in their own files.
[[nodiscard]] Command verify_entry();
[[nodiscard]] Command review_entry();
[[nodiscard]] Command resolve_entry();

// How long `praxo resolve` may take in all, in reviewer time-outs T (agent_timeout_seconds of
// the target branch's configuration, at least 1 s), counted from its start: one for reading that
// configuration, one for the comment listing and the account, two for closing the fixed
// findings' threads and answering them (with the looks that a lost answer takes first).
inline constexpr int64_t RESOLVE_BUDGET_FACTOR = 4;
[[nodiscard]] std::chrono::seconds resolve_budget_span(int64_t agent_timeout_seconds);

}  // namespace praxo::cli
