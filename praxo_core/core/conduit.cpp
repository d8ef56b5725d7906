// The module's process-wide state (relay hooks, provider registry, assembler table), the
// provider errors and the rate-limit retry policy.
#include "praxo_core/core/conduit.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "praxo_core/core/catalog.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/metrics.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/numbers.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::core::conduit {

namespace sup = praxo::support;
namespace cat = praxo::core::catalog;

namespace {

// The logger is looked up on first use and the reference kept, so later calls cost no lookup.
const sup::Logger& module_logger() {
  static const sup::Logger& lg = sup::logger("praxo_core.core.conduit");
  return lg;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors.
// ---------------------------------------------------------------------------------------------

RateLimitError::~RateLimitError() = default;
const char* RateLimitError::kind() const { return "RateLimitError"; }
ProviderStatusError::~ProviderStatusError() = default;
const char* ProviderStatusError::kind() const { return "ProviderStatusError"; }
ProviderTimeoutError::~ProviderTimeoutError() = default;
const char* ProviderTimeoutError::kind() const { return "ProviderTimeoutError"; }
ProviderConnectionError::~ProviderConnectionError() = default;
const char* ProviderConnectionError::kind() const { return "ProviderConnectionError"; }
ProviderResponseError::~ProviderResponseError() = default;
const char* ProviderResponseError::kind() const { return "ProviderResponseError"; }
RelayUnavailableError::~RelayUnavailableError() = default;

// The one test of "this request timed out", for the clients and the tool-use loops alike.
bool is_timeout_error(const std::exception& error) {
  // Two unrelated shapes count: the provider-level timeout and a transport error whose kind is
  // timeout. Transport errors of another kind give false.
  if (dynamic_cast<const ProviderTimeoutError*>(&error) != nullptr) return true;
  const auto* transport = dynamic_cast<const sup::TransportError*>(&error);
  return transport != nullptr && transport->kind() == sup::TransportError::Kind::timeout;
}

// ---------------------------------------------------------------------------------------------
// Relay hooks.
// ---------------------------------------------------------------------------------------------

namespace {

// lock guards hooks, and the functions here copy the pair out under it, so a caller works on its
// own copy while another thread registers.
struct HookState {
  std::mutex lock;
  RelayHooks hooks;
};

// Built on first use, because relay registers from a static initializer and the state must exist
// by then whatever the initialization order.
HookState& hook_state() {
  static HookState state;
  return state;
}

// A pair with one loop missing counts as not registered, so callers of relay_hooks() can use
// either pointer without a check.
bool complete_hooks(const RelayHooks& hooks) {
  return hooks.anthropic != nullptr && hooks.openai != nullptr;
}

// Any object of this library: its address tells dladdr which file we were loaded from.
const char module_anchor = 0;

}  // namespace

// Replaces the whole pair, so the last registration wins. It takes the lock itself and must not be
// called by a thread that already holds it.
void register_relay_hooks(RelayHooks hooks) {
  auto& state = hook_state();
  std::lock_guard<std::mutex> guard(state.lock);
  state.hooks = hooks;
}

// Returns the registered loops, loading the relay library on demand when the pair is not complete.
// It either returns a complete pair or throws.
RelayHooks relay_hooks() {
  {
    // This inner scope frees the lock before load_relay_hooks, which locks the same non-recursive
    // mutex and would otherwise block on its own thread.
    auto& state = hook_state();
    std::lock_guard<std::mutex> guard(state.lock);
    if (complete_hooks(state.hooks)) return state.hooks;
  }
  std::filesystem::path library;
  try {
    // The library is expected in the folder of this one. A failed lookup is turned into
    // RelayUnavailableError, so callers have one error type for "no tool use".
    library = sup::module_dir(&module_anchor) / "libpraxo_relay.so";
  } catch (const std::exception& e) {
    throw RelayUnavailableError(
        std::string("Tool-using calls are unavailable: the folder of the conduit library could "
                    "not be found (") +
        e.what() + ")");
  }
  return detail::load_relay_hooks(library);
}

namespace detail {

// Reports what is registered right now without loading anything; the pair may be empty or half
// set.
RelayHooks current_relay_hooks() {
  auto& state = hook_state();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.hooks;
}

RelayHooks load_relay_hooks(const std::filesystem::path& library) {
  auto& state = hook_state();
  std::unique_lock<std::mutex> guard(state.lock);
  // Checked again under the lock, since another thread may have registered after relay_hooks()
  // released it.
  if (complete_hooks(state.hooks)) return state.hooks;
  // Loading runs relay's static initializer, which registers through register_relay_hooks and
  // takes the lock itself: release it around dlopen.
  guard.unlock();
  // RTLD_NOW resolves the symbols at once, so an unmet dependency fails here with a reason instead
  // of in the middle of a model call. RTLD_LOCAL keeps relay's symbols out of the lookup of
  // libraries loaded later.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  // dlerror is read straight after the failure and copied into a string, because a later dl call
  // on this thread may replace its text.
  const char* error = handle == nullptr ? dlerror() : nullptr;
  const std::string reason = error != nullptr ? error : "unknown reason";
  guard.lock();
  // The handle is never closed: relay's code stays in use for the life of the process.
  if (complete_hooks(state.hooks)) return state.hooks;
  if (handle == nullptr) {
    throw RelayUnavailableError(
        "Tool-using calls are unavailable: the tool-use module could not be loaded (" + reason +
        ")");
  }
  // Reached when the library did load but left the pair incomplete, a different failure from a
  // library that cannot be opened.
  throw RelayUnavailableError("Tool-using calls are unavailable: " + library.string() +
                              " registered no tool-use loops");
}

// Shared by the clients and by relay's loops.

int64_t usage_count(const Json& usage, const char* field, std::string_view provider) {
  // Reads one token count from a provider's usage object. An absent or null field is 0; a value
  // that is present but unusable is an error, so that it does not pass for zero usage.
  auto found = usage.find(field);
  if (found == usage.end() || found->is_null()) return 0;
  std::optional<int64_t> count;
  if (found->is_number_unsigned()) {
    const auto value = found->get<uint64_t>();
    // Unsigned values are handled first, so one above the int64 maximum leaves count empty and
    // ends in the throw below instead of wrapping to a negative number.
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      count = static_cast<int64_t>(value);
    }
  } else if (found->is_number_integer()) {
    count = found->get<int64_t>();
  } else if (found->is_number_float()) {
    // Some JSON writes whole counts as floats; exact_int64 decides whether such a value is
    // accepted.
    count = sup::exact_int64(found->get<double>());
  }
  if (count) return *count;
  throw ProviderResponseError(
      std::string(provider) + " returned a malformed usage count '" + field + "'",
      std::string(provider));
}

double request_timeout_seconds(const tuning::Tuning& config) {
  const auto own = static_cast<double>(READ_TIMEOUT_SECONDS);
  // Zero or less means the agent sets no limit. A positive limit can shorten the client's own read
  // timeout but not extend it.
  if (config.agent_timeout_seconds <= 0) return own;
  return std::min(own, static_cast<double>(config.agent_timeout_seconds));
}

// Logs and returns, so the shortened reply stays in the caller's hands. A call without an agent
// name is shown as "?".
void report_cut_reply(std::string_view provider, const std::optional<std::string>& agent_name,
                      std::string_view reason, int64_t max_tokens) {
  module_logger().warning(
      "[%s] reply cut at its token limit (%s, limit %d tokens, agent %s): the answer is "
      "incomplete; raise ai.max_tokens up to the model's output cap or review a smaller change",
      std::string(provider), std::string(reason), max_tokens, agent_name.value_or("?"));
}

void record_usage(const MetricsPtr& metrics, const std::optional<std::string>& agent_name,
                  const std::string& provider, const std::string& model, const TokenUsage& usage) {
  // Metrics are optional: without a recorder the call does nothing, so callers need no check of
  // their own.
  if (!metrics) return;
  praxo::core::metrics::MetricsEvent event;
  event.event_type = "agent_call";
  event.timestamp = sup::iso_utc(std::chrono::system_clock::now());
  event.agent_name = agent_name;
  event.provider = provider;
  event.model = model;
  event.cache_creation_tokens = usage.cache_creation_input_tokens;
  event.cache_read_tokens = usage.cache_read_input_tokens;
  event.input_tokens = usage.input_tokens;
  event.output_tokens = usage.output_tokens;
  metrics->record(event);
}

}  // namespace detail

// A client that is not a BudgetedConduit is left as it is, without an error, so this can be called
// on any conduit.
void hand_budget(Conduit& client, const sup::RunBudget& budget) {
  if (auto* held = dynamic_cast<BudgetedConduit*>(&client)) held->set_run_budget(budget);
}

// ---------------------------------------------------------------------------------------------
// Provider registry and factory.
// ---------------------------------------------------------------------------------------------

namespace {

// The table of provider factories, with the built-in ones in place from construction. lock guards
// the map; factories are copied out and run after it is released.
struct Registry {
  std::mutex lock;
  std::map<std::string, ProviderFactory> providers{
      {"openai", provider_class<OpenAIConduit>()},
      {"anthropic", provider_class<AnthropicClient>()},
      {"azure", provider_class<AzureOpenAIConduit>()},
      {"openrouter", provider_class<OpenRouterClient>()},
      {"custom", provider_class<CustomGatewayClient>()},
  };
};

// A function-local static, so a provider registered from a static initializer elsewhere still
// finds the map built and its built-in entries present.
Registry& registry() {
  static Registry reg;
  return reg;
}

}  // namespace

void register_provider(const std::string& name, ProviderFactory factory) {
  auto& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  // An existing name is overwritten, built-in ones included.
  reg.providers[name] = std::move(factory);
}

void detail::remove_provider(const std::string& name) {
  auto& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  // An unknown name is ignored; a built-in one is removed for the rest of the process unless it is
  // registered again.
  reg.providers.erase(name);
}

std::vector<std::string> registered_providers() {
  auto& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  std::vector<std::string> names;
  for (const auto& entry : reg.providers) names.push_back(entry.first);
  return names;  // std::map keeps byte order, which is code-point order for UTF-8
}

// Looks up the configured provider and runs its factory. A name without a usable factory throws
// std::invalid_argument listing the known names.
std::shared_ptr<Conduit> create_conduit(const tuning::Tuning& config, MetricsPtr metrics) {
  ProviderFactory factory;
  {
    auto& reg = registry();
    // The scope ends before the factory runs, so a factory may use the registry itself. The error
    // path needs this too: registered_providers() takes the same lock.
    std::lock_guard<std::mutex> guard(reg.lock);
    auto found = reg.providers.find(config.provider);
    if (found != reg.providers.end()) factory = found->second;
  }
  // Also true for a name registered with an empty std::function, which is reported as unknown
  // rather than called.
  if (!factory) {
    std::string known;
    for (const auto& name : registered_providers()) {
      if (!known.empty()) known += ", ";
      known += sup::repr_of(Json(name));
    }
    throw std::invalid_argument("Unknown provider: " + sup::repr_of(Json(config.provider)) +
                                ". Known providers: [" + known + "]");
  }
  // Metrics go just to providers listed as aware of them; the others get a null pointer even when
  // the caller supplied a recorder.
  const bool aware = metrics != nullptr && METRICS_AWARE_PROVIDERS.count(config.provider) > 0;
  return factory(config, aware ? std::move(metrics) : nullptr);
}

// ---------------------------------------------------------------------------------------------
// Reasoning assemblers.
// ---------------------------------------------------------------------------------------------

namespace detail {

// Demands equality in both directions: a name the catalog accepts without an assembler fails, and
// so does an assembler the catalog does not accept.
void check_assembler_names(const std::set<std::string>& table, const std::set<std::string>& valid) {
  if (table != valid) {
    throw std::runtime_error(
        "_REASONING_ASSEMBLERS keys diverge from catalog._VALID_REASONING_ASSEMBLERS — keep them "
        "in lock-step.");
  }
}

const std::map<std::string, ReasoningAssembler>& reasoning_assemblers() {
  // Built and checked on first use; a failed check throws again on every later use.
  static const std::map<std::string, ReasoningAssembler> table = [] {
    // A new assembler needs an entry here and its name in the catalog's set, or the check below
    // throws on first use.
    std::map<std::string, ReasoningAssembler> t{{"deepseek_v4", &assemble_deepseek_v4_reasoning}};
    std::set<std::string> names;
    for (const auto& entry : t) names.insert(entry.first);
    check_assembler_names(names, cat::VALID_REASONING_ASSEMBLERS);
    return t;
  }();
  return table;
}

// -------------------------------------------------------------------------------------------
// Rate-limit retry policy.
// -------------------------------------------------------------------------------------------

namespace {

// Reads a header value as a number of seconds, or gives nothing. "30" and " 1.5 " are read; "6m0s"
// and an HTTP date hold characters the filter refuses.
std::optional<double> parse_seconds(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  auto last = text.find_last_not_of(" \t\r\n");
  std::string value(text.substr(first, last - first + 1));
  // Plain decimal numbers only: strtod would also take hexadecimal forms.
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
           c == 'e' || c == 'E';
  });
  if (!plain) return std::nullopt;
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  // The whole text must be consumed: strtod stops at the second dot of "1.2.3", so that value is
  // refused instead of being read as 1.2.
  if (end != value.c_str() + value.size() || end == value.c_str()) return std::nullopt;
  return number;
}

// Doubles with the zero-based attempt: a base of 2 gives 2, 4 and 8 seconds for attempts 0, 1 and
// 2.
double exponential_wait(double base_delay, int64_t attempt) {
  return base_delay * std::pow(2.0, static_cast<double>(attempt));
}

// Retry lines and the advice block go where progress goes: standard error, through the logger
// the front end routes, so that standard output keeps only the command's report.
void show(std::string text) {
  // The sink ends each record with its own line break.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // The text is passed as an argument, not as the format, because provider messages may contain
  // percent signs.
  module_logger().warning("%s", text);
}

// Item 2 of the advice block: what raises the limit with the provider in use.
std::string upgrade_advice(std::string_view provider) {
  // Each branch must end with a line break, since rate_limit_advice() writes item 3 directly after
  // it.
  if (provider == "anthropic") {
    return "  2. Upgrade your Anthropic API tier. Tier 2 (90k TPM) requires $40 spend\n"
           "     and resolves most large-diff rate limits. Visit " +
           std::string(ANTHROPIC_CONSOLE_URL) +
           "\n"
           "     \u2192 Settings \u2192 Billing, or contact sales to request a limit increase.\n";
  }
  if (provider == "openai") {
    return "  2. Raise your OpenAI usage tier (limits grow with your spend) or ask for a\n"
           "     higher limit at " +
           std::string(OPENAI_LIMITS_URL) + ".\n";
  }
  if (provider == "azure") {
    return "  2. Raise the tokens-per-minute quota of your Azure OpenAI deployment in the\n"
           "     Azure portal (the deployment's rate limit settings).\n";
  }
  if (provider == "openrouter") {
    return "  2. Add credits to your OpenRouter account or pick a model with higher limits;\n"
           "     see " +
           std::string(OPENROUTER_LIMITS_URL) + ".\n";
  }
  // Takes the custom gateway and any provider registered under another name.
  return "  2. Ask the operator of your " + std::string(provider) +
         " gateway for a higher rate limit.\n";
}

// The longest wait the policy makes on its own: the back-off before its last attempt.
double longest_wait(double base_delay, int64_t max_attempts) {
  // No wait follows the last attempt, and attempts count from 0, hence the 2. With 4 attempts and
  // a base of 2 the last wait comes after attempt 2 and is 8 seconds. The maximum with 0 covers a
  // single attempt.
  return exponential_wait(base_delay, std::max<int64_t>(0, max_attempts - 2));
}

}  // namespace

