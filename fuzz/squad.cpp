// A team file of arbitrary bytes, read as load_team reads it.
#include "praxo_core/core/squad.hpp"

#include <stdexcept>

#include "fuzz/fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto dir = praxo::fuzzing::scratch_dir() / "teams";
  praxo::fuzzing::write_file(dir / "team-fuzz.yml", praxo::fuzzing::as_text(data, size));
  try {
    const auto team = praxo::core::squad::load_team("team-fuzz", dir);
    (void)team.agents();
  } catch (const std::invalid_argument&) {  // the team errors and YamlError
  }
  return 0;
}
