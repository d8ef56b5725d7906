// The drift reply: read into a result, then scored and recorded as the summary does.
#include <stdexcept>

#include "fuzz/fuzz_common.hpp"
#include "praxo_core/core/compass.hpp"
#include "praxo_core/core/heading.hpp"
#include "praxo_core/support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto text = praxo::fuzzing::as_text(data, size);
  try {
    const auto result = praxo::core::compass::Compass::parse(text);
    (void)praxo::core::heading::compute_drift_score(result.per_ac);
    (void)praxo::support::dumps(praxo::core::heading::build_heading(result));
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
