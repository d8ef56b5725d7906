// The verifier's reply readers, which must never throw on model output.
#include "fuzz/fuzz_common.hpp"
#include "praxo_core/comments/_verifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace qv = praxo::comments::_verifier;
  const auto text = praxo::fuzzing::as_text(data, size);
  const auto object = qv::_extract_json_object(text);
  if (object && object->contains("corrected_anchor")) {
    (void)qv::_parse_corrected_anchor(std::optional((*object)["corrected_anchor"]));
  }
  const auto verdict = qv::_parse_verdict(text);
  (void)verdict.without_anchor();
  return 0;
}
