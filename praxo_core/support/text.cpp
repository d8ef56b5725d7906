#include "praxo_core/support/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "praxo_core/support/utf8.hpp"

namespace praxo::support {
namespace {

// ---- representations ------------------------------------------------------------------------

// Characters a representation shows as they are: everything but the categories Cc, Cf, Cs,
// Co, Cn, Zl, Zp and Zs, where the ASCII space is printable. The rest become \x, \u or \U
// escapes, so a representation never carries invisible or line-breaking characters.
bool printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, char prefix, unsigned long value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

void repr_text(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out.reserve(out.size() + text.size() + 2);
  out.push_back(quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8::next_code_point(text, pos);
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == U'\t') {
      out.append("\\t");
    } else if (cp == U'\n') {
      out.append("\\n");
    } else if (cp == U'\r') {
      out.append("\\r");
    } else if (cp < 0x20 || cp == 0x7F) {
      append_hex(out, 'x', cp, 2);
    } else if (cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (printable(cp)) {
      utf8::append(out, cp);
    } else if (cp <= 0xFF) {
      append_hex(out, 'x', cp, 2);
    } else if (cp <= 0xFFFF) {
      append_hex(out, 'u', cp, 4);
    } else {
      append_hex(out, 'U', cp, 8);
    }
  }
  out.push_back(quote);
}

void repr_bytes(std::string& out, const Json::binary_t& bytes) {
  const bool has_single = std::find(bytes.begin(), bytes.end(), '\'') != bytes.end();
  const bool has_double = std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back('b');
  out.push_back(quote);
  for (std::uint8_t b : bytes) {
    if (b == static_cast<std::uint8_t>(quote) || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b == '\t') {
      out.append("\\t");
    } else if (b == '\n') {
      out.append("\\n");
    } else if (b == '\r') {
      out.append("\\r");
    } else if (b < 0x20 || b >= 0x7F) {
      append_hex(out, 'x', b, 2);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back(quote);
}

template <typename Int>
std::string int_text(Int v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void repr_into(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("None");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "True" : "False");
      return;
    case Json::value_t::number_integer:
      out.append(int_text(v.get<std::int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      out.append(int_text(v.get<std::uint64_t>()));
      return;
    case Json::value_t::number_float:
      out.append(float_repr(v.get<double>()));
      return;
    case Json::value_t::string:
      repr_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      repr_bytes(out, v.get_binary());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.append(", ");
        first = false;
        repr_into(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        repr_text(out, key);
        out.append(": ");
        repr_into(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

// ---- the % formatter ------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& message) { throw FormatError(message); }

// The decimal digits of an integral double of any size (|v| >= 1).
std::string integral_digits(double v) {
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(v), &exponent);
  auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  int shift = exponent - 53;
  if (shift <= 0) return int_text(bits >> -shift);
  // Base 1e9 limbs, least significant first, doubled `shift` times.
  std::vector<std::uint32_t> limbs;
  while (bits != 0) {
    limbs.push_back(static_cast<std::uint32_t>(bits % 1000000000));
    bits /= 1000000000;
  }
  while (shift > 0) {
    const int step = std::min(shift, 29);
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t x = (static_cast<std::uint64_t>(limb) << step) + carry;
      limb = static_cast<std::uint32_t>(x % 1000000000);
      carry = x / 1000000000;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000));
      carry /= 1000000000;
    }
    shift -= step;
  }
  std::string out = int_text(limbs.back());
  for (std::size_t k = limbs.size() - 1; k-- > 0;) {
    const std::string part = int_text(limbs[k]);
    out.append(9 - part.size(), '0').append(part);
  }
  return out;
}

// "-" and the decimal digits of an integer, boolean or (truncated) float argument of %d.
std::string decimal(const Json& arg) {
  if (arg.is_boolean()) return arg.get<bool>() ? "1" : "0";
  if (arg.is_number_unsigned()) return int_text(arg.get<std::uint64_t>());
  if (arg.is_number_integer()) return int_text(arg.get<std::int64_t>());
  if (!arg.is_number_float()) fail("%d format: a real number is required, not " + type_name(arg));
  const double v = arg.get<double>();
  if (std::isnan(v)) fail("cannot convert float NaN to integer");
  if (std::isinf(v)) fail("cannot convert float infinity to integer");
  const double t = std::trunc(v);
  if (t == 0) return "0";
  // Appending to the sign rather than prepending it keeps GCC's -O3 overlap check quiet.
  std::string out = t < 0 ? "-" : "";
  out += integral_digits(t);
  return out;
}

// %f / %.Nf of a number or boolean; "nan", "inf" and "-inf" for the special values.
std::string fixed(const Json& arg, std::optional<std::size_t> precision) {
  if (!arg.is_number() && !arg.is_boolean()) fail("must be real number, not " + type_name(arg));
  const double v = arg.is_boolean() ? (arg.get<bool>() ? 1.0 : 0.0) : arg.get<double>();
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Digits beyond a few hundred only repeat zeros; the cap keeps the text, and the buffer that
  // holds it, bounded whatever precision a message asks for.
  constexpr std::size_t kMaxDigits = 400;
  const int digits = static_cast<int>(std::min(precision.value_or(6), kMaxDigits));
  char buffer[kMaxDigits + 400];  // 309 integral digits of the largest double, sign and point
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", digits, v);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) fail("cannot format the number");
  return std::string(buffer, static_cast<std::size_t>(n));
}

// At most `precision` characters of a text (%.Ns, %.Nr), counted in code points.
std::string cut(std::string text, std::optional<std::size_t> precision) {
  if (!precision) return text;
  return utf8::slice(text, 0, static_cast<std::ptrdiff_t>(*precision));
}

class Formatter {
 public:
  Formatter(std::string_view format, const std::vector<Json>& args) : f_(format), args_(args) {
    // A single mapping argument is the mapping itself: "%(key)s" reads from it, and it is not
    // an error to leave it unused.
    if (args.size() == 1 && args[0].is_object()) dict_ = &args[0];
  }

  std::string run() {
    std::string out;
    out.reserve(f_.size() + 16 * args_.size());
    while (pos_ < f_.size()) {
      const std::size_t next = f_.find('%', pos_);
      const std::size_t literal_end = next == std::string_view::npos ? f_.size() : next;
      out.append(f_.substr(pos_, literal_end - pos_));
      pos_ = literal_end;
      if (pos_ >= f_.size()) break;
      ++pos_;
      if (pos_ < f_.size() && f_[pos_] == '%') {
        out.push_back('%');
        ++pos_;
        continue;
      }
      out.append(one());
    }
    if (!keyed_ && dict_ == nullptr && argidx_ < args_.size()) {
      fail("not all arguments converted during string formatting");
    }
    return out;
  }

 private:
  // The next positional argument; a lone mapping counts as one argument, read once.
  const Json& next_arg() {
    const std::size_t available = keyed_ ? 0 : args_.size();
    if (argidx_ >= available) fail("not enough arguments for format string");
    return args_[argidx_++];
  }

  bool done() const { return pos_ >= f_.size(); }
  char peek() const { return f_[pos_]; }

  const Json* keyed_arg() {
    // "%(key)": nested parentheses belong to the key.
    if (dict_ == nullptr) fail("format requires a mapping");
    const std::size_t key_start = ++pos_;
    int depth = 1;
    while (pos_ < f_.size() && depth > 0) {
      if (f_[pos_] == '(') ++depth;
      if (f_[pos_] == ')') --depth;
      ++pos_;
    }
    if (depth > 0) fail("incomplete format key");
    const std::string key(f_.substr(key_start, pos_ - 1 - key_start));
    const auto found = dict_->find(key);
    if (found == dict_->end()) fail(repr_of(Json(key)));
    keyed_ = true;
    return &*found;
  }

  std::optional<std::size_t> precision() {
    if (done() || peek() != '.') return std::nullopt;
    ++pos_;
    std::size_t n = 0;
    while (!done() && peek() >= '0' && peek() <= '9') {
      n = n * 10 + static_cast<std::size_t>(peek() - '0');
      if (n > static_cast<std::size_t>(INT_MAX)) fail("precision too big");
      ++pos_;
    }
    return n;
  }

  std::string one() {
    const Json* keyed = nullptr;
    if (!done() && peek() == '(') keyed = keyed_arg();
    const std::optional<std::size_t> digits = precision();
    if (done()) fail("incomplete format");
    const std::size_t index = utf8::length(f_.substr(0, pos_));
    const char32_t conversion = utf8::next_code_point(f_, pos_);
    const Json& arg = keyed != nullptr ? *keyed : next_arg();
    switch (conversion) {
      case U's':
        return cut(str_of(arg), digits);
      case U'r':
        return cut(repr_of(arg), digits);
      case U'd':
        return decimal(arg);
      case U'f':
        return fixed(arg, digits);
      default:
        unsupported(conversion, index);
    }
  }

  [[noreturn]] static void unsupported(char32_t c, std::size_t index) {
    char code[16];
    std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(c));
    fail(std::string("unsupported format character '") + (c < 0x80 ? static_cast<char>(c) : '?') +
         "' (0x" + code + ") at index " + std::to_string(index));
  }

  std::string_view f_;
  const std::vector<Json>& args_;
  const Json* dict_ = nullptr;
  bool keyed_ = false;  // once a key was read, the mapping is no positional argument
  std::size_t argidx_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

FormatError::~FormatError() = default;

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, laid out positionally for 1e-4 <= |value| < 1e16 ("0.0001",
  // "123.0") and in scientific form outside that range ("1e-05", "1e+16").
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  const int decpt = exponent + 1;  // digits read as 0.DIGITS x 10^decpt
  const auto ndigits = static_cast<int>(digits.size());
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (ndigits > 1) out.append(".").append(digits, 1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out.append(exp_buf);
  } else if (decpt <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-decpt), '0').append(digits);
  } else if (decpt >= ndigits) {
    out.append(digits).append(static_cast<std::size_t>(decpt - ndigits), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt))
        .append(".")
        .append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

std::optional<int64_t> int_of(const Json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2233720368547758e18) return kMax;
    if (d <= -9.2233720368547758e18) return kMin;
    return static_cast<int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = utf8::strip(value.get_ref<const std::string&>());
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t magnitude = 0;  // accumulated as a negative number: |kMin| > kMax
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (magnitude < (kMin + digit) / 10) {
      magnitude = kMin;  // saturated; keep checking that the rest are digits
    } else {
      magnitude = magnitude * 10 - digit;
    }
  }
  if (negative) return magnitude;
  return magnitude == kMin ? kMax : std::min(-magnitude, kMax);
}

std::string str_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr_of(value);
}

std::string repr_of(const Json& value) {
  std::string out;
  repr_into(out, value);
  return out;
}

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
  }
  return "NoneType";
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is not zero, so it counts as true
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

std::string percent_format(std::string_view format, const std::vector<Json>& args) {
  return Formatter(format, args).run();
}

namespace {

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower_char);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower_char(x) == ascii_lower_char(y);
         });
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace praxo::support
