// What the system reads back from platform comments: the fingerprint and state markers of a body,
// and the location of a raw comment. The input is a body; when it is also a JSON object it is
// read as a raw comment of any platform.
#include <stdexcept>

#include "fuzz/fuzz_common.hpp"
#include "praxo_core/comments/trawl.hpp"
#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace wm = praxo::comments::waymark;
  namespace tr = praxo::comments::trawl;
  using praxo::support::Json;
  const auto text = praxo::fuzzing::as_text(data, size);
  (void)tr::find_fp_marker(text);
  if (const auto mark = wm::parse_sentinel(text)) (void)wm::is_sentinel_timestamp(mark->ts);
  (void)wm::most_recent_sentinel({Json{{"body", std::string(text)}}, Json{{"body", "ok"}}});

  Json comment;
  try {
    comment = praxo::support::parse_json(text, 64);
  } catch (const praxo::support::JsonError&) {
    return 0;
  }
  try {
    (void)tr::extract_comment_location(comment);
  } catch (const std::invalid_argument&) {
  }
  try {
    (void)wm::effective_comment_id(comment);
    (void)wm::own_finding(comment, praxo::core::hostlink::comment_author(comment));
  } catch (const std::invalid_argument&) {
  }
  if (comment.is_array()) {
    try {
      (void)wm::most_recent_sentinel(comment.get<std::vector<Json>>());
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}
