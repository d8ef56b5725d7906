/*
 * Works on UTF-8 text by code point. decode_step does the byte-level decoding for validation,
 * repair, counting, slicing and splitting alike, so they agree on where one character ends, even
 * in invalid text. Callers hold the byte position and the decoders advance it. Slicing, stripping
 * and splitting copy the original bytes, invalid ones included, while case mapping of non-ASCII
 * text repairs it first and then goes through ICU.
 */
#include "praxo_core/support/utf8.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace praxo::support::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lies above U+10FFFF, so no decoded character can equal it. This lets is_valid tell a broken
// sequence from a U+FFFD that really stands in the text.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// One step of decoding. An ill-formed sequence consumes its maximal well-formed prefix (at
// least one byte) and yields kInvalid, so that a cut sequence reads as one replacement
// character: one replacement character per maximal invalid prefix.
char32_t decode_step(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos++]);
  if (b0 < 0x80) return b0;
  int need = 0;
  // The allowed range of the next continuation byte. Some lead bytes narrow it for the byte right
  // after them, as 0xE0 does to shut out overlong forms.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Stray continuation bytes, 0xC0 and 0xC1 (which could only start overlong forms) and 0xF5
    // upward end here with one byte consumed.
    return kInvalid;
  }
  for (int k = 0; k < need; ++k) {
    if (pos >= text.size()) return kInvalid;
    const auto b = static_cast<unsigned char>(text[pos]);
    // The offending byte is not consumed, so the next step starts on it: E2 82 41 reads as one
    // invalid sequence and then "A".
    if (b < lo || b > hi) return kInvalid;
    // Only the first continuation byte has a narrowed range; the later ones take the full one.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++pos;
  }
  return cp;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Byte offset of the code point with index `index` (or text.size() past the end).
std::size_t byte_offset(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < index && pos < text.size(); ++n) decode_step(text, pos);
  return pos;
}

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseMapFn fn) {
  const std::string input = repair(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) throw std::runtime_error("case mapping unavailable");
  // Mapping can lengthen text, so the first buffer has room to spare; if that is too little, ICU
  // reports the length it needs and the second attempt uses exactly that.
  std::string out(input.size() + input.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when the status already holds a failure, so the overflow of the
    // first attempt must be cleared.
    status = U_ZERO_ERROR;
    const int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                         static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error("case mapping failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw std::runtime_error("case mapping failed");
}

template <typename Pred>
std::string strip_if(std::string_view text, bool left, bool right, Pred drop) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (left) {
    while (begin < end) {
      // Decoding moves a copy, so `begin` stays in front of the first character that is kept.
      std::size_t next = begin;
      if (!drop(next_code_point(text, next))) break;
      begin = next;
    }
  }
  if (right) {
    // Walk forward and remember where the last kept character ends: decoding backwards
    // would disagree with the forward reading on invalid bytes.
    std::size_t pos = begin;
    // For "a b  " this goes to 1 after "a", to 3 after "b" and stays there. If every character is
    // dropped it remains at `begin` and the result is empty.
    std::size_t kept_end = begin;
    while (pos < end) {
      const char32_t cp = next_code_point(text, pos);
      if (!drop(cp)) kept_end = pos;
    }
    end = kept_end;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_line_break(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const char32_t cp = decode_step(text, pos);
  return cp == kInvalid ? kReplacement : cp;
}

void append(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so the output is well-formed for any input, kInvalid
  // included.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid(std::string_view text) {
  // Most text is ASCII: 32 bytes at a time (four words, whose loads do not wait on each other)
  // and then eight, until a byte with its high bit set.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (pos + 32 <= text.size()) {
      uint64_t words[4];
      // memcpy reads the bytes at any alignment, and the byte order doesn't matter because only
      // the high bits are tested.
      std::memcpy(words, text.data() + pos, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) == 0) {
        pos += 32;
        continue;
      }
    }
    if (pos + 8 <= text.size()) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & kHighBits) == 0) {
        pos += 8;
        continue;
      }
    }
    // Reached near the end of the text or when the next eight bytes hold a non-ASCII one: single
    // steps lead up to it, decode_step takes the whole sequence, and the block tests resume after
    // it.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (decode_step(text, pos) == kInvalid) return false;
  }
  return true;
}

