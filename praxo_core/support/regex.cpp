#include "praxo_core/support/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace praxo::support {

RegexError::~RegexError() = default;

namespace {

using Span = std::optional<std::pair<std::size_t, std::size_t>>;
using Names = std::vector<std::pair<std::string, std::size_t>>;

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// The JIT's own stack starts at 32 KiB, too small for repeated groups over long subjects; each
// thread gets a larger one on first use (reserved, not committed, until the matcher needs it).
class ThreadMatchContext {
 public:
  ThreadMatchContext() {
    stack_ = pcre2_jit_stack_create(64 * 1024, 64 * 1024 * 1024, nullptr);
    context_ = pcre2_match_context_create(nullptr);
    if (context_ == nullptr) throw std::bad_alloc();
    if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
    pcre2_set_heap_limit(context_, 512 * 1024);  // KiB, for the interpreter's backtracking
  }
  ~ThreadMatchContext() {
    pcre2_match_context_free(context_);
    pcre2_jit_stack_free(stack_);
  }
  ThreadMatchContext(const ThreadMatchContext&) = delete;
  ThreadMatchContext& operator=(const ThreadMatchContext&) = delete;
  pcre2_match_context* get() { return context_; }

 private:
  pcre2_jit_stack* stack_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

// The match limits scale with the text left to scan: a linear pattern always fits, while
// runaway backtracking (which would run for ages) stops as no match.
pcre2_match_context* thread_match_context(std::size_t remaining) {
  thread_local ThreadMatchContext context;
  constexpr uint64_t kFloor = 10'000'000;
  constexpr uint64_t kCeiling = UINT32_MAX;
  const uint64_t limit =
      std::clamp<uint64_t>(64 * static_cast<uint64_t>(remaining), kFloor, kCeiling);
  pcre2_set_match_limit(context.get(), static_cast<uint32_t>(limit));
  pcre2_set_depth_limit(context.get(), static_cast<uint32_t>(limit));
  return context.get();
}

CodePtr compile(std::string_view pattern, uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (code == nullptr) {
    throw RegexError(pcre2_message(error) + " at position " + std::to_string(offset) +
                     " in pattern '" + std::string(pattern) + "'");
  }
  // Without JIT support (or on failure) matching falls back to the interpreter.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return CodePtr(code);
}

Names read_names(const pcre2_code* code) {
  uint32_t count = 0;
  uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  Names names;
  for (uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  return names;
}

void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_identifier(std::string_view name) {
  if (name.empty() || is_digit(name[0])) return false;
  for (char c : name) {
    if (!is_ascii_letter(c) && !is_digit(c) && c != '_' && static_cast<unsigned char>(c) < 0x80) {
      return false;
    }
  }
  return true;
}

// A parsed replacement template: literal pieces and group references, in order.
struct TemplatePiece {
  std::string literal;
  std::optional<std::size_t> group;
};

class Template {
 public:
  Template(std::string_view text, std::size_t group_count, const Names& names)
      : groups_(group_count), names_(names) {
    std::size_t i = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c != '\\') {
        literal_ += c;
        ++i;
        continue;
      }
      if (i + 1 >= text.size()) throw RegexError("bad escape (end of pattern)");
      i = escape(text, i + 1);
    }
    flush();
  }

  void expand(const RegexMatch& m, std::string& out) const {
    for (const auto& piece : pieces_) {
      if (piece.group) {
        if (m.has_group(*piece.group)) {
          out.append(m.group(*piece.group));
        }
      } else {
        out.append(piece.literal);
      }
    }
  }

