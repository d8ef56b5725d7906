// The orchestrator's pre-analysis reply: the strict parse, and the whole call, which must turn
// any reply into a result.
#include "praxo_core/core/prescan.hpp"

#include <stdexcept>

#include "fuzz/fuzz_common.hpp"
#include "praxo_core/support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace ps = praxo::core::prescan;
  const auto text = praxo::fuzzing::as_text(data, size);
  (void)praxo::fuzzing::scratch_dir();
  try {
    (void)ps::detail::parse_orchestrator_response(text);
  } catch (const std::invalid_argument&) {  // JsonError and PrescanTypeError among them
  }
  static const std::vector<praxo::core::models::FileChange> changes = {
      {.file_path = "src/app.py", .change_type = "modified"}};
  praxo::fuzzing::ReplyConduit client{std::string(text)};
  (void)ps::run_prescan(changes, client, 10, "openai");
  return 0;
}
