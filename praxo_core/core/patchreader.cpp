#include "praxo_core/core/patchreader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "praxo_core/support/unified_diff.hpp"
#include "praxo_core/support/utf8.hpp"
#include "praxo_core/support/wildcard.hpp"

namespace praxo::core::patchreader {

namespace models = praxo::core::models;
using praxo::support::LineCursor;

DiffDecodeError::~DiffDecodeError() = default;

namespace {

constexpr std::string_view kGitHeader = "diff --git ";
constexpr std::string_view kDevNull = "/dev/null";
// A byte-order mark that an editor put before the first line would hide the first header.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "Binary files X and Y differ" (a trailing carriage return allowed): the two names.
std::optional<std::pair<std::string_view, std::string_view>> binary_marker(std::string_view line) {
  constexpr std::string_view kHead = "Binary files ";
  constexpr std::string_view kTail = " differ";
  line = drop_cr(line);
  if (line.size() < kHead.size() + kTail.size() + 7 || line.substr(0, kHead.size()) != kHead ||
      line.substr(line.size() - kTail.size()) != kTail) {
    return std::nullopt;
  }
  const std::string_view middle =
      line.substr(kHead.size(), line.size() - kHead.size() - kTail.size());
  const std::size_t at = middle.find(" and ", 1);
  if (at == std::string_view::npos || at + 5 >= middle.size()) return std::nullopt;
  return std::pair{middle.substr(0, at), middle.substr(at + 5)};
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A name as git writes it: C-quoted when it holds unusual bytes, bare otherwise.
std::string read_name(std::string_view name) {
  name = trim(name);
  if (!name.empty() && name.front() == '"') {
    if (auto unquoted = detail::unquote_c_path(name)) return *std::move(unquoted);
  }
  return std::string(name);
}

// Everything one file section says about itself, gathered line by line; the text is only cut
// into the record's strings when the section ends.
class Section {
 public:
  // git: the section starts at a "diff --git" line; otherwise at a "---" line of a plain diff.
  Section(std::string_view text, bool git) : text_(text), git_(git) {}

  void header_line(std::string_view line) { git_header_ = line; }

  void feed(std::string_view line, std::size_t offset) {
    if (!in_hunks_) {
      if (starts_with(line, "@@")) {
        in_hunks_ = true;
        diff_start_ = offset;
        start_hunk(line);
        return;
      }
      read_extended_header(line);
      return;
    }
    const char first = line.empty() ? '\0' : line.front();
    if (first == '@' && starts_with(line, "@@")) {
      start_hunk(line);
    } else if (old_left_ > 0 || new_left_ > 0) {
      count_hunk_line(first);
    } else if (first == '+') {
      if (!starts_with(line, "+++")) ++additions_;
    } else if (first == '-') {
      if (!starts_with(line, "---")) ++deletions_;
    } else if (first == 'B' && binary_marker(line)) {
      binary_ = true;
    }
  }

  // The record, once the section ends at `end`.
  models::FileChange finish(std::size_t end) const {
    models::FileChange change;
    if (binary_) {
      change.file_path = binary_path();
      change.change_type = "binary";
      change.diff = "[binary]";
    } else {
      path_and_type(change);
      if (in_hunks_) change.diff.assign(text_.substr(diff_start_, end - diff_start_));
      change.additions = additions_;
      change.deletions = deletions_;
    }
    change.language = detect_language(change.file_path);
    return change;
  }

  // Plain diffs: a section that has not reached its hunks yet still takes header lines.
  [[nodiscard]] bool in_counted_range() const { return old_left_ > 0 || new_left_ > 0; }

 private:
  void read_extended_header(std::string_view line) {
    if (line.empty()) return;
    switch (line.front()) {
      case '-':
        if (starts_with(line, "--- ")) old_line_ = line.substr(4), seen_old_ = true;
        break;
      case '+':
        if (starts_with(line, "+++ ")) new_line_ = line.substr(4), seen_new_ = true;
        break;
      case 'r':
        if (starts_with(line, "rename to ")) moved_to_ = line.substr(10);
        break;
      case 'c':
        if (starts_with(line, "copy to ")) moved_to_ = line.substr(8);
        break;
      case 'n':
        if (starts_with(line, "new file mode")) new_file_ = true;
        break;
      case 'd':
        if (starts_with(line, "deleted file mode")) deleted_file_ = true;
        break;
      case 'B':
        if (auto names = binary_marker(line)) binary_ = true, binary_names_ = *names;
        break;
      case 'G':
        if (drop_cr(line) == "GIT binary patch") binary_ = true;
        break;
      default:
        break;
    }
  }

  // Inside a hunk's declared range the first character alone says what a line is, so content
  // that begins with "++" or "--" is counted as the added or removed line it is.
  void count_hunk_line(char first) {
    switch (first) {
      case '+':
        ++additions_;
        new_left_ = std::max<int64_t>(new_left_ - 1, 0);
        break;
      case '-':
        ++deletions_;
        old_left_ = std::max<int64_t>(old_left_ - 1, 0);
        break;
      case '\\':
        break;
      default:
        old_left_ = std::max<int64_t>(old_left_ - 1, 0);
        new_left_ = std::max<int64_t>(new_left_ - 1, 0);
        break;
    }
  }

  void start_hunk(std::string_view line) {
    const auto header = support::parse_hunk_header(line);
    old_left_ = header ? header->old_count : 0;
    new_left_ = header ? header->new_count : 0;
  }

  // Whether the section's names carry git's a/ and b/ prefixes: always for a plain diff's
  // header pair (the old rule), and for a git section when its header line shows them.
  [[nodiscard]] bool prefixed() const {
    if (!git_) return true;
    const std::string_view rest = git_header_.substr(kGitHeader.size());
    return starts_with(rest, "a/") || starts_with(rest, "\"a/");
  }

  [[nodiscard]] std::string strip(std::string path) const {
    return prefixed() ? detail::strip_ab_prefix(path) : path;
  }

  [[nodiscard]] std::string file_line_path(std::string_view rest) const {
    if (!git_) {
      // A plain diff may follow the name with a tab and a time stamp.
      const std::string_view name = rest.substr(0, rest.find('\t'));
      if (!trim(name).empty()) rest = name;
    }
    return read_name(rest);
  }

  // old: the name on the header's first side, else its second side.
  [[nodiscard]] std::string header_path(bool old) const {
    if (!git_) return {};
    if (!old && !moved_to_.empty()) return read_name(moved_to_);
    const auto names = detail::split_header_names(drop_cr(git_header_.substr(kGitHeader.size())));
    if (!names) return detail::extract_file_path_from_header(git_header_);
    const std::string& name = old ? names->first : names->second;
    return std::string(trim(strip(name)));
  }

  [[nodiscard]] std::string binary_path() const {
    if (git_) return header_path(false);
    if (!binary_names_.second.empty()) {
      const std::string second = read_name(binary_names_.second);
      return strip(second == kDevNull ? read_name(binary_names_.first) : second);
    }
    // A plain section whose marker came after its name lines.
    const std::string new_path = seen_new_ ? file_line_path(new_line_) : std::string();
    if (!new_path.empty() && new_path != kDevNull) return strip(new_path);
    return seen_old_ ? strip(file_line_path(old_line_)) : std::string();
  }

  void path_and_type(models::FileChange& change) const {
    const std::string old_path = seen_old_ ? file_line_path(old_line_) : std::string();
    const std::string new_path = seen_new_ ? file_line_path(new_line_) : std::string();
    bool old_side = false;
    if (!seen_old_ && !seen_new_) {
      change.change_type = new_file_ ? "added" : deleted_file_ ? "deleted" : "modified";
      old_side = deleted_file_ && !new_file_;
    } else if (seen_new_ && new_path == kDevNull) {
      change.change_type = "deleted";
      change.file_path = seen_old_ ? strip(old_path) : std::string();
      old_side = true;
    } else if (seen_old_ && old_path == kDevNull) {
      change.change_type = "added";
      change.file_path = seen_new_ ? strip(new_path) : std::string();
    } else {
      change.change_type = "modified";
      change.file_path = seen_new_ ? strip(new_path) : std::string();
    }
    // A section whose name lines are missing or cut still names its file from the header.
    if (change.file_path.empty()) change.file_path = header_path(old_side);
  }

  std::string_view text_;
  bool git_;
  std::string_view git_header_;
  bool in_hunks_ = false;
  std::size_t diff_start_ = 0;
  std::string_view old_line_, new_line_, moved_to_;
  bool seen_old_ = false, seen_new_ = false;
  bool new_file_ = false, deleted_file_ = false, binary_ = false;
  std::pair<std::string_view, std::string_view> binary_names_;
  int64_t additions_ = 0, deletions_ = 0;
  int64_t old_left_ = 0, new_left_ = 0;
};

bool is_git_header(std::string_view line) {
  return !line.empty() && line.front() == 'd' && starts_with(line, kGitHeader);
}

bool has_git_header(std::string_view text) {
  std::size_t pos = 0;
  while ((pos = text.find(kGitHeader, pos)) != std::string_view::npos) {
    if (pos == 0 || text[pos - 1] == '\n') return true;
    pos += kGitHeader.size();
  }
  return false;
}

// git's format: a section per "diff --git" line; text before the first one belongs to none.
void parse_git_sections(std::string_view text, std::vector<models::FileChange>& out) {
  LineCursor cursor(text);
  std::optional<Section> section;
  std::string_view line;
  std::size_t offset = 0;
  while (cursor.next(line, offset)) {
    if (is_git_header(line)) {
      if (section) out.push_back(section->finish(offset));
      section.emplace(text, true);
      section->header_line(line);
    } else if (section) {
      section->feed(line, offset);
    }
  }
  if (section) out.push_back(section->finish(text.size()));
}

// Whether the line after the one `cursor` will return next starts a hunk.
bool hunk_header_after_next(LineCursor cursor) {
  std::string_view skipped;
  std::size_t offset = 0;
  return cursor.next(skipped, offset) && support::parse_hunk_header(cursor.peek()).has_value();
}

// A plain unified diff: a section per "---" line that a "+++" line follows, outside any hunk's
// declared range, and one per lone "Binary files … differ" line. Inside a range such a pair
// may be a removed and an added line, unless a hunk header follows it: no hunk line begins
// with "@@" or "B", so those mean the hunk before was cut short, and the next file must not
// be swallowed by it.
void parse_plain_sections(std::string_view text, std::vector<models::FileChange>& out) {
  LineCursor cursor(text);
  std::optional<Section> section;
  std::string_view line;
  std::size_t offset = 0;
  while (cursor.next(line, offset)) {
    const bool in_range = section && section->in_counted_range();
    const bool pair = starts_with(line, "--- ") && starts_with(cursor.peek(), "+++ ") &&
                      (!in_range || hunk_header_after_next(cursor));
    const bool binary = !line.empty() && line.front() == 'B' && binary_marker(line);
    if (pair || binary) {
      if (section) out.push_back(section->finish(offset));
      section.emplace(text, false);
    }
    if (section) section->feed(line, offset);
  }
  if (section) out.push_back(section->finish(text.size()));
}

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

[[noreturn]] void throw_read_error(const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(),
                          "cannot read diff file '" + path.string() + "'");
}

// The offset of the first byte at or after `pos` that is not ASCII, or npos; eight at a time.
std::size_t find_non_ascii(std::string_view s, std::size_t pos) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (pos + 8 <= s.size()) {
    uint64_t word = 0;
    std::memcpy(&word, s.data() + pos, 8);
    if (word & kHighBits) break;
    pos += 8;
  }
  for (; pos < s.size(); ++pos) {
    if (static_cast<unsigned char>(s[pos]) >= 0x80) return pos;
  }
  return std::string_view::npos;
}

// The start of the first line of `lines` that is not UTF-8, or npos. Source text is mostly
// ASCII, so only the lines around non-ASCII bytes go through the full check.
std::size_t find_invalid_line(std::string_view lines) {
  std::size_t pos = 0;
  while ((pos = find_non_ascii(lines, pos)) != std::string_view::npos) {
    const std::size_t nl_before = lines.rfind('\n', pos);
    const std::size_t start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    std::size_t end = lines.find('\n', pos);
    if (end == std::string_view::npos) end = lines.size();
    if (!support::utf8::is_valid(lines.substr(start, end - start))) return start;
    pos = end;
  }
  return std::string_view::npos;
}

// The number of the line that starts at byte `offset` of the file (error reports only).
std::size_t line_number_at(const std::filesystem::path& path, uint64_t offset) {
  FilePtr file(std::fopen(path.c_str(), "rb"), &std::fclose);
  std::size_t line = 1;
  std::string block(std::size_t{1} << 16, '\0');
  while (file && offset > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(offset, block.size()));
    const std::size_t got = std::fread(block.data(), 1, want, file.get());
    if (got == 0) break;
    line += static_cast<std::size_t>(std::count(block.begin(), block.begin() + got, '\n'));
    offset -= got;
  }
  return line;
}

