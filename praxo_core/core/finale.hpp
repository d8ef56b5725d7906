// The terminal-state classifier: turns one reviewer turn (reply text, stop reason, iteration
// counters) into exactly one of three outcomes, "findings", "clean" or "error". It never fails on
// any reply text: every defect of the reply becomes an "error" outcome with a code of ERROR_CODES.
//
//   Finale f = classify_finale({.raw_text = reply, .iterations_used = 1});
//   if (f.state() == "clean") use(f.payload()["summary"]);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "praxo_core/support/json.hpp"

namespace praxo::core::finale {

using Json = praxo::support::Json;

// The immutable outcome of one turn. payload["status"] always equals state().
class Finale {
 public:
  // Wrap a reply object as it is; nothing is validated.
  [[nodiscard]] static Finale findings(Json payload);
  [[nodiscard]] static Finale clean(Json payload);
  // A newly built error payload {"status": "error", "error": {code, message, iterations_used?}}.
  // A code outside ERROR_CODES becomes "internal_error" and survives in the message's suffix.
  [[nodiscard]] static Finale error(const std::string& code, const std::string& message,
                                    std::optional<int64_t> iterations_used = std::nullopt);

  [[nodiscard]] const std::string& state() const { return state_; }
  [[nodiscard]] const Json& payload() const { return payload_; }
  bool operator==(const Finale&) const = default;

 private:
  Finale(std::string state, Json payload)
      : state_(std::move(state)), payload_(std::move(payload)) {}
  std::string state_;
  Json payload_;
};

// What one turn ended with. `max_iterations` is taken and not consulted; `hit_iteration_cap`
// matters only when the text yields no object with a "status" member.
struct TurnEnd {
  std::string_view raw_text{};
  std::optional<std::string> stop_reason{};
  int64_t iterations_used = 1;
  int64_t max_iterations = 0;
  bool hit_iteration_cap = false;
};

[[nodiscard]] Finale classify_finale(const TurnEnd& turn);

namespace detail {
// Drops a fence line at the very start and at the very end of the trimmed text.
[[nodiscard]] std::string strip_markdown_fence(std::string_view text);
// The parsed object, or none for empty text, invalid JSON or a root that is not an object.
[[nodiscard]] std::optional<Json> try_parse_json(std::string_view text);
}  // namespace detail

}  // namespace praxo::core::finale
