// A project file .praxo.yml of arbitrary bytes through the whole loading and range check.
#include "praxo_core/core/setfile.hpp"

#include <stdexcept>

#include "fuzz/fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto path = praxo::fuzzing::scratch_dir() / ".praxo.yml";
  praxo::fuzzing::write_file(path, praxo::fuzzing::as_text(data, size));
  try {
    const auto config = praxo::core::setfile::load_config(path.string());
    (void)praxo::core::setfile::validate_config(config);
  } catch (const std::invalid_argument&) {  // YamlError and the catalog's error among them
  }
  return 0;
}
