// The boundary behind which contradicting findings of several reviewer agents would be
// reconciled into unified findings. Only the interface lives here; nothing in the package
// implements or calls it. An implementation never throws: on failure it returns the findings
// it was given, unchanged, and no events.
//
//   auto [findings, events] = synthesiser.synthesise(reviews);
#pragma once

#include <utility>
#include <vector>

#include "praxo_core/core/models.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::charter {

// The updated findings, then one record per act of synthesis (keys left to the implementation).
using SynthesisOutcome =
    std::pair<std::vector<praxo::core::models::AIReview>, std::vector<praxo::support::Json>>;

class ContradictionSynthesiser {
 public:
  virtual ~ContradictionSynthesiser();
  [[nodiscard]] virtual SynthesisOutcome synthesise(
      const std::vector<praxo::core::models::AIReview>& findings) noexcept = 0;
};

}  // namespace praxo::core::charter
