#include "praxo_core/core/charter.hpp"

namespace praxo::core::charter {

// The key function: one vtable for every library that sees the interface.
ContradictionSynthesiser::~ContradictionSynthesiser() = default;

}  // namespace praxo::core::charter
