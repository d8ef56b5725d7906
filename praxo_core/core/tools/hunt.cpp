#include "praxo_core/core/tools/hunt.hpp"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/numbers.hpp"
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

// Drops a multi-byte character left incomplete at the end of `text`.
void drop_incomplete_tail(std::string& text);

// Rewrites ripgrep's output line by line as it arrives, and says when it has enough: only the
// first bytes up to the cap are ever shown, so the program is ended there instead of writing
// (and this process reading) every match of a common symbol. Line ends are made LF as they are
// read: CR LF ends a line, a lone CR starts a new one.
class OutputRewriter {
 public:
  OutputRewriter(std::string file, std::string_view shown, std::size_t stop_after)
      : file_(std::move(file)), shown_(shown), stop_after_(stop_after) {}

  // False once the rewritten text holds more than `stop_after` bytes.
  bool feed(std::string_view chunk) {
    std::size_t from = pending_.size();
    pending_.append(chunk);
    std::size_t pos = 0;
    while (!full()) {
      const std::size_t nl = pending_.find('\n', from);
      if (nl == std::string::npos) break;
      take_line(std::string_view(pending_).substr(pos, nl - pos), true);
      pos = from = nl + 1;
    }
    pending_.erase(0, pos);
    // A line longer than the cap fills the output by itself: its start is enough.
    if (!full() && pending_.size() > stop_after_ + file_.size() + 64) {
      drop_incomplete_tail(pending_);
      take_line(pending_, false);
      pending_.clear();
    }
    return !full();
  }

  std::string finish() {
    if (!full() && !pending_.empty()) take_line(pending_, false);
    return std::move(out_);
  }

 private:
  [[nodiscard]] bool full() const { return out_.size() > stop_after_; }

  void take_line(std::string_view line, bool ended) {
    if (!utf8::is_valid(line)) throw std::runtime_error("ripgrep output is not valid UTF-8");
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    if (line == "--") return;
    RewrittenLine r = rewrite_line(line, file_, shown_);
    if (r.number && previous_ && *r.number > *previous_ + 1) out_ += "--\n";
    if (r.number) previous_ = r.number;
    std::replace(r.text.begin(), r.text.end(), '\r', '\n');
    out_ += r.text;
    if (ended || cr) out_.push_back('\n');
  }

  std::string file_;
  std::string_view shown_;
  std::size_t stop_after_;
  std::string pending_;  // the start of a line whose end has not arrived
  std::string out_;
  std::optional<int64_t> previous_;
};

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

struct Break {
  std::size_t at;   // where the break starts; the text's size when there is none
  std::size_t len;  // 0 when there is none
};

// The first line break at or after `pos`. Every break begins with a control byte or a byte
// above 0x7F, so words of eight bytes holding neither are passed over whole.
Break next_break(std::string_view text, std::size_t pos) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const std::size_t n = text.size();
  while (pos < n) {
    if (pos + 8 <= n) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, 8);
      const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
      const uint64_t flagged = below_space | (word & kHigh);
      if (flagged == 0) {
        pos += 8;
        continue;
      }
      // The lowest flagged byte is exact (a borrow only reaches the bytes above it): go
      // straight to it rather than byte by byte.
      if constexpr (std::endian::native == std::endian::little) {
        pos += static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
      }
    }
    if (const std::size_t len = break_length(text, pos)) return {pos, len};
    ++pos;
  }
  return {n, 0};
}

// Sixteen bytes at a time through the compiler's vector extension, which becomes SSE2 on
// x86-64, NEON on Arm and plain words elsewhere, from one source.
using Bytes = unsigned char __attribute__((vector_size(16)));
using SignedBytes = signed char __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Bytes);

Bytes load(const char* p) {
  Bytes v;
  std::memcpy(&v, p, kLanes);
  return v;
}

Bytes splat(unsigned char c) {
  Bytes v;
  std::memset(&v, c, kLanes);
  return v;
}

// A comparison gives a lane of all ones where it holds.
template <typename Mask>
Bytes lanes(Mask m) {
  return std::bit_cast<Bytes>(m);
}

