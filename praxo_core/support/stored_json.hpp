// Reading records back from JSON files the system wrote, which the reviewed tree may have
// replaced: a missing member throws std::out_of_range naming it, a whole number beyond 64 bits
// throws std::out_of_range instead of converting with undefined behaviour, and a member of
// another kind throws the JSON library's type error.
//
//   const int64_t line = stored_int(required_member(record, "line_number"), "line_number");
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "praxo_core/support/json.hpp"
#include "praxo_core/support/numbers.hpp"

namespace praxo::support {

[[nodiscard]] inline const Json& required_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw std::out_of_range(std::string("'") + key + "'");
  return *it;
}

// A stored whole number; a fraction keeps its whole part.
[[nodiscard]] inline int64_t stored_int(const Json& value, const char* key) {
  if (!value.is_number_float()) return value.get<int64_t>();
  const auto whole = exact_int64(std::trunc(value.get<double>()));
  if (!whole) throw std::out_of_range(std::string("'") + key + "' is not a 64-bit integer");
  return *whole;
}

// None for a missing or null member.
[[nodiscard]] inline std::optional<int64_t> optional_int(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return stored_int(*it, key);
}

}  // namespace praxo::support
