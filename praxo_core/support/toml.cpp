/*
 * Converts between TOML text and Json in two separate halves. Reading lets toml++ parse the text,
 * then table_to_json and to_json call each other down the node tree and restore the source order
 * of the keys. Writing starts at the root object with write_table, which appends to one output
 * string, calls itself for child tables and renders plain values through literal. A syntax error
 * leaves as TomlError with its position, and a value TOML can't hold stops the whole dump with
 * std::invalid_argument.
 */
#include "praxo_core/support/toml.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "praxo_core/support/text.hpp"

namespace praxo::support {

TomlError::~TomlError() = default;

namespace {

// ----- reading ------------------------------------------------------------------------------

std::string two(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::string date_text(const toml::date& d) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(d.year),
                static_cast<int>(d.month), static_cast<int>(d.day));
  return text;
}

std::string time_text(const toml::time& t) {
  std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  // Nanoseconds are cut, not rounded, to microseconds, and no fraction is written when nothing
  // remains: 500000000 gives ".500000", 999 gives none.
  const unsigned micro = t.nanosecond / 1000;
  if (micro != 0) {
    char text[16];
    std::snprintf(text, sizeof text, ".%06u", micro);
    out += text;
  }
  return out;
}

std::string offset_text(const toml::time_offset& offset) {
  const int minutes = offset.minutes;
  // The sign is split off first so that the division and remainder work on a non-negative number:
  // -330 becomes 330, then 5 and 30, and reads "-05:30".
  const int magnitude = minutes < 0 ? -minutes : minutes;
  return std::string(minutes < 0 ? "-" : "+") + two(magnitude / 60) + ":" + two(magnitude % 60);
}

Json to_json(const toml::node& node);

// Keys in the order they stand in the text, which toml++'s sorted tables do not keep.
Json table_to_json(const toml::table& table) {
  // The entries point into `table`, so sorting moves pointers and copies no nodes; they must not
  // outlive the table.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  // Lines are compared before columns, so the keys of an inline table such as { b = 1, a = 2 }
  // also keep their order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  Json out = Json::object();
  for (const auto& [key, value] : entries) out[std::string(key->str())] = to_json(*value);
  return out;
}

Json to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) return table_to_json(*t);
  if (const auto* a = node.as_array()) {
    Json out = Json::array();
    for (const auto& item : *a) out.push_back(to_json(item));
    return out;
  }
  if (const auto* s = node.as_string()) return Json(s->get());
  if (const auto* i = node.as_integer()) return Json(i->get());
  if (const auto* f = node.as_floating_point()) return Json(f->get());
  if (const auto* b = node.as_boolean()) return Json(b->get());
  if (const auto* d = node.as_date()) return Json(date_text(d->get()));
  if (const auto* t = node.as_time()) return Json(time_text(t->get()));
  if (const auto* dt = node.as_date_time()) {
    const auto& v = dt->get();
    std::string text = date_text(v.date) + "T" + time_text(v.time);
    if (v.offset) text += offset_text(*v.offset);
    return Json(text);
  }
  // Reached only by a node that matches none of the kinds tested above.
  return Json(nullptr);
}

// ----- writing ------------------------------------------------------------------------------

bool is_bare_key(std::string_view key) {
  // all_of is true for an empty range, so the empty key is ruled out first; it has to be written
  // as a quoted "".
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would pass the `<
    // 0x20` test below; the unsigned value keeps them out, so they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string key_text(const std::string& key) { return is_bare_key(key) ? key : basic_string(key); }

bool is_array_of_tables(const Json& value) {
  // An empty array would pass all_of and then vanish, because write_table emits one block per
  // element; excluded here, it is written as "[]".
  return value.is_array() && !value.empty() &&
         std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); });
}

// `key` serves only the error message. Array items pass on the array's key, members of an inline
// table pass their own.
std::string literal(const Json& value, const std::string& key) {
  switch (value.type()) {
    case Json::value_t::string:
      return basic_string(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value.dump();
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (d != d) return "nan";
      if (d == std::numeric_limits<double>::infinity()) return "inf";
      if (d == -std::numeric_limits<double>::infinity()) return "-inf";
      // float_repr always leaves a fraction or an exponent, so 1.0 is read back as a float and not
      // as the integer 1.
      return float_repr(d);
    }
    case Json::value_t::array: {
      if (value.empty()) return "[]";
      std::string out = "[\n";
      // TOML allows line breaks and a trailing comma inside an array, so every item can end the
      // same way.
      for (const auto& item : value) out += "    " + literal(item, key) + ",\n";
      return out + "]";
    }
    case Json::value_t::object: {
      // An inline table stays on one line with commas only between members: "{ a = 1, b = 2 }", or
      // "{ }" when empty.
      std::string out = "{ ";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        out += (first ? "" : ", ") + key_text(k) + " = " + literal(v, k);
        first = false;
      }
      return out + (first ? "}" : " }");
    }
    default:
      throw std::invalid_argument("TOML has no null value (key '" + key + "')");
  }
}

void write_table(std::string& out, const Json& table, const std::string& name, bool in_array,
                 bool& written) {
  // Members are sorted into two groups because a key line belongs to the last header above it: a
  // literal written after a child table would land in that child. Each group keeps the insertion
  // order, and each element of an array of tables becomes its own entry.
  std::vector<std::pair<std::string, const Json*>> literals;
  std::vector<std::tuple<std::string, const Json*, bool>> tables;
  for (const auto& [key, value] : table.items()) {
    if (value.is_object()) {
      tables.emplace_back(key, &value, false);
    } else if (is_array_of_tables(value)) {
      for (const auto& item : value) tables.emplace_back(key, &item, true);
    } else {
      literals.emplace_back(key, &value);
    }
  }
  // An array element always needs its header, which is what starts a new element. A plain table
  // gets one if it has literals or is empty, since it would otherwise disappear; one that holds
  // only tables is implied by its children, so {"a": {"b": {"x": 1}}} writes just [a.b]. The root
  // has no name and no header.
  if (in_array || (!name.empty() && (!literals.empty() || tables.empty()))) {
    // `written` is shared by the whole recursion, so a blank line precedes each header except one
    // that opens the document.
    if (written) out += "\n";
    out += in_array ? "[[" + name + "]]\n" : "[" + name + "]\n";
    written = true;
  }
  for (const auto& [key, value] : literals) {
    out += key_text(key) + " = " + literal(*value, key) + "\n";
    written = true;
  }
  for (const auto& [key, value, aot] : tables) {
    // `name` is already in TOML form, so only the new key is quoted: a and "b c" give a."b c". An
    // empty key turns into two quotes, which leaves an empty name to mean the root alone.
    const std::string child = name.empty() ? key_text(key) : name + "." + key_text(key);
    write_table(out, *value, child, aot, written);
  }
}

}  // namespace

Json parse_toml(std::string_view text) {
  try {
    const toml::table table = toml::parse(text);
    return table_to_json(table);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    std::ostringstream message;
    message << e.description() << " (line " << at.line << ", column " << at.column << ")";
    throw TomlError(message.str());
  }
}

std::string dump_toml(const Json& document) {
  if (!document.is_object()) throw std::invalid_argument("a TOML document is a table");
  std::string out;
  bool written = false;
  write_table(out, document, "", false, written);
  return out;
}

}  // namespace praxo::support
