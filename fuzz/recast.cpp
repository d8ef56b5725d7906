// A stored fingerprint document, as JSON of arbitrary bytes, rendered as the TOML of a prompt.
#include "praxo_core/comments/recast.hpp"

#include <stdexcept>

#include "fuzz/fuzz_common.hpp"
#include "praxo_core/support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  praxo::support::Json document;
  try {
    document = praxo::support::parse_json(praxo::fuzzing::as_text(data, size));
    (void)praxo::comments::recast::comment_json_to_toml(document);
  } catch (const std::invalid_argument&) {  // JsonError among them
  }
  return 0;
}
