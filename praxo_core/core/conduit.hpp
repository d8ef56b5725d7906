// AI provider clients: the `Conduit` contract, its five clients (Anthropic Messages; OpenAI,
// Azure OpenAI, OpenRouter and custom gateways over chat completions), the rate-limit retry
// policy and the provider factory. Constructors throw when no API key resolves; every failure of
// a provider request throws a ProviderError subclass (never a crash, never a credential in it).
//
//   auto client = praxo::core::conduit::create_conduit(config, metrics);
//   auto result = client->complete(Json::array({{{"role", "user"}, {"content", "hi"}}}),
//                                  {.max_tokens = 512, .agent_name = "elvy"});
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/core/tools/peek.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::metrics {
class MetricsCollector;
}  // namespace praxo::core::metrics
namespace praxo::core::tuning {
struct Tuning;
}  // namespace praxo::core::tuning
namespace praxo::core::catalog {
class ModelConfig;
}  // namespace praxo::core::catalog

namespace praxo::core::conduit {

using Json = praxo::support::Json;
using MetricsPtr = std::shared_ptr<praxo::core::metrics::MetricsCollector>;

// ---------------------------------------------------------------------------------------------
// Records and interfaces. Header-only on purpose: modules that are handed a client without
// loading this one (the verifier, the drift pass, the reply analysis) include them structurally.
// ---------------------------------------------------------------------------------------------

// Token accounting of one completion; counts are checked once, when the record is made.
struct TokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;

  TokenUsage() = default;
  TokenUsage(int64_t input, int64_t output, int64_t cache_creation = 0, int64_t cache_read = 0)
      : input_tokens(input),
        output_tokens(output),
        cache_creation_input_tokens(cache_creation),
        cache_read_input_tokens(cache_read) {
    check("input_tokens", input);
    check("output_tokens", output);
    check("cache_creation_input_tokens", cache_creation);
    check("cache_read_input_tokens", cache_read);
  }
  bool operator==(const TokenUsage&) const = default;

 private:
  static void check(const char* field, int64_t value) {
    if (value < 0) {
      throw std::invalid_argument(std::string("TokenUsage.") + field +
                                  " must be non-negative, got " + std::to_string(value));
    }
  }
};

// The result of one completion. Each result owns its usage record.
struct CompletionResult {
  std::string text{};
  TokenUsage usage{};
  std::optional<Json> reasoning_details{};  // a JSON list of mappings, or none
  bool operator==(const CompletionResult&) const = default;
};

// Named arguments of `complete`. `messages` are the conversation entries, oldest first, each
// {"role", "content"} with content a text or a list of content blocks; `system` is none, a text
// or a list of text blocks (each may carry "cache_control").
struct CompleteOptions {
  int64_t max_tokens = 4096;
  double temperature = 0.3;
  std::optional<Json> system{};
  std::optional<std::string> cache_key{};
  std::optional<std::string> agent_name{};
  bool reasoning_enabled = false;
};

// A tool handler receives the tool input exactly as the model sent it (normally a JSON object
// whose members are the named arguments) and returns the tool's result. Handlers run inside the
// relay's loops, which turn anything they throw into an error result for the model.
using ToolResult = praxo::core::tools::peek::ToolResult;
using ToolHandler = std::function<ToolResult(const Json& tool_input)>;
using ToolHandlers = std::map<std::string, ToolHandler>;

// Named arguments of `complete_with_tools` (tools and handlers are required and passed first).
struct ToolCallOptions {
  std::optional<int64_t> max_iterations{};  // none: DEFAULT_MAX_TOOL_ITERATIONS
  std::optional<int64_t> max_tokens{};      // none: the model's default (Anthropic: 4096)
  double temperature = 0.3;
  std::optional<Json> system{};
  std::optional<std::string> agent_name{};
  std::optional<Json> output_config{};  // {"format": {"type": "json_schema", "schema": ...}}
  bool reasoning_enabled = false;
  // Seconds on the monotonic clock (std::chrono::steady_clock since its epoch).
  std::optional<double> deadline{};
};

