// The synthesis agent's reply: the array reader and one group merged through it.
#include "praxo_core/comments/consolidator.hpp"

#include "fuzz/fuzz_common.hpp"

namespace cons = praxo::comments::consolidator;
namespace cm = praxo::comments::models;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(praxo::fuzzing::as_text(data, size));
  (void)praxo::fuzzing::scratch_dir();
  for (const auto& item : cons::IlbraSingleShotStrategy::parse_response(text)) {
    if (item.is_object() && item.contains("line_number")) {
      (void)cons::coerce_positive_int(item["line_number"], 1);
    }
  }
  static const cm::SynthesisGroup group = cons::make_group({
      cm::AgentFinding({.file_path = "src/app.py",
                        .line_number = 4,
                        .severity = "high",
                        .issue = "unchecked index",
                        .suggestion = "check it",
                        .confidence = 0.9,
                        .category = "bug",
                        .agent_name = "elvy"}),
      cm::AgentFinding({.file_path = "src/app.py",
                        .line_number = 5,
                        .severity = "medium",
                        .issue = "index not checked",
                        .suggestion = "guard",
                        .confidence = 0.6,
                        .category = "bug",
                        .agent_name = "fesk"}),
  });
  cons::IlbraSingleShotStrategy strategy(std::make_shared<praxo::fuzzing::ReplyConduit>(text),
                                         std::nullopt, std::nullopt, praxo::fuzzing::scratch_dir());
  (void)strategy.synthesise(group);
  return 0;
}
