#include "praxo_core/core/charter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace charter = praxo::core::charter;
using praxo::core::models::AIReview;

// A synthesiser that merges nothing: what a failing implementation must give back.
class FailingSynthesiser : public charter::ContradictionSynthesiser {
 public:
  charter::SynthesisOutcome synthesise(const std::vector<AIReview>& findings) noexcept override {
    try {
      throw std::runtime_error("model unavailable");
    } catch (const std::exception&) {
      return {findings, {}};
    }
  }
};

TEST(Charter, AFailedSynthesisReturnsTheFindingsUnchanged) {
  std::vector<AIReview> reviews(2);
  reviews[0].file_path = reviews[1].file_path = "a.py";
  reviews[0].agent_name = "elvy";
  reviews[1].agent_name = "tovi";
  reviews[1].severity = "high";
  FailingSynthesiser synthesiser;
  charter::ContradictionSynthesiser& as_interface = synthesiser;
  const auto [findings, events] = as_interface.synthesise(reviews);
  EXPECT_EQ(findings, reviews);
  EXPECT_TRUE(events.empty());
}

}  // namespace