// The provider interface: one single-shot completion. What a client throws reaches the caller.
class Conduit {
 public:
  virtual ~Conduit() = default;
  [[nodiscard]] virtual CompletionResult complete(const Json& messages,
                                                  const CompleteOptions& options = {}) = 0;
};

// Clients that can also hold a tool-use conversation. Callers ask with as_tool_conduit() and
// fall back to `complete` when it answers null.
class ToolConduit : public Conduit {
 public:
  [[nodiscard]] virtual CompletionResult complete_with_tools(const Json& messages,
                                                             const Json& tools,
                                                             const ToolHandlers& tool_handlers,
                                                             const ToolCallOptions& options) = 0;
};

inline ToolConduit* as_tool_conduit(Conduit& client) { return dynamic_cast<ToolConduit*>(&client); }

// ---------------------------------------------------------------------------------------------
// Module constants.
// ---------------------------------------------------------------------------------------------

// HTTP time-outs of every provider connection.
inline constexpr int64_t CONNECT_TIMEOUT_SECONDS = 60;
inline constexpr int64_t READ_TIMEOUT_SECONDS = 600;

// The one-hour prompt-cache marker that callers put on their system text blocks.
inline const Json CACHE_CONTROL_1H = Json{{"type", "ephemeral"}, {"ttl", "1h"}};

// Providers that are asked for JSON through their request format ("groq" and "google" have no
// client but keep their place).
inline const std::set<std::string, std::less<>> JSON_FORMAT_PROVIDERS = {
    "openrouter", "custom", "azure", "openai", "groq", "google"};
// Providers whose clients receive the run's metrics collector.
inline const std::set<std::string, std::less<>> METRICS_AWARE_PROVIDERS = {
    "openrouter", "custom", "anthropic", "azure", "openai"};

inline constexpr std::string_view FALLBACK_TOOL_CHOICE_FIRST_TURN = "auto";
inline constexpr int64_t FALLBACK_MAX_TOKENS = 4096;
inline constexpr int64_t DEFAULT_MAX_TOOL_ITERATIONS = 5;

// Service addresses. The Anthropic and OpenRouter addresses are fixed by default; the variables
// below replace them (tests point them at loopback fakes).
inline constexpr std::string_view ANTHROPIC_BASE_URL = "https://api.anthropic.com";
inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr std::string_view OPENAI_BASE_URL = "https://api.openai.com/v1";
inline constexpr std::string_view OPENROUTER_BASE_URL = "https://openrouter.ai/api/v1";
inline constexpr std::string_view ANTHROPIC_BASE_URL_ENV = "PRAXO_ANTHROPIC_BASE_URL";
inline constexpr std::string_view OPENROUTER_BASE_URL_ENV = "PRAXO_OPENROUTER_BASE_URL";
inline constexpr std::string_view OPENROUTER_REFERER = "https://github.com/praxo-review/praxo";
inline constexpr std::string_view OPENROUTER_TITLE = "Praxo AI Code Review";
inline constexpr std::string_view ANTHROPIC_CONSOLE_URL = "https://console.anthropic.com";

// ---------------------------------------------------------------------------------------------
// Provider errors. Texts carry the provider, the HTTP status and the provider's own message,
// never a key or an Authorization header.
// ---------------------------------------------------------------------------------------------

