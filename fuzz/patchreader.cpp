// The unified-diff reader on arbitrary bytes, then the record helpers a review runs on its output.
#include "praxo_core/core/patchreader.hpp"

#include "fuzz/fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace pr = praxo::core::patchreader;
  const auto text = praxo::fuzzing::as_text(data, size);
  auto changes = pr::parse_diff(text);
  for (const auto& change : changes) (void)pr::detect_language(change.file_path);
  (void)pr::filter_changes(std::move(changes), {"*.lock", "vendor/*"}, 50);
  return 0;
}
