// The intent-drift pass: one completion judges a diff against the acceptance criteria of its
// pull request and grades the quality of that declared intent. Without criteria it answers the
// honest not-applicable result and calls nothing; provider errors propagate unchanged, and an
// unreadable reply becomes the parse-error result (never a pass).
//
//   Compass pass(client);
//   DriftResult r = pass.analyze(changes, description.acceptance_criteria);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/models.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::compass {

// The record types stay header-only: the drift aggregate and the summary renderer read them
// without loading this module.

// One per-criterion verdict: "aligned", "partial", "contradicts" or "unaddressed".
struct ACVerdict {
  std::string ac_id;
  std::string verdict;
  std::string evidence{};
  bool operator==(const ACVerdict&) const = default;
};

// The coupled drift and intent-quality result of one review. `na` marks the not-applicable
// path (no declared intent); `error` is set when the model's reply could not be read.
struct DriftResult {
  bool intent_present;
  std::string intent_quality;  // "strong", "weak" or "missing"
  std::string intent_quality_coaching{};
  std::vector<ACVerdict> per_ac{};
  std::string summary{};
  bool na = false;
  std::string error{};
  bool operator==(const DriftResult&) const = default;
};

namespace detail {
inline constexpr std::string_view DRIFT_AGENT_NAME = "drift";
inline constexpr std::string_view NA_SUMMARY = "no declared intent to check against";
inline constexpr std::string_view NA_COACHING =
    "No acceptance criteria were declared for this change, so alignment cannot be assessed. "
    "State, per change, a concrete and testable expectation: the specific behaviour, the input, "
    "and the observable output the diff should produce. That gives drift a real bar to check "
    "against.";
inline constexpr std::string_view PARSE_ERROR_SUMMARY = "drift output could not be parsed";
inline constexpr std::string_view PARSE_ERROR = "unparseable drift output";

// The JSON object found in a reply (a fenced block first, else the outermost braces), or none.
[[nodiscard]] std::optional<support::Json> extract_json(std::string_view raw_text);
}  // namespace detail

extern const std::string_view DRIFT_SYSTEM_PROMPT;

struct CompassOptions {
  std::optional<std::string> prompt{};  // none or empty: DRIFT_SYSTEM_PROMPT
  int64_t max_tokens = 4096;
  double temperature = 0.0;
};

class Compass {
 public:
  explicit Compass(std::shared_ptr<conduit::Conduit> client, CompassOptions options = {});

  // The whole pass. Errors of the client, and the two the parsing raises, reach the caller.
  [[nodiscard]] DriftResult analyze(const std::vector<models::FileChange>& changes,
                                    std::string_view acceptance_criteria) const;

  // Public so that a local orchestrator can assemble a byte-identical prompt.
  [[nodiscard]] static std::string assemble_diff(const std::vector<models::FileChange>& changes);
  [[nodiscard]] static std::string build_user_prompt(std::string_view diff_text,
                                                     std::string_view acceptance_criteria);

  // Reads a model reply into a DriftResult. Throws std::invalid_argument when "per_ac" is a
  // number or a boolean, which no reading can make sense of.
  [[nodiscard]] static DriftResult parse(std::string_view raw_text);

 private:
  std::shared_ptr<conduit::Conduit> client_;
  std::string prompt_;
  int64_t max_tokens_;
  double temperature_;
};

}  // namespace praxo::core::compass