std::pair<uint64_t, uint64_t> halves(Bytes v) {
  std::pair<uint64_t, uint64_t> h;
  std::memcpy(&h.first, &v, 8);
  std::memcpy(&h.second, reinterpret_cast<const char*>(&v) + 8, 8);
  return h;
}

bool any(Bytes v) {
  const auto [lo, hi] = halves(v);
  return (lo | hi) != 0;
}

// The sum of the sixteen lanes, each at most 15, so that the sum fits in one byte.
uint64_t lane_sum(Bytes v) {
  const auto [lo, hi] = halves(v);
  return ((lo + hi) * 0x0101010101010101ULL) >> 56;
}

struct Advance {
  int64_t breaks;   // breaks passed
  std::size_t end;  // where the walk stopped: after the last break passed, or at the limit
};

// Passes over the line breaks that start in [pos, limit), stopping right after the `most`-th.
// The walk ends beyond `limit` when a break starting before it ends after it (a CR LF that
// `limit` cuts). Text is mostly printable ASCII, tabs and line feeds: blocks of 64 such bytes
// count their line feeds in a few vector steps, and only a block holding another control byte
// or a byte above 0x7F is walked byte by byte.
Advance advance(std::string_view text, std::size_t pos, std::size_t limit,
                int64_t most = INT64_MAX) {
  constexpr std::size_t kBlock = 4 * kLanes;
  const Bytes lf = splat('\n');
  const Bytes tab = splat('\t');
  const auto space = std::bit_cast<SignedBytes>(splat(0x20));
  Advance a{0, pos};
  while (a.end < limit && a.breaks < most) {
    std::size_t walk_to = limit;
    if (a.end + kBlock <= limit) {
      Bytes odd{};
      Bytes feeds{};
      for (std::size_t k = 0; k < kBlock; k += kLanes) {
        const Bytes v = load(text.data() + a.end + k);
        // Seen as signed, a byte above 0x7F is below the space too.
        odd |= lanes(std::bit_cast<SignedBytes>(v) < space) & lanes(v != lf) & lanes(v != tab);
        feeds -= lanes(v == lf);
      }
      const auto n = static_cast<int64_t>(lane_sum(feeds));
      // A block holding the `most`-th break is walked, to stop right after it.
      if (!any(odd) && n < most - a.breaks) {
        a.breaks += n;
        a.end += kBlock;
        continue;
      }
      walk_to = a.end + kBlock;
    }
    while (a.end < walk_to && a.breaks < most) {
      const std::size_t len = break_length(text, a.end);
      a.end += len > 0 ? len : 1;
      if (len > 0) ++a.breaks;
    }
  }
  return a;
}

// A precomputed search for one literal: sixteen places at a time are tested for the query's
// first and last bytes at once, and only places where both are found are compared whole.
class Finder {
 public:
  explicit Finder(std::string_view query)
      : query_(query),
        first_(splat(query.empty() ? 0 : static_cast<unsigned char>(query.front()))),
        last_(splat(query.empty() ? 0 : static_cast<unsigned char>(query.back()))) {}

  // The first place at or after `pos` where the query starts; npos when there is none.
  [[nodiscard]] std::size_t find(std::string_view text, std::size_t pos) const {
    const std::size_t m = query_.size();
    if (m == 0) return pos;
    if (pos >= text.size() || text.size() - pos < m) return std::string_view::npos;
    if (m == 1) return text.find(query_.front(), pos);
    const char* base = text.data();
    for (; pos + m - 1 + kLanes <= text.size(); pos += kLanes) {
      const Bytes both =
          lanes(load(base + pos) == first_) & lanes(load(base + pos + m - 1) == last_);
      if (!any(both)) continue;
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        if (both[lane] != 0 && std::memcmp(base + pos + lane + 1, query_.data() + 1, m - 2) == 0) {
          return pos + lane;
        }
      }
    }
    return text.find(query_, pos);
  }

 private:
  std::string_view query_;
  Bytes first_, last_;
};

