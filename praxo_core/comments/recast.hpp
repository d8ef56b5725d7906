// Renders a fingerprint document of the per-pull-request store as TOML text for the synthesis
// agent's prompt: a [meta] table and one [[findings]] table per stored entry, in stored order.
// Pure; throws std::invalid_argument for a document it cannot read (messages below).
//
//   std::string text = comment_json_to_toml(document);
#pragma once

#include <string>

#include "praxo_core/support/json.hpp"

namespace praxo::comments::recast {

// Throws "data must contain 'pr_number' and 'platform' keys" when either is missing, and
// names the value for a member of the wrong shape or a number that is no integer.
[[nodiscard]] std::string comment_json_to_toml(const praxo::support::Json& data);

}  // namespace praxo::comments::recast