// Reads a diff file block by block into one buffer: checks each run of whole lines for UTF-8,
// turns CR LF into LF in place, and hands every run of complete sections to the parser as soon
// as the next section's header arrives, so the buffer holds about one section and one block.
class DiffFileReader {
 public:
  explicit DiffFileReader(std::filesystem::path path) : path_(std::move(path)) {}

  std::vector<models::FileChange> read() {
    FilePtr file(std::fopen(path_.c_str(), "rb"), &std::fclose);
    if (!file) throw_read_error(path_);
    for (;;) {
      const std::size_t old_size = buf_.size();
      buf_.resize(old_size + kBlockSize);
      const std::size_t got = std::fread(buf_.data() + old_size, 1, kBlockSize, file.get());
      buf_.resize(old_size + got);
      if (std::ferror(file.get())) throw_read_error(path_);
      const bool at_end = got < kBlockSize;
      if (raw_offset_ == 0 && buf_.starts_with(kByteOrderMark)) {
        buf_.erase(0, kByteOrderMark.size());
        raw_offset_ = kByteOrderMark.size();
      }
      take_complete_lines(at_end);
      if (at_end) break;
    }
    finish();
    return std::move(records_);
  }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

  // No UTF-8 sequence and no CR LF spans a line feed, so a line can be checked and normalised
  // as soon as its line feed has arrived.
  void take_complete_lines(bool at_end) {
    std::size_t upto = buf_.size();
    if (!at_end) {
      const std::size_t nl = buf_.rfind('\n');
      upto = nl == std::string::npos || nl < checked_ ? checked_ : nl + 1;
    }
    if (upto == checked_) return;
    const std::string_view lines = std::string_view(buf_).substr(checked_, upto - checked_);
    if (const std::size_t bad = find_invalid_line(lines); bad != std::string_view::npos) {
      throw DiffDecodeError("diff file '" + path_.string() + "' is not valid UTF-8 (line " +
                            std::to_string(line_number_at(path_, raw_offset_ + bad)) + ")");
    }
    raw_offset_ += lines.size();
    const std::size_t end = drop_cr_before_lf(checked_, upto);
    if (end != upto) buf_.erase(end, upto - end);
    checked_ = end;
    hand_over_complete_sections();
  }