// A file's text as runs of complete lines, read a block at a time into one buffer that holds a
// block and the start of the line it cuts: a search touches each byte once, and neither a large
// file nor its pages are ever held whole. A block of 128 KiB stays in the processor's cache
// while it is checked, searched and counted. A run ends after a line feed (the text's last run
// wherever the text ends), so it never cuts a line break or a UTF-8 sequence.
class LineBlocks {
 public:
  explicit LineBlocks(int fd) : fd_(fd), buf_(kBlock, '\0') {}

  bool next(std::string_view& run) {
    for (;;) {
      const char* from = buf_.data() + begin_;
      const void* lf = end_ > begin_ ? ::memrchr(from, '\n', end_ - begin_) : nullptr;
      if (lf || (eof_ && end_ > begin_)) {
        const std::size_t stop = lf ? static_cast<const char*>(lf) - buf_.data() + 1 : end_;
        run = std::string_view(buf_).substr(begin_, stop - begin_);
        begin_ = stop;
        return true;
      }
      if (eof_) return false;
      fill();
    }
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 17;

  // Keeps the cut line at the front and reads after it; a line longer than the buffer grows it.
  void fill() {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buf_.size() - end_ < kBlock / 2) buf_.resize(buf_.size() * 2);
    for (;;) {
      const ssize_t got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read file");
      if (got == 0) eof_ = true;
      end_ += static_cast<std::size_t>(got);
      return;
    }
  }

  int fd_;
  std::string buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// The built-in scan in two passes over the file. The first checks that the text is UTF-8 and
// finds the matching lines, merged with their context into runs of line numbers; the second
// skips to the runs, writes their lines and stops at the cap. Lines end at every break that
// break_length knows.
//
// The first pass stops looking for matches once the runs are sure to fill the output, and
// only checks the rest of the file. It knows a lower bound of the output's size: a shown line
// takes at least three bytes ("<n>:" and a line feed), and at least its own bytes with its
// break (at most three bytes, which become one line feed), so each line the pass has walked
// through since it joined a run counts its bytes, and each other line three.
class LiteralScan {
 public:
  LiteralScan(int fd, std::string_view query, int64_t context_lines, std::size_t stop_after)
      : fd_(fd), query_(query), finder_(query), context_(context_lines), stop_after_(stop_after) {}

  std::optional<std::string> run() {
    if (!find_runs()) return std::nullopt;
    if (!matched_) return std::nullopt;
    if (runs_.empty()) return std::string("\n");  // a negative context marks no line
    return write_runs();
  }

 private:
  struct Run {
    int64_t lo, hi;  // lines [lo, hi)
  };

  // False when the text is not UTF-8.
  bool find_runs() {
    LineBlocks blocks(fd_);
    std::string_view text;
    while (blocks.next(text)) {
      if (!utf8::is_valid(text)) return false;
      std::size_t pos = 0;
      while (pos < text.size() && searching()) {
        const std::size_t found = finder_.find(text, pos);
        if (found == std::string_view::npos) break;
        pos = pass(text, pos, found);  // the lines between the last match and this one
        if (pos > found) continue;     // the match starts inside a line break
        const Break b = next_break(text, found);
        if (found + query_.size() <= b.at) add_match();
        pos = b.at + b.len;
        walked(static_cast<int64_t>(pos - found), b.len > 0 ? 1 : 0);
      }
      if (searching()) pass(text, pos, text.size());
    }
    return true;
  }

  // Walks [pos, limit) (or just past it, to the end of a break it cuts), counting lines.
  std::size_t pass(std::string_view text, std::size_t pos, std::size_t limit) {
    if (line_ < window_end()) {
      const Advance in_run = advance(text, pos, limit, window_end() - line_);
      walked(static_cast<int64_t>(in_run.end - pos), in_run.breaks);
      pos = in_run.end;
    }
    const Advance rest = advance(text, pos, limit);
    line_ += rest.breaks;
    return rest.end;
  }

  // Bytes and line breaks walked through at the current line.
  void walked(int64_t bytes, int64_t breaks) {
    if (line_ < window_end()) {
      measured_ = sup::saturating_add(measured_, bytes - 3 * breaks);
    }
    line_ += breaks;
  }

  [[nodiscard]] int64_t window_end() const { return runs_.empty() ? INT64_MIN : runs_.back().hi; }

