// The resolve command: options, CI detection, one service call and the counts line.
#include "praxo_core/comments/resolve.hpp"

#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include "praxo_core/core/venues.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::comments::resolve {

namespace {

using models::Platform;

// The largest findings file read: far beyond any review, small enough never to exhaust memory.
constexpr std::size_t kMaxFindingsBytes = std::size_t{64} << 20;

struct Option {
  std::string_view name;
  std::string_view metavar;
  bool required;
  std::string_view help;
};

constexpr Option kOptions[] = {
    {"--repo-path", "REPO_PATH", true, "Path to the repository root"},
    {"--ticket", "TICKET", true, "Ticket identifier (e.g. PROJ-123)"},
    {"--new-findings-json", "NEW_FINDINGS_JSON", false,
     "Path to JSON file with new findings list for fingerprint comparison"},
    {"--commit-sha", "COMMIT_SHA", false, "Commit SHA for auto-resolve messages"},
    {"--commit-author", "COMMIT_AUTHOR", false, "Commit author for auto-resolve messages"},
};

using praxo::support::UsageError;

std::string usage_line(std::string_view program) {
  std::string line = "usage: " + std::string(program) + " [-h]";
  for (const Option& o : kOptions) {
    const std::string part = std::string(o.name) + " " + std::string(o.metavar);
    line += o.required ? " " + part : " [" + part + "]";
  }
  return line + "\n";
}

const Option* find_option(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The options given, or nullopt when help was asked for. Throws UsageError.
std::optional<std::map<std::string, std::string>> parse(const std::vector<std::string>& argv) {
  std::map<std::string, std::string> values;
  std::string unknown;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string name = argv[i];
    std::optional<std::string> value;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if ((name == "-h" || name == "--help") && !value) return std::nullopt;
    const Option* option = find_option(name);
    if (option == nullptr) {
      unknown += (unknown.empty() ? "" : " ") + argv[i];
      continue;
    }
    if (!value) {
      // The next word is the value unless it is an option itself.
      if (i + 1 >= argv.size() || argv[i + 1].rfind("--", 0) == 0 || argv[i + 1] == "-h") {
        throw UsageError("argument " + name + ": expected one argument");
      }
      value = argv[++i];
    }
    values[name] = *value;
  }
  std::string missing;
  for (const Option& o : kOptions) {
    if (o.required && values.count(std::string(o.name)) == 0) {
      missing += (missing.empty() ? "" : ", ") + std::string(o.name);
    }
  }
  if (!missing.empty()) throw UsageError("the following arguments are required: " + missing);
  if (!unknown.empty()) throw UsageError("unrecognized arguments: " + unknown);
  return values;
}

// (owner, name) of "owner/name/more": the name keeps every further "/".
std::optional<std::pair<std::string, std::string>> split_repository(const std::string& value) {
  const auto slash = value.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::pair{value.substr(0, slash), value.substr(slash + 1)};
}

std::optional<Platform> platform_of(const std::string& name) {
  if (name == "bitbucket") return Platform::BITBUCKET;
  if (name == "github") return Platform::GITHUB;
  if (name == "gitlab") return Platform::GITLAB;
  return std::nullopt;
}

std::string counts_line(const resolution::ResolutionSummary& s) {
  return "\u2705 " + std::to_string(s.fixed_count) + " resolved, " +
         std::to_string(s.discussed_count) + " dismissed, " + std::to_string(s.remaining_count) +
         " remaining\n";
}

}  // namespace

namespace detail {

DetectedContext detect_briefing() { return context_of(core::venues::detect_ci_job()); }

DetectedContext context_of(const core::venues::CiJob& job) {
  const auto platform = platform_of(job.platform);
  const auto repository = split_repository(job.repository);
  if (!platform || !job.pr_number || !repository) return {};
  return {platform, repository->first, repository->second, job.pr_number};
}

}  // namespace detail

