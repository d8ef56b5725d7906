#include "praxo_core/core/blurb.hpp"

#include <array>
#include <utility>
#include <vector>

#include "praxo_core/support/utf8.hpp"

namespace praxo::core::blurb {

namespace utf8 = praxo::support::utf8;

namespace {

using SectionField = std::string PRDescription::*;

// The section fields by their names, in the record's order.
constexpr std::array<std::pair<std::string_view, SectionField>, 7> SECTION_FIELDS{{
    {"summary", &PRDescription::summary},
    {"background", &PRDescription::background},
    {"changes", &PRDescription::changes},
    {"acceptance_criteria", &PRDescription::acceptance_criteria},
    {"testing", &PRDescription::testing},
    {"out_of_scope", &PRDescription::out_of_scope},
    {"dependencies", &PRDescription::dependencies},
}};

bool has(std::string_view key, std::string_view word) {
  return key.find(word) != std::string_view::npos;
}

// The section a heading opens, by the first rule its key matches; null for none.
SectionField section_for(std::string_view key) {
  if (has(key, "out of scope") || has(key, "not included")) return &PRDescription::out_of_scope;
  if (has(key, "what changed") || (has(key, "what") && has(key, "change"))) {
    return &PRDescription::changes;
  }
  if (has(key, "background") || has(key, "context")) return &PRDescription::background;
  if (has(key, "change")) return &PRDescription::changes;
  if (has(key, "acceptance") || has(key, " ac ") || key.ends_with(" ac")) {
    return &PRDescription::acceptance_criteria;
  }
  if (has(key, "test")) return &PRDescription::testing;
  if (has(key, "depend") || has(key, "prerequisite")) return &PRDescription::dependencies;
  if (has(key, "summary") || has(key, "what")) return &PRDescription::summary;
  return nullptr;
}

std::vector<std::string_view> split_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t nl = body.find('\n'); nl != std::string_view::npos;
       nl = body.find('\n', start)) {
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(body.substr(start));
  return lines;
}

// Closes the open section: only when lines were collected for it, which then replace its text.
void store(PRDescription& record, SectionField open, std::vector<std::string_view>& collected) {
  if (open == nullptr || collected.empty()) return;
  std::string joined;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += collected[i];
  }
  record.*open = utf8::strip(joined);
  collected.clear();
}

}  // namespace

PRDescription PRDescription::parse(std::string title, std::string body) {
  PRDescription record{.title = std::move(title), .raw_description = std::move(body)};
  SectionField open = nullptr;
  std::vector<std::string_view> collected;
  for (std::string_view line : split_lines(record.raw_description)) {
    const std::string key = utf8::strip(utf8::lower(line));
    if (key.starts_with("## ") || key.starts_with("**")) {
      store(record, open, collected);
      open = section_for(key);
    } else if (open != nullptr) {
      collected.push_back(line);
    }
  }
  store(record, open, collected);
  return record;
}

const std::string* PRDescription::section(std::string_view name) const {
  for (const auto& [field_name, field] : SECTION_FIELDS) {
    if (field_name == name) return &(this->*field);
  }
  return nullptr;
}

}  // namespace praxo::core::blurb
