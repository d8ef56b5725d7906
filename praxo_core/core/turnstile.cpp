#include "praxo_core/core/turnstile.hpp"

#include <cmath>

namespace praxo::core::turnstile {

std::string_view to_string(TurnstileOutcome outcome) {
  switch (outcome) {
    case TurnstileOutcome::OFF:
      return "off";
    case TurnstileOutcome::PASS:
      return "pass";
    case TurnstileOutcome::FAIL:
      return "fail";
    case TurnstileOutcome::NOT_ASSESSABLE:
      return "not_assessable";
  }
  return "off";
}

TurnstileOutcome evaluate_turnstile(std::optional<double> drift_score,
                                    std::optional<double> threshold) {
  if (!threshold) return TurnstileOutcome::OFF;
  if (!drift_score || !std::isfinite(*drift_score)) return TurnstileOutcome::NOT_ASSESSABLE;
  if (*drift_score > *threshold) return TurnstileOutcome::FAIL;
  return TurnstileOutcome::PASS;
}

bool fails_build(TurnstileOutcome outcome) { return outcome == TurnstileOutcome::FAIL; }

}  // namespace praxo::core::turnstile
