#include "praxo_core/core/display.hpp"

#include <stdexcept>

#include "praxo_core/support/regex.hpp"

namespace praxo::core::display {

NameTable::NameTable(std::initializer_list<Entry> entries) : entries_(entries) {}

const std::string* NameTable::find(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const std::string& NameTable::at(std::string_view key) const {
  if (const std::string* value = find(key)) return *value;
  throw std::out_of_range("no entry for '" + std::string(key) + "'");
}

std::string NameTable::get(std::string_view key, std::string_view fallback) const {
  const std::string* value = find(key);
  return value != nullptr ? *value : std::string(fallback);
}

std::vector<std::string> NameTable::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.first);
  return out;
}

namespace {

std::string build_severity_alt(const NameTable& emojis) {
  std::string out;
  for (const auto& [severity, emoji] : emojis) {
    if (!out.empty()) out += "|";
    out += support::regex_escape(emoji);
  }
  return out;
}

}  // namespace

// Built in this order at load; nothing changes them afterwards.
const NameTable BADGES_NAMES = {
    {"fesk", "Fesk"}, {"elvy", "Elvy"},   {"jorv", "Jorv"},
    {"tovi", "Tovi"}, {"ilbra", "Ilbra"}, {"quarn", "Quarn"},
};

const NameTable AGENT_EMOJIS = {
    {"fesk", "\U0001F3D7\uFE0F"}, {"elvy", "\U0001F512"},  {"jorv", "\u23F1\uFE0F"},
    {"tovi", "\u2728"},           {"ilbra", "\U0001F31F"}, {"quarn", "\U0001F6A6"},
};

const NameTable SEVERITY_EMOJIS = {
    {"high", "\U0001F534"},
    {"medium", "\U0001F7E1"},
    {"low", "\U0001F535"},
    {"info", "\u2139\uFE0F"},
};

const std::vector<std::string> SEVERITY_ORDER = {"high", "medium", "low", "info"};

const std::string SEVERITY_EMOJI_ALT = build_severity_alt(SEVERITY_EMOJIS);

}  // namespace praxo::core::display
