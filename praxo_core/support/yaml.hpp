// Safe YAML loading into Json with YAML 1.1 scalar typing.
// Throws YamlError (with line and column, its text one line) on syntax errors, text that is not
// UTF-8 or holds characters YAML forbids (NUL), and nesting too deep; never runs anything from
// the file. A bare CR ends a line as LF does.
//
//   Json cfg = praxo::support::load_yaml("version: \"1\"\nenabled: yes\n");  // enabled -> true
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "praxo_core/support/json.hpp"

namespace praxo::support {

class YamlError : public std::invalid_argument {
 public:
  YamlError(const std::string& message, int line, int column);
  ~YamlError() override;
  // 1-based; 0 when unknown.
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  int line_;
  int column_;
};

// Plain scalars resolve by YAML 1.1 implicit typing: true/false/yes/no/on/off
// (lower, Capitalised and UPPER forms; not y/n) to booleans; ~ / null / empty to null; integers
// with sign, 0b, 0x, leading 0 (octal; "0o17" stays text), "_" separators and sexagesimal
// (190:20:30); floats that have a dot ("1e5" and "1.0e5" stay text, "1.0e+5" is a float), with
// sexagesimal, .inf and .nan; everything else, dates included, is text. Integers beyond 64 bits
// become doubles. Quoted and block scalars are always text; the standard tags !!str, !!int,
// !!float, !!bool and !!null are honoured (!!timestamp and !!binary give the text) and any other
// tag is an error. Mapping keys are kept as the text of the key scalar ("1", "true"); the last of
// duplicate keys wins; "<<" merges mappings; aliases are expanded (within a budget, so an alias
// bomb is an error). An empty document is null; a second document is an error.
[[nodiscard]] Json load_yaml(std::string_view text);

// Mapping keys that were not text in the file (a plain 1, true, 1.5 or ~), by the JSON pointer
// of the member they became ("/models/m/reasoning_param/1"), with the value the key stood for.
// Keys always become text in the loaded value; rules that must tell 1 from '1' look here.
using YamlKeyKinds = std::map<std::string, Json>;

// One step of such a pointer: "/" and the key with "~" and "/" escaped.
[[nodiscard]] std::string yaml_pointer_step(std::string_view key);

// As above, also filling `key_kinds` (cleared first) when it is given.
[[nodiscard]] Json load_yaml(std::string_view text, YamlKeyKinds* key_kinds);

// Reads the file and loads it; a file that cannot be read throws std::runtime_error.
[[nodiscard]] Json load_yaml_file(const std::filesystem::path& path);

// Resolves one plain scalar by the rules above (exposed for tests and front matter parsers).
[[nodiscard]] Json resolve_plain_scalar(std::string_view scalar);

}  // namespace praxo::support
