#include "praxo_core/support/yaml.hpp"

#include <locale.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::support {
namespace {

// ---- plain scalar patterns (YAML 1.1 implicit typing) -----------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename Pred>
bool all_of_nonempty(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

std::string_view drop_sign(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  return s;
}

// [0-9][0-9_]* (or [1-9][0-9_]* when `nonzero_first`).
bool digits_underscores(std::string_view s, bool nonzero_first) {
  if (s.empty() || !is_digit(s.front()) || (nonzero_first && s.front() == '0')) return false;
  for (char c : s.substr(1)) {
    if (!is_digit(c) && c != '_') return false;
  }
  return true;
}

// (:[0-5]?[0-9])+ over the text after the first group.
bool sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    if (s.front() != ':') return false;
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && n < 2 && is_digit(s[n])) ++n;
    if (n == 0) return false;
    if (n == 2 && s[0] > '5') {
      return false;
    }
    s.remove_prefix(n);
  }
  return true;
}

bool matches_int(std::string_view scalar) {
  const std::string_view s = drop_sign(scalar);
  if (s.empty()) return false;
  auto in = [](std::string_view set) { return [set](char c) { return set.find(c) != set.npos; }; };
  if (s.substr(0, 2) == "0b") return all_of_nonempty(s.substr(2), in("01_"));
  if (s.substr(0, 2) == "0x") {
    return all_of_nonempty(s.substr(2), [](char c) { return is_hex(c) || c == '_'; });
  }
  if (s == "0") return true;
  if (s.front() == '0') return all_of_nonempty(s.substr(1), in("01234567_"));
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return digits_underscores(s, true);
  return digits_underscores(s.substr(0, colon), true) && sexagesimal_tail(s.substr(colon));
}

// [eE][-+][0-9]+ or nothing.
bool optional_exponent(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() < 3 || (s[0] != 'e' && s[0] != 'E') || (s[1] != '-' && s[1] != '+')) return false;
  return all_of_nonempty(s.substr(2), is_digit);
}

// [0-9_]* followed by an optional exponent.
bool fraction_and_exponent(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && (is_digit(s[n]) || s[n] == '_')) ++n;
  return optional_exponent(s.substr(n));
}

bool matches_float(std::string_view scalar) {
  if (scalar == ".nan" || scalar == ".NaN" || scalar == ".NAN") return true;
  const std::string_view s = drop_sign(scalar);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.empty()) return false;
  if (s.front() == '.') {
    // \.[0-9][0-9_]*(exponent)?, without a sign.
    return s.size() == scalar.size() && s.size() > 1 && is_digit(s[1]) &&
           fraction_and_exponent(s.substr(1));
  }
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view whole = s.substr(0, dot);
  const std::size_t colon = whole.find(':');
  if (colon == std::string_view::npos) {
    return digits_underscores(whole, false) && fraction_and_exponent(s.substr(dot + 1));
  }
  // Sexagesimal: [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]* (no exponent).
  const std::string_view fraction = s.substr(dot + 1);
  return digits_underscores(whole.substr(0, colon), false) &&
         sexagesimal_tail(whole.substr(colon)) &&
         fraction.find_first_not_of("0123456789_") == std::string_view::npos;
}

