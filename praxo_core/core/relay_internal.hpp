// Shared by the relay module's own sources (the common part and the two provider loops); not
// part of the module's interface. Only count_of throws.
#pragma once

#include <cstdint>
#include <string>

#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/logging.hpp"

namespace praxo::core::relay::internal {

// The module's plain logger, "praxo_core.core.relay".
const praxo::support::Logger& log();

// A member that a reply lacks, or holds as null, reads as absent (nullptr); so does any member
// of a value that is not an object.
const praxo::support::Json* member(const praxo::support::Json& object, const char* name);

// A usage count of a reply as conduit reads it: 0 when the object or the member is absent or
// null; a count that is no whole number in range throws conduit::ProviderResponseError.
int64_t count_of(const praxo::support::Json* object, const char* name, const std::string& provider);

// Writes the conversation's token limit, under the member its model takes, and its temperature
// unless the model runs at a fixed one: the limits the client settled, on either wire.
void put_limits(praxo::support::Json& request, const conduit::ToolConversation& call);

}  // namespace praxo::core::relay::internal
