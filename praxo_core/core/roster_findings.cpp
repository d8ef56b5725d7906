// Finding normalisation: one loosely typed reply item becomes an AIReview by fixed rules.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "praxo_core/core/patchreader.hpp"
#include "praxo_core/core/roster.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::roster {

namespace {

namespace sup = praxo::support;

const std::map<std::string, std::string, std::less<>>& severity_map() {
  static const std::map<std::string, std::string, std::less<>> map = {
      {"critical", "high"}, {"major", "medium"},  {"minor", "low"}, {"suggestion", "info"},
      {"high", "high"},     {"medium", "medium"}, {"low", "low"},   {"info", "info"}};
  return map;
}

const std::set<std::string, std::less<>>& known_categories() {
  static const std::set<std::string, std::less<>> set = {"architecture", "security", "performance",
                                                         "code-quality"};
  return set;
}

const std::map<std::string, std::string, std::less<>>& agent_canonical_category() {
  static const std::map<std::string, std::string, std::less<>> map = {{"fesk", "architecture"},
                                                                      {"elvy", "security"},
                                                                      {"jorv", "performance"},
                                                                      {"tovi", "code-quality"}};
  return map;
}

int64_t saturating_unsigned(const Json& value) {
  const uint64_t raw = value.get<uint64_t>();
  const auto cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(raw > cap ? cap : raw);
}

[[noreturn]] void conversion_error(std::string_view member, std::string_view expected,
                                   const Json& value) {
  throw std::invalid_argument("finding " + std::string(member) + " is not " +
                              std::string(expected) + ": " + sup::repr_of(value));
}

int64_t line_number_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) return saturating_unsigned(value);
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    if (auto truncated = detail::saturating_trunc(value.get<double>())) return *truncated;
  }
  if (value.is_string()) {
    if (auto parsed = detail::integer_text(value.get<std::string>())) return *parsed;
  }
  conversion_error("line_number", "a whole number", value);
}

// Decimal number text as a float reader takes it ("0.9", " 1e-3 ", "inf"); no hexadecimal.
std::optional<double> number_text(std::string_view raw) {
  const std::string text = sup::utf8::strip(raw);
  if (text.empty() || text.find_first_of("xXpP") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return parsed;
}

double confidence_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto parsed = number_text(value.get<std::string>())) return *parsed;
  }
  conversion_error("confidence", "a number", value);
}

std::string severity_of(const Json& item, const std::string& severity_default) {
  const auto raw = item.find("severity");
  const std::string word =
      (raw != item.end() && raw->is_string()) ? raw->get<std::string>() : severity_default;
  const auto found = severity_map().find(sup::utf8::lower(word));
  return found == severity_map().end() ? "low" : found->second;
}

// Bounded count of the source lines the replacement stands for; 1 unless usable.
int64_t replacement_line_count_of(const Json& item) {
  const auto raw = item.find("replacement_line_count");
  if (raw == item.end() || !raw->is_number()) return 1;
  if (raw->is_number_float()) {
    const double value = raw->get<double>();
    if (!(value > 0)) return 1;  // NaN included
    return std::min(*detail::saturating_trunc(value), REPLACEMENT_LINE_COUNT_MAX);
  }
  const int64_t value = raw->is_number_unsigned() ? saturating_unsigned(*raw) : raw->get<int64_t>();
  if (value <= 0) return 1;
  return std::min(value, REPLACEMENT_LINE_COUNT_MAX);
}

// "issue" and "suggestion": text as sent, null kept as none, other values in their text form.
std::optional<std::string> prose_of(const Json& item, const char* member) {
  const auto raw = item.find(member);
  if (raw == item.end()) return std::string();
  if (raw->is_null()) return std::nullopt;
  return raw->is_string() ? raw->get<std::string>() : sup::str_of(*raw);
}

bool opens_with_fence(const std::string& line, std::size_t& fence_at) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    if (!sup::utf8::is_space(sup::utf8::next_code_point(line, next))) break;
    pos = next;
  }
  if (line.compare(pos, 3, "```") != 0) return false;
  fence_at = pos;
  return true;
}

}  // namespace

std::string normalise_category(std::string_view raw, std::string_view agent_name) {
  const std::string folded = sup::utf8::strip(sup::utf8::lower(raw));
  if (known_categories().contains(folded)) return folded;
  const auto fallback = agent_canonical_category().find(agent_name);
  return fallback == agent_canonical_category().end() ? "code-quality" : fallback->second;
}

std::optional<std::vector<std::string>> filter_code_replacement(const Json& raw) {
  if (!raw.is_array()) return std::nullopt;
  std::vector<std::string> lines;
  for (const Json& element : raw) {
    if (!element.is_string()) continue;
    std::string line = element.get<std::string>();
    // A line that opens a fence would close the suggestion block around it early.
    if (std::size_t at = 0; opens_with_fence(line, at)) line.replace(at, 3, "~~~");
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return std::nullopt;
  return lines;
}

std::optional<AIReview> parse_finding_item(const Json& item, const std::string& agent_name,
                                           const std::string& severity_default) {
  if (!item.is_object()) return std::nullopt;
  AIReview review;
  const auto replacement = item.find("code_replacement");
  review.code_replacement =
      replacement == item.end() ? std::nullopt : filter_code_replacement(*replacement);
  review.replacement_line_count = review.code_replacement ? replacement_line_count_of(item) : 1;

  const auto file = item.find("file_path");
  if (file != item.end() && !file->is_string()) conversion_error("file_path", "text", *file);
  review.file_path = file == item.end() ? "unknown" : file->get<std::string>();

  const auto line = item.find("line_number");
  review.line_number = line == item.end() ? 0 : line_number_of(*line);
  review.severity = severity_of(item, severity_default);
  review.issue = prose_of(item, "issue");
  review.suggestion = prose_of(item, "suggestion");
  const auto confidence = item.find("confidence");
  review.confidence = confidence == item.end() ? 0.7 : confidence_of(*confidence);
  const auto category = item.find("category");
  review.category = normalise_category(
      (category != item.end() && category->is_string()) ? category->get<std::string>() : "",
      agent_name);
  review.agent_name = agent_name;
  review.language = patchreader::detect_language(review.file_path);
  return review;
}

namespace detail {

std::optional<int64_t> saturating_trunc(double value) {
  if (std::isnan(value)) return std::nullopt;
  constexpr double kInt64Edge = 9.2233720368547758e18;
  if (value >= kInt64Edge) return std::numeric_limits<int64_t>::max();
  if (value <= -kInt64Edge) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(value));
}

std::optional<int64_t> integer_text(std::string_view raw) {
  const std::string text = sup::utf8::strip(raw);
  const std::size_t digits_from = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (digits_from >= text.size()) return std::nullopt;
  for (std::size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // strtoll saturates at the ends of the range instead of wrapping.
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

}  // namespace detail

}  // namespace praxo::core::roster
