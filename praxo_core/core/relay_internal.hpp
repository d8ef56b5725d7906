// Shared by the relay module's own sources (the turn loop and its two wire forms); not part of
// the module's interface. count_of and run_turns throw.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/logging.hpp"

namespace praxo::core::relay::internal {

// The module's plain logger, "praxo_core.core.relay".
const praxo::support::Logger& log();

// A member that a reply lacks, or holds as null, reads as absent (nullptr); so does any member
// of a value that is not an object.
const praxo::support::Json* member(const praxo::support::Json& object, const char* name);

// A usage count of a reply as conduit reads it: 0 when the object or the member is absent or
// null; a count that is no whole number in range throws conduit::ProviderResponseError.
int64_t count_of(const praxo::support::Json* object, const char* name, const std::string& provider);

// One wire form of the tool-use conversation. The turn loop (run_turns) decides when a turn
// is sent, when the model's tool calls are answered and when the tool-free finalize request
// closes the talk, and bounds each request by the caller's deadline; the wire form keeps the
// conversation in its own shape, sends and reads the requests, writes its flavour's log lines
// and builds the result. Whatever it throws ends the conversation.
class WireForm {
 public:
  virtual ~WireForm() = default;
  // Before turn `turn` (counted from 0): false stops the turns for the finalize request.
  virtual bool may_take_turn(int64_t turn) = 0;
  // Sends turn `turn` with the tools offered. True when the reply calls tools (the form keeps
  // it for answer_tools); false when it is the final answer, which the form has taken.
  virtual bool send_turn(int64_t turn, std::optional<double> timeout) = 0;
  // Appends the reply's tool calls and their results to the conversation; false stops the turns
  // for the finalize request.
  virtual bool answer_tools(int64_t turn) = 0;
  // Appends the finalize instruction, sends the request without tool use, takes its reply.
  virtual void finalize(std::optional<double> timeout) = 0;
  // The conversation's result, its usage event recorded.
  virtual conduit::CompletionResult finish() = 0;
};

// Runs up to `max_iterations` turns of `wire`, then the finalize request when the turns stopped
// while the model still called tools. Each request may take what is left of `deadline` on
// `clock`, none without a deadline; a request due once the deadline has passed is not sent:
// conduit::ProviderTimeoutError naming `provider` ends the conversation instead.
conduit::CompletionResult run_turns(WireForm& wire, int64_t max_iterations,
                                    const conduit::Deadline& deadline,
                                    const std::shared_ptr<praxo::support::Clock>& clock,
                                    const std::string& provider);

// Writes the conversation's token limit, under the member its model takes, and its temperature
// unless the model runs at a fixed one: the limits the client settled, on either wire.
void put_limits(praxo::support::Json& request, const conduit::ToolConversation& call);

}  // namespace praxo::core::relay::internal
