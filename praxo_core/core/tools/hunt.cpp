#include "praxo_core/core/tools/hunt.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "praxo_core/support/process.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::tools::hunt {

namespace fs = std::filesystem;
namespace sup = praxo::support;
namespace utf8 = praxo::support::utf8;

namespace detail {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ripgrep writes "<file>:<n>:<text>" for a match, "<file>-<n>-<text>" for context and "--"
// between runs, but no "--" at all with no context. We know the file exactly (we named it), so
// each line is rewritten to the built-in scan's "<n>:<text>" and the run separators are placed
// where the line numbers jump: one format whichever path answered, and the checkout's absolute
// path never reaches the model.
struct RewrittenLine {
  std::string text;
  std::optional<int64_t> number;  // none for a line that is not ripgrep's (left as it came)
};

// The program's own notices ("<file>: binary file matches ...") name the file too; they name it
// as the model does, never by the checkout's absolute path.
RewrittenLine rewrite_line(std::string_view line, std::string_view file, std::string_view shown) {
  RewrittenLine out{std::string(line), std::nullopt};
  if (line.size() <= file.size() || line.substr(0, file.size()) != file) return out;
  const char sep = line[file.size()];
  const std::string_view rest = line.substr(file.size() + 1);
  const std::size_t end = sep == ':' || sep == '-' ? rest.find(sep) : std::string_view::npos;
  if (end == std::string_view::npos || end > 18 || !all_digits(rest.substr(0, end))) {
    out.text = std::string(shown) + std::string(line.substr(file.size()));
    return out;
  }
  out.number = std::stoll(std::string(rest.substr(0, end)));
  out.text = std::string(rest.substr(0, end)) + ":" + std::string(rest.substr(end + 1));
  return out;
}

// Line ends are made LF as they are read: CR LF ends a line, a lone CR starts a new one.
std::string rewrite_output(const std::string& output, const std::string& file,
                           std::string_view shown, std::size_t stop_after) {
  std::string out;
  std::optional<int64_t> previous;
  std::size_t pos = 0;
  while (pos < output.size() && out.size() <= stop_after) {
    std::size_t nl = output.find('\n', pos);
    std::size_t end = nl == std::string::npos ? output.size() : nl;
    std::string_view line = std::string_view(output).substr(pos, end - pos);
    pos = nl == std::string::npos ? output.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "--") continue;
    RewrittenLine r = rewrite_line(line, file, shown);
    if (r.number && previous && *r.number > *previous + 1) out += "--\n";
    if (r.number) previous = r.number;
    std::replace(r.text.begin(), r.text.end(), '\r', '\n');
    out += r.text;
    if (nl != std::string::npos || output.back() == '\r') out.push_back('\n');
  }
  return out;
}

// Drops a multi-byte character left incomplete at the end of `text`.
void drop_incomplete_tail(std::string& text) {
  std::size_t i = text.size();
  std::size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return;
  auto lead = static_cast<unsigned char>(text[i - 1]);
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (need > back + 1) text.resize(i - 1);
}

int64_t sat_add(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

struct Span {
  std::size_t start;
  std::size_t end;  // the line's text ends here; its line break (if any) follows
};

// The length of the line break at `i` (0 when there is none): LF, CR LF, CR, VT, FF, the
// separators U+001C to U+001E, U+0085, U+2028 and U+2029.
std::size_t break_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return 1;
  if (c == 0xC2)
    return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(text[i + 2]);
    return d == 0xA8 || d == 0xA9 ? 3 : 0;
  }
  return 0;
}

// The lines of a text, without their breaks; a final break opens no further line. One pass,
// no copies: the scan must stay fast on files of tens of megabytes.
std::vector<Span> split_lines(std::string_view text) {
  std::vector<Span> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = break_length(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    lines.push_back({start, i});
    i += n;
    start = i;
  }
  if (start < text.size()) lines.push_back({start, text.size()});
  return lines;
}

