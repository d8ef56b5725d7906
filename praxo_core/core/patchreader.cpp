#include "praxo_core/core/patchreader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/process.hpp"
#include "praxo_core/support/revision.hpp"
#include "praxo_core/support/unified_diff.hpp"
#include "praxo_core/support/utf8.hpp"
#include "praxo_core/support/wildcard.hpp"

namespace praxo::core::patchreader {

namespace models = praxo::core::models;
using praxo::support::LineCursor;

namespace {

constexpr std::string_view kGitHeader = "diff --git ";
constexpr std::string_view kDevNull = "/dev/null";
// A byte-order mark that an editor put before the first line would hide the first header.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

const support::Logger& module_logger() {
  static const support::Logger& lg = support::logger("praxo_core.core.patchreader");
  return lg;
}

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

// A name as git writes it: C-quoted when it holds unusual bytes, bare otherwise. Blanks at
// either end belong to the name.
std::string read_name(std::string_view name) {
  if (!name.empty() && name.front() == '"') {
    if (auto unquoted = detail::unquote_c_path(name)) return *std::move(unquoted);
  }
  return std::string(name);
}

// The name of a "---" or "+++" line (the text after those four characters). It ends at a tab:
// git puts one after a name holding a blank, diff(1) one before its time stamp, and a name
// that holds a tab itself is always quoted.
std::string name_line_name(std::string_view rest) {
  rest = drop_cr(rest);
  return read_name(rest.substr(0, rest.find('\t')));
}

// The two names of one file without their side prefixes, when they carry one each: the same
// path below two different first folders ("a/x" and "b/x", "b/x" and "a/x" in a reversed diff,
// "i/x" and "w/x", or any chosen pair).
std::optional<std::pair<std::string_view, std::string_view>> without_prefix_pair(
    std::string_view old_name, std::string_view new_name) {
  const std::size_t old_slash = old_name.find('/');
  const std::size_t new_slash = new_name.find('/');
  if (old_slash == std::string_view::npos || new_slash == std::string_view::npos ||
      old_slash == 0 || new_slash == 0) {
    return std::nullopt;
  }
  const std::string_view old_rest = old_name.substr(old_slash + 1);
  const std::string_view new_rest = new_name.substr(new_slash + 1);
  if (old_rest.empty() || old_rest != new_rest ||
      old_name.substr(0, old_slash) == new_name.substr(0, new_slash)) {
    return std::nullopt;
  }
  return std::pair{old_rest, new_rest};
}

// The path a pair of names stands for. Identical names carry no prefix; a prefix pair is
// dropped; names that do not pair up (one side /dev/null, a hand-made diff) lose git's usual
// a/ or b/ only. `old_side` picks the name before the change.
std::string pick_name(const std::string& old_name, const std::string& new_name, bool old_side) {
  if (old_name == new_name) return old_side ? old_name : new_name;
  if (auto bare = without_prefix_pair(old_name, new_name)) {
    return std::string(old_side ? bare->first : bare->second);
  }
  return detail::strip_ab_prefix(old_side ? old_name : new_name);
}

struct ParseOptions {
  // A diff file's CR LF line ends read as LF: the records' texts hold LF only.
  bool lf_line_ends = false;
  // The text lies in the file reader's own buffer, whose pages may go back once copied.
  bool release_copied = false;
  // What keeps the text alive, when records may view it instead of copying it (null: copy).
  std::shared_ptr<const void> owner;
};

// Asks for the next `size` bytes of room after what `out` holds (its capacity reserved). A page
// of fresh memory costs a fault when it is first written, and on a virtual machine a fault costs
// more than copying the page; a large text asks for its whole pages in one call. Only pages
// inside the string's own allocation are asked for, and a kernel that cannot do it leaves them
// to be faulted as usual.
void populate_room(std::string& out, std::size_t size) {
  constexpr std::size_t kAskFrom = std::size_t{256} << 10;
  if (size < kAskFrom) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + size) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
#endif
}

// Appends `text` with every CR LF as LF (a lone CR stays: it is content, as git reads it).
void append_lf(std::string& out, std::string_view text) {
  const char* from = text.data();
  const char* const end = from + text.size();
  for (const auto* cr = static_cast<const char*>(std::memchr(from, '\r', text.size())); cr;
       cr = static_cast<const char*>(std::memchr(cr + 1, '\r', end - cr - 1))) {
    if (cr + 1 < end && cr[1] == '\n') {
      out.append(from, cr);
      from = cr + 1;
    }
  }
  out.append(from, end);
}

// Hands the whole pages inside `copied` back to the system; they read as zeros afterwards.
void give_back(std::string_view copied) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(copied.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + copied.size()) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Copies a file's hunks into its record. Out of the reader's buffer a large text is copied a
// stretch at a time, each stretch's pages going back once copied, so that a diff of one huge
// file is not held twice.
void copy_hunks(std::string& out, std::string_view text, const ParseOptions& options) {
  constexpr std::size_t kStretch = std::size_t{8} << 20;
  out.reserve(text.size());
  const bool release = options.release_copied && text.size() > kStretch;
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t end = release ? std::min(text.size(), done + kStretch) : text.size();
    // A CR LF pair stays within one stretch, so that it is read as LF.
    if (end < text.size() && text[end - 1] == '\r') ++end;
    const std::string_view piece = text.substr(done, end - done);
    populate_room(out, piece.size());
    if (options.lf_line_ends) {
      append_lf(out, piece);
    } else {
      out.append(piece);
    }
    if (release) give_back(piece);
    done = end;
  }
}

