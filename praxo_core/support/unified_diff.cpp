/*
 * Parses hunk headers by moving one position through the line, each helper starting where the last
 * stopped, and cuts text into lines as views, without copying.
 */
#include "praxo_core/support/unified_diff.hpp"

#include <cstring>

namespace praxo::support {

namespace {

// A decimal number of at most 18 digits at `pos`, not followed by another digit; advances `pos`
// past the digits read.
bool read_number(std::string_view s, std::size_t& pos, int64_t& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 18) {
    value = value * 10 + (s[pos++] - '0');
  }
  // The loop stops after 18 digits, which int64_t can hold; a 19th digit still standing at `pos`
  // then fails this test.
  return pos > start && (pos >= s.size() || s[pos] < '0' || s[pos] > '9');
}

// A start number and an optional ",count" after it.
bool read_range(std::string_view s, std::size_t& pos, int64_t& start, int64_t& count) {
  if (!read_number(s, pos, start)) return false;
  // Without a comma `count` is not touched, so the caller's default stays: "@@ -5 +7,2 @@" gives
  // old 5,1 and new 7,2.
  return pos >= s.size() || s[pos] != ',' || read_number(s, ++pos, count);
}

}  // namespace

std::optional<HunkHeader> parse_hunk_header(std::string_view line) {
  if (line.substr(0, 4) != "@@ -") return std::nullopt;
  HunkHeader h;
  std::size_t pos = 4;
  if (!read_range(line, pos, h.old_start, h.old_count)) return std::nullopt;
  if (line.substr(pos, 2) != " +") return std::nullopt;
  pos += 2;
  if (!read_range(line, pos, h.new_start, h.new_count)) return std::nullopt;
  if (line.substr(pos, 3) != " @@") return std::nullopt;
  return h;
}

bool LineCursor::next(std::string_view& line, std::size_t& offset) {
  if (pos_ >= text_.size()) return false;
  offset = pos_;
  const char* begin = text_.data() + pos_;
  const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', text_.size() - pos_));
  const std::size_t end = nl ? static_cast<std::size_t>(nl - text_.data()) : text_.size();
  line = text_.substr(pos_, end - pos_);
  // After a last line feed this equals the text size, so "a\n" yields one line and no empty one.
  pos_ = nl ? end + 1 : end;
  return true;
}

// An empty result can also mean a blank line, so only next() tells the end.
std::string_view LineCursor::peek() const {
  if (pos_ >= text_.size()) return {};
  const std::string_view rest = text_.substr(pos_);
  return rest.substr(0, rest.find('\n'));
}

}  // namespace praxo::support
