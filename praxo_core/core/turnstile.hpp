// The drift gate: a run's drift score and the operator's threshold turned into one outcome for
// CI. Pure decision: it reads no configuration, does no I/O and never sets an exit status.
//
//   if (fails_build(evaluate_turnstile(score, config.turnstile_max_score))) return 1;
#pragma once

#include <optional>
#include <string_view>

namespace praxo::core::turnstile {

enum class TurnstileOutcome {
  OFF,             // "off": no threshold configured
  PASS,            // "pass": score at or below the threshold
  FAIL,            // "fail": score above the threshold
  NOT_ASSESSABLE,  // "not_assessable": a threshold, but no finite score
};

// The outcome's text value, as it is shown and serialised.
[[nodiscard]] std::string_view to_string(TurnstileOutcome outcome);

// The threshold is used as given: its range is checked by the configuration's validation.
[[nodiscard]] TurnstileOutcome evaluate_turnstile(std::optional<double> drift_score,
                                                  std::optional<double> threshold);

// Only FAIL fails the build; NOT_ASSESSABLE is reported as its own outcome but passes.
[[nodiscard]] bool fails_build(TurnstileOutcome outcome);

}  // namespace praxo::core::turnstile
