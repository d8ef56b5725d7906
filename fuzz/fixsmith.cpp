// The fix generator's reply: one finding, one file, the reply as the model's answer.
#include "praxo_core/core/fixsmith.hpp"

#include <stdexcept>

#include "fuzz/fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace fx = praxo::core::fixsmith;
  static const std::string file = "def f(xs, i):\n    x = xs[i]\n    return x\n\n# end\n";
  static const std::string diff =
      "diff --git a/app.py b/app.py\n--- a/app.py\n+++ b/app.py\n@@ -1,2 +1,3 @@\n"
      " def f(xs, i):\n+    x = xs[i]\n     return x\n";
  praxo::core::models::AIReview finding;
  finding.file_path = "app.py";
  finding.line_number = 2;
  finding.issue = "index not checked";
  praxo::fuzzing::ReplyConduit client{std::string(praxo::fuzzing::as_text(data, size))};
  (void)fx::generate_fix(finding, file, diff, client, 1);
  return 0;
}
