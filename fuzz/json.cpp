// The guarded JSON reader on arbitrary bytes; what it accepts must also write back out.
#include "praxo_core/support/json.hpp"

#include "fuzz/fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto text = praxo::fuzzing::as_text(data, size);
  try {
    const auto value = praxo::support::parse_json(text);
    (void)praxo::support::dumps(value);
    (void)praxo::support::dumps(value, {.indent = 2, .sort_keys = true, .ensure_ascii = false});
  } catch (const praxo::support::JsonError&) {
  }
  return 0;
}
