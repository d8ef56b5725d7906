// The JSON Schema documents that force a model's final answer into a fixed shape (findings list,
// three-state reviewer reply, drift aggregate), the closed list of reviewer error codes, and the
// request wrappers of both wire formats. Built once at load; nothing here fails at run time.
//
//   Json cfg = praxo::core::blueprint::output_config_for_three_state();
//   cfg["format"]["schema"]  // a private copy of THREE_STATE_SCHEMA
#pragma once

#include "praxo_core/support/json.hpp"

namespace praxo::core::blueprint {

using Json = praxo::support::Json;

// Read-only after load. Every serialisation of one of these yields the same document, which lets
// the provider reuse one compiled grammar for all reviewers.
extern const Json FINDING_ITEM;
extern const Json FINDINGS_SCHEMA;
extern const Json ERROR_CODES;
extern const Json THREE_STATE_SCHEMA;
extern const Json HEADING_SCHEMA;

// Each call returns new wrapper objects. The schema inside is always the caller's own copy, so a
// caller may change anything it receives without touching the constants or other callers.
// Only output_config_for_three_state has a caller in the package (the OpenAI-compatible client
// derives its response_format from that config); the other three are kept as entry points for
// embedders and have no caller here.
[[nodiscard]] Json output_config_for_findings();
[[nodiscard]] Json output_config_for_three_state();
[[nodiscard]] Json openai_response_format_for_three_state();
[[nodiscard]] Json openai_response_format_for_findings();

}  // namespace praxo::core::blueprint
