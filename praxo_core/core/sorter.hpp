// Decides, without any model call, whether a reviewer finding may get a generated fix: text rules
// over the finding, the pull request's diff and the flagged file's content. Raises nothing and
// keeps nothing between calls; every input, however odd, gets one of the three categories.
//
//   FixabilityResult r = praxo::core::sorter::classify_finding(finding, diff, file_content);
//   if (r.is_fixable) generate(finding);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/core/models.hpp"

namespace praxo::core::sorter {

// The classifier's answer; `confidence` is a percentage from 0 to 100.
struct FixabilityResult {
  bool is_fixable = false;
  double confidence = 0.0;
  std::string category;  // "self-contained", "context-dependent" or "unfixable"
  std::string reason;

  bool operator==(const FixabilityResult&) const = default;
};

// Equal to the lowest pattern confidence, so that every pattern type counts at the default.
inline constexpr int64_t DEFAULT_MIN_CONFIDENCE = 70;

struct PatternEntry {
  std::vector<std::string> patterns;  // searched case-insensitively, anywhere in the text
  int64_t confidence = 0;
  std::string category;
};

struct AgentRule {
  std::string default_category;
  int64_t default_confidence = 0;
  std::string reason;
};

// Pattern types in the order they are tried.
[[nodiscard]] const std::vector<std::pair<std::string, PatternEntry>>& fixable_patterns();
// Rules keyed by the reporting reviewer's name (`AIReview::agent_name`).
[[nodiscard]] const std::vector<std::pair<std::string, AgentRule>>& agent_rules();

// `diff` is the whole unified diff of the pull request; `file_content` the flagged file's full
// new text, or empty when unknown.
[[nodiscard]] FixabilityResult classify_finding(const models::AIReview& finding,
                                                std::string_view diff,
                                                std::string_view file_content = {},
                                                int64_t min_confidence = DEFAULT_MIN_CONFIDENCE);

namespace detail {
// Whether new-file line `line_number` is an added line of a section whose "+++" line contains
// `file_path`.
[[nodiscard]] bool is_line_in_diff(std::string_view file_path, int64_t line_number,
                                   std::string_view diff);
// The first pattern type that matches the finding's text or its flagged line; nullptr for none.
[[nodiscard]] const std::pair<std::string, PatternEntry>* match_fixable_patterns(
    const models::AIReview& finding, std::string_view file_content = {});
}  // namespace detail

}  // namespace praxo::core::sorter
