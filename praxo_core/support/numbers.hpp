// Whole numbers from outside (provider replies, headers, files) without wrapping: a saturating
// sum and a checked conversion of a decimal number. Nothing here throws.
//
//   total = saturating_add(total, event.input_tokens);
//   if (auto n = exact_int64(json.get<double>())) use(*n);
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace praxo::support {

// a + b, held at the largest or smallest int64_t instead of overflowing.
[[nodiscard]] inline int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The value as an int64_t when it is a whole number inside the type's range; none for a
// fraction, an out-of-range value, an infinity or NaN (a plain cast would be undefined).
[[nodiscard]] inline std::optional<int64_t> exact_int64(double value) {
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63, exact in a double
  if (!(value >= -LIMIT && value < LIMIT)) return std::nullopt;
  const auto whole = static_cast<int64_t>(value);
  if (static_cast<double>(whole) != value) return std::nullopt;
  return whole;
}

}  // namespace praxo::support
