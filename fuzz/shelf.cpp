// The TOML comment store: a stored file of arbitrary bytes read back and changed once. Also the
// TOML reader itself, whose accepted documents must write back out.
#include "praxo_core/comments/shelf.hpp"

#include <stdexcept>

#include "fuzz/fuzz_common.hpp"
#include "praxo_core/support/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace cm = praxo::comments::models;
  const auto text = praxo::fuzzing::as_text(data, size);
  try {
    (void)praxo::support::dump_toml(praxo::support::parse_toml(text));
  } catch (const std::invalid_argument&) {  // TomlError among them
  }
  const auto repo = praxo::fuzzing::scratch_dir() / "repo";
  praxo::fuzzing::write_file(repo / ".praxo" / "comments" / "PR-7.toml", text);
  praxo::comments::shelf::CommentShelf shelf(repo);
  try {
    (void)shelf.get_summary_for_pr(cm::Platform::GITHUB, "owner", "repo", 7);
    (void)shelf.get_comments_for_pr(cm::Platform::GITHUB, "owner", "repo", 7);
    (void)shelf.transition_state(1, cm::CommentState::RESOLVED, "fixed");
  } catch (const std::invalid_argument&) {  // TomlError, an unreadable time, "Comment 1 not found"
  } catch (const std::out_of_range&) {      // a record without a member it needs
  } catch (const praxo::support::Json::exception&) {  // a member of the wrong kind
  }
  return 0;
}
