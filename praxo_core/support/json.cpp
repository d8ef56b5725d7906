#include "praxo_core/support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::support {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

// The two-character escapes the system's JSON texts use (\" \\ \b \f \n \r \t); 0 when the
// byte has none and is written as \u00XX instead.
char short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    default:
      return 0;
  }
}

// Bytes written as they are in every mode: printable ASCII except the quote and the backslash.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t run = pos;
    while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(pos, run - pos));
    pos = run;
    if (pos >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      if (const char e = short_escape(c)) {
        out.push_back('\\');
        out.push_back(e);
      } else if (c < 0x20 || ensure_ascii) {  // control characters, and DEL when ASCII-only
        append_u_escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const char32_t cp = utf8::next_code_point(text, pos);
    if (!ensure_ascii) {
      // A genuine U+FFFD and an invalid sequence both come back as U+FFFD; copying the
      // re-encoded code point covers both.
      utf8::append(out, cp);
      continue;
    }
    if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
}

void write_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v < 0 ? "-Infinity" : "Infinity");
  } else {
    out.append(float_repr(v));
  }
}

template <typename Int>
void write_integer(std::string& out, Int v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

class Writer {
 public:
  Writer(std::string& out, const DumpOptions& options) : out_(out), o_(options) {}

  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_.append("null");
        break;
      case Json::value_t::boolean:
        out_.append(v.get<bool>() ? "true" : "false");
        break;
      case Json::value_t::number_integer:
        write_integer(out_, v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        write_integer(out_, v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        write_float(out_, v.get<double>());
        break;
      case Json::value_t::string:
        write_string(out_, v.get_ref<const std::string&>(), o_.ensure_ascii);
        break;
      case Json::value_t::binary:
        binary(v.get_binary(), level);
        break;
      case Json::value_t::array:
        array(v, level);
        break;
      case Json::value_t::object:
        object(v, level);
        break;
    }
  }

 private:
  void separator(bool first, int level) {
    if (!first) out_.append(o_.indent < 0 ? ", " : ",");
    if (o_.indent >= 0) newline(level);
  }

  void newline(int level) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(o_.indent) * static_cast<std::size_t>(level), ' ');
  }

  void array(const Json& v, int level) {
    if (v.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const Json& item : v) {
      separator(first, level + 1);
      first = false;
      value(item, level + 1);
    }
    if (o_.indent >= 0) newline(level);
    out_.push_back(']');
  }

  void binary(const Json::binary_t& bytes, int level) {
    Json list = Json::array();
    for (std::uint8_t b : bytes) list.push_back(b);
    array(list, level);
  }

  void object(const Json& v, int level) {
    if (v.empty()) {
      out_.append("{}");
      return;
    }
    const auto& members = v.get_ref<const Json::object_t&>();
    std::vector<const Json::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& member : members) order.push_back(&member);
    if (o_.sort_keys) {
      // Keys sort by code point; the byte order of UTF-8 is that order.
      std::sort(order.begin(), order.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_.push_back('{');
    bool first = true;
    for (const auto* member : order) {
      separator(first, level + 1);
      first = false;
      write_string(out_, member->first, o_.ensure_ascii);
      out_.append(": ");
      value(member->second, level + 1);
    }
    if (o_.indent >= 0) newline(level);
    out_.push_back('}');
  }

  std::string& out_;
  const DumpOptions& o_;
};

// ---- reader ---------------------------------------------------------------------------------

class Reader {
 public:
  Reader(std::string_view text, int max_depth) : t_(text), max_depth_(max_depth) {}

  Json document() {
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_ws();
    Json v = value();
    skip_ws();
    if (i_ != t_.size()) fail("Extra data", i_);
    return v;
  }