class ProviderError : public std::runtime_error {
 public:
  ProviderError(const std::string& what, std::string provider, long status = 0,
                std::optional<std::string> message = std::nullopt,
                std::optional<Json> body = std::nullopt, praxo::support::Headers headers = {});
  ~ProviderError() override;
  [[nodiscard]] const std::string& provider() const { return provider_; }
  [[nodiscard]] long status() const { return status_; }  // 0 when no answer came
  // The provider's readable message, when it sent one.
  [[nodiscard]] const std::optional<std::string>& message() const { return message_; }
  [[nodiscard]] const std::optional<Json>& body() const { return body_; }  // decoded JSON body
  [[nodiscard]] const praxo::support::Headers& headers() const { return headers_; }
  // Case-insensitive; none when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The error's class name, for log lines ("RateLimitError", "ProviderTimeoutError", ...).
  [[nodiscard]] virtual const char* kind() const;

 private:
  std::string provider_;
  long status_;
  std::optional<std::string> message_;
  std::optional<Json> body_;
  praxo::support::Headers headers_;
};

// HTTP 429. Its text always holds "429" and "rate limit".
class RateLimitError : public ProviderError {
 public:
  using ProviderError::ProviderError;
  ~RateLimitError() override;
  [[nodiscard]] const char* kind() const override;
};

// Any other HTTP error status (401, 400, 500, 529, ...).
class ProviderStatusError : public ProviderError {
 public:
  using ProviderError::ProviderError;
  ~ProviderStatusError() override;
  [[nodiscard]] const char* kind() const override;
};

// The request timed out (connect or read). Its text holds "timed out" and "timeout".
class ProviderTimeoutError : public ProviderError {
 public:
  using ProviderError::ProviderError;
  ~ProviderTimeoutError() override;
  [[nodiscard]] const char* kind() const override;
};

// No answer: refused or cut connection, name resolution, TLS.
class ProviderConnectionError : public ProviderError {
 public:
  using ProviderError::ProviderError;
  ~ProviderConnectionError() override;
  [[nodiscard]] const char* kind() const override;
};

// A successful status with a reply that cannot be used: empty, not JSON, wrong shape.
class ProviderResponseError : public ProviderError {
 public:
  using ProviderError::ProviderError;
  ~ProviderResponseError() override;
  [[nodiscard]] const char* kind() const override;
};

// A tool-using call found no tool-use loop to run.
class RelayUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~RelayUnavailableError() override;
};

// Whether an error is a time-out of a provider request.
[[nodiscard]] bool is_timeout_error(const std::exception& error);

// ---------------------------------------------------------------------------------------------
// Connections: one per client object, stateless, safe to use from several threads at once.
// ---------------------------------------------------------------------------------------------

// The Anthropic Messages interface: POST <base>/v1/messages.
class AnthropicConnection {
 public:
  AnthropicConnection(std::string api_key, std::string base_url);
  // Sends one message-creation request and returns the decoded reply (a JSON object).
  [[nodiscard]] Json create_message(const Json& request) const;
  [[nodiscard]] const std::string& base_url() const { return base_url_; }

 private:
  std::string api_key_;
  std::string base_url_;
};

// The chat-completions interface of OpenAI, Azure OpenAI, OpenRouter and gateways.
class ChatCompletionsConnection {
 public:
  enum class Auth { bearer, api_key_header };
  struct Settings {
    std::string provider_tag{};  // "openai", "azure", "openrouter", "custom"
    std::string url{};           // the full chat-completions address, query included
    Auth auth = Auth::bearer;
    praxo::support::Headers extra_headers{};
  };
  ChatCompletionsConnection(std::string api_key, Settings settings);
  // Sends one chat-completions request; `timeout_seconds` bounds this request alone (the
  // finalize request of a tool-use conversation).
  [[nodiscard]] Json create_chat_completion(
      const Json& body, std::optional<double> timeout_seconds = std::nullopt) const;
  [[nodiscard]] const Settings& settings() const { return settings_; }

 private:
  std::string api_key_;
  Settings settings_;
};

// ---------------------------------------------------------------------------------------------
// The tool-use loops live in module relay, which loads this one. Relay fills these hooks from a
// static initializer when its library loads; a tool-using call that finds them empty loads
// libpraxo_relay.so from this library's own folder and looks again, and throws
// RelayUnavailableError when they are still empty.
// ---------------------------------------------------------------------------------------------