// Indexes of the lines that contain `query`, ascending. One search over the whole text, each
// hit checked to lie within a single line.
std::vector<int64_t> matching_lines(std::string_view text, const std::vector<Span>& lines,
                                    std::string_view query) {
  std::vector<int64_t> out;
  std::size_t li = 0;
  while (li < lines.size()) {
    const std::size_t found = text.find(query, lines[li].start);
    if (found == std::string_view::npos) break;
    while (li + 1 < lines.size() && lines[li + 1].start <= found) ++li;
    if (found >= lines[li].start && found + query.size() <= lines[li].end) {
      out.push_back(static_cast<int64_t>(li));
    }
    ++li;
  }
  return out;
}

}  // namespace

RipgrepOutcome run_ripgrep(const fs::path& full_path, const std::string& query,
                           int64_t context_lines, const RipgrepPlace& place, Deadline deadline,
                           std::size_t stop_after) {
  RipgrepOutcome outcome;
  // A program inside the checkout (a committed "rg" under node_modules/.bin, say) is the pull
  // request's code, and would run with every secret of this process.
  std::optional<fs::path> rg = sup::find_program("rg", place.repo_root);
  if (!rg) {
    outcome.program_found = false;
    return outcome;
  }
  // An argument vector cannot carry a NUL: the child would see the query cut short and answer
  // for a different search.
  if (query.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
  sup::ProcessOptions options;
  // No credentials, and no RIPGREP_CONFIG_PATH: a configuration file can make the program run
  // others (--pre).
  options.environment.emplace();
  if (deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - steady_clock::now());
    if (left <= milliseconds(0)) {
      outcome.timed_out = true;
      return outcome;
    }
    options.timeout = left;
  }
  // The query follows "--", so a query starting with "-" is searched, never read as an option.
  std::vector<std::string> argv = {rg->string(),
                                   "--fixed-strings",
                                   "--with-filename",
                                   "--line-number",
                                   "--context=" + std::to_string(context_lines),
                                   "--",
                                   query,
                                   full_path.string()};
  sup::ProcessResult run = sup::run_process(argv, options);
  if (run.timed_out) {
    outcome.timed_out = true;
    return outcome;
  }
  if (run.exit_code != 0) return outcome;
  if (run.out.size() >= options.max_output) drop_incomplete_tail(run.out);
  if (!utf8::is_valid(run.out)) {
    throw std::runtime_error("ripgrep output is not valid UTF-8");
  }
  outcome.output = rewrite_output(run.out, full_path.string(), place.shown_path, stop_after);
  return outcome;
}

std::optional<std::string> literal_fallback(const fs::path& full_path, const std::string& query,
                                            int64_t context_lines, std::size_t stop_after,
                                            std::string_view shown) {
  std::optional<std::string> text = peek::read_text(full_path, shown);
  if (!text) return std::nullopt;
  const std::vector<Span> lines = split_lines(*text);
  const auto total = static_cast<int64_t>(lines.size());
  const std::vector<int64_t> matches = matching_lines(*text, lines, query);
  if (matches.empty()) return std::nullopt;

  // Matches come in ascending order, so windows merge in one pass; windows that overlap or
  // touch become one run.
  // A negative context marks no line (every window ends before it starts); it is also the one
  // case where negating the count could overflow.
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int64_t m : context_lines < 0 ? std::vector<int64_t>{} : matches) {
    int64_t lo = std::max<int64_t>(0, sat_add(m, -context_lines));
    int64_t hi = std::min(total, sat_add(sat_add(m, context_lines), 1));
    if (lo >= hi) continue;
    if (!runs.empty() && lo <= runs.back().second) {
      runs.back().second = std::max(runs.back().second, hi);
    } else {
      runs.emplace_back(lo, hi);
    }
  }

  const std::string_view all(*text);
  std::string out;
  for (std::size_t r = 0; r < runs.size() && out.size() <= stop_after; ++r) {
    if (r > 0) out += "--\n";
    for (int64_t i = runs[r].first; i < runs[r].second && out.size() <= stop_after; ++i) {
      const Span& line = lines[static_cast<std::size_t>(i)];
      out += std::to_string(i + 1);
      out.push_back(':');
      out += all.substr(line.start, line.end - line.start);
      out.push_back('\n');
    }
  }
  if (runs.empty()) out.push_back('\n');
  return out;
}

