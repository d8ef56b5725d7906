// What the tool-use loops (module relay) and the tests reach of the provider clients, beside the
// public contract of conduit.hpp: the hooks through which a client hands a conversation to its
// loop, the rate-limit policy, the model knobs and the shared usage helpers. Errors as there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::tuning {
struct Tuning;
}  // namespace praxo::core::tuning

namespace praxo::core::conduit {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// ---------------------------------------------------------------------------------------------
// The tool-use loops live in module relay, which loads this one. Relay fills these hooks from a
// static initializer when its library loads; a tool-using call that finds them empty loads
// libpraxo_relay.so from this library's own folder and looks again, and throws
// RelayUnavailableError when they are still empty.
// ---------------------------------------------------------------------------------------------

// One tool-use conversation as its caller asked for it: the caller's entries (the loop works on
// its own copy), the tool definitions in the Anthropic form ("name", "description",
// "input_schema"), their handlers and the caller's options. The clients settle what the options
// leave open (turn cap, token cap) before they hand it on.
struct ToolConversation {
  Json messages{};
  Json tools{};
  ToolHandlers tool_handlers{};
  ToolCallOptions options{};
  // The request member of the token limit and whether a temperature is sent (request_limits).
  std::string token_limit_param = "max_tokens";
  bool send_temperature = true;
  [[nodiscard]] int64_t max_iterations() const {
    return options.max_iterations.value_or(DEFAULT_MAX_TOOL_ITERATIONS);
  }
  // The caller's deadline as an instant of the steady clock; none without one.
  [[nodiscard]] Deadline deadline() const {
    if (!options.deadline) return std::nullopt;
    return praxo::support::steady_at(*options.deadline);
  }
};

struct AnthropicRelayArgs {
  std::string model{};
  ToolConversation call{};                         // its limits settled by the client
  MetricsPtr metrics{};                            // may be null
  std::optional<int64_t> tool_result_bytes_cap{};  // none: the loop's default
  std::shared_ptr<praxo::support::Clock> clock{};  // the real clock when empty
};

struct OpenAIRelayArgs {
  std::string model{};
  std::string provider_label{};  // "openai", "azure", "openrouter", "custom"
  ToolConversation call{};       // its limits settled from the model's knobs
  MetricsPtr metrics{};          // may be null
  std::string tool_choice_first_turn = std::string(FALLBACK_TOOL_CHOICE_FIRST_TURN);
  std::optional<Json> response_format{};
  std::optional<Json> extra_body{};  // further top-level request members ("reasoning")
  std::optional<Json> response_format_override{};
  std::optional<double> finalize_reserve{};        // none: the loop's default
  std::shared_ptr<praxo::support::Clock> clock{};  // the real clock when empty
};

using AnthropicRelayFn = CompletionResult (*)(const AnthropicConnection& sdk_client,
                                              const AnthropicRelayArgs& args);
using OpenAIRelayFn = CompletionResult (*)(const ChatCompletionsConnection& sdk_client,
                                           const OpenAIRelayArgs& args);

struct RelayHooks {
  AnthropicRelayFn anthropic = nullptr;
  OpenAIRelayFn openai = nullptr;
};

// Called by relay when it loads (a later call replaces the hooks).
void register_relay_hooks(RelayHooks hooks);
// The hooks, loading relay first when they are empty; throws RelayUnavailableError.
[[nodiscard]] RelayHooks relay_hooks();

namespace detail {

// ---------------------------------------------------------------------------------------------
// Rate-limit retry policy.
// ---------------------------------------------------------------------------------------------

// A model call longer than this says on standard error, every this often, that it still runs.
inline constexpr std::chrono::milliseconds STILL_RUNNING_EVERY{15'000};

struct RetryEnv {
  std::shared_ptr<praxo::support::Clock> clock{};  // the real clock when empty
  Deadline deadline{};                             // a wait that would end past it is not made
  // Attempts for a transient failure (is_transient_error); 1: none is retried.
  int64_t transient_attempts = 1;
  // Who waits for the call (the agent's name), for the lines that show it is still running.
  std::optional<std::string> waiting{};
  // How often a call still running says so, in real time.
  std::chrono::milliseconds still_running_every{STILL_RUNNING_EVERY};
};

// The deadline a client held to `budget` gives one call: the caller's, or the budget's end when
// that comes first (seconds on the monotonic clock); none when neither bounds the call. Every
// call of the clients starts here, so no phase's deadline outlasts the run.
[[nodiscard]] std::optional<double> within_budget(const praxo::support::RunBudget& budget,
                                                  std::optional<double> caller);
// The deadline of one single-shot call: the caller's, or `request_timeout` seconds from now
// when that comes first. One call, retries and waits included, ends by it.
[[nodiscard]] Deadline call_deadline(const praxo::support::Clock& clock,
                                     std::optional<double> caller, double request_timeout);
// The time-out of the next request of a call: what is left of its deadline. Throws
// ProviderTimeoutError naming `provider` when nothing is left, without a request.
[[nodiscard]] double time_left(const praxo::support::Clock& clock, const Deadline& deadline,
                               const std::string& provider);

// A failure a later attempt may not meet: HTTP 500, 502, 503, 504 or 529, or a connection that
// failed or dropped before an answer came. A time-out is not one: its bound is spent.
[[nodiscard]] bool is_transient_error(const std::exception& error);

// Runs `fn` up to `max_attempts` times while it throws RateLimitError, and up to
// env.transient_attempts times while it fails transiently (see the .cpp). Retry lines, the
// advice block and, every env.still_running_every while the call lasts, a line naming who waits
// and for how long go to the module's logger, as warnings: standard error, never standard
// output.
[[nodiscard]] CompletionResult with_retry(const std::function<CompletionResult()>& fn,
                                          int64_t max_attempts = 1, double base_delay = 60.0,
                                          const RetryEnv& env = {});
// The wait the provider advises, or the exponential one; never negative, never above
// `longest` (the policy's own longest wait).
[[nodiscard]] double rate_limit_wait(const RateLimitError& exc, double base_delay, int64_t attempt,
                                     double longest);
[[nodiscard]] std::string extract_rate_limit_message(const RateLimitError& exc);
// The advice block shown when a rate limit ends a call; its upgrade advice is the provider's.
[[nodiscard]] std::string rate_limit_advice(std::string_view msg,
                                            std::string_view provider = "anthropic");

// ---------------------------------------------------------------------------------------------
// Model knobs.
// ---------------------------------------------------------------------------------------------

using ModelConfigPtr = std::shared_ptr<const praxo::core::catalog::ModelConfig>;
[[nodiscard]] ModelConfigPtr resolve_model_config(const std::string& model_id);
struct ModelKnobs {
  int64_t max_tokens;
  std::string tool_choice_first_turn{};
};
[[nodiscard]] ModelKnobs apply_model_knobs(const praxo::core::catalog::ModelConfig* cfg,
                                           std::optional<int64_t> caller_max_tokens);
struct ReasoningKnobs {
  Json fields = Json::object();              // further top-level request members
  std::optional<std::string> schema_mode{};  // "json_object" or none
};
[[nodiscard]] ReasoningKnobs apply_reasoning_knobs(const praxo::core::catalog::ModelConfig* cfg,
                                                   bool reasoning_enabled);
// What a request may ask of the model: the token limit under the member the model takes,
// never above its output cap, at least REASONING_MIN_TOKENS for a call that reasons (a model
// that reasons before it answers, or a route asked to reason), and the temperature unless the
// model runs at a fixed one.
struct RequestLimits {
  std::string token_param = "max_tokens";
  int64_t max_tokens = 0;
  std::optional<double> temperature{};  // none: send no temperature
  void apply(Json& body) const {
    body[token_param] = max_tokens;
    if (temperature) body["temperature"] = *temperature;
  }
  // The same for a conversation, whose loop writes them into each of its requests.
  void settle(ToolConversation& call) const {
    call.options.max_tokens = max_tokens;
    call.token_limit_param = token_param;
    call.send_temperature = temperature.has_value();
  }
};
[[nodiscard]] RequestLimits request_limits(const praxo::core::catalog::ModelConfig* cfg,
                                           int64_t max_tokens, double temperature,
                                           bool asked_to_reason = false);
// Refuses a token limit the project set above the model's output cap (std::invalid_argument
// naming the cap); the built-in default is brought under the cap at call time instead.
void check_configured_max_tokens(const praxo::core::catalog::ModelConfig* cfg,
                                 const std::string& model, int64_t ai_max_tokens);
// The catalog entry a client of `catalog_model` works with (null outside the catalog), after
// check_configured_max_tokens: every client reads the model's limits through this one door.
[[nodiscard]] ModelConfigPtr client_model_config(const std::string& catalog_model,
                                                 int64_t ai_max_tokens);
[[nodiscard]] Json assemble_deepseek_v4_reasoning(const praxo::core::catalog::ModelConfig& cfg);
using ReasoningAssembler = Json (*)(const praxo::core::catalog::ModelConfig&);
// The assembler table; throws std::runtime_error when its names and the catalog's valid
// assembler names diverge.
[[nodiscard]] const std::map<std::string, ReasoningAssembler>& reasoning_assemblers();
void check_assembler_names(const std::set<std::string>& table, const std::set<std::string>& valid);

// ---------------------------------------------------------------------------------------------
// The shared tool driver of the chat-completions clients.
// ---------------------------------------------------------------------------------------------

// Who runs the conversation: the client's settled parts.
struct OpenAIDriver {
  std::string model{};  // sent as "model"
  std::string provider_label{};
  int64_t max_attempts = 1;
  MetricsPtr metrics{};
  // The catalog entry whose knobs apply (its turn choice and token default always, its
  // reasoning only when `reasoning` is set); null for a model outside the catalog.
  const praxo::core::catalog::ModelConfig* model_cfg = nullptr;
  bool reasoning = true;
  std::shared_ptr<praxo::support::Clock> clock{};
};
[[nodiscard]] CompletionResult openai_complete_with_tools(
    const ChatCompletionsConnection& sdk_client, const OpenAIDriver& driver, ToolConversation call);

// Strict structured output on the chat-completions services: they refuse a schema whose root is
// not an object or whose objects leave a property optional. The strict form wraps a root that
// is not an object as the one member STRICT_WRAPPER_KEY, lists every property as required (an
// optional one made nullable) and states a "const" as a one-value "enum".
inline constexpr std::string_view STRICT_WRAPPER_KEY = "response";
[[nodiscard]] Json strict_schema_form(const Json& schema);
// A reply made under strict_schema_form(schema), brought back to `schema`: unwrapped, and the
// nulls that stand for absent optional properties removed. Any other text comes back unchanged.
[[nodiscard]] std::string unwrap_strict_reply(const std::string& text, const Json& schema);

// ---------------------------------------------------------------------------------------------
// Shared by the clients and relay's loops.
// ---------------------------------------------------------------------------------------------

// A usage count of a provider's reply: absent or null counts 0; anything but a whole number
// inside the 64-bit range throws ProviderResponseError naming `provider`. A negative count comes
// back as it is, for TokenUsage to refuse.
[[nodiscard]] int64_t usage_count(const Json& usage, const char* field, std::string_view provider);

// Records the "agent_call" metrics event of a finished call, stamped now; nothing without a
// collector.
void record_usage(const MetricsPtr& metrics, const std::optional<std::string>& agent_name,
                  const std::string& provider, const std::string& model, const TokenUsage& usage);

// The bound of one provider request under `config`: its agent time-out when that is shorter
// than the transport's own (READ_TIMEOUT_SECONDS).
[[nodiscard]] double request_timeout_seconds(const praxo::core::tuning::Tuning& config);

// Says on standard error (the module's logger, as a warning) that a reply stopped at its token
// limit ("finish_reason" "length", "stop_reason" "max_tokens"): its text is incomplete.
void report_cut_reply(std::string_view provider, const std::optional<std::string>& agent_name,
                      std::string_view reason, int64_t max_tokens);

// Removes a provider name (tests that registered one clean up with it).
void remove_provider(const std::string& name);

// The hooks as registered now, without loading anything.
[[nodiscard]] RelayHooks current_relay_hooks();

// Loads the relay library at `library` and returns the hooks it registered.
[[nodiscard]] RelayHooks load_relay_hooks(const std::filesystem::path& library);

}  // namespace detail
}  // namespace praxo::core::conduit
