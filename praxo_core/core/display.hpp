// The visible identity of agents and severities: display names and emojis of the six named
// agents, emoji and rank order of the four severities, and a regex alternation of the severity
// emojis. Read-only data built once at load; nothing here fails.
//
//   if (const std::string* e = AGENT_EMOJIS.find(name)) line = *e + " " + line;
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace praxo::core::display {

// A read-only mapping from text to text that iterates in the order it was built. Readers
// apply their own fallback for a missing key; there is no case folding.
class NameTable {
 public:
  using Entry = std::pair<std::string, std::string>;
  NameTable(std::initializer_list<Entry> entries);

  // Null when `key` is not in the table.
  [[nodiscard]] const std::string* find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Throws std::out_of_range for a missing key.
  [[nodiscard]] const std::string& at(std::string_view key) const;
  [[nodiscard]] std::string get(std::string_view key, std::string_view fallback) const;
  [[nodiscard]] std::vector<std::string> keys() const;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Agent id -> display name: fesk, elvy, jorv, tovi, ilbra, quarn (orvan and ruvel have none).
extern const NameTable BADGES_NAMES;
// Agent id -> emoji, same six keys in the same order.
extern const NameTable AGENT_EMOJIS;
// Severity -> emoji: high, medium, low, info.
extern const NameTable SEVERITY_EMOJIS;
// Most severe first: "high", "medium", "low", "info".
extern const std::vector<std::string> SEVERITY_ORDER;
// The four severity emojis, regex-escaped, joined by "|" (no group, no anchors).
extern const std::string SEVERITY_EMOJI_ALT;

}  // namespace praxo::core::display
