// Shared by the relay module's own sources (the common part and the two provider loops); not
// part of the module's interface. Nothing here throws.
#pragma once

#include <cstdint>

#include "praxo_core/support/json.hpp"
#include "praxo_core/support/logging.hpp"

namespace praxo::core::relay::internal {

// The module's plain logger, "praxo_core.core.relay".
const praxo::support::Logger& log();

// A member that a reply lacks, or holds as null, reads as absent (nullptr); so does any member
// of a value that is not an object.
const praxo::support::Json* member(const praxo::support::Json& object, const char* name);

// A numeric member of `object` as a whole number; 0 when the object or the member is absent or
// not a number.
int64_t count_of(const praxo::support::Json* object, const char* name);

}  // namespace praxo::core::relay::internal
