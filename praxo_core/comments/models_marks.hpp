// The hidden markers the system writes into its own comments, for the modules that must
// recognise them without loading the writers: the fingerprint marker of an inline comment and
// the state marker of a reply. Header-only constants; nothing here matches or throws.
//
//   static const support::Regex kState(models::STATE_MARKER_PATTERN);
#pragma once

#include <string_view>

namespace praxo::comments::models {

// "[//]: # (praxo:fp:<hex>)" in a finding's inline comment; group 1 the fingerprint.
inline constexpr std::string_view FP_MARKER_PATTERN = R"(\[//\]: # \(praxo:fp:([a-f0-9]+)\))";

// "[//]: # (praxo:state=<state>:fp=<16 hex>:ts=<timestamp>)" in a reply the system wrote;
// groups: state, fingerprint, timestamp.
inline constexpr std::string_view STATE_MARKER_PATTERN =
    R"(\[//\]: # \(praxo:state=([\w]+):fp=([a-f0-9]{16}):ts=([^ )]+?)\))";

// The state of the marker in the reply that closes a thread, and that reply's opening.
inline constexpr std::string_view AUTO_RESOLVED_STATE = "auto_resolved";
inline constexpr std::string_view RESOLUTION_REPLY_OPENING = "✅";

}  // namespace praxo::comments::models
