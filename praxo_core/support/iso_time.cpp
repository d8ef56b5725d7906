#include "praxo_core/support/iso_time.hpp"

#include <stdexcept>
#include <string>

namespace praxo::support {
namespace {

// Reads exactly `digits` decimal digits at `pos`.
bool number(std::string_view text, std::size_t& pos, int digits, int& out) {
  if (pos + static_cast<std::size_t>(digits) > text.size()) return false;
  out = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = text[pos++];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::chrono::system_clock::time_point parse_iso_time(std::string_view text) {
  using namespace std::chrono;
  const auto invalid = [&] {
    return std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
  };
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, micro = 0, offset = 0;
  if (!number(text, pos, 4, y) || !expect(text, pos, '-') || !number(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !number(text, pos, 2, d)) {
    throw invalid();
  }
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') throw invalid();
    ++pos;
    if (!number(text, pos, 2, h) || !expect(text, pos, ':') || !number(text, pos, 2, mi)) {
      throw invalid();
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!number(text, pos, 2, s)) throw invalid();
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
          micro = micro * 10 + (text[pos++] - '0');
          ++digits;
        }
        if (digits == 0 || (digits != 3 && digits != 6)) throw invalid();
        if (digits == 3) micro *= 1000;
      }
    }
    if (pos < text.size()) {
      if (text[pos] == 'Z' && pos + 1 == text.size()) {
        ++pos;
      } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos++] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!number(text, pos, 2, oh) || !expect(text, pos, ':') || !number(text, pos, 2, om) ||
            oh > 23 || om > 59) {
          throw invalid();
        }
        offset = sign * (oh * 60 + om);
      }
    }
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (pos != text.size() || !date.ok() || h > 23 || mi > 59 || s > 59) throw invalid();
  // Whole seconds first: the clock's own unit covers only the years 1678 to 2261, and a year
  // outside them must be refused, not wrapped around.
  const sys_seconds whole = sys_days(date) + hours(h) + minutes(mi) + seconds(s) - minutes(offset);
  constexpr auto earliest = time_point_cast<seconds>(system_clock::time_point::min()) + seconds(1);
  constexpr auto latest = time_point_cast<seconds>(system_clock::time_point::max()) - seconds(1);
  if (whole < earliest || whole > latest) throw invalid();
  return time_point_cast<system_clock::duration>(whole) + microseconds(micro);
}

}  // namespace praxo::support