std::string repair(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  // Only a starting size: one invalid byte can grow into the three bytes of U+FFFD, and the string
  // then grows as needed.
  out.reserve(text.size() + 16);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (decode_step(text, pos) == kInvalid) {
      append(out, kReplacement);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A shortcut for ASCII that counts just as decode_step would.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      decode_step(text, pos);
    }
    ++n;
  }
  return n;
}

std::string slice(std::string_view text, std::ptrdiff_t start, std::ptrdiff_t end) {
  const auto n = static_cast<std::ptrdiff_t>(length(text));
  // With "héllo" and start -3, n is 5 and the slice runs from 2 to 5; "h" and "é" take 3 bytes, so
  // the copy covers bytes 3 to 6, "llo".
  auto clamp = [n](std::ptrdiff_t i) {
    if (i < 0) i += n;
    return std::clamp<std::ptrdiff_t>(i, 0, n);
  };
  const std::ptrdiff_t from = clamp(start);
  const std::ptrdiff_t to = end == npos ? n : clamp(end);
  if (from >= to) return {};
  const std::size_t b = byte_offset(text, static_cast<std::size_t>(from));
  // Counts on from `b` rather than from the start of the text. As `b` lies on a character
  // boundary, decoding from there gives the same cuts.
  const std::size_t e = b + byte_offset(text.substr(b), static_cast<std::size_t>(to - from));
  return std::string(text.substr(b, e - b));
}

std::string lower(std::string_view text) {
  // ASCII text is mapped in place below; only other text reaches ICU and can meet the
  // std::runtime_error of map_case. upper works the same way.
  if (!is_ascii(text)) return map_case(text, &ucasemap_utf8ToLower);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view text) {
  if (!is_ascii(text)) return map_case(text, &ucasemap_utf8ToUpper);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string title_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool previous_cased = false;
  for (const char32_t c : decode(text)) {
    // Each character is mapped on its own, so mappings that depend on neighbouring letters don't
    // apply, and one character may become several: a leading "ß" turns into "SS".
    std::string one;
    append(one, c);
    const std::string low = lower(one);
    const std::string up = upper(one);
    // A character counts as a cased letter when its two forms differ. Digits, spaces and
    // punctuation have equal forms, are copied as they are and make the next letter a capital.
    const bool cased = low != up;
    out += !cased ? one : (previous_cased ? low : up);
    previous_cased = cased;
  }
  return out;
}

std::string strip(std::string_view text) { return strip_if(text, true, true, is_space); }
std::string lstrip(std::string_view text) { return strip_if(text, true, false, is_space); }
std::string rstrip(std::string_view text) { return strip_if(text, false, true, is_space); }

std::string strip_chars(std::string_view text, std::string_view chars) {
  // Decoded so that matching goes by whole characters rather than bytes; with no characters given,
  // nothing is stripped.
  const std::u32string set = decode(chars);
  return strip_if(text, true, true,
                  [&set](char32_t cp) { return set.find(cp) != std::u32string::npos; });
}

std::vector<std::string> splitlines(std::string_view text, bool keep_ends) {
  std::vector<std::string> lines;
  std::size_t line_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const char32_t cp = next_code_point(text, pos);
    if (!is_line_break(cp)) continue;
    // Takes "\r\n" as one break. It has to come before `end` is set, so that keep_ends keeps both
    // bytes.
    if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    const std::size_t end = keep_ends ? pos : here;
    lines.emplace_back(text.substr(line_start, end - line_start));
    line_start = pos;
  }
  // After a final line break line_start equals the text size, so no empty line is added.
  if (line_start < text.size()) lines.emplace_back(text.substr(line_start));
  return lines;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  // Marks that no piece is open. The name is qualified because this namespace has its own npos
  // with a different value.
  std::size_t piece_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const bool space = is_space(next_code_point(text, pos));
    if (space && piece_start != std::string_view::npos) {
      pieces.emplace_back(text.substr(piece_start, here - piece_start));
      piece_start = std::string_view::npos;
    } else if (!space && piece_start == std::string_view::npos) {
      piece_start = here;
    }
  }
  if (piece_start != std::string_view::npos) pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

// Accepts everything is_line_break does, so split_whitespace also cuts at line ends.
bool is_space(char32_t cp) {
  // Whitespace: the bidirectional classes WS, B and S plus the category Zs.
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x1C && cp <= 0x20) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // Each code point uses up at least one byte, so this is always enough.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_code_point(text, pos));
  return out;
}

// Applied to the result of decode, this gives the same text as repair.
std::string encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append(out, cp);
  return out;
}

}  // namespace praxo::support::utf8
