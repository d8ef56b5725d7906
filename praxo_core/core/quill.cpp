#include "praxo_core/core/quill.hpp"

#include <utility>

namespace praxo::core::quill {

Lazy::Lazy(std::function<std::string()> fn) : fn_(std::move(fn)) {}

std::string Lazy::str() const { return fn_(); }

}  // namespace praxo::core::quill