// ---- construction ---------------------------------------------------------------------------

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Reads a decimal float independently of the process locale: an overflow gives an infinity and
// an underflow zero, never an error, so any float-shaped scalar loads. Also reads "0x" integers,
// exactly rounded.
std::optional<double> c_strtod(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = strtod_l(s.c_str(), &end, c_locale);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// An exact integer while it fits 64 bits, then a double, as the JSON values hold them.
class Accumulator {
 public:
  void push(unsigned base, unsigned digit) {
    approx_ = approx_ * base + digit;
    if (!overflow_ && exact_ > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      overflow_ = true;
    }
    if (!overflow_) exact_ = exact_ * base + digit;
  }
  void add_scaled(const Accumulator& other) {  // this = this * 60 + other, for sexagesimal
    approx_ = approx_ * 60 + other.approx_;
    if (!overflow_ && !other.overflow_ &&
        exact_ <= (std::numeric_limits<std::uint64_t>::max() - other.exact_) / 60) {
      exact_ = exact_ * 60 + other.exact_;
    } else {
      overflow_ = true;
    }
  }
  // `rounded` is the correctly rounded magnitude when the caller can give it (decimal and hex
  // digits); otherwise the running approximation serves.
  Json result(bool negative, std::optional<double> rounded = std::nullopt) const {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!overflow_) {
      if (!negative && exact_ <= kMax) return Json(static_cast<std::int64_t>(exact_));
      if (!negative) return Json(exact_);
      if (exact_ <= kMax) return Json(-static_cast<std::int64_t>(exact_));
      if (exact_ == kMax + 1) return Json(std::numeric_limits<std::int64_t>::min());
    }
    const double magnitude = rounded.value_or(approx_);
    return Json(negative ? -magnitude : magnitude);
  }

 private:
  std::uint64_t exact_ = 0;
  double approx_ = 0;
  bool overflow_ = false;
};

unsigned digit_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// A YAML 1.1 integer: "_" dropped, then 0b / 0x / leading 0 (octal) / a:b:c (base 60) / decimal.
std::optional<Json> construct_int(std::string_view scalar) {
  std::string v = without_underscores(scalar);
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.erase(0, 1);
  }
  if (v.empty()) return std::nullopt;
  unsigned base = 10;
  std::string_view digits = v;
  if (v == "0") return Json(std::int64_t{0});
  if (v.rfind("0b", 0) == 0) {
    base = 2;
    digits.remove_prefix(2);
  } else if (v.rfind("0x", 0) == 0) {
    base = 16;
    digits.remove_prefix(2);
  } else if (v[0] == '0') {
    base = 8;
  }
  Accumulator total;
  if (base == 10 && digits.find(':') != std::string_view::npos) {
    while (!digits.empty()) {
      const std::size_t colon = std::min(digits.find(':'), digits.size());
      Accumulator part;
      for (char c : digits.substr(0, colon)) {
        if (!is_digit(c)) return std::nullopt;
        part.push(10, digit_value(c));
      }
      if (colon == 0) return std::nullopt;
      total.add_scaled(part);
      digits.remove_prefix(std::min(colon + 1, digits.size()));
    }
    return total.result(negative);
  }
  if (digits.empty()) return std::nullopt;  // "0b_" and "0x_" read as no number at all
  for (char c : digits) {
    if (!is_hex(c) || digit_value(c) >= base) return std::nullopt;
    total.push(base, digit_value(c));
  }
  if (base == 10) return total.result(negative, c_strtod(std::string(digits)));
  if (base == 16) return total.result(negative, c_strtod("0x" + std::string(digits)));
  return total.result(negative);
}

std::optional<Json> construct_float(std::string_view scalar) {
  std::string v = without_underscores(scalar);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  double sign = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    if (v[0] == '-') sign = -1;
    v.erase(0, 1);
  }
  if (v == ".inf") return Json(sign * std::numeric_limits<double>::infinity());
  if (v == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
  // Only what the float patterns admit reaches strtod: no hex floats, no "inf" words.
  if (v.find_first_not_of("0123456789.e+-:") != std::string::npos) return std::nullopt;
  if (v.find(':') == std::string::npos) {
    const auto d = c_strtod(v);
    if (!d) return std::nullopt;
    return Json(sign * *d);
  }
  double total = 0;
  std::size_t start = 0;
  while (start <= v.size()) {
    const std::size_t colon = std::min(v.find(':', start), v.size());
    const auto part = c_strtod(v.substr(start, colon - start));
    if (!part) return std::nullopt;
    total = total * 60 + *part;
    start = colon + 1;
  }
  return Json(sign * total);
}

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(std::string_view s) {
  static const std::unordered_map<std::string_view, bool> kWords = {
      {"yes", true},    {"Yes", true},    {"YES", true},  {"no", false},  {"No", false},
      {"NO", false},    {"true", true},   {"True", true}, {"TRUE", true}, {"false", false},
      {"False", false}, {"FALSE", false}, {"on", true},   {"On", true},   {"ON", true},
      {"off", false},   {"Off", false},   {"OFF", false},
  };
  const auto found = kWords.find(s);
  if (found == kWords.end()) return std::nullopt;
  return found->second;
}