// Chooses the seconds to wait: the back-off by default, the provider's header when it gives a
// finite number, and at most longest. With a base of 2, attempt 1 and longest 8, no header gives
// 4, a "retry-after" of 7 gives 7, and one of 600 gives 8.
double rate_limit_wait(const RateLimitError& exc, double base_delay, int64_t attempt,
                       double longest) {
  double wait = exponential_wait(base_delay, attempt);
  std::optional<std::string> value = exc.header("retry-after");
  // The token-reset header is consulted when "retry-after" is absent or empty. One that is present
  // but unreadable leaves the back-off in place.
  if (!value || value->empty()) value = exc.header("x-ratelimit-reset-tokens");
  if (value && !value->empty()) {
    // A header that says "wait forever" or "wait a negative time" is no advice.
    if (auto seconds = parse_seconds(*value); seconds && std::isfinite(*seconds)) wait = *seconds;
  }
  // A provider's advice is bounded by the policy's own longest wait: a huge "retry-after" would
  // otherwise hold a thread for days, or overflow the conversion to a sleep.
  if (!(wait <= longest)) wait = longest;
  return std::max(0.0, wait);
}

// Finds the most specific text for the user: the error's own message, then error.message inside
// the body, then what(). A body of another shape falls through to what().
std::string extract_rate_limit_message(const RateLimitError& exc) {
  if (exc.message()) return *exc.message();
  const auto& body = exc.body();
  if (body && body->is_object()) {
    auto error = body->find("error");
    if (error == body->end()) return exc.what();
    if (error->is_object()) {
      auto message = error->find("message");
      if (message == error->end()) return exc.what();
      return message->is_string() ? message->get<std::string>() : sup::str_of(*message);
    }
  }
  return exc.what();
}

