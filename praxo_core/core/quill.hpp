// A deferred log argument: wraps a producer of text that runs only when a line is actually
// formatted, so a message below the active level never pays for it. The producer's own errors
// reach the code that formats the line; nothing else fails.
//
//   Log::agent().debug("prompt: %s", Lazy([&] { return render(prompt); }));
//   support::logger("praxo_core.core.relay").verbose("state %s", Lazy([&] { return dump(s); }));
#pragma once

#include <functional>
#include <string>

#include "praxo_core/support/json.hpp"

namespace praxo::core::quill {

class Lazy {
 public:
  explicit Lazy(std::function<std::string()> fn);
  // Calls the producer every time; nothing is cached.
  [[nodiscard]] std::string str() const;

 private:
  std::function<std::string()> fn_;
};

// The text form used by "%s": log channels and plain loggers turn their arguments into values
// only after the level test, so this runs only for lines that are written.
inline void to_json(support::Json& out, const Lazy& lazy) { out = lazy.str(); }

}  // namespace praxo::core::quill