// ---- documents --------------------------------------------------------------------------------

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr int kMaxDepth = 1000;

int line_of(const YAML::Mark& mark) { return mark.is_null() ? 0 : mark.line + 1; }
int column_of(const YAML::Mark& mark) { return mark.is_null() ? 0 : mark.column + 1; }

// An error text is one log line: line breaks and other control characters taken from the file
// (a scalar, a tag) are written as escapes.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

[[noreturn]] void yaml_error(const char* stage, const std::string& message,
                             const YAML::Mark& mark) {
  std::string text = std::string(stage) + one_line(message);
  if (!mark.is_null()) {
    text += " (line " + std::to_string(line_of(mark)) + ", column " +
            std::to_string(column_of(mark)) + ")";
  }
  throw YamlError(text, line_of(mark), column_of(mark));
}

[[noreturn]] void construct_error(const std::string& message, const YAML::Mark& mark) {
  yaml_error("while constructing YAML: ", message, mark);
}

class Builder {
 public:
  Builder(std::string_view source, std::size_t budget, YamlKeyKinds* key_kinds)
      : source_(source), budget_(budget), key_kinds_(key_kinds) {}

  Json value(const YAML::Node& node) {
    if (budget_ == 0) {
      construct_error("the document expands too far through aliases", node.Mark());
    }
    --budget_;
    if (depth_ >= kMaxDepth)
      construct_error(
          "nesting deeper than " + std::to_string(kMaxDepth) + " levels, or an alias inside itself",
          node.Mark());
    ++depth_;
    Json v = dispatch(node);
    --depth_;
    return v;
  }

