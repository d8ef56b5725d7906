// JSON values, the byte-exact JSON writer and a guarded JSON reader.
// dumps never throws on invalid UTF-8 (bad bytes become U+FFFD); parse_json throws JsonError.
//
//   Json v = {{"a", 1}};
//   std::string text = praxo::support::dumps(v);   // {"a": 1}
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace praxo::support {

// Insertion-ordered, because the system's dictionaries keep insertion order and texts depend on it.
using Json = nlohmann::ordered_json;

struct DumpOptions {
  int indent = -1;  // < 0: one line with ", " and ": " separators; >= 0: that many spaces
  bool sort_keys = false;
  bool ensure_ascii = true;  // false: non-ASCII characters are written raw
};

// The system's JSON text of `value`: separators ", " and ": " (with indent: "," and ": "),
// non-ASCII and control characters as lower-case \uXXXX (surrogate pairs above U+FFFF),
// floats in shortest round-trip form (".0" on integral values, exponent form as that writer
// does), NaN / Infinity / -Infinity as bare words.
[[nodiscard]] std::string dumps(const Json& value, const DumpOptions& options = {});

// what() is the full error text with its position, e.g. "Expecting value: line 1 column 1 (char
// 0)"; description() is the part before the position ("Expecting value").
class JsonError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  // Position in code points from the start of the text; line and column 1-based.
  JsonError(const std::string& description, std::size_t position, std::size_t line,
            std::size_t column);
  ~JsonError() override;
  const std::string& description() const { return description_; }
  std::size_t position() const { return position_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string description_;
  std::size_t position_ = 0, line_ = 0, column_ = 0;
};

// Reads one JSON document (surrounding whitespace allowed) with these rules:
// NaN, Infinity and -Infinity are accepted, a byte-order mark is an error, duplicate keys keep
// the last value, integers beyond 64 bits become doubles, invalid UTF-8 inside texts becomes
// U+FFFD. Throws JsonError naming the problem and its position; nesting deeper than
// `max_depth` is an error, not a stack overflow.
[[nodiscard]] Json parse_json(std::string_view text, int max_depth = 512);

// The value under `key`, or null when `value` is not an object or lacks the member: for
// reading replies and records whose members may be missing or of another kind.
[[nodiscard]] const Json& member(const Json& value, const char* key);

// In what a service answers, a member whose value is null is an absent member: JSON gives null
// the meaning "no value", and a service may leave a member out or send it as null for the same
// thing, so no reader tells the two apart.
// Whether `value` is an object holding `key` with a value other than null.
[[nodiscard]] bool has_member(const Json& value, const char* key);
// The object under `key`: an empty object when the member is absent or null (or `value` is no
// object); throws std::invalid_argument "<key> is not an object" for a member of another kind.
[[nodiscard]] const Json& object_member(const Json& value, const char* key);

}  // namespace praxo::support