  // Compacts [from, to) in place without the CR of each CR LF; returns the new end.
  std::size_t drop_cr_before_lf(std::size_t from, std::size_t to) {
    std::size_t cr = buf_.find("\r\n", from);
    if (cr == std::string::npos || cr >= to) return to;
    std::size_t write = cr;
    std::size_t read = cr;
    while (read < to) {
      if (buf_[read] == '\r' && read + 1 < to && buf_[read + 1] == '\n') ++read;
      buf_[write++] = buf_[read++];
    }
    return write;
  }

  // Finds the last section header among the checked lines not yet examined; everything before
  // it is a run of complete sections (plus, the first time, text before the first section).
  void hand_over_complete_sections() {
    const std::string_view text = std::string_view(buf_).substr(0, checked_);
    std::size_t last_header = std::string_view::npos;
    std::size_t pos = examined_;
    while (pos < text.size()) {
      if (is_git_header(text.substr(pos, kGitHeader.size()))) last_header = pos;
      const auto* nl =
          static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
      pos = nl ? static_cast<std::size_t>(nl - text.data()) + 1 : text.size();
    }
    examined_ = pos;
    if (last_header == std::string_view::npos) return;
    git_ = true;
    if (last_header == 0) return;
    parse_git_sections(text.substr(0, last_header), records_);
    buf_.erase(0, last_header);
    checked_ -= last_header;
    examined_ -= last_header;
  }

