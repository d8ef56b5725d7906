// The terminal-state classifier on an arbitrary reply; it must never throw.
#include "praxo_core/core/finale.hpp"

#include "fuzz/fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace fin = praxo::core::finale;
  const auto text = praxo::fuzzing::as_text(data, size);
  const bool capped = size > 0 && (data[0] & 1) != 0;
  const auto outcome = fin::classify_finale({.raw_text = text,
                                             .stop_reason = "end_turn",
                                             .iterations_used = 3,
                                             .hit_iteration_cap = capped});
  if (outcome.payload().value("status", "") != outcome.state()) __builtin_trap();
  return 0;
}
