// UTF-8 helpers for texts whose lengths and cuts count characters (code points), not bytes.
// Nothing here throws on invalid input: each maximal invalid byte sequence (the longest start of
// a well-formed sequence, or else one byte) counts as one character and reads as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace praxo::support::utf8 {

[[nodiscard]] bool is_valid(std::string_view text);

// Replaces every invalid byte sequence with U+FFFD.
[[nodiscard]] std::string repair(std::string_view text);

// Number of code points.
[[nodiscard]] std::size_t length(std::string_view text);

// Code points [start, end) with the usual slice rules: negative indexes count from the end,
// out-of-range indexes are clamped. `end` = npos means "to the end".
inline constexpr std::ptrdiff_t npos = PTRDIFF_MAX;
[[nodiscard]] std::string slice(std::string_view text, std::ptrdiff_t start,
                                std::ptrdiff_t end = npos);

// Unicode lower-casing (full case mapping).
[[nodiscard]] std::string lower(std::string_view text);
[[nodiscard]] std::string upper(std::string_view text);

// Title-casing of display names: a letter is upper-cased when it starts the text or follows a
// character that is not a cased letter, every other letter lower-cased ("code quality" ->
// "Code Quality", "o'neil2x" -> "O'Neil2X").
[[nodiscard]] std::string title_case(std::string_view text);

// Strips Unicode whitespace from both ends / the start / the end.
[[nodiscard]] std::string strip(std::string_view text);
[[nodiscard]] std::string lstrip(std::string_view text);
[[nodiscard]] std::string rstrip(std::string_view text);

// Strips any of the given characters (ASCII set) from both ends.
[[nodiscard]] std::string strip_chars(std::string_view text, std::string_view chars);

// Splits on \n, \r\n, \r, \v, \f, \x1c-\x1e, \x85, U+2028 and U+2029 (every Unicode line
// break): no trailing empty entry; keep_ends keeps the line breaks.
[[nodiscard]] std::vector<std::string> splitlines(std::string_view text, bool keep_ends = false);

// Splits on runs of Unicode whitespace, dropping empty pieces.
[[nodiscard]] std::vector<std::string> split_whitespace(std::string_view text);

[[nodiscard]] bool is_space(char32_t code_point);

// Decodes the code point at byte offset `pos` and moves `pos` past it; an invalid sequence
// decodes as U+FFFD. `pos` must be below text.size().
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of one code point (surrogates and values above U+10FFFF as U+FFFD).
void append(std::string& out, char32_t code_point);

// Decodes the code points (invalid bytes decode as U+FFFD).
[[nodiscard]] std::u32string decode(std::string_view text);
[[nodiscard]] std::string encode(std::u32string_view code_points);

}  // namespace praxo::support::utf8