// Builds the help block shown when the retries are given up. Item 2 depends on the provider; the
// rest is the same for all of them.
std::string rate_limit_advice(std::string_view msg, std::string_view provider) {
  std::ostringstream out;
  out << "\n"
      << "[praxo] \u274C RATE LIMIT ERROR \u2014 agent failed.\n"
      << "  Reason : " << msg << "\n"
      << "\n"
      << "  Any one of the following will fix this:\n"
      << "  1. Keep PRs small (< ~500 lines). Large diffs send more tokens per agent\n"
      << "     call than your plan's per-minute limit allows.\n"
      << upgrade_advice(provider)
      << "  3. Set review.retry_on_rate_limit: true in .praxo.yml to automatically wait\n"
      << "     and retry when the rate limit resets (makes large-diff reviews slow\n"
      << "     but reliable on any plan).\n"
      << "  4. Set review.max_parallel_agents: 1 in .praxo.yml to run agents sequentially\n"
      << "     and avoid multiple agents consuming your token budget at once.\n"
      << "\n";
  return out.str();
}

bool is_transient_error(const std::exception& error) {
  // A status error is judged by its code alone: 503 is worth another try, while 400 is not, as the
  // same request would be refused again.
  if (const auto* status = dynamic_cast<const ProviderStatusError*>(&error)) {
    const long code = status->status();
    return code == 500 || code == 502 || code == 503 || code == 504 || code == 529;
  }
  return dynamic_cast<const ProviderConnectionError*>(&error) != nullptr;
}

