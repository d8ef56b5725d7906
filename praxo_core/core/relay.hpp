// Multi-turn tool-use conversations on both wire formats (Anthropic Messages; OpenAI-compatible
// chat completions): sends the turns, runs each tool call through one dispatcher, forces a
// finalize request when the turn cap, the byte cap or the deadline stops the talk.
// Tool failures become error results the model sees; errors of the provider request propagate.
//
//   conduit::OpenAIRelayArgs args{.model = m, .call = {msgs, defs, handlers, options}, ...};
//   CompletionResult r = relay::openai_relay(connection, args);   // r.text may be empty
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/tools/tools.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::relay {

using Json = praxo::support::Json;
using conduit::CompletionResult;
using conduit::TokenUsage;
using conduit::ToolHandler;
using conduit::ToolHandlers;
using tools::ToolResult;

inline constexpr int64_t DEFAULT_MAX_TOOL_ITERATIONS = conduit::DEFAULT_MAX_TOOL_ITERATIONS;
inline constexpr double DEFAULT_FINALIZE_RESERVE_SECONDS = 30.0;
inline constexpr int64_t DEFAULT_TOOL_RESULT_BYTES_CAP = 80000;
inline constexpr std::string_view FINALIZE_PROMPT =
    "You have enough context now \u2014 synthesize the findings you've identified so far from the "
    "files you've already read and emit your final JSON response.";

// The Anthropic loop: tool turns with a moving one-hour cache marker on the newest successful
// tool result and a cap on the bytes of tool results. The caller's deadline plays no part.
[[nodiscard]] CompletionResult anthropic_relay(const conduit::AnthropicConnection& sdk_client,
                                               const conduit::AnthropicRelayArgs& args);

// The OpenAI-compatible loop: tool turns until the model answers without tool calls, the turn
// cap, or the deadline (less the finalize reserve). Throws std::invalid_argument for a first-turn
// tool choice outside "auto", "none", "required", before anything is sent.
[[nodiscard]] CompletionResult openai_relay(const conduit::ChatCompletionsConnection& sdk_client,
                                            const conduit::OpenAIRelayArgs& args);

namespace detail {

inline const Json TOOL_RESULT_CACHE_CONTROL = Json{{"type", "ephemeral"}, {"ttl", "1h"}};
inline const std::set<std::string, std::less<>> VALID_TOOL_CHOICE_FIRST_TURN = {"auto", "none",
                                                                                "required"};

// Runs one tool call; never throws. Unknown tool: an error result listing the available tools.
// A handler failure, or input that cannot be bound: "Error invoking '<name>': <kind>: <message>".
[[nodiscard]] ToolResult dispatch_tool(const ToolHandlers& handlers, const std::string& name,
                                       const Json& tool_input);

// One log line per tool call of an Anthropic conversation (WARNING with the error for an error
// result, INFO otherwise).
void log_tool_invocation(const std::optional<std::string>& agent_name, const std::string& tool_name,
                         const Json& tool_input, const ToolResult& result);

// "name='value', n=3": each value's literal form, cut to 80 characters.
[[nodiscard]] std::string summarise_tool_input(const Json& tool_input);

// UTF-8 bytes of tool-result payload in a conversation.
[[nodiscard]] int64_t cumulative_tool_result_bytes(const Json& messages);

// Tool definitions in the Anthropic form as function-tool envelopes; throws std::invalid_argument
// for a definition without a name.
[[nodiscard]] Json anthropic_tools_to_openai(const Json& tools);

// Shared by both loops: the agent label of log lines ("?" for none or empty) and the short name
// of an error's kind. (The usage event of a finished conversation is conduit's record_usage.)
[[nodiscard]] std::string agent_label(const std::optional<std::string>& agent_name);
[[nodiscard]] std::string error_kind(const std::exception& error);

}  // namespace detail

}  // namespace praxo::core::relay