struct AnthropicRelayArgs {
  std::string model{};
  Json messages{};  // the caller's entries; the loop works on its own copy
  Json tools{};     // definitions with "name", "description", "input_schema"
  ToolHandlers tool_handlers{};
  int64_t max_iterations = DEFAULT_MAX_TOOL_ITERATIONS;
  int64_t max_tokens = 4096;
  double temperature = 0.3;
  std::optional<Json> system{};
  std::optional<std::string> agent_name{};
  MetricsPtr metrics{};  // may be null
  std::optional<Json> output_config{};
  std::optional<int64_t> tool_result_bytes_cap{};  // none: the loop's default
};

struct OpenAIRelayArgs {
  std::string model{};
  Json messages{};  // the caller's entries (system prompt separate, markers not yet removed)
  Json tools{};     // definitions in the Anthropic form; the loop converts them
  ToolHandlers tool_handlers{};
  int64_t max_iterations = DEFAULT_MAX_TOOL_ITERATIONS;
  int64_t max_tokens = FALLBACK_MAX_TOKENS;
  double temperature = 0.3;
  std::optional<Json> system{};
  std::string provider_label{};  // "openai", "azure", "openrouter", "custom"
  std::optional<Json> response_format{};
  std::optional<std::string> agent_name{};
  MetricsPtr metrics{};  // may be null
  std::string tool_choice_first_turn = std::string(FALLBACK_TOOL_CHOICE_FIRST_TURN);
  std::optional<Json> extra_body{};  // further top-level request members ("reasoning")
  std::optional<Json> response_format_override{};
  std::optional<double> deadline{};          // monotonic seconds
  std::optional<double> finalize_reserve{};  // none: the loop's default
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

// ---------------------------------------------------------------------------------------------
// Messages and usage of the chat-completions interface (shared with relay's loop).
// ---------------------------------------------------------------------------------------------

// The system prompt as one leading "system" message, then the caller's messages with every
// "cache_control" marker removed (a lone text block collapses to its text).
[[nodiscard]] Json openai_messages(const Json& messages, const std::optional<Json>& system);
// Prompt tokens served from the provider's cache; never negative (throws on a negative count).
[[nodiscard]] int64_t extract_cached_tokens(const std::optional<Json>& usage);
// The usage object of a chat-completions reply as a TokenUsage; warns when it is absent.
[[nodiscard]] TokenUsage build_openai_token_usage(const std::optional<Json>& usage,
                                                  std::string_view provider_tag);

// ---------------------------------------------------------------------------------------------
// Clients.
// ---------------------------------------------------------------------------------------------

// What tests inject; production code leaves both empty.
struct ClientOptions {
  std::function<void(double seconds)> sleep{};  // the rate-limit wait (real sleep when empty)
  std::function<double()> monotonic{};          // monotonic seconds (steady clock when empty)
};

class AnthropicClient : public ToolConduit {
 public:
  explicit AnthropicClient(const praxo::core::tuning::Tuning& config, MetricsPtr metrics = nullptr,
                           ClientOptions options = {});
  ~AnthropicClient() override;
  [[nodiscard]] CompletionResult complete(const Json& messages,
                                          const CompleteOptions& options = {}) override;
  [[nodiscard]] CompletionResult complete_with_tools(const Json& messages, const Json& tools,
                                                     const ToolHandlers& tool_handlers,
                                                     const ToolCallOptions& options) override;
  [[nodiscard]] const std::string& model() const { return model_; }
  [[nodiscard]] int64_t max_attempts() const { return max_attempts_; }
  [[nodiscard]] const AnthropicConnection& connection() const { return client_; }
  [[nodiscard]] const MetricsPtr& metrics() const { return metrics_; }