 private:
  [[noreturn]] void fail(const char* description, std::size_t byte_pos) const {
    const std::string_view before = t_.substr(0, byte_pos);
    const std::size_t position = utf8::length(before);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t column = last_newline == std::string_view::npos
                                   ? position + 1
                                   : position - utf8::length(before.substr(0, last_newline));
    throw JsonError(description, position, line, column);
  }

  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }

  bool starts(std::string_view word) const { return t_.substr(i_, word.size()) == word; }

  void skip_ws() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  Json value() {
    if (i_ >= t_.size()) fail("Expecting value", i_);
    switch (t_[i_]) {
      case '"': {
        const std::size_t start = i_++;
        return Json(string(start));
      }
      case '{':
        return nested([this] { return object(); });
      case '[':
        return nested([this] { return array(); });
      default:
        break;
    }
    if (Json literal; word(literal)) return literal;
    return number();
  }

  template <typename Fn>
  Json nested(Fn fn) {
    if (depth_ >= max_depth_) {
      fail(("Nesting deeper than " + std::to_string(max_depth_) + " levels").c_str(), i_);
    }
    ++depth_;
    ++i_;
    Json v = fn();
    --depth_;
    return v;
  }

  bool word(Json& out) {
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Word {
      std::string_view text;
      Json value;
    };
    static const Word kWords[] = {
        {"null", Json(nullptr)},  {"true", Json(true)},
        {"false", Json(false)},   {"NaN", Json(std::numeric_limits<double>::quiet_NaN())},
        {"Infinity", Json(kInf)}, {"-Infinity", Json(-kInf)},
    };
    for (const Word& w : kWords) {
      if (starts(w.text)) {
        i_ += w.text.size();
        out = w.value;
        return true;
      }
    }
    return false;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::size_t digits_from(std::size_t k) const {
    while (k < t_.size() && digit(t_[k])) ++k;
    return k;
  }

  Json number() {
    const std::size_t start = i_;
    std::size_t k = start;
    if (k < t_.size() && t_[k] == '-') ++k;
    if (k >= t_.size() || !digit(t_[k])) fail("Expecting value", start);
    k = t_[k] == '0' ? k + 1 : digits_from(k);
    bool is_float = false;
    if (k + 1 < t_.size() && t_[k] == '.' && digit(t_[k + 1])) {
      k = digits_from(k + 1);
      is_float = true;
    }
    if (k < t_.size() && (t_[k] == 'e' || t_[k] == 'E')) {
      std::size_t e = k + 1;
      if (e < t_.size() && (t_[e] == '+' || t_[e] == '-')) ++e;
      if (e < t_.size() && digit(t_[e])) {
        k = digits_from(e);
        is_float = true;
      }
    }
    i_ = k;
    const std::string_view text = t_.substr(start, k - start);
    return is_float ? Json(to_double(text)) : integer(text);
  }

  static double to_double(std::string_view text) {
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc::result_out_of_range) return v;
    // A number beyond the double range reads as an infinity, one below it as a zero.
    const double magnitude =
        decimal_exponent(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return text.front() == '-' ? -magnitude : magnitude;
  }

  // Roughly log10 of a number's magnitude; only its sign matters for an out-of-range number.
  static long long decimal_exponent(std::string_view text) {
    if (text.front() == '-') text.remove_prefix(1);
    long long exponent = 0;
    if (const std::size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
      std::string_view digits = text.substr(e + 1);
      const bool negative = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
        digits.remove_prefix(1);
      for (char c : digits)
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
      text = text.substr(0, e);
    }
    const std::size_t dot = std::min(text.find('.'), text.size());
    const std::size_t first_nonzero = text.find_first_not_of("0.");
    if (first_nonzero == std::string_view::npos) return -1;  // zero
    if (first_nonzero < dot) return exponent + static_cast<long long>(dot - first_nonzero);
    return exponent - static_cast<long long>(first_nonzero - dot - 1);
  }

  static Json integer(std::string_view text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    std::int64_t i = 0;
    if (std::from_chars(first, last, i).ec == std::errc()) return Json(i);
    std::uint64_t u = 0;
    if (text.front() != '-' && std::from_chars(first, last, u).ec == std::errc()) return Json(u);
    return Json(to_double(text));
  }

  std::string string(std::size_t quote) {
    std::string out;
    while (true) {
      std::size_t run = i_;
      while (run < t_.size()) {
        const auto c = static_cast<unsigned char>(t_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(utf8::repair(t_.substr(i_, run - i_)));
      i_ = run;
      if (i_ >= t_.size()) fail("Unterminated string starting at", quote);
      const char c = t_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c != '\\') fail("Invalid control character at", i_);
      escape(out, quote);
    }
  }

  void escape(std::string& out, std::size_t quote) {
    const std::size_t backslash = i_;
    if (backslash + 1 >= t_.size()) fail("Unterminated string starting at", quote);
    const char e = t_[backslash + 1];
    i_ = backslash + 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:
        fail("Invalid \\escape", backslash);
    }
    char32_t cp = hex4(backslash + 1);
    i_ = backslash + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && starts("\\u")) {
      const std::size_t saved = i_;
      const char32_t low = hex4(i_ + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i_ = saved + 6;
      }
    }
    utf8::append(out, cp);  // a lone surrogate cannot be held in UTF-8: it becomes U+FFFD
  }

  // The four hex digits after the 'u' at `u`; one more character must follow them (a text
  // cannot end inside an escape).
  char32_t hex4(std::size_t u) const {
    if (u + 5 >= t_.size()) fail("Invalid \\uXXXX escape", u);
    char32_t v = 0;
    for (std::size_t k = u + 1; k <= u + 4; ++k) {
      const char c = t_[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        fail("Invalid \\uXXXX escape", u);
      }
      v = (v << 4) | static_cast<char32_t>(d);
    }
    return v;
  }

  Json object() {
    Json result = Json::object();
    auto& members = result.get_ref<Json::object_t&>();
    // The ordered object looks keys up linearly; an index keeps large objects linear.
    std::unordered_map<std::string, std::size_t> index;
    skip_ws();
    if (at('}')) {
      ++i_;
      return result;
    }
    while (true) {
      if (!at('"')) fail("Expecting property name enclosed in double quotes", i_);
      const std::size_t quote = i_++;
      std::string key = string(quote);
      skip_ws();
      if (!at(':')) fail("Expecting ':' delimiter", i_);
      ++i_;
      skip_ws();
      Json v = value();
      if (auto found = index.find(key); found != index.end()) {
        (members.begin() + static_cast<std::ptrdiff_t>(found->second))->second =
            std::move(v);  // the last duplicate wins, in place
      } else {
        index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(v));
      }
      skip_ws();
      if (at('}')) {
        ++i_;
        return result;
      }
      if (!at(',')) fail("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  Json array() {
    Json result = Json::array();
    skip_ws();
    if (at(']')) {
      ++i_;
      return result;
    }
    while (true) {
      result.push_back(value());
      skip_ws();
      if (at(']')) {
        ++i_;
        return result;
      }
      if (!at(',')) fail("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  std::string_view t_;
  int max_depth_;
  int depth_ = 0;
  std::size_t i_ = 0;
};

}  // namespace

JsonError::JsonError(const std::string& description, std::size_t position, std::size_t line,
                     std::size_t column)
    : std::invalid_argument(description + ": line " + std::to_string(line) + " column " +
                            std::to_string(column) + " (char " + std::to_string(position) + ")"),
      description_(description),
      position_(position),
      line_(line),
      column_(column) {}

JsonError::~JsonError() = default;

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  if (value.is_string()) out.reserve(value.get_ref<const std::string&>().size() + 2);
  Writer(out, options).value(value, 0);
  return out;
}

Json parse_json(std::string_view text, int max_depth) { return Reader(text, max_depth).document(); }

const Json& member(const Json& value, const char* key) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

bool has_member(const Json& value, const char* key) { return !member(value, key).is_null(); }

const Json& object_member(const Json& value, const char* key) {
  static const Json kEmpty = Json::object();
  const Json& found = member(value, key);
  if (found.is_null()) return kEmpty;
  if (!found.is_object()) throw std::invalid_argument(std::string(key) + " is not an object");
  return found;
}

}  // namespace praxo::support