// Everything one file section says about itself, gathered line by line; the text is only cut
// into the record's strings when the section ends. Like git, a section's hunks end where the
// last hunk's declared line counts are used up: what follows (a mail signature, the next
// message of a mailbox) belongs to no file.
class Section {
 public:
  // git: the section starts at a "diff --git" line; otherwise at a "---" line of a plain diff.
  Section(std::string_view text, std::size_t start, bool git, const ParseOptions& options)
      : text_(text), start_(start), git_(git), options_(options) {}

  void header_line(std::string_view line) { git_header_ = line; }

  void feed(std::string_view line, std::size_t offset) {
    const std::size_t line_end = std::min(offset + line.size() + 1, text_.size());
    if (line.starts_with("@@")) {
      if (!in_hunks_) diff_start_ = offset;
      in_hunks_ = true;
      start_hunk(line, line_end);
    } else if (!in_hunks_) {
      read_extended_header(line);
    } else if (open_) {
      count_hunk_line(line, line_end);
    } else {
      // After a hunk's last line only git's marker of a missing final line break belongs to it.
      if (marker_may_follow_ && line.starts_with("\\ ")) hunks_end_ = line_end;
      marker_may_follow_ = false;
    }
  }

  // The record, once the section ends at `end`.
  models::FileChange finish(std::size_t end) const {
    if (in_hunks_ && !open_ && hunks_end_ != std::string_view::npos) end = hunks_end_;
    models::FileChange change;
    if (binary_) {
      change.file_path = git_ ? git_name(false) : plain_binary_path();
      change.change_type = "binary";
      change.diff = "[binary]";
    } else {
      path_and_type(change);
      if (!support::utf8::is_valid(text_.substr(start_, end - start_)))
        return undecodable(std::move(change));
      if (in_hunks_) change.diff = hunk_text(text_.substr(diff_start_, end - diff_start_));
      change.additions = additions_;
      change.deletions = deletions_;
    }
    change.language = detect_language(change.file_path);
    return change;
  }

  // Plain diffs: whether a "---"/"+++" pair may still be a removed and an added line.
  [[nodiscard]] bool in_counted_range() const { return open_ && !unbounded_; }

 private:
  // A view into the diff file's buffer where it reads as it stands, else a copy of its own (a
  // parsed string the caller keeps; CR LF line ends to be read as LF).
  [[nodiscard]] support::SharedText hunk_text(std::string_view hunks) const {
    const bool crlf =
        options_.lf_line_ends && std::memchr(hunks.data(), '\r', hunks.size()) != nullptr;
    if (options_.owner && !crlf) return {options_.owner, hunks};
    std::string copy;
    copy_hunks(copy, hunks, options_);
    return copy;
  }

