// Safe YAML loading into Json with YAML 1.1 scalar typing.
// Throws YamlError (with line and column) on syntax errors; never runs anything from the file.
//
//   Json cfg = praxo::support::load_yaml("version: \"1\"\nenabled: yes\n");  // enabled -> true
#pragma once

#include "praxo_core/support/json.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Plain scalars resolve by YAML 1.1: true/false/yes/no/on/off (and y/n? no: only the words, in
// lower, Capitalised and UPPER forms) to booleans; ~ / null / empty to null; integers with sign,
// 0x, 0o or leading 0 (octal), 0b, "_" separators and sexagesimal; floats incl. .inf / .nan;
// everything else text. Quoted scalars are always text. An empty document is null.
[[nodiscard]] Json load_yaml(std::string_view text);

// Reads the file and loads it; a file that cannot be read throws std::runtime_error.
[[nodiscard]] Json load_yaml_file(const std::filesystem::path& path);

// Resolves one plain scalar by the rules above (exposed for tests and front matter parsers).
[[nodiscard]] Json resolve_plain_scalar(std::string_view scalar);

}  // namespace praxo::support
