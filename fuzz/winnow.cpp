// The reply-thread analysis reply: the decision-list reader.
#include "praxo_core/core/winnow.hpp"

#include <stdexcept>

#include "fuzz/fuzz_common.hpp"
#include "praxo_core/support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto text = praxo::fuzzing::as_text(data, size);
  try {
    (void)praxo::support::dumps(praxo::core::winnow::detail::parse_thread_decisions(text));
  } catch (const std::invalid_argument&) {  // JsonError among them
  }
  return 0;
}