// Gives the earlier of the caller's deadline and the run's end, in steady-clock seconds. With the
// run ending at 100, a caller's 120 becomes 100 and 80 stays 80; without a run deadline the
// caller's value is returned unchanged.
std::optional<double> within_budget(const sup::RunBudget& budget, std::optional<double> caller) {
  const auto end = budget.deadline();
  if (!end) return caller;
  const double run_end = sup::steady_seconds(*end);
  return caller && *caller < run_end ? *caller : run_end;
}

// The caller's deadline can shorten a call but not lengthen it. At 50 with a timeout of 60 the
// call's own end is 110: a caller's 90 gives 90, and 200 gives 110.
Deadline call_deadline(const sup::Clock& clock, std::optional<double> caller,
                       double request_timeout) {
  const double own = sup::steady_seconds(clock.monotonic()) + request_timeout;
  return sup::steady_at(caller && *caller < own ? *caller : own);
}

// The seconds a request may still take, to be asked just before sending. Without a deadline it is
// the client's read timeout; with the time used up it throws instead of returning zero or a
// negative timeout.
double time_left(const sup::Clock& clock, const Deadline& deadline, const std::string& provider) {
  if (!deadline) return static_cast<double>(READ_TIMEOUT_SECONDS);
  const double left = sup::steady_seconds(*deadline) - sup::steady_seconds(clock.monotonic());
  // Under a millisecond no request can be answered; sending one would only pass the deadline.
  if (left < 0.001) {
    throw ProviderTimeoutError(
        provider + " request timed out (timeout): the call's deadline passed before it was sent",
        provider);
  }
  return left;
}