std::string help_text(std::string_view program) {
  std::string text = usage_line(program) + "\n" + std::string(DESCRIPTION) + "\n\noptions:\n";
  auto row = [&](const std::string& left, std::string_view help) {
    constexpr std::size_t kColumn = 24;
    text += "  " + left;
    if (left.size() + 4 <= kColumn) {  // two blanks at least before the help
      text += std::string(kColumn - 2 - left.size(), ' ');
    } else {
      text += "\n" + std::string(kColumn, ' ');
    }
    text += std::string(help) + "\n";
  };
  row("-h, --help", "show this help message and exit");
  for (const Option& o : kOptions) {
    row(std::string(o.name) + " " + std::string(o.metavar), o.help);
  }
  return text;
}

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
         std::string_view program, const ServiceFactory& service) {
  std::optional<std::map<std::string, std::string>> options;
  try {
    options = parse(argv);
  } catch (const UsageError& e) {
    err << usage_line(program) << program << ": error: " << e.what() << "\n";
    return 2;
  }
  if (!options) {
    out << help_text(program);
    return 0;
  }
  auto value = [&](const char* name) {
    const auto it = options->find(name);
    return it == options->end() ? std::string() : it->second;
  };
  // A number the job hands over that names no pull request is worth a word: the step resolves
  // nothing rather than guess.
  const core::venues::CiJob job = core::venues::detect_ci_job();
  if (!job.problem.empty()) err << FAILURE_PREFIX << job.problem << "\n";
  const DetectedContext ctx = detail::context_of(job);
  if (!ctx.platform || ctx.repo_owner.value_or("").empty() || ctx.repo_name.value_or("").empty() ||
      ctx.pr_number.value_or(0) == 0) {
    out << NO_CONTEXT << "\n";
    return 0;
  }
  try {
    auto svc = service(value("--repo-path"));
    resolution::ResolutionSummary summary;
    if (const std::string findings = value("--new-findings-json"); !findings.empty()) {
      support::Json parsed;
      try {
        parsed = support::parse_json(support::read_regular_file(findings, kMaxFindingsBytes));
      } catch (const std::exception& e) {
        throw std::invalid_argument("new findings file " + findings + ": " + e.what() +
                                    "; no thread was resolved");
      }
      summary =
          svc->process_new_review(*ctx.platform, *ctx.repo_owner, *ctx.repo_name, *ctx.pr_number,
                                  parsed, value("--commit-sha"), value("--commit-author"));
    } else {
      summary =
          svc->process_pr_scan(*ctx.platform, *ctx.repo_owner, *ctx.repo_name, *ctx.pr_number);
    }
    for (std::size_t i = 0; i < summary.unresolved_comment_ids.size(); ++i) {
      const std::string why =
          i < summary.unresolved_reasons.size() ? summary.unresolved_reasons[i] : "";
      err << "Warning: comment " << summary.unresolved_comment_ids[i]
          << " could not be resolved on " << *ctx.repo_owner << "/" << *ctx.repo_name << " #"
          << *ctx.pr_number << (why.empty() ? "" : ": " + why)
          << "; it is tried again on the next run\n";
    }
    for (const std::string& id : summary.unanswered_comment_ids) {
      err << "Warning: comment " << id << " was resolved on " << *ctx.repo_owner << "/"
          << *ctx.repo_name << " #" << *ctx.pr_number
          << ", but the reply saying so could not be posted\n";
    }
    out << counts_line(summary);
    if (!summary.unresolved_comment_ids.empty() || !summary.unanswered_comment_ids.empty()) {
      // The fixed finding's thread stays open, or closed without a word: the job must not pass
      // as if it were done.
      if (!summary.unresolved_comment_ids.empty()) {
        out << "\u26A0\uFE0F " << summary.unresolved_comment_ids.size()
            << " fixed finding(s) could not be resolved\n";
      }
      if (!summary.unanswered_comment_ids.empty()) {
        out << "\u26A0\uFE0F " << summary.unanswered_comment_ids.size()
            << " resolved thread(s) lack their reply\n";
      }
      out.flush();
      return 1;
    }
  } catch (const support::PlatformError& e) {
    // The platform could not be read (its comments, the account): what was meant to be resolved
    // is unknown, so the step must not pass as if nothing was.
    err << FAILURE_PREFIX << e.what() << "\n";
    return 1;
  } catch (const support::TransportError& e) {
    err << FAILURE_PREFIX << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    // Whatever stopped the run (the project file, the findings, a store), what was meant to be
    // resolved was not: the step must not pass as if it were.
    err << FAILURE_PREFIX << e.what() << "\n";
    return 1;
  }
  out.flush();
  return 0;
}

}  // namespace praxo::comments::resolve
