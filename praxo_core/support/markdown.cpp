#include "praxo_core/support/markdown.hpp"

#include <algorithm>
#include <cctype>

namespace praxo::support::markdown {
namespace {

constexpr std::string_view ZERO_WIDTH_SPACE = "\u200B";

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A line break in any of the forms a Markdown renderer may honour: CR, LF, NEL, LS, PS.
std::size_t line_break_length(std::string_view text, std::size_t at) {
  if (text[at] == '\r' || text[at] == '\n') return 1;
  if (text.substr(at, 2) == "\u0085") return 2;
  if (text.substr(at, 3) == "\u2028" || text.substr(at, 3) == "\u2029") return 3;
  return 0;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// Line breaks to blanks and the marker prefix broken: shared by prose and code spans.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = line_break_length(text, i); n > 0) {
      out += ' ';
      i += n;
      continue;
    }
    if (text.substr(i, 6) == "praxo:") {
      out.append("praxo").append(ZERO_WIDTH_SPACE).append(":");
      i += 6;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string safe_text(std::string_view text) {
  const std::string line = one_line(text);
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '@' && i + 1 < line.size() && is_name_char(line[i + 1])) {
      out.append("@").append(ZERO_WIDTH_SPACE);
    } else {
      out += c;
    }
  }
  return out;
}

std::string code_span(std::string_view text) {
  const std::string line = one_line(text);
  const std::string marks(longest_backtick_run(line) + 1, '`');
  const bool pad = !line.empty() && (line.front() == '`' || line.back() == '`');
  std::string out = marks;
  if (pad) out += ' ';
  out += line;
  if (pad) out += ' ';
  return out + marks;
}

std::string fence_for(const std::vector<std::string>& lines) {
  std::size_t longest = 0;
  for (const std::string& line : lines) longest = std::max(longest, longest_backtick_run(line));
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

}  // namespace praxo::support::markdown