 private:
  Json dispatch(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        // An explicitly tagged empty text ("!!str" alone) stays a text.
        return node.Tag() == std::string(kTagPrefix) + "str" || node.Tag() == "!" ? Json("")
                                                                                  : Json(nullptr);
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence: {
        check_collection_tag(node, "seq");
        Json list = Json::array();
        for (const auto& item : node) {
          const Step step(*this, yaml_pointer_step(std::to_string(list.size())));
          list.push_back(value(item));
        }
        return list;
      }
      case YAML::NodeType::Map:
        check_collection_tag(node, "map");
        return mapping(node);
    }
    return Json(nullptr);
  }

  static void check_collection_tag(const YAML::Node& node, const char* kind) {
    const std::string& tag = node.Tag();
    if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + kind) return;
    construct_error("could not determine a constructor for the tag '" + tag + "'", node.Mark());
  }

  static Json scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "?") return resolve_plain_scalar(text);
    if (tag == "!" || tag.empty()) return Json(text);
    if (tag.rfind(kTagPrefix, 0) != 0) {
      construct_error("could not determine a constructor for the tag '" + tag + "'", node.Mark());
    }
    const std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
    // Timestamps and binary stay texts: Json has no date or byte types.
    if (kind == "str" || kind == "timestamp" || kind == "binary") return Json(text);
    std::optional<Json> v;
    if (kind == "int") v = construct_int(text);
    if (kind == "float") v = construct_float(text);
    if (kind == "null") v = Json(nullptr);
    if (kind == "bool") {
      std::string lower = text;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto b = bool_word(lower)) v = Json(*b);
    }
    if (kind != "int" && kind != "float" && kind != "null" && kind != "bool") {
      construct_error("could not determine a constructor for the tag '" + tag + "'", node.Mark());
    }
    if (!v) construct_error("'" + text + "' is not a valid !!" + std::string(kind), node.Mark());
    return *v;
  }

  static bool is_merge_key(const YAML::Node& key) {
    return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<";
  }

  // Extends the pointer of the value being built for one member or item.
  class Step {
   public:
    Step(Builder& b, const std::string& step) : b_(b), size_(b.pointer_.size()) {
      b_.pointer_ += step;
    }
    ~Step() { b_.pointer_.resize(size_); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Builder& b_;
    std::size_t size_;
  };

  // A plain key that resolves to something other than text (1, true, ~) is remembered with its
  // value, for callers whose rules depend on it.
  void note_key_kind(const YAML::Node& key, const std::string& text) {
    if (key_kinds_ == nullptr) return;
    Json typed = key.IsNull() ? Json(nullptr) : Json(text);
    if (key.IsScalar() && key.Tag() == "?") typed = resolve_plain_scalar(text);
    if (!typed.is_string()) (*key_kinds_)[pointer_] = std::move(typed);
  }

  std::string key_text(const YAML::Node& key) const {
    if (key.IsScalar()) return key.Scalar();
    if (key.IsNull()) return null_key_text(key.Mark());
    construct_error("found unhashable key", key.Mark());
  }

  // The parser keeps no text for a null key; the source at its mark tells "~" and "null" from
  // an empty key.
  std::string null_key_text(const YAML::Mark& mark) const {
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source_.size()) {
      return "";
    }
    const std::string_view rest = source_.substr(static_cast<std::size_t>(mark.pos));
    for (std::string_view word : {"null", "Null", "NULL", "~"}) {
      if (rest.substr(0, word.size()) != word) continue;
      const char after = rest.size() > word.size() ? rest[word.size()] : ' ';
      if (after == ' ' || after == ':' || after == '\t' || after == '\n' || after == '\r' ||
          after == ',' || after == '}') {
        return std::string(word);
      }
    }
    return "";
  }

  using Pairs = std::vector<std::pair<std::string, Json>>;

  // The members a "<<" key brings in: one mapping, or a list of mappings where earlier ones
  // win, placed before the mapping's own members.
  void merged_pairs(const YAML::Node& source, Pairs& out) {
    auto take = [&out](Json&& object) {
      for (auto& [k, v] : object.get_ref<Json::object_t&>()) out.emplace_back(k, std::move(v));
    };
    if (source.IsMap()) {
      take(value(source));
      return;
    }
    if (!source.IsSequence()) {
      construct_error("expected a mapping or list of mappings for merging", source.Mark());
    }
    std::vector<Json> parts;
    for (const auto& item : source) {
      if (!item.IsMap()) construct_error("expected a mapping for merging", item.Mark());
      parts.push_back(value(item));
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) take(std::move(*it));
  }

  Json mapping(const YAML::Node& node) {
    Pairs merged;
    Pairs own;
    for (const auto& member : node) {
      if (is_merge_key(member.first)) {
        merged_pairs(member.second, merged);
        continue;
      }
      std::string key = key_text(member.first);
      const Step step(*this, yaml_pointer_step(key));
      note_key_kind(member.first, key);
      own.emplace_back(std::move(key), value(member.second));
    }
    Json result = Json::object();
    auto& members = result.get_ref<Json::object_t&>();
    // The ordered object looks keys up linearly; the index keeps big mappings linear. A later
    // duplicate replaces the value and keeps the first place, as a dictionary does.
    std::unordered_map<std::string, std::size_t> index;
    for (Pairs* list : {&merged, &own}) {
      for (auto& [key, v] : *list) {
        if (auto found = index.find(key); found != index.end()) {
          (members.begin() + static_cast<std::ptrdiff_t>(found->second))->second = std::move(v);
        } else {
          index.emplace(key, members.size());
          members.emplace_back(key, std::move(v));
        }
      }
    }
    return result;
  }

  std::string_view source_;
  std::size_t budget_;
  YamlKeyKinds* key_kinds_;
  std::string pointer_;
  int depth_ = 0;
};

}  // namespace

