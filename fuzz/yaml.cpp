// The safe YAML loader on arbitrary bytes, with and without the record of non-text keys.
#include "praxo_core/support/yaml.hpp"

#include "fuzz/fuzz_common.hpp"
#include "praxo_core/support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto text = praxo::fuzzing::as_text(data, size);
  try {
    praxo::support::YamlKeyKinds kinds;
    const auto value = praxo::support::load_yaml(text, &kinds);
    (void)praxo::support::dumps(value);
  } catch (const praxo::support::YamlError&) {
  }
  return 0;
}