  void finish() {
    const std::string_view text(buf_);
    if (git_ || has_git_header(text)) {
      parse_git_sections(text, records_);
    } else {
      parse_plain_sections(text, records_);
    }
    buf_.clear();
  }

  std::filesystem::path path_;
  // [0, checked_): checked text from the last section header on; then raw bytes of an
  // unfinished line.
  std::string buf_;
  std::size_t checked_ = 0;
  std::size_t examined_ = 0;  // line starts before it were looked at for section headers
  uint64_t raw_offset_ = 0;   // file offset of buf_[checked_]
  bool git_ = false;
  std::vector<models::FileChange> records_;
};

}  // namespace

std::vector<models::FileChange> parse_diff(std::string_view raw_diff) {
  if (raw_diff.starts_with(kByteOrderMark)) raw_diff.remove_prefix(kByteOrderMark.size());
  std::vector<models::FileChange> out;
  if (trim(raw_diff).empty()) return out;
  if (has_git_header(raw_diff)) {
    parse_git_sections(raw_diff, out);
  } else {
    parse_plain_sections(raw_diff, out);
  }
  return out;
}

std::vector<models::FileChange> parse_diff_file(const std::filesystem::path& path) {
  return DiffFileReader(path).read();
}

std::string detect_language(std::string_view file_path) {
  const std::string_view name = detail::base_name(file_path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "unknown";
  std::string extension(name.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const auto& [ext, language] : EXTENSION_TO_LANGUAGE) {
    if (ext == extension) return std::string(language);
  }
  return "unknown";
}

FilteredChanges filter_changes(std::vector<models::FileChange> changes,
                               const std::vector<std::string>& ignore_patterns,
                               int64_t max_lines_changed) {
  FilteredChanges result;
  for (auto& change : changes) {
    const int64_t lines_changed = change.additions + change.deletions;
    const std::string_view base = detail::base_name(change.file_path);
    const bool ignored =
        std::any_of(ignore_patterns.begin(), ignore_patterns.end(), [&](const std::string& p) {
          return support::wildcard_match(p, change.file_path) || support::wildcard_match(p, base);
        });
    if (ignored || lines_changed > max_lines_changed) {
      result.excluded.push_back(std::move(change));
    } else {
      result.included.push_back(std::move(change));
    }
  }
  return result;
}

namespace detail {

std::string strip_ab_prefix(std::string_view path) {
  if (starts_with(path, "a/") || starts_with(path, "b/")) path.remove_prefix(2);
  return std::string(path);
}

std::string extract_file_path_from_header(std::string_view header_line) {
  const std::size_t at = header_line.find(" b/");
  if (at != std::string_view::npos) return std::string(trim(header_line.substr(at + 3)));
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < header_line.size()) {
    while (pos < header_line.size() && is_blank(header_line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < header_line.size() && !is_blank(header_line[pos])) ++pos;
    if (pos > start) words.push_back(header_line.substr(start, pos - start));
  }
  if (words.size() >= 4) return strip_ab_prefix(words.back());
  return "unknown";
}

std::optional<std::string> unquote_c_path(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"') return std::nullopt;  // a quote inside must be escaped
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i + 1 >= quoted.size()) return std::nullopt;
    const char e = quoted[i];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default: {
        // Three octal digits, one byte; a path never holds a NUL byte.
        if (i + 3 >= quoted.size()) return std::nullopt;
        int value = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          const char d = quoted[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          value = value * 8 + (d - '0');
        }
        if (value == 0 || value > 0xFF) return std::nullopt;
        out.push_back(static_cast<char>(value));
        i += 2;
        break;
      }
    }
  }
  return out;
}

