// The identity of a finding across the reviews of one pull request: 16 hex digits of the SHA-256
// of "<path>:<line>", matched back to earlier comments within a drift window of three lines and,
// failing that, by the older hunk-anchored form. Pure functions: nothing here logs or throws.
//
//   std::string fp = fingerprint("src/main.c", 12);                 // "b662cdd4dd5428f4"
//   if (const Json* prior = match_prior_fingerprint(prior_map, path, line, diff)) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/support/json.hpp"

namespace praxo::comments::fingerprint {

using praxo::support::Json;

// Half-width of the drift window, in lines.
inline constexpr int64_t DRIFT_TOLERANCE = 3;

// The fingerprint of the exact line; `diff` is accepted for symmetry and never read.
[[nodiscard]] std::string fingerprint(std::string_view file_path, int64_t line_number,
                                      std::string_view diff = {});

// The start (new side) of the last hunk header at or above the line; the line itself when none.
[[nodiscard]] int64_t hunk_start_for_line(std::string_view diff, int64_t line_number);

// The hunk-anchored form, only ever computed to be looked up.
[[nodiscard]] std::string legacy_fingerprint(std::string_view file_path, int64_t line_number,
                                             std::string_view diff = {});

// Every fingerprint under which the finding may be tracked: the window, then the hunk-anchored
// one when it is not already in the window (7 or 8 entries).
[[nodiscard]] std::vector<std::string> candidate_fingerprints(std::string_view file_path,
                                                              int64_t line_number,
                                                              std::string_view diff = {});

// The entry of the earlier comment of this finding in `prior_map` (a JSON object from
// fingerprint to entry), pointing into the map; nullptr when the finding is new.
[[nodiscard]] const Json* match_prior_fingerprint(const Json& prior_map, std::string_view file_path,
                                                  int64_t line_number, std::string_view diff = {});
[[nodiscard]] Json* match_prior_fingerprint(Json& prior_map, std::string_view file_path,
                                            int64_t line_number, std::string_view diff = {});

namespace detail {
// The window: lines L, L-1, L+1, L-2, L+2, L-3, L+3 (saturated at the 64-bit ends).
[[nodiscard]] std::vector<std::string> drift_candidates(std::string_view file_path,
                                                        int64_t line_number);
// The stored `line_number` of an entry as the hunk-anchored match reads it (0: no metadata).
[[nodiscard]] int64_t stored_line(const Json& entry);
}  // namespace detail

}  // namespace praxo::comments::fingerprint