  // The window of lines around a match at the current line, merged with the last run when
  // they overlap or touch.
  void add_match() {
    matched_ = true;
    if (context_ < 0) return;
    const int64_t lo = std::max<int64_t>(0, sup::saturating_add(line_, -context_));
    const int64_t hi = sup::saturating_add(sup::saturating_add(line_, context_), 1);
    if (runs_.empty() || lo > runs_.back().hi) {
      runs_.push_back({lo, hi});
      shown_lines_ = sup::saturating_add(shown_lines_, hi - lo);
    } else if (hi > runs_.back().hi) {
      shown_lines_ = sup::saturating_add(shown_lines_, hi - runs_.back().hi);
      runs_.back().hi = hi;
    }
  }

  // Until the output is sure to pass the cap, after which the rest of the file is only
  // checked. A window reaching past the file's end counts lines it never shows, but no later
  // match could add a line to it. A negative context only asks whether there is a match.
  [[nodiscard]] bool searching() const {
    if (context_ < 0) return !matched_;
    if (runs_.empty()) return true;
    const int64_t at_least = sup::saturating_add(sup::saturating_add(shown_lines_, shown_lines_),
                                                 sup::saturating_add(shown_lines_, measured_));
    return at_least <= 0 || static_cast<uint64_t>(at_least) <= stop_after_;
  }

  std::string write_runs() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot read file");
    }
    std::string out;
    LineBlocks blocks(fd_);
    std::string_view text;
    int64_t line = 0;
    std::size_t r = 0;
    while (r < runs_.size() && out.size() <= stop_after_ && blocks.next(text)) {
      for (std::size_t pos = 0; pos < text.size() && r < runs_.size();) {
        if (line < runs_[r].lo) {
          const Advance skipped = advance(text, pos, text.size(), runs_[r].lo - line);
          line += skipped.breaks;
          pos = skipped.end;
          continue;
        }
        if (out.size() > stop_after_) return out;
        const Break b = next_break(text, pos);
        if (line == runs_[r].lo && r > 0) out += "--\n";
        out += std::to_string(line + 1);
        out.push_back(':');
        out.append(text.substr(pos, b.at - pos));
        out.push_back('\n');
        ++line;
        pos = b.at + b.len;
        if (line >= runs_[r].hi) ++r;
      }
    }
    return out;
  }

  int fd_;
  std::string_view query_;
  Finder finder_;
  int64_t context_;
  std::size_t stop_after_;
  bool matched_ = false;
  int64_t line_ = 0;  // the line the first pass is at, from 0
  std::vector<Run> runs_;
  int64_t shown_lines_ = 0;  // lines in runs_
  // The bytes of the lines walked through inside runs, less three for each of them.
  int64_t measured_ = 0;
};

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
  // Reading through one reused buffer instead of mapping the file: first touches of mapped
  // pages cost more than the copy, and a search stopped at the cap maps nothing it won't read.
  std::vector<std::string> argv = {rg->string(),
                                   "--no-mmap",
                                   "--fixed-strings",
                                   "--with-filename",
                                   "--line-number",
                                   "--context=" + std::to_string(context_lines),
                                   "--",
                                   query,
                                   full_path.string()};
  OutputRewriter rewriter(full_path.string(), place.shown_path,
                          std::min(stop_after, options.max_output));
  options.on_output = [&rewriter](std::string_view chunk) { return rewriter.feed(chunk); };
  sup::ProcessResult run = sup::run_process(argv, options);
  if (run.timed_out) {
    outcome.timed_out = true;
    return outcome;
  }
  // Stopped at the cap: the program was ended with what it had found so far.
  if (!run.stopped && run.exit_code != 0) return outcome;
  outcome.output = rewriter.finish();
  return outcome;
}

std::optional<std::string> literal_fallback(const fs::path& full_path, const std::string& query,
                                            int64_t context_lines, std::size_t stop_after,
                                            std::string_view shown) {
  // Regular files only, refused as the whole-file tool refuses them.
  const sup::UniqueFd file = sup::open_regular_file(full_path, shown);
  return LiteralScan(file.get(), query, context_lines, stop_after).run();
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