std::string cap_output(const std::string& text, int64_t cap) {
  if (cap < 0) cap = 0;
  if (text.size() <= static_cast<std::size_t>(cap)) return text;
  std::string kept = text.substr(0, static_cast<std::size_t>(cap));
  drop_incomplete_tail(kept);
  kept.append(HuntTool::TRUNCATION_MARKER);
  return kept;
}

}  // namespace detail

HuntTool::HuntTool(const fs::path& repo_root, PathSet allowed_paths, int64_t output_bytes_cap)
    : repo_root_(peek::resolve_root(repo_root)),
      allowed_paths_(std::move(allowed_paths)),
      output_bytes_cap_(output_bytes_cap) {}

Json HuntTool::tool_definition() {
  Json path = Json::object();
  path["type"] = "string";
  path["description"] = "Repo-relative path. Must match a file touched by this PR.";
  Json query = Json::object();
  query["type"] = "string";
  query["description"] =
      "Literal substring or regex to search for. Prefer a literal symbol or signature fragment.";
  Json context = Json::object();
  context["type"] = "integer";
  context["description"] = "Lines of context before and after each match. Default 50.";
  context["default"] = 50;
  Json props = Json::object();
  props["path"] = std::move(path);
  props["query"] = std::move(query);
  props["context_lines"] = std::move(context);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"path", "query"});
  Json def = Json::object();
  def["name"] = "hunt";
  def["description"] =
      "Search for a literal string or regex pattern inside a PR-touched file and return matching "
      "lines with surrounding context. Use this for 'where is X called' / 'how is X defined' "
      "lookups instead of peek when you don't need the whole file.";
  def["input_schema"] = std::move(schema);
  return def;
}

ToolResult HuntTool::execute(const std::string& path, const std::string& query,
                             int64_t context_lines) const {
  return execute(path, query, context_lines, peek::current_deadline());
}

ToolResult HuntTool::execute(const std::string& path, const std::string& query,
                             int64_t context_lines, Deadline deadline) const {
  peek::SandboxTexts texts{"Error: '" + path +
                           "' is not in this PR's file set. hunt can only access files touched "
                           "by the PR."};
  auto outcome = peek::sandbox_resolve(repo_root_, allowed_paths_, path, texts);
  if (auto* refusal = std::get_if<ToolResult>(&outcome)) return *refusal;
  const auto& full = std::get<fs::path>(outcome);

  // A changed path that is a directory (a submodule) is never searched: ripgrep would search
  // every file below it, and none of those is an allowed path. A FIFO or a device would block
  // the search, or never end it. Errors name the path as the model sent it.
  const fs::file_status status = fs::status(full);
  if (fs::is_directory(status)) {
    throw fs::filesystem_error("cannot search a directory", path,
                               std::make_error_code(std::errc::is_a_directory));
  }
  if (!fs::is_regular_file(status)) {
    throw fs::filesystem_error("cannot search what is not a regular file", path,
                               std::make_error_code(std::errc::invalid_argument));
  }

  const auto cap = static_cast<std::size_t>(std::max<int64_t>(0, output_bytes_cap_));
  std::optional<std::string> output;
  const detail::RipgrepPlace place{repo_root_,
                                   full.lexically_relative(repo_root_).generic_string()};
  detail::RipgrepOutcome rg = detail::run_ripgrep(full, query, context_lines, place, deadline, cap);
  if (rg.timed_out) {
    return ToolResult{"Error: the search for '" + query + "' in " + path +
                          " did not finish before the review's deadline.",
                      true};
  }
  output = rg.program_found ? std::move(rg.output)
                            : detail::literal_fallback(full, query, context_lines, cap, path);
  if (!output) return ToolResult{"No matches for '" + query + "' in " + path + ".", false};
  return ToolResult{detail::cap_output(*output, output_bytes_cap_), false};
}

ToolResult HuntTool::call(const Json& input) const {
  peek::ToolArguments args(input, {"path", "query", "context_lines"});
  std::string path = args.required_text("path");
  std::string query = args.required_text("query");
  int64_t context_lines = args.integer_or("context_lines", DEFAULT_CONTEXT_LINES);
  return execute(path, query, context_lines);
}

}  // namespace praxo::core::tools::hunt