 private:
  CompletionResult single_shot(const Json& messages, const CompleteOptions& options);
  std::string model_;
  int64_t max_attempts_;
  AnthropicConnection client_;
  MetricsPtr metrics_;
  ClientOptions options_;
};

// What sets the four chat-completions clients apart.
struct ChatClientTraits {
  std::string provider_tag{};
  std::string model{};  // sent as "model"
  ChatCompletionsConnection::Settings connection;
  bool reasoning_on_tool_path = true;     // Azure: false
  bool reasoning_on_single_shot = false;  // OpenRouter: true
};

class OpenAICompatibleClient : public ToolConduit {
 public:
  ~OpenAICompatibleClient() override;
  [[nodiscard]] CompletionResult complete(const Json& messages,
                                          const CompleteOptions& options = {}) override;
  [[nodiscard]] CompletionResult complete_with_tools(const Json& messages, const Json& tools,
                                                     const ToolHandlers& tool_handlers,
                                                     const ToolCallOptions& options) override;
  [[nodiscard]] const std::string& provider_tag() const { return traits_.provider_tag; }
  [[nodiscard]] const std::string& model() const { return traits_.model; }
  [[nodiscard]] int64_t max_attempts() const { return max_attempts_; }
  [[nodiscard]] const ChatCompletionsConnection& connection() const { return client_; }
  [[nodiscard]] const MetricsPtr& metrics() const { return metrics_; }
  [[nodiscard]] const std::shared_ptr<const praxo::core::catalog::ModelConfig>& model_config()
      const {
    return model_cfg_;
  }

 protected:
  // `catalog_model` is the id looked up in the catalog (Azure: the configured model, never the
  // deployment).
  OpenAICompatibleClient(const praxo::core::tuning::Tuning& config, MetricsPtr metrics,
                         ClientOptions options, ChatClientTraits traits,
                         const std::string& catalog_model);