namespace {

// The end of the quoted name that starts `s` (one past its closing quote), or npos.
std::size_t quoted_end(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_header_names(std::string_view rest) {
  using Names = std::pair<std::string, std::string>;
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '"') {
    const std::size_t end = quoted_end(rest);
    if (end == std::string_view::npos || end + 1 >= rest.size() || rest[end] != ' ') {
      return std::nullopt;
    }
    auto first = unquote_c_path(rest.substr(0, end));
    if (!first) return std::nullopt;
    return Names{*std::move(first), read_name(rest.substr(end + 1))};
  }
  if (rest.back() == '"') {
    // A bare first name and a quoted second one: the second starts at the blank and quote
    // from which the rest reads as exactly one quoted name.
    for (std::size_t at = rest.find(" \""); at != std::string_view::npos;
         at = rest.find(" \"", at + 1)) {
      if (auto second = unquote_c_path(rest.substr(at + 1))) {
        return Names{std::string(rest.substr(0, at)), *std::move(second)};
      }
    }
  }
  // The same name on both sides, the usual case: "a/N b/N" or, without prefixes, "N N".
  const std::size_t n = rest.size();
  if (starts_with(rest, "a/") && n >= 5 && (n - 5) % 2 == 0) {
    const std::size_t len = (n - 5) / 2;
    if (rest.substr(2 + len, 3) == " b/" && rest.substr(2, len) == rest.substr(5 + len)) {
      return Names{std::string(rest.substr(0, 2 + len)), std::string(rest.substr(3 + len))};
    }
  }
  if (n % 2 == 1) {
    const std::size_t len = n / 2;
    if (rest[len] == ' ' && rest.substr(0, len) == rest.substr(len + 1)) {
      return Names{std::string(rest.substr(0, len)), std::string(rest.substr(len + 1))};
    }
  }
  // Different names (a move): at the first " b/" with prefixes, else at the only blank.
  if (starts_with(rest, "a/")) {
    const std::size_t at = rest.find(" b/");
    if (at != std::string_view::npos) {
      return Names{std::string(rest.substr(0, at)), std::string(rest.substr(at + 1))};
    }
  }
  const std::size_t blank = rest.find(' ');
  if (blank != std::string_view::npos && rest.find(' ', blank + 1) == std::string_view::npos) {
    return Names{std::string(rest.substr(0, blank)), std::string(rest.substr(blank + 1))};
  }
  return std::nullopt;
}

std::string_view base_name(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty() && last != ".") return last;
    if (slash == std::string_view::npos) return {};
    path = path.substr(0, slash);
  }
  return {};
}

}  // namespace detail

}  // namespace praxo::core::patchreader