namespace {

// Whether waiting `wait` seconds now would end after the caller's deadline.
bool passes_deadline(const RetryEnv& env, const sup::Clock& clock, double wait) {
  // Without a deadline nothing is passed. At 100 with a deadline of 105, a wait of 8 ends at 108
  // and is refused; a wait of 5 ends exactly on it and is allowed.
  return env.deadline &&
         sup::steady_seconds(clock.monotonic()) + wait > sup::steady_seconds(*env.deadline);
}

// For messages alone: the sleep uses the unrounded value.
std::string whole_seconds(double wait) { return sup::percent_format("%.0f", {sup::Json(wait)}); }

// While it lives, a line every `every` of real time says that the model call still runs, for
// whom and since when: a long call is never silence in the job log.
class StillRunning {
 public:
  StillRunning(std::string who, std::chrono::milliseconds every)
      : who_(std::move(who)), every_(every) {
    // An interval of zero or less turns the lines off: no thread is started, and the destructor
    // finds nothing to join.
    if (every_.count() <= 0) return;
    watcher_ = std::thread([this] { watch(); });
  }
  ~StillRunning() {
    if (!watcher_.joinable()) return;
    {
      // The flag is set under the mutex, so the watcher cannot miss the wake-up between testing it
      // and going to sleep. The scope ends before join, because the watcher needs the mutex to
      // finish.
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    // The thread uses this object's members, so it has to end before they are destroyed.
    watcher_.join();
  }
  // The running thread holds this object's address, so a copy could not take it over.
  StillRunning(const StillRunning&) = delete;
  StillRunning& operator=(const StillRunning&) = delete;

 private:
  void watch() {
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    auto next = started + every_;
    // Returns false when the time is up and done_ is still unset, which calls for a line, and true
    // once the destructor has set it. The destructor therefore need not wait for the next line to
    // fall due.
    while (!wake_.wait_until(lock, next, [this] { return done_; })) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - started);
      // A line that cannot be written is no reason to end the process from this thread.
      try {
        show("[praxo] Still waiting for the model" + (who_.empty() ? "" : " (" + who_ + ")") +
             ": " + std::to_string(elapsed.count()) + " s so far");
      } catch (const std::exception&) {
      }
      // Advances from the planned time, not from now, so a slow write does not shift later lines:
      // with 30 seconds they fall due at 30, 60 and 90.
      next += every_;
    }
  }
  std::string who_;
  std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace

// Calls fn until it returns, a failure is not worth repeating, or the attempts or the deadline run
// out; the last exception then reaches the caller unchanged. With 3 attempts of both kinds, fn
// runs at most 5 times: two failures of either kind are retried and the next one ends the loop.
CompletionResult with_retry(const std::function<CompletionResult()>& fn, int64_t max_attempts,
                            double base_delay, const RetryEnv& env) {
  // Refused before fn is called, since not even a first attempt would be allowed.
  if (max_attempts < 1) throw std::runtime_error("_with_retry: exhausted attempts");
  const std::shared_ptr<sup::Clock> clock = env.clock ? env.clock : sup::system_clock();
  // One cap serves both kinds of failure, taken from the larger count. With 3 and 5 attempts and a
  // base of 2 it is 16 seconds.
  const double longest = longest_wait(base_delay, std::max(max_attempts, env.transient_attempts));
  // Kept as a named object so that it lives through the whole loop: the time it reports includes
  // the waits and retries, not just the current request.
  const StillRunning still_running(env.waiting.value_or(""), env.still_running_every);
  // Rate limits and transient failures count their attempts apart: neither uses up the other's.
  int64_t rate_limited = 0;
  int64_t transient = 0;
  while (true) {
    try {
      return fn();
    } catch (const RateLimitError& exc) {
      const int64_t attempt = rate_limited++;
      const std::string msg = extract_rate_limit_message(exc);
      // attempt starts at 0, so with 4 attempts the fourth rate limit, attempt 3, is the last and
      // leads to no wait.
      bool last = attempt >= max_attempts - 1;
      double wait = 0.0;
      if (!last) {
        wait = rate_limit_wait(exc, base_delay, attempt, longest);
        // A wait that would end after the caller's deadline cannot lead to a usable answer.
        if (passes_deadline(env, *clock, wait)) {
          module_logger().info(
              "[conduit] rate-limit wait of %.1fs would pass the caller's deadline; not retrying",
              wait);
          last = true;
        }
      }
      if (last) {
        // The advice appears once, when the call is given up, and also when the deadline rather
        // than the count ended it.
        show(rate_limit_advice(msg, exc.provider()));
        throw;
      }
      show("[praxo] Rate limit hit \u2014 retrying in " + whole_seconds(wait) + "s (attempt " +
           std::to_string(attempt + 1) + "/" + std::to_string(max_attempts) + "): " + msg);
      clock->sleep_for(sup::bounded_millis(wait, std::chrono::milliseconds::max()));
    } catch (const ProviderError& exc) {
      const int64_t attempt = transient++;
      // Other provider errors leave at once. A transient_attempts of 1 means such failures are not
      // retried at all.
      if (!is_transient_error(exc) || attempt >= env.transient_attempts - 1) throw;
      // The provider's advice first, else the rate limits' back-off.
      const RateLimitError advice(exc.what(), exc.provider(), exc.status(), exc.message(),
                                  exc.body(), exc.headers());
      const double wait = rate_limit_wait(advice, base_delay, attempt, longest);
      // Rethrows without the rate-limit advice, which would not fit a provider outage.
      if (passes_deadline(env, *clock, wait)) throw;
      show("[praxo] Provider error \u2014 retrying in " + whole_seconds(wait) + "s (attempt " +
           std::to_string(attempt + 1) + "/" + std::to_string(env.transient_attempts) +
           "): " + exc.what());
      clock->sleep_for(sup::bounded_millis(wait, std::chrono::milliseconds::max()));
    }
  }
}

}  // namespace detail
}  // namespace praxo::core::conduit
