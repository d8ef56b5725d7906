// Outside text (model replies, file names, commit authors) made safe to place in a Markdown comment
// on a hosting platform: as prose, as an inline code span, or inside a fenced block. Pure
// functions; nothing throws.
//
//   body += "- " + markdown::code_span(path) + ": " + markdown::safe_text(reply);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace praxo::support::markdown {

// Outside text as one line of Markdown prose: line breaks become blanks (no heading, list or
// quote can start), "<" and ">" are written as entities (no HTML), an "@" before a name gets a
// zero-width space after it (no one is notified, GitLab's @all included) and the system's marker
// prefix "praxo:" is broken the same way, so no reader takes the text for one of its markers.
[[nodiscard]] std::string safe_text(std::string_view text);
// Outside text as one inline code span: the back-tick run around it is longer than any inside,
// with a blank on a side where the text itself begins or ends with a back-tick.
[[nodiscard]] std::string code_span(std::string_view text);
// The back-tick fence for a block of `lines`: three, or one more than the longest run in them,
// so a line of the block can never close it early.
[[nodiscard]] std::string fence_for(const std::vector<std::string>& lines);

}  // namespace praxo::support::markdown
