#include "praxo_core/core/sorter.hpp"

#include <charconv>
#include <memory>

#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::sorter {

namespace {

using support::Regex;

// Each pattern type with its patterns compiled once.
struct CompiledType {
  const std::pair<std::string, PatternEntry>* entry;
  std::vector<std::unique_ptr<Regex>> regexes;
};

const std::vector<CompiledType>& compiled_types() {
  static const std::vector<CompiledType> types = [] {
    std::vector<CompiledType> out;
    for (const auto& entry : fixable_patterns()) {
      CompiledType type{.entry = &entry, .regexes = {}};
      for (const std::string& p : entry.second.patterns) {
        type.regexes.push_back(
            std::make_unique<Regex>(p, support::RegexOptions{.ignore_case = true}));
      }
      out.push_back(std::move(type));
    }
    return out;
  }();
  return types;
}

// Line `line_number` (1-based) of `text` cut at every line feed; false when out of range.
bool nth_line(std::string_view text, int64_t line_number, std::string_view& line) {
  if (line_number < 1) return false;
  std::size_t start = 0;
  for (int64_t n = 1; n < line_number; ++n) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
  const std::size_t nl = text.find('\n', start);
  line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
  return true;
}

const AgentRule* apply_agent_rules(const models::AIReview& finding) {
  for (const auto& [key, rule] : agent_rules()) {
    if (key == finding.agent_name) return &rule;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::pair<std::string, PatternEntry>>& fixable_patterns() {
  static const std::vector<std::pair<std::string, PatternEntry>> table = {
      {"hardcoded_secret",
       {.patterns = {R"(hardcoded.*(?:api.?key|password|secret|token))",
                     R"(api[_-]?key\s*=\s*["\'][^"\']+["\'])",
                     R"(password\s*=\s*["\'][^"\']+["\'])", R"(secret\s*=\s*["\'][^"\']+["\'])",
                     R"(token\s*=\s*["\'][^"\']+["\'])", R"(aws[_-]?access[_-]?key[_-]?id\s*=)"},
        .confidence = 90,
        .category = "self-contained"}},
      {"sql_injection",
       {.patterns = {R"(sql.?injection)", R"(execute\s*\(\s*["\'].*\+.*["\'])",
                     R"(query\s*\(\s*f["\'])", R"(\.raw\s*\(\s*f["\'])", R"(f["\'].*select.*from)"},
        .confidence = 85,
        .category = "self-contained"}},
      {"unused_import",
       {.patterns = {R"(import\s+\w+\s+#.*unused)", R"(from\s+\w+\s+import\s+\w+\s+#.*unused)"},
        .confidence = 80,
        .category = "self-contained"}},
      {"missing_null_check",
       {.patterns = {R"(if\s+\w+\s*==\s*None)", R"(if\s+not\s+\w+)"},
        .confidence = 70,
        .category = "self-contained"}},
      {"typo_in_string",
       {.patterns = {R"(#.*typo)", R"(#.*misspell)"},
        .confidence = 75,
        .category = "self-contained"}},
  };
  return table;
}

const std::vector<std::pair<std::string, AgentRule>>& agent_rules() {
  static const std::vector<std::pair<std::string, AgentRule>> table = {
      {"architecture-reviewer",
       {.default_category = "context-dependent",
        .default_confidence = 90,
        .reason = "architectural findings require broader context"}},
      {"performance-expert",
       {.default_category = "context-dependent",
        .default_confidence = 85,
        .reason = "performance issues often need profiling data"}},
  };
  return table;
}

namespace detail {

bool is_line_in_diff(std::string_view file_path, int64_t line_number, std::string_view diff) {
  if (diff.empty()) return false;
  static const Regex kHunk(R"(@@ -\d+,?\d* \+(\d+),?\d* @@)");
  bool in_file = false;
  int64_t current = 0;
  std::size_t start = 0;
  while (start <= diff.size()) {
    std::size_t end = diff.find('\n', start);
    if (end == std::string_view::npos) end = diff.size();
    const std::string_view line = diff.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("diff --git")) {
      in_file = false;
      current = 0;
      continue;
    }
    if (line.starts_with("+++") && line.find(file_path) != std::string_view::npos) {
      in_file = true;
      continue;
    }
    if (!in_file) continue;
    if (line.starts_with("@@")) {
      if (auto m = kHunk.match(line)) {
        // A start that is not plain decimal within 64 bits cannot equal any line number.
        const std::string digits = m->group(1);
        int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) current = value;
      }
      continue;
    }
    if (line.starts_with("+") && !line.starts_with("+++")) {
      if (current == line_number) return true;
    } else if (line.starts_with("-") || line.starts_with("\\")) {
      continue;
    }
    if (current < INT64_MAX) ++current;
  }
  return false;
}

const std::pair<std::string, PatternEntry>* match_fixable_patterns(const models::AIReview& finding,
                                                                   std::string_view file_content) {
  const std::string text_to_check =
      support::utf8::lower(finding.issue.value_or("") + " " + finding.suggestion.value_or(""));
  std::string_view flagged;
  const bool has_line =
      !file_content.empty() && nth_line(file_content, finding.line_number, flagged);
  for (const CompiledType& type : compiled_types()) {
    for (const auto& regex : type.regexes) {
      if (regex->search(text_to_check)) return type.entry;
      if (has_line && regex->search(flagged)) return type.entry;
    }
  }
  return nullptr;
}

}  // namespace detail

FixabilityResult classify_finding(const models::AIReview& finding, std::string_view diff,
                                  std::string_view file_content, int64_t min_confidence) {
  if (!detail::is_line_in_diff(finding.file_path, finding.line_number, diff)) {
    return {.is_fixable = false,
            .confidence = 100.0,
            .category = "unfixable",
            .reason = "finding line not in diff (unchanged code)"};
  }
  if (const auto* entry = detail::match_fixable_patterns(finding, file_content)) {
    const int64_t c = entry->second.confidence;
    return {.is_fixable = c >= min_confidence,
            .confidence = static_cast<double>(c),
            .category = entry->second.category,
            .reason = "matched known fixable pattern"};
  }
  if (const AgentRule* rule = apply_agent_rules(finding)) {
    return {.is_fixable = false,
            .confidence = static_cast<double>(rule->default_confidence),
            .category = rule->default_category,
            .reason = rule->reason};
  }
  return {.is_fixable = false,
          .confidence = 50.0,
          .category = "context-dependent",
          .reason = "no clear fixable pattern detected"};
}

}  // namespace praxo::core::sorter