 private:
  CompletionResult single_shot(const Json& messages, const CompleteOptions& options);
  ChatClientTraits traits_;
  int64_t max_attempts_;
  ChatCompletionsConnection client_;
  MetricsPtr metrics_;
  std::shared_ptr<const praxo::core::catalog::ModelConfig> model_cfg_;
  ClientOptions options_;
};

class OpenAIConduit : public OpenAICompatibleClient {
 public:
  explicit OpenAIConduit(const praxo::core::tuning::Tuning& config, MetricsPtr metrics = nullptr,
                         ClientOptions options = {});
  ~OpenAIConduit() override;
};

class AzureOpenAIConduit : public OpenAICompatibleClient {
 public:
  explicit AzureOpenAIConduit(const praxo::core::tuning::Tuning& config,
                              MetricsPtr metrics = nullptr, ClientOptions options = {});
  ~AzureOpenAIConduit() override;
};

class OpenRouterClient : public OpenAICompatibleClient {
 public:
  explicit OpenRouterClient(const praxo::core::tuning::Tuning& config, MetricsPtr metrics = nullptr,
                            ClientOptions options = {});
  ~OpenRouterClient() override;
};

class CustomGatewayClient : public OpenAICompatibleClient {
 public:
  explicit CustomGatewayClient(const praxo::core::tuning::Tuning& config,
                               MetricsPtr metrics = nullptr, ClientOptions options = {});
  ~CustomGatewayClient() override;
};

// ---------------------------------------------------------------------------------------------
// Provider registry and factory.
// ---------------------------------------------------------------------------------------------

// Builds a client; `metrics` is null when the client is to be built from the configuration
// alone.
using ProviderFactory =
    std::function<std::shared_ptr<Conduit>(const praxo::core::tuning::Tuning&, MetricsPtr)>;

template <class Client>
ProviderFactory provider_class() {
  return [](const praxo::core::tuning::Tuning& config, MetricsPtr metrics) {
    return std::shared_ptr<Conduit>(std::make_shared<Client>(config, std::move(metrics)));
  };
}

// Adds or replaces a provider. Registrations must be complete before clients are created on
// other threads.
void register_provider(const std::string& name, ProviderFactory factory);
// The registered provider names, sorted.
[[nodiscard]] std::vector<std::string> registered_providers();
// The client of `config.provider`; throws std::invalid_argument for an unknown provider and
// passes on what the client's constructor throws.
[[nodiscard]] std::shared_ptr<Conduit> create_conduit(const praxo::core::tuning::Tuning& config,
                                                      MetricsPtr metrics = nullptr);

// ---------------------------------------------------------------------------------------------
// Internals that tests and relay reach.
// ---------------------------------------------------------------------------------------------
namespace detail {

struct RetryEnv {
  std::function<void(double seconds)> sleep{};  // real sleep when empty
  std::function<double()> monotonic{};          // steady clock when empty
  std::optional<double> deadline{};             // a wait that would end past it is not made
};

// Runs `fn` up to `max_attempts` times while it throws RateLimitError (see the .cpp).
[[nodiscard]] CompletionResult with_retry(const std::function<CompletionResult()>& fn,
                                          int64_t max_attempts = 1, double base_delay = 60.0,
                                          const RetryEnv& env = {});
[[nodiscard]] double rate_limit_wait(const RateLimitError& exc, double base_delay, int64_t attempt);
[[nodiscard]] std::string extract_rate_limit_message(const RateLimitError& exc);
// The advice block printed when a rate limit ends a call.
[[nodiscard]] std::string rate_limit_advice(std::string_view msg);

// Model knobs.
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
[[nodiscard]] Json assemble_deepseek_v4_reasoning(const praxo::core::catalog::ModelConfig& cfg);
using ReasoningAssembler = Json (*)(const praxo::core::catalog::ModelConfig&);
// The assembler table; throws std::runtime_error when its names and the catalog's valid
// assembler names diverge.
[[nodiscard]] const std::map<std::string, ReasoningAssembler>& reasoning_assemblers();
void check_assembler_names(const std::set<std::string>& table, const std::set<std::string>& valid);

// The shared tool driver of the chat-completions clients.
struct OpenAIToolDriverArgs {
  Json messages{};
  Json tools{};
  ToolHandlers tool_handlers{};
  std::optional<int64_t> max_iterations{};
  int64_t max_tokens = FALLBACK_MAX_TOKENS;
  double temperature = 0.3;
  std::optional<Json> system{};
  std::optional<Json> output_config{};
  std::optional<std::string> agent_name{};
  MetricsPtr metrics{};
  std::string tool_choice_first_turn = std::string(FALLBACK_TOOL_CHOICE_FIRST_TURN);
  const praxo::core::catalog::ModelConfig* model_cfg = nullptr;
  bool reasoning_enabled = false;
  std::optional<double> deadline{};
};
[[nodiscard]] CompletionResult openai_complete_with_tools(
    const ChatCompletionsConnection& sdk_client, const std::string& model,
    const std::string& provider_label, int64_t max_attempts, const OpenAIToolDriverArgs& args,
    const RetryEnv& env = {});

// A usage count of a provider's reply: absent or null counts 0; anything but a whole number
// throws ProviderResponseError naming `provider`.
[[nodiscard]] int64_t usage_count(const Json& usage, const char* field, std::string_view provider);

// Records the "agent_call" metrics event of a finished call, stamped now; nothing without a
// collector.
void record_usage(const MetricsPtr& metrics, const std::optional<std::string>& agent_name,
                  const std::string& provider, const std::string& model, const TokenUsage& usage);

// Removes a provider name (tests that registered one clean up with it).
void remove_provider(const std::string& name);

// The hooks as registered now, without loading anything.
[[nodiscard]] RelayHooks current_relay_hooks();

// Loads the relay library at `library` and returns the hooks it registered.
[[nodiscard]] RelayHooks load_relay_hooks(const std::filesystem::path& library);

}  // namespace detail
}  // namespace praxo::core::conduit
