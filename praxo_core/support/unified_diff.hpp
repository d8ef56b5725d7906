// Reading unified diffs at the line level: the "@@ -a,b +c,d @@" hunk header and git's line
// ends. Nothing here throws: a line that is not a well-formed hunk header parses to nothing.
//   for_each_line(diff, [](std::string_view line) {
//     if (auto h = parse_hunk_header(line)) start_hunk(h->new_start, h->new_count);
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace praxo::support {

// The numbers of a hunk header; a count the header leaves out is 1.
struct HunkHeader {
  int64_t old_start = 0;
  int64_t old_count = 1;
  int64_t new_start = 0;
  int64_t new_count = 1;
  bool operator==(const HunkHeader&) const = default;
};

// "@@ -old_start[,old_count] +new_start[,new_count] @@" at the start of `line`; whatever follows
// the closing "@@" (a section name, a carriage return) is ignored. Numbers are plain decimal of
// at most 18 digits, so a longer one (which could overflow) makes the line no header.
[[nodiscard]] std::optional<HunkHeader> parse_hunk_header(std::string_view line);

// Walks a text line by line, ending lines at line feeds only, as git writes them: a form feed
// or a Unicode separator inside a source line does not end it. A line excludes its line feed
// but keeps everything else, a carriage return included; a final line without a line feed
// still counts, and an empty text has no lines.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  // The next line and the offset of its first byte in the text; false once the text is done.
  bool next(std::string_view& line, std::size_t& offset);

  // The line that next() will return, or empty at the end.
  [[nodiscard]] std::string_view peek() const;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Calls f(line) for each line of `text` as LineCursor cuts it, with a carriage return at the
// end of a line dropped (it belongs to the line end).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  LineCursor cursor(text);
  std::string_view line;
  std::size_t offset = 0;
  while (cursor.next(line, offset)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

}  // namespace praxo::support
