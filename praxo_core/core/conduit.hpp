// AI provider clients: the `Conduit` contract, its five clients (Anthropic Messages; OpenAI,
// Azure OpenAI, OpenRouter and custom gateways over chat completions), the rate-limit retry
// policy and the provider factory. Constructors throw when no API key resolves; every failure of
// a provider request throws a ProviderError subclass (never a crash, never a credential in it).
//
//   auto client = praxo::core::conduit::create_conduit(config, metrics);
//   auto result = client->complete(Json::array({{{"role", "user"}, {"content", "hi"}}}),
//                                  {.max_tokens = 512, .agent_name = "elvy"});
#pragma once

#include <cstddef>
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
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/errors.hpp"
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
  // Seconds on the monotonic clock (see ToolCallOptions::deadline): the call, its retries,
  // their waits and each request end by it. None: the client's request time-out, counted from
  // the call's start, is the whole call's deadline.
  std::optional<double> deadline{};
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
  // Seconds on the monotonic clock (std::chrono::steady_clock since its epoch; see
  // support::steady_seconds), the form the agents and their runner hand on.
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

// HTTP time-outs of every provider connection. A client bounds each request further by the
// configured agent time-out (Tuning::agent_timeout_seconds) when that is shorter.
inline constexpr int64_t CONNECT_TIMEOUT_SECONDS = 60;
inline constexpr int64_t READ_TIMEOUT_SECONDS = 600;

// The longest reply read from a provider. A whole reply of the largest output cap in the catalog
// (128,000 tokens) is well under 2 MB of JSON; anything far beyond is no completion.
inline constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

// Attempts for answers a later attempt may not meet (5xx, 529, a dropped connection), whatever
// retry_on_rate_limit says; they wait as rate limits do.
inline constexpr int64_t TRANSIENT_MAX_ATTEMPTS = 3;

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
// The least token limit of a call that reasons. Its reasoning is spent out of the same limit
// before the answer, so a limit sized for the answer alone ends in an empty reply cut at the
// limit; the provider's reasoning guide recommends reserving at least 25,000 tokens for
// reasoning and output (developers.openai.com/docs/guides/reasoning).
inline constexpr int64_t REASONING_MIN_TOKENS = 25000;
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
inline constexpr std::string_view OPENAI_LIMITS_URL =
    "https://platform.openai.com/settings/organization/limits";
inline constexpr std::string_view OPENROUTER_LIMITS_URL =
    "https://openrouter.ai/docs/api-reference/limits";

// ---------------------------------------------------------------------------------------------
// Provider errors. Texts carry the provider, the HTTP status and the provider's own message,
// never a key or an Authorization header.
// ---------------------------------------------------------------------------------------------

// The provider base of the shared error vocabulary; the leaves below tell the failures apart.
using ProviderError = praxo::support::ProviderError;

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
// Connections: one per client object, safe to use from several threads at once; each keeps a
// small pool of HTTP handles so that its requests reuse open connections.
// ---------------------------------------------------------------------------------------------

// The Anthropic Messages interface: POST <base>/v1/messages.
class AnthropicConnection {
 public:
  // `request_timeout_seconds` bounds every request (connect included).
  AnthropicConnection(std::string api_key, std::string base_url,
                      double request_timeout_seconds = READ_TIMEOUT_SECONDS);
  // Sends one message-creation request and returns the decoded reply (a JSON object);
  // `timeout_seconds` bounds this request further.
  [[nodiscard]] Json create_message(const Json& request,
                                    std::optional<double> timeout_seconds = std::nullopt) const;
  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] double request_timeout_seconds() const { return request_timeout_; }

 private:
  std::string api_key_;
  std::string base_url_;
  double request_timeout_;
  std::shared_ptr<praxo::support::HttpClient> http_;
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
    double request_timeout_seconds = READ_TIMEOUT_SECONDS;  // bounds every request
    std::size_t max_reply_bytes = MAX_REPLY_BYTES;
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
  std::shared_ptr<praxo::support::HttpClient> http_;
};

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

// What tests inject; production code leaves it empty.
struct ClientOptions {
  // Reads the monotonic time and makes the rate-limit waits; the real clock when empty.
  std::shared_ptr<praxo::support::Clock> clock{};
  // The longest reply the chat-completions clients read.
  std::size_t max_reply_bytes = MAX_REPLY_BYTES;
  // The run the client works for: no call of it (its tool turns, retries, waits and requests)
  // passes the budget's end, whatever deadline its caller gives. Its deadline is read on the
  // clock above. Unbounded: the callers' deadlines alone.
  praxo::support::RunBudget budget{};
};

// A client that can be held to a run's budget after it is made (both provider families are):
// the factory makes clients from the configuration alone, before the run's budget is known.
class BudgetedConduit {
 public:
  virtual ~BudgetedConduit() = default;
  // Replaces the budget; called before the run's calls start, not while they run.
  virtual void set_run_budget(const praxo::support::RunBudget& budget) = 0;
};

// Holds `client` to `budget` when it is a client that takes one; others are left as they are
// (a stand-in a test registered as a provider).
void hand_budget(Conduit& client, const praxo::support::RunBudget& budget);

// Like the chat-completions clients, it reads the model's output cap from the catalog: a
// configured ai.max_tokens above it fails construction (std::invalid_argument), and no request
// asks for more.
class AnthropicClient : public ToolConduit, public BudgetedConduit {
 public:
  explicit AnthropicClient(const praxo::core::tuning::Tuning& config, MetricsPtr metrics = nullptr,
                           ClientOptions options = {});
  ~AnthropicClient() override;
  void set_run_budget(const praxo::support::RunBudget& budget) override;
  [[nodiscard]] CompletionResult complete(const Json& messages,
                                          const CompleteOptions& options = {}) override;
  [[nodiscard]] CompletionResult complete_with_tools(const Json& messages, const Json& tools,
                                                     const ToolHandlers& tool_handlers,
                                                     const ToolCallOptions& options) override;
  [[nodiscard]] const std::string& model() const { return model_; }
  [[nodiscard]] int64_t max_attempts() const { return max_attempts_; }
  [[nodiscard]] const AnthropicConnection& connection() const { return client_; }
  [[nodiscard]] const MetricsPtr& metrics() const { return metrics_; }
  [[nodiscard]] const std::shared_ptr<const praxo::core::catalog::ModelConfig>& model_config()
      const {
    return model_cfg_;
  }

 private:
  CompletionResult single_shot(const Json& messages, const CompleteOptions& options,
                               double timeout_seconds);
  std::string model_;
  int64_t max_attempts_;
  AnthropicConnection client_;
  MetricsPtr metrics_;
  std::shared_ptr<const praxo::core::catalog::ModelConfig> model_cfg_;
  ClientOptions options_;
};

// What sets the four chat-completions clients apart.
struct ChatClientTraits {
  std::string provider_tag{};
  std::string model{};  // sent as "model"
  ChatCompletionsConnection::Settings connection;
  bool reasoning_on_tool_path = true;     // Azure: false
  bool reasoning_on_single_shot = false;  // OpenRouter: true
  // Azure: false. Its deployments refuse the member ("Unrecognized request argument supplied:
  // prompt_cache_key") and cache repeated prompt prefixes without it.
  bool sends_cache_key = true;
};

class OpenAICompatibleClient : public ToolConduit, public BudgetedConduit {
 public:
  ~OpenAICompatibleClient() override;
  void set_run_budget(const praxo::support::RunBudget& budget) override;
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
  CompletionResult single_shot(const Json& messages, const CompleteOptions& options,
                               double timeout_seconds);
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

}  // namespace praxo::core::conduit
