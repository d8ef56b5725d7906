// TOML documents as Json values: reading keeps the file's key order (date-times become their
// ISO 8601 text), writing keeps the value's insertion order. Values are written literals first,
// then tables ("[a.b]") and arrays of tables ("[[a]]"), strings always as one-line basic strings
// with non-ASCII characters as themselves. parse_toml throws TomlError; dump_toml throws
// std::invalid_argument for a null (TOML has none) or a top level that is not an object.
//
//   Json doc = parse_toml("a = 1\n[t]\nb = \"x\"\n");
//   std::string text = dump_toml(doc);
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "praxo_core/support/json.hpp"

namespace praxo::support {

class TomlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  ~TomlError() override;
};

[[nodiscard]] Json parse_toml(std::string_view text);
[[nodiscard]] std::string dump_toml(const Json& document);

}  // namespace praxo::support