std::string yaml_pointer_step(std::string_view key) {
  std::string out = "/";
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

YamlError::YamlError(const std::string& message, int line, int column)
    : std::invalid_argument(message), line_(line), column_(column) {}

YamlError::~YamlError() = default;

Json resolve_plain_scalar(std::string_view scalar) {
  if (is_null_word(scalar)) return Json(nullptr);
  if (auto b = bool_word(scalar)) return Json(*b);
  if (matches_int(scalar)) {
    if (auto v = construct_int(scalar)) return *v;
  }
  if (matches_float(scalar)) {
    if (auto v = construct_float(scalar)) return *v;
  }
  return Json(std::string(scalar));
}

namespace {

[[noreturn]] void reading_error(const std::string& what, int line, int column) {
  throw YamlError("while reading YAML: " + what + " (line " + std::to_string(line) + ", column " +
                      std::to_string(column) + ")",
                  line, column);
}

// What a YAML stream may hold: tab, the line breaks, and printable characters. The parser would
// cut a text at a raw NUL or pass other control characters through.
bool is_yaml_printable(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r' || c == 0x85) return true;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

// The parser passes stray bytes through into text values; a file that is not UTF-8, or that
// holds characters YAML does not allow (C0 and C1 controls other than tab and line breaks,
// U+FFFE, U+FFFF), is refused up front, so no caller works on mangled text.
void require_yaml_text(std::string_view text) {
  const bool valid_utf8 = utf8::is_valid(text);
  int line = 1, column = 1;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8::next_code_point(text, pos);
    if (!valid_utf8 && c == 0xFFFD && text.substr(start, 3) != "\xEF\xBF\xBD") {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[start]));
      reading_error("invalid UTF-8 byte " + std::string(byte), line, column);
    }
    if (!is_yaml_printable(c)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      reading_error("character " + std::string(code) + " is not allowed", line, column);
    }
    if (c == U'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
}

// YAML allows a bare CR as a line end; the parser does not. Each becomes LF, byte for byte, so
// positions in the text stay where they were.
std::string with_lf_line_ends(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) out[i] = '\n';
  }
  return out;
}

// Counts documents without building them.
// Counts documents without building them; remembers where the last one's content starts.
class DocumentCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    start_ = mark;
    content_seen_ = false;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { content(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { content(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    content(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    content(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    content(mark);
  }
  void OnMapEnd() override {}
  const YAML::Mark& start() const { return start_; }

 private:
  void content(const YAML::Mark& mark) {
    if (!content_seen_) start_ = mark;
    content_seen_ = true;
  }
  YAML::Mark start_ = YAML::Mark::null_mark();
  bool content_seen_ = false;
};

// Whether the stream holds a document, refusing a second one. The read-all call of the parser
// loops for ever on some one-byte inputs (","), making empty documents without end: documents
// are taken one at a time through the next-document call, and never more than two.
bool has_single_document(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter;
  if (!parser.HandleNextDocument(counter)) return false;
  if (parser.HandleNextDocument(counter)) {
    yaml_error("while parsing YAML: ",
               "expected a single document in the stream, but found another document",
               counter.start());
  }
  return true;
}

}  // namespace

Json load_yaml(std::string_view raw) { return load_yaml(raw, nullptr); }

Json load_yaml(std::string_view raw, YamlKeyKinds* key_kinds) {
  if (key_kinds != nullptr) key_kinds->clear();
  require_yaml_text(raw);
  const std::string text = with_lf_line_ends(raw);
  YAML::Node document;
  try {
    if (!has_single_document(text)) return Json(nullptr);
    document = YAML::Load(text);
  } catch (const YAML::DeepRecursion& e) {
    yaml_error("while parsing YAML: ", "nesting too deep", e.mark);
  } catch (const YAML::Exception& e) {
    yaml_error("while parsing YAML: ", e.msg, e.mark);
  }
  // Aliases share nodes that the Json copy expands; the budget stops a small file from
  // expanding into billions of values.
  Builder builder(text, 4 * text.size() + 100000, key_kinds);
  return builder.value(document);
}

Json load_yaml_file(const std::filesystem::path& path) { return load_yaml(read_file(path)); }

}  // namespace praxo::support