 private:
  // Handles the escape whose letter is at text[i]; returns the index after it.
  std::size_t escape(std::string_view text, std::size_t i) {
    char c = text[i];
    if (c == 'g') return group_by_name(text, i + 1);
    if (c == '0') {
      std::size_t j = i + 1;
      while (j < text.size() && j < i + 3 && is_octal(text[j])) ++j;
      append_code_point(literal_, octal(text.substr(i, j - i)) & 0xFF);
      return j;
    }
    if (is_digit(c)) {
      if (i + 1 < text.size() && is_digit(text[i + 1])) {
        if (is_octal(c) && is_octal(text[i + 1]) && i + 2 < text.size() && is_octal(text[i + 2])) {
          uint32_t value = octal(text.substr(i, 3));
          if (value > 0377) {
            throw RegexError("octal escape value \\" + std::string(text.substr(i, 3)) +
                             " outside of range 0-0o377");
          }
          append_code_point(literal_, value);
          return i + 3;
        }
        add_group(static_cast<std::size_t>((c - '0') * 10 + (text[i + 1] - '0')));
        return i + 2;
      }
      add_group(static_cast<std::size_t>(c - '0'));
      return i + 1;
    }
    switch (c) {
      case 'a':
        literal_ += '\a';
        break;
      case 'b':
        literal_ += '\b';
        break;
      case 'f':
        literal_ += '\f';
        break;
      case 'n':
        literal_ += '\n';
        break;
      case 'r':
        literal_ += '\r';
        break;
      case 't':
        literal_ += '\t';
        break;
      case 'v':
        literal_ += '\v';
        break;
      case '\\':
        literal_ += '\\';
        break;
      default:
        if (is_ascii_letter(c)) throw RegexError(std::string("bad escape \\") + c);
        // Unknown non-letter escapes stay as written, backslash included.
        literal_ += '\\';
        literal_ += c;
    }
    return i + 1;
  }

  std::size_t group_by_name(std::string_view text, std::size_t i) {
    if (i >= text.size() || text[i] != '<') throw RegexError("missing <");
    std::size_t close = text.find('>', i + 1);
    if (close == std::string_view::npos) throw RegexError("missing >, unterminated name");
    std::string name(text.substr(i + 1, close - i - 1));
    if (name.empty()) throw RegexError("missing group name");
    if (is_identifier(name)) {
      for (const auto& [n, index] : names_) {
        if (n == name) {
          add_group(index);
          return close + 1;
        }
      }
      throw RegexError("unknown group name '" + name + "'");
    }
    std::size_t index = 0;
    for (char ch : name) {
      if (!is_digit(ch) || index > 100000) {
        throw RegexError("bad character in group name '" + name + "'");
      }
      index = index * 10 + static_cast<std::size_t>(ch - '0');
    }
    add_group(index);
    return close + 1;
  }

  static uint32_t octal(std::string_view digits) {
    uint32_t value = 0;
    for (char d : digits) value = value * 8 + static_cast<uint32_t>(d - '0');
    return value;
  }

  void add_group(std::size_t index) {
    if (index > groups_) throw RegexError("invalid group reference " + std::to_string(index));
    flush();
    pieces_.push_back({"", index});
  }

  void flush() {
    if (literal_.empty()) return;
    pieces_.push_back({std::move(literal_), std::nullopt});
    literal_.clear();
  }

  std::size_t groups_;
  const Names& names_;
  std::string literal_;
  std::vector<TemplatePiece> pieces_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// RegexMatch

RegexMatch::RegexMatch(std::string_view subject, std::vector<Span> spans, Names names)
    : subject_(subject), spans_(std::move(spans)), names_(std::move(names)) {}

std::string RegexMatch::group(std::size_t index) const {
  if (index >= spans_.size()) throw std::out_of_range("no such group");
  const auto& span = spans_[index];
  if (!span) return {};
  return std::string(subject_.substr(span->first, span->second - span->first));
}

std::string RegexMatch::group(std::string_view name) const {
  for (const auto& [n, index] : names_) {
    if (n == name) return group(index);
  }
  throw std::out_of_range("no such group");
}

bool RegexMatch::has_group(std::size_t index) const {
  return index < spans_.size() && spans_[index].has_value();
}

std::size_t RegexMatch::start(std::size_t index) const {
  if (index >= spans_.size()) throw std::out_of_range("no such group");
  return spans_[index] ? spans_[index]->first : std::string::npos;
}

std::size_t RegexMatch::end(std::size_t index) const {
  if (index >= spans_.size()) throw std::out_of_range("no such group");
  return spans_[index] ? spans_[index]->second : std::string::npos;
}

std::size_t RegexMatch::group_count() const { return spans_.empty() ? 0 : spans_.size() - 1; }

// ---------------------------------------------------------------------------------------------
// Regex

struct Regex::Impl {
  std::string pattern;
  uint32_t options = 0;
  CodePtr unanchored;
  // Anchoring at match time would make PCRE2 leave the JIT, so the anchored forms are compiled
  // separately, on first use.
  mutable std::once_flag anchored_once;
  mutable CodePtr anchored;
  mutable std::once_flag full_once;
  mutable CodePtr full;
  Names names;
  std::size_t groups = 0;

