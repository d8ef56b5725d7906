// The comment entries both comment stores keep (the TOML store's comment tables and the JSON
// store's inline comment entries hold the same members): one reader that turns an entry into a
// PRComment and one writer of a state change with its audit entry. Reading throws
// std::out_of_range for a missing required member or a number beyond 64 bits,
// std::invalid_argument for an unknown state or a time text that is not ISO 8601, and the JSON
// library's type error for a member of another kind.
//
//   PRComment c = models::stored_comment(entry, Platform::GITHUB, "owner", "repo", 7);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "praxo_core/comments/models.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::comments::models {

// The entry's members, with the pull request's identity from the arguments. A member that is
// absent or null reads as none; a time that is not text reads as no time (the epoch).
[[nodiscard]] PRComment stored_comment(const praxo::support::Json& entry, Platform platform,
                                       const std::string& repo_owner, const std::string& repo_name,
                                       int64_t pr_number);

// Moves a stored entry to `to_state` at `now` (the store's time text; its "updated_at" too) and
// appends {"from_state", "to_state", "timestamp"[, "reason"][, "developer_reply"]} to its
// "transitions", the optional members only when non-empty. Returns the state it left.
CommentState record_transition(praxo::support::Json& entry, CommentState to_state,
                               const std::string& now, const std::optional<std::string>& reason,
                               const std::optional<std::string>& developer_reply);

}  // namespace praxo::comments::models
