// Text forms of dynamic values and the printf-style `%` formatter of the system's messages.
// percent_format throws FormatError when a format and its arguments don't fit.
//
//   percent_format("%s has %d file(s)", {Json("pr"), Json(3)});   // "pr has 3 file(s)"
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/support/json.hpp"

namespace praxo::support {

// Shortest text that reads back to the same double, always with a fractional part or an
// exponent ("1.0", "0.1", "1e+16", "1e-05", "inf", "nan").
[[nodiscard]] std::string float_repr(double value);

// The text form: a text unchanged, an integer in decimal, a float by float_repr, True / False,
// None; lists and mappings as their representation.
[[nodiscard]] std::string str_of(const Json& value);

// The representation: like str_of, but a text in single quotes (double quotes when it holds a
// single quote and no double quote) with backslash escapes; lists "[a, b]", mappings "{'k': v}".
[[nodiscard]] std::string repr_of(const Json& value);

// The type name of a value read from YAML or JSON: "str", "int", "float", "bool", "NoneType",
// "list", "dict".
[[nodiscard]] std::string type_name(const Json& value);

// Whether the value counts as true: false for null, false, 0, 0.0, "", [] and {}.
[[nodiscard]] bool truthy(const Json& value);

// The integer a JSON value converts to (numbers from platforms and models): a boolean as 0 or
// 1, an integer as itself, a finite float truncated toward zero, a text holding an optionally
// signed run of decimal digits with white space around it; nullopt for anything else (null,
// "12.5", "abc", lists, mappings, NaN, infinity). Values beyond 64 bits saturate.
[[nodiscard]] std::optional<int64_t> int_of(const Json& value);

// ASCII-only case folding, for protocol and configuration words (header names, level names)
// where Unicode case rules must not apply; bytes outside A-Z / a-z are left alone.
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

// Replaces every occurrence of `what` (not empty) in `text`, from left to right, never looking
// inside what was put in.
void replace_all(std::string& text, std::string_view what, std::string_view with);

class FormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  ~FormatError() override;
};

// Fills the conversions of the system's messages from `args` in order: %s (str_of), %r
// (repr_of), %.Ns / %.Nr (cut to N characters), %d (integers, booleans, floats truncated),
// %f / %.Nf and %%. A lone mapping argument feeds "%(key)s" and may go unused. Throws
// FormatError on anything else or on a mismatch, with messages such as "not enough arguments
// for format string", "not all arguments converted during string formatting",
// "%d format: a real number is required, not str" or
// "unsupported format character 'x' (0x78) at index 1".
[[nodiscard]] std::string percent_format(std::string_view format, const std::vector<Json>& args);

}  // namespace praxo::support
