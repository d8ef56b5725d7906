// An agent definition file of arbitrary bytes: Markdown with front matter when the input starts
// with "-", else plain YAML.
#include "praxo_core/core/roster.hpp"

#include <stdexcept>

#include "fuzz/fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto text = praxo::fuzzing::as_text(data, size);
  const bool markdown = !text.empty() && text.front() == '-';
  const auto path = praxo::fuzzing::scratch_dir() / (markdown ? "agent.md" : "agent.yml");
  praxo::fuzzing::write_file(path, text);
  try {
    (void)praxo::core::roster::load_agent_definition(path);
  } catch (const std::invalid_argument&) {  // YamlError among them
  }
  return 0;
}