  const pcre2_code* anchored_code() const {
    std::call_once(anchored_once,
                   [this] { anchored = compile(pattern, options | PCRE2_ANCHORED); });
    return anchored.get();
  }
  const pcre2_code* full_code() const {
    std::call_once(full_once, [this] {
      full = compile(pattern, options | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    });
    return full.get();
  }

  // One match attempt; nullopt on no match and on any matching error (match limits, and so on).
  std::optional<RegexMatch> run(const pcre2_code* code, pcre2_match_data* data,
                                std::string_view subject, std::size_t pos, uint32_t flags) const {
    if (pos > subject.size()) return std::nullopt;
    pcre2_match_context* context = thread_match_context(subject.size() - pos);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                         flags, data, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                       flags | PCRE2_NO_JIT, data, context);
    }
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    std::vector<Span> spans(groups + 1);
    for (std::size_t i = 0; i <= groups && i < pcre2_get_ovector_count(data); ++i) {
      if (ovector[2 * i] == PCRE2_UNSET) continue;
      spans[i] = std::make_pair(static_cast<std::size_t>(ovector[2 * i]),
                                static_cast<std::size_t>(ovector[2 * i + 1]));
    }
    return RegexMatch(subject, std::move(spans), names);
  }

  std::optional<RegexMatch> once(const pcre2_code* code, std::string_view subject,
                                 std::size_t pos) const {
    MatchDataPtr data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) throw std::bad_alloc();
    return run(code, data.get(), subject, pos, 0);
  }

  // Calls `each` for every match left to right, at most `count` times (0: no limit). After an
  // empty match the next one may not be empty at the same place, so a scan always moves on.
  template <class F>
  void scan(std::string_view subject, std::size_t count, F&& each) const {
    MatchDataPtr data(pcre2_match_data_create_from_pattern(unanchored.get(), nullptr));
    if (!data) throw std::bad_alloc();
    std::size_t pos = 0;
    bool must_advance = false;
    for (std::size_t n = 0; count == 0 || n < count; ++n) {
      auto m = run(unanchored.get(), data.get(), subject, pos,
                   must_advance ? PCRE2_NOTEMPTY_ATSTART : 0);
      if (!m) break;
      must_advance = m->start() == m->end();
      pos = m->end();
      each(*m);
    }
  }
};

namespace {
uint32_t compile_options(const RegexOptions& o) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (o.ignore_case) options |= PCRE2_CASELESS;
  if (o.multiline) options |= PCRE2_MULTILINE;
  if (o.dotall) options |= PCRE2_DOTALL;
  if (o.verbose) options |= PCRE2_EXTENDED;
  return options;
}
}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options)
    : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  impl_->pattern = pattern_;
  impl_->options = compile_options(options);
  impl_->unanchored = compile(pattern, impl_->options);
  impl_->names = read_names(impl_->unanchored.get());
  uint32_t groups = 0;
  pcre2_pattern_info(impl_->unanchored.get(), PCRE2_INFO_CAPTURECOUNT, &groups);
  impl_->groups = groups;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t pos) const {
  return impl_->once(impl_->unanchored.get(), subject, pos);
}

std::optional<RegexMatch> Regex::match(std::string_view subject, std::size_t pos) const {
  return impl_->once(impl_->anchored_code(), subject, pos);
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
  return impl_->once(impl_->full_code(), subject, 0);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  impl_->scan(subject, 0, [&](const RegexMatch& m) { out.push_back(m); });
  return out;
}

std::string Regex::sub(std::string_view replacement, std::string_view subject,
                       std::size_t count) const {
  Template tpl(replacement, impl_->groups, impl_->names);
  return sub(
      [&](const RegexMatch& m) {
        std::string piece;
        tpl.expand(m, piece);
        return piece;
      },
      subject, count);
}

std::string Regex::sub(const std::function<std::string(const RegexMatch&)>& fn,
                       std::string_view subject, std::size_t count) const {
  std::string out;
  std::size_t last = 0;
  impl_->scan(subject, count, [&](const RegexMatch& m) {
    out.append(subject.substr(last, m.start() - last));
    out.append(fn(m));
    last = m.end();
  });
  out.append(subject.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  impl_->scan(subject, 0, [&](const RegexMatch& m) {
    out.emplace_back(subject.substr(last, m.start() - last));
    for (std::size_t g = 1; g <= m.group_count(); ++g) out.push_back(m.group(g));
    last = m.end();
  });
  out.emplace_back(subject.substr(last));
  return out;
}

std::string regex_escape(std::string_view text) {
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace praxo::support
