// The JSON stores: the comment-state document and the per-pull-request fingerprint document,
// each a stored file of arbitrary bytes read back and changed once. The stores hand every error
// of a damaged file to their caller; what must never happen is undefined behaviour, a crash, or
// an exception outside the kinds listed here.
#include <stdexcept>
#include <system_error>

#include "fuzz/fuzz_common.hpp"
#include "praxo_core/comments/archive.hpp"
#include "praxo_core/comments/cellar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace cm = praxo::comments::models;
  const auto text = praxo::fuzzing::as_text(data, size);
  const auto repo = praxo::fuzzing::scratch_dir() / "repo";

  praxo::fuzzing::write_file(repo / ".praxo" / "state" / "comments.json", text);
  praxo::comments::cellar::CommentCellar cellar(repo);
  try {
    (void)cellar.get_summary_for_pr(cm::Platform::GITHUB, "owner/repo", 7);
    (void)cellar.get_comments_for_pr(cm::Platform::GITHUB, "owner/repo", 7);
    (void)cellar.transition_state(cm::Platform::GITHUB, "owner/repo", 7, "0123456789abcdef",
                                  cm::CommentState::RESOLVED, "fixed");
  } catch (const std::invalid_argument&) {            // JsonError and an unreadable time among them
  } catch (const std::runtime_error&) {               // a document that is not an object
  } catch (const std::out_of_range&) {                // a record without a member it needs
  } catch (const praxo::support::Json::exception&) {  // a member of the wrong kind
  }

  praxo::fuzzing::write_file(repo / ".praxo" / "comments" / "github-PR-7.json", text);
  praxo::comments::archive::PerPRCommentStore store(repo);
  try {
    (void)store.get_unresolved_fingerprints("github", 7);
    (void)store.has_fingerprint("github", 7, "src/app.py", "0123456789abcdef");
    (void)store.mark_resolved("github", 7, "src/app.py", "0123456789abcdef",
                              cm::CommentState::RESOLVED, "fixed");
  } catch (const std::runtime_error&) {     // a document of the wrong shape, a file system error
  } catch (const std::invalid_argument&) {  // an unreadable time
  }
  return 0;
}
