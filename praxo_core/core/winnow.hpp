// Reply-thread analysis: asks the synthesis agent what each developer reply to an earlier finding
// means, fifteen threads per completion, and returns its decision records. A failing batch is
// logged on the pipeline channel and left out; the analysis itself never throws for it.
//
//   IlbraConsolidator analysis(client);
//   Json decisions = analysis.analyse_reply_threads(threads);  // [{"fingerprint": …}, …]
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::winnow {

using praxo::support::Json;

// Threads per completion: keeps each reply within 4096 output tokens.
inline constexpr std::size_t THREAD_BATCH_SIZE = 15;

// The decision values, in the prompt's order.
inline constexpr std::string_view ALLOWED_PATTERN = "allowed_pattern";
inline constexpr std::string_view DISALLOWED_PATTERN = "disallowed_pattern";
inline constexpr std::string_view REASON_MISSING = "reason_missing";
inline constexpr std::string_view NOT_ACKNOWLEDGED = "not_acknowledged";
inline constexpr std::string_view ACKNOWLEDGED_DEFERRED = "acknowledged_deferred";
inline constexpr std::string_view ACKNOWLEDGED_FIXED = "acknowledged_fixed";
inline constexpr std::string_view ALREADY_HANDLED = "already_handled";

// The hidden marker that makes a reply recognisable as one of the system's own.
inline constexpr std::string_view ACK_MARKER = "[//]: # (praxo:ack)";
// Where a reply draft announces the lessons pull request, before the real URL is known.
inline constexpr std::string_view LESSONS_PR_PLACEHOLDER = "[LESSONS_PR_URL]";

// One analysis with its outcome per batch, so a caller can tell "no decisions" from "no answer".
struct ReplyAnalysis {
  Json decisions = Json::array();
  std::size_t batch_count = 0;
  std::size_t failed_batches = 0;
  [[nodiscard]] bool all_failed() const { return batch_count > 0 && failed_batches == batch_count; }
};

class IlbraConsolidator {
 public:
  explicit IlbraConsolidator(std::shared_ptr<conduit::Conduit> conduit)
      : _client(std::move(conduit)) {}

  // The decision records of every batch that succeeded, batch after batch.
  [[nodiscard]] Json analyse_reply_threads(const Json& threads) const;
  // The same analysis with its batch counts.
  [[nodiscard]] ReplyAnalysis analyse(const Json& threads) const;
  // One completion for one batch; throws when the call or the parsing fails.
  [[nodiscard]] Json analyse_batch(const Json& batch) const;

 private:
  std::shared_ptr<conduit::Conduit> _client;
};

namespace detail {
// The list a model reply holds; throws std::invalid_argument when it holds none.
[[nodiscard]] Json parse_thread_decisions(std::string_view raw);
// The system prompt and the user text of one batch.
[[nodiscard]] const std::string& reply_thread_system_prompt();
[[nodiscard]] std::string batch_user_text(const Json& batch);
}  // namespace detail

}  // namespace praxo::core::winnow