  // A file whose text is not UTF-8 (Latin-1 test data, say) cannot go to a reviewer as text;
  // it is left out like a binary file, and the rest of the diff is still read.
  static models::FileChange undecodable(models::FileChange change) {
    module_logger().warning("Diff of %s is not valid UTF-8; treating it as a binary file",
                            change.file_path);
    change.change_type = "binary";
    change.diff = "[binary]";
    change.additions = change.deletions = 0;
    change.language = detect_language(change.file_path);
    return change;
  }

  void read_extended_header(std::string_view line) {
    if (line.empty()) return;
    switch (line.front()) {
      case '-':
        if (line.starts_with("--- ")) old_line_ = line.substr(4), seen_old_ = true;
        break;
      case '+':
        if (line.starts_with("+++ ")) new_line_ = line.substr(4), seen_new_ = true;
        break;
      case 'r':
        if (line.starts_with("rename from ")) moved_from_ = renamed_from_ = line.substr(12);
        if (line.starts_with("rename to ")) moved_to_ = line.substr(10);
        break;
      case 'c':
        if (line.starts_with("copy from ")) moved_from_ = line.substr(10);
        if (line.starts_with("copy to ")) moved_to_ = line.substr(8);
        break;
      case 'n':
        if (line.starts_with("new file mode")) new_file_ = true;
        break;
      case 'd':
        if (line.starts_with("deleted file mode")) deleted_file_ = true;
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

  void start_hunk(std::string_view line, std::size_t line_end) {
    const auto header = support::parse_hunk_header(line);
    old_left_ = header ? header->old_count : 0;
    new_left_ = header ? header->new_count : 0;
    // A malformed header declares nothing: its lines run to the next header or section.
    unbounded_ = !header;
    open_ = unbounded_ || old_left_ > 0 || new_left_ > 0;
    hunks_end_ = open_ ? std::string_view::npos : line_end;
    marker_may_follow_ = !open_;
  }

  // Inside a hunk's declared range the first character alone says what a line is, so content
  // that begins with "++" or "--" is counted as the added or removed line it is.
  void count_hunk_line(std::string_view line, std::size_t line_end) {
    const char first = line.empty() ? '\0' : line.front();
    if (unbounded_) {
      if (first == '+' && !line.starts_with("+++")) ++additions_;
      if (first == '-' && !line.starts_with("---")) ++deletions_;
      return;
    }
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
    if (old_left_ == 0 && new_left_ == 0) {
      open_ = false;
      hunks_end_ = line_end;
      marker_may_follow_ = true;
    }
  }

  // A git section's path, before (`old_side`, a deleted file) or after the change: git's own
  // unprefixed move and copy lines first, then the header's two names.
  [[nodiscard]] std::string git_name(bool old_side) const {
    const std::string_view moved = old_side ? moved_from_ : moved_to_;
    if (!moved.empty()) return read_name(drop_cr(moved));
    const auto names = detail::split_header_names(drop_cr(git_header_.substr(kGitHeader.size())));
    if (names &&
        (names->first == names->second || without_prefix_pair(names->first, names->second))) {
      return pick_name(names->first, names->second, old_side);
    }
    // A header whose names do not pair up (cut or hand-made): the name lines, if any.
    const std::string old_name = seen_old_ ? name_line_name(old_line_) : std::string();
    const std::string new_name = seen_new_ ? name_line_name(new_line_) : std::string();
    std::string name = old_side ? old_name : new_name;
    if (name.empty() || name == kDevNull) name = old_side ? new_name : old_name;
    if (!name.empty() && name != kDevNull) return detail::strip_ab_prefix(name);
    if (names) return detail::strip_ab_prefix(old_side ? names->first : names->second);
    return detail::extract_file_path_from_header(git_header_);
  }

  // A plain diff's "Binary files X and Y differ" line names the file; failing that, the name
  // lines before it.
  [[nodiscard]] std::string plain_binary_path() const {
    std::string old_name, new_name;
    if (!binary_names_.second.empty()) {
      old_name = read_name(binary_names_.first);
      new_name = read_name(binary_names_.second);
    } else {
      old_name = seen_old_ ? name_line_name(old_line_) : std::string();
      new_name = seen_new_ ? name_line_name(new_line_) : std::string();
    }
    return plain_pick(old_name, new_name);
  }

  static std::string plain_pick(const std::string& old_name, const std::string& new_name) {
    if (new_name == kDevNull || new_name.empty()) {
      return old_name == kDevNull ? std::string() : detail::strip_ab_prefix(old_name);
    }
    if (old_name == kDevNull || old_name.empty()) return detail::strip_ab_prefix(new_name);
    return pick_name(old_name, new_name, false);
  }

  void path_and_type(models::FileChange& change) const {
    const bool old_null = seen_old_ && name_line_name(old_line_) == kDevNull;
    const bool new_null = seen_new_ && name_line_name(new_line_) == kDevNull;
    if (new_null) {
      change.change_type = "deleted";
    } else if (old_null) {
      change.change_type = "added";
    } else if (!seen_old_ && !seen_new_ && (new_file_ || deleted_file_)) {
      change.change_type = new_file_ ? "added" : "deleted";
    } else {
      change.change_type = "modified";
    }
    const bool old_side = change.change_type == "deleted";
    if (git_) {
      change.file_path = git_name(old_side);
      // A copy leaves its source where it was; only a move changes it.
      if (!renamed_from_.empty()) {
        const std::string before = read_name(drop_cr(renamed_from_));
        if (before != change.file_path) change.previous_path = before;
      }
      return;
    }
    const std::string old_name = seen_old_ ? name_line_name(old_line_) : std::string();
    const std::string new_name = seen_new_ ? name_line_name(new_line_) : std::string();
    change.file_path = plain_pick(old_name, new_name);
  }

  std::string_view text_;
  std::size_t start_;
  bool git_;
  const ParseOptions& options_;
  std::string_view git_header_;
  bool in_hunks_ = false;
  std::size_t diff_start_ = 0;
  std::size_t hunks_end_ = std::string_view::npos;  // where the last closed hunk ended
  bool open_ = false, unbounded_ = false, marker_may_follow_ = false;
  std::string_view old_line_, new_line_, moved_from_, moved_to_, renamed_from_;
  bool seen_old_ = false, seen_new_ = false;
  bool new_file_ = false, deleted_file_ = false, binary_ = false;
  std::pair<std::string_view, std::string_view> binary_names_;
  int64_t additions_ = 0, deletions_ = 0;
  int64_t old_left_ = 0, new_left_ = 0;
};

bool is_git_header(std::string_view line) {
  return !line.empty() && line.front() == 'd' && line.starts_with(kGitHeader);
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
void parse_git_sections(std::string_view text, std::vector<models::FileChange>& out,
                        const ParseOptions& options) {
  LineCursor cursor(text);
  std::optional<Section> section;
  std::string_view line;
  std::size_t offset = 0;
  while (cursor.next(line, offset)) {
    if (is_git_header(line)) {
      if (section) {
        out.push_back(section->finish(offset));
      }
      section.emplace(text, offset, true, options);
      section->header_line(line);
      continue;
    }
    if (section) section->feed(line, offset);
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
void parse_plain_sections(std::string_view text, std::vector<models::FileChange>& out,
                          const ParseOptions& options) {
  LineCursor cursor(text);
  std::optional<Section> section;
  std::string_view line;
  std::size_t offset = 0;
  while (cursor.next(line, offset)) {
    const bool in_range = section && section->in_counted_range();
    const bool pair = line.starts_with("--- ") && cursor.peek().starts_with("+++ ") &&
                      (!in_range || hunk_header_after_next(cursor));
    const bool binary = !line.empty() && line.front() == 'B' && binary_marker(line);
    if (pair || binary) {
      if (section) out.push_back(section->finish(offset));
      section.emplace(text, offset, false, options);
    }
    if (section) section->feed(line, offset);
  }
  if (section) out.push_back(section->finish(text.size()));
}

void parse_text(std::string_view text, std::vector<models::FileChange>& out,
                const ParseOptions& options) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (trim(text).empty()) return;
  if (has_git_header(text)) {
    parse_git_sections(text, out, options);
  } else {
    parse_plain_sections(text, out, options);
  }
}

[[noreturn]] void throw_read_error(const std::filesystem::path& path, int error) {
  throw std::system_error(error, std::generic_category(),
                          "cannot read diff file '" + path.string() + "'");
}

// The whole of a diff file in memory once, for the records to view: a private read-only
// mapping of a regular file, or, where there is nothing to map (a pipe, a terminal, a file whose
// size says nothing), one anonymous buffer read to the end that grows by mremap, without
// copying or clearing. Either way the pages are asked for in bulk: on a virtual machine a fault
// per fresh page costs more than the copy itself.
class FileText {
 public:
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() {
    if (data_) ::munmap(data_, capacity_);
  }

  static std::shared_ptr<const FileText> load(const std::filesystem::path& path) {
    const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_read_error(path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw_read_error(path, errno);
    if (S_ISDIR(info.st_mode)) throw_read_error(path, EISDIR);
    std::shared_ptr<FileText> text(new FileText());
    if (S_ISREG(info.st_mode) && info.st_size > 0 && text->map(fd.get(), info.st_size)) {
      return text;
    }
    text->read_all(fd.get(), path, S_ISREG(info.st_mode) ? info.st_size : 0);
    return text;
  }

  [[nodiscard]] std::string_view text() const { return {data_, size_}; }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  static constexpr std::size_t kAhead = std::size_t{8} << 20;

  FileText() = default;

  bool map(int fd, off_t size) {
    const auto length = static_cast<std::size_t>(size);
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (at == MAP_FAILED) return false;
    data_ = static_cast<char*>(at);
    size_ = capacity_ = length;
    return true;
  }

  // `expected`: what the file's size says is to come (0: unknown).
  void read_all(int fd, const std::filesystem::path& path, off_t expected) {
    std::size_t left = static_cast<std::size_t>(expected);
    for (;;) {
      if (capacity_ - size_ < kBlock) grow(std::max(capacity_ * 2, size_ + std::max(left, kBlock)));
      // A pipe gives a little at a time: its pages are asked for a few blocks ahead at once.
      if (size_ + kBlock > populated_) populate(size_ + std::max(left, kAhead));
      const ssize_t got = ::read(fd, data_ + size_, capacity_ - size_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw_read_error(path, errno);
      if (got == 0) return;
      size_ += static_cast<std::size_t>(got);
      left -= std::min(left, static_cast<std::size_t>(got));
    }
  }

  void grow(std::size_t capacity) {
    void* grown = data_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }

  // Asks for the pages up to `upto` in one call, before a read writes them; only pages about
  // to be filled, so the process's memory does not grow beyond them.
  void populate(std::size_t upto) {
    upto = std::min(upto, capacity_);
    if (upto <= populated_) return;
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t from = populated_ / page * page;
    (void)::madvise(data_ + from, upto - from, MADV_POPULATE_WRITE);
#endif
    populated_ = upto;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;       // bytes of text
  std::size_t capacity_ = 0;   // bytes mapped
  std::size_t populated_ = 0;  // pages before it were asked for
};

}  // namespace

std::vector<models::FileChange> parse_diff(std::string_view raw_diff) {
  std::vector<models::FileChange> out;
  parse_text(raw_diff, out, ParseOptions{});
  return out;
}

std::vector<models::FileChange> parse_diff_file(const std::filesystem::path& path) {
  const std::shared_ptr<const FileText> file = FileText::load(path);
  // Records view the file's text and keep it alive; a CR LF record's copy may give the pages
  // it was copied from back (no record views another's bytes).
  const ParseOptions options{.lf_line_ends = true, .release_copied = true, .owner = file};
  std::vector<models::FileChange> records;
  parse_text(file->text(), records, options);
  return records;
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

namespace {

// How long one `git diff` of one file may take in the job's checkout.
constexpr std::chrono::seconds kCheckoutDiffTimeout{30};

}  // namespace

std::optional<std::string> checkout_diff(const std::filesystem::path& root, const std::string& base,
                                         const std::string& head, const std::string& old_path,
                                         const std::string& new_path, std::size_t max_bytes,
                                         std::string* missing_commit) {
  const auto fail = [&](std::string_view reason) -> std::optional<std::string> {
    module_logger().warning("The diff of %s cannot be read from the checkout: %s", new_path,
                            std::string(reason));
    return std::nullopt;
  };
  if (!support::is_commit_id(base) || !support::is_commit_id(head)) {
    return fail("the commits are not SHAs");
  }
  auto command = support::git_command(root);
  if (!command) return fail("git is not installed");
  std::vector<std::string> argv = std::move(*command);
  argv.insert(argv.end(), {"--no-pager", "-c", "core.quotePath=false", "diff", "--no-color",
                           "--no-ext-diff", "--no-textconv", "-M", base, head, "--", new_path});
  if (old_path != new_path) argv.push_back(old_path);
  support::ProcessResult run;
  try {
    run = support::run_process(
        argv, {.cwd = root, .timeout = kCheckoutDiffTimeout, .max_output = max_bytes + 1});
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (run.timed_out) return fail("git took too long");
  if (run.exit_code != 0) {
    // A shallow clone is the usual cause; the commit it lacks is what the user must fetch.
    for (const std::string* commit : {&base, &head}) {
      if (!support::has_commit(root, *commit)) {
        const std::string reason = std::string("the checkout lacks the ") +
                                   (commit == &base ? "base" : "head") + " commit " + *commit +
                                   " (a shallow clone? fetch it or clone deeper)";
        if (missing_commit != nullptr) *missing_commit = reason;
        return fail(reason);
      }
    }
    return fail("git diff failed: " + support::utf8::strip(run.err.substr(0, run.err.find('\n'))));
  }
  if (run.out.size() > max_bytes)
    return fail("it is longer than " + std::to_string(max_bytes) + " bytes");
  for (const models::FileChange& change : parse_diff(run.out)) {
    if (change.file_path != new_path && change.file_path != old_path) continue;
    if (change.change_type == "binary") return fail("git finds it binary");
    if (change.diff.empty()) break;
    return change.diff.str();
  }
  return fail("git finds no change in it");
}

namespace {

constexpr std::string_view kOverLines = "over max_diff_lines (";
constexpr std::string_view kOverBytes = "over max_file_bytes (";

}  // namespace

bool left_out_for_size(const models::FileChange& change) {
  return change.left_out_reason.starts_with(kOverLines) ||
         change.left_out_reason.starts_with(kOverBytes);
}

FilteredChanges filter_changes(std::vector<models::FileChange> changes,
                               const std::vector<std::string>& ignore_patterns,
                               int64_t max_lines_changed, int64_t max_file_bytes) {
  // One matcher for the whole list: a long ignore list must not cost its length on every file.
  const support::WildcardSet ignored_by(ignore_patterns);
  FilteredChanges result;
  for (auto& change : changes) {
    const int64_t lines_changed = change.additions + change.deletions;
    const auto bytes = static_cast<int64_t>(change.diff.size());
    if (change.left_out_reason.empty()) {
      const bool ignored = ignored_by.matches_any(change.file_path) ||
                           ignored_by.matches_any(detail::base_name(change.file_path));
      if (change.change_type == "binary") {
        change.left_out_reason = LEFT_OUT_BINARY;
      } else if (ignored) {
        change.left_out_reason = LEFT_OUT_IGNORED;
      } else if (lines_changed > max_lines_changed) {
        change.left_out_reason =
            std::string(kOverLines) + std::to_string(lines_changed) + " changed lines)";
      } else if (bytes > max_file_bytes) {
        change.left_out_reason = std::string(kOverBytes) + std::to_string(bytes) + " bytes)";
      }
    }
    if (!change.left_out_reason.empty()) {
      result.excluded.push_back(std::move(change));
    } else {
      result.included.push_back(std::move(change));
    }
  }
  return result;
}

namespace detail {

std::string strip_ab_prefix(std::string_view path) {
  if (path.starts_with("a/") || path.starts_with("b/")) path.remove_prefix(2);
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
  // The same path on both sides, bare or under a prefix pair ("N N", "a/N b/N", "i/N w/N"). A
  // name may hold blanks, so each blank is tried; a line longer than any two paths is not, as
  // every try compares up to its whole length.
  constexpr std::size_t kLongestNames = std::size_t{16} << 10;
  if (rest.size() <= kLongestNames) {
    for (std::size_t at = rest.find(' '); at != std::string_view::npos;
         at = rest.find(' ', at + 1)) {
      const std::string_view first = rest.substr(0, at);
      const std::string_view second = rest.substr(at + 1);
      if (first == second || without_prefix_pair(first, second)) {
        return Names{std::string(first), std::string(second)};
      }
    }
  }
  // Different names (a move): at the first " b/" with prefixes, else at the only blank.
  if (rest.starts_with("a/")) {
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
