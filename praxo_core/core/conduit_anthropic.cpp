// The Anthropic Messages client: single-shot completions with their usage event, and
// tool-use conversations handed to relay's loop.

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/metrics.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/env.hpp"

namespace praxo::core::conduit {

namespace sup = praxo::support;
using praxo::core::switchboard::Log;

namespace {

// An absent or null usage object yields a default TokenUsage, while any other non-object throws.
// single_shot calls this before it reads the text, so a malformed usage object fails the call even
// when the reply text is good.
TokenUsage anthropic_usage(const Json& response) {
  auto usage = response.find("usage");
  if (usage == response.end() || usage->is_null()) return TokenUsage{};
  if (!usage->is_object()) {
    throw ProviderResponseError("anthropic returned a malformed usage object", "anthropic");
  }
  return TokenUsage(detail::usage_count(*usage, "input_tokens", "anthropic"),
                    detail::usage_count(*usage, "output_tokens", "anthropic"),
                    detail::usage_count(*usage, "cache_creation_input_tokens", "anthropic"),
                    detail::usage_count(*usage, "cache_read_input_tokens", "anthropic"));
}

// Only the first content block is examined: a reply whose text starts in its second block throws.
// A block without "type" compares as null against "text" and ends in the same error.
std::string first_block_text(const Json& response) {
  auto content = response.find("content");
  if (content != response.end() && content->is_array() && !content->empty()) {
    const Json& block = (*content)[0];
    if (block.is_object() && block.value("type", Json()) == "text") {
      auto text = block.find("text");
      if (text != block.end() && text->is_string()) return text->get<std::string>();
    }
  }
  throw ProviderResponseError("anthropic reply carries no text in its first content block",
                              "anthropic");
}

std::string anthropic_base_url() {
  return sup::env_nonempty(ANTHROPIC_BASE_URL_ENV).value_or(std::string(ANTHROPIC_BASE_URL));
}

}  // namespace

// Any limit above one attempt here concerns rate limits; transient failures have their own count,
// passed in RetryEnv. A null collector is replaced, so metrics_ can be used without a check.
// client_model_config throws for a configured token limit above the model's cap, which makes
// construction fail before any request.
AnthropicClient::AnthropicClient(const tuning::Tuning& config, MetricsPtr metrics,
                                 ClientOptions options)
    : model_(config.model),
      max_attempts_(config.retry_on_rate_limit ? 3 : 1),
      client_(config.resolve_api_key(), anthropic_base_url(),
              detail::request_timeout_seconds(config)),
      metrics_(metrics ? std::move(metrics)
                       : std::make_shared<praxo::core::metrics::NullMetricsCollector>()),
      model_cfg_(detail::client_model_config(config.model, config.ai_max_tokens)),
      options_(std::move(options)) {}

AnthropicClient::~AnthropicClient() = default;

// Both call paths read the budget once, when they work out their deadline, so a new budget governs
// later calls and not one already running.
void AnthropicClient::set_run_budget(const sup::RunBudget& budget) { options_.budget = budget; }

CompletionResult AnthropicClient::complete(const Json& messages, const CompleteOptions& options) {
  // One deadline for the whole call: no wait between attempts ends after it, and each attempt
  // gets only what is left of it.
  const std::shared_ptr<sup::Clock> clock = options_.clock ? options_.clock : sup::system_clock();
  // The earliest bound wins: with 40 s of budget left, a caller deadline 90 s away and a request
  // time-out of 120 s, the call ends after 40 s.
  const Deadline deadline =
      detail::call_deadline(*clock, detail::within_budget(options_.budget, options.deadline),
                            client_.request_timeout_seconds());
  // The time left is computed inside the lambda, so it shrinks from attempt to attempt. With 120 s
  // in all, a failure after 30 s and a wait of 60 s leave 30 s for the next request.
  return detail::with_retry(
      [&] {
        return single_shot(messages, options, detail::time_left(*clock, deadline, "anthropic"));
      },
      max_attempts_, 60.0, {options_.clock, deadline, TRANSIENT_MAX_ATTEMPTS, options.agent_name});
}

CompletionResult AnthropicClient::single_shot(const Json& messages, const CompleteOptions& options,
                                              double timeout_seconds) {
  Json request = {{"model", model_}, {"messages", messages}};
  const detail::RequestLimits limits =
      detail::request_limits(model_cfg_.get(), options.max_tokens, options.temperature);
  limits.apply(request);
  if (options.system && !options.system->is_null()) {
    if (options.system->is_string()) {
      // A plain text becomes a list of one text block; a list is sent as it stands, so cache
      // markers on its blocks survive.
      request["system"] = Json::array({{{"type", "text"}, {"text", *options.system}}});
    } else if (options.system->is_array()) {
      request["system"] = *options.system;
    } else {
      throw std::invalid_argument("system must be a text or a list of text blocks");
    }
  }

  const Json response = client_.create_message(request, timeout_seconds);
  // A reply cut at the limit is only reported, and its partial text is still returned. The
  // reported number is the limit actually sent, which may differ from the caller's.
  if (response.value("stop_reason", Json()) == "max_tokens") {
    detail::report_cut_reply("anthropic", options.agent_name, "stop_reason=max_tokens",
                             limits.max_tokens);
  }
  const TokenUsage usage = anthropic_usage(response);
  Log::ilbra().debug("[anthropic] cache_creation=%s cache_read=%s input=%s output=%s",
                     usage.cache_creation_input_tokens, usage.cache_read_input_tokens,
                     usage.input_tokens, usage.output_tokens);
  // The text is extracted before usage is recorded, so a reply without usable text throws and
  // leaves no metrics event.
  CompletionResult result{first_block_text(response), usage, std::nullopt};

  detail::record_usage(metrics_, options.agent_name, "anthropic", model_, usage);
  return result;
}

CompletionResult AnthropicClient::complete_with_tools(const Json& messages, const Json& tools,
                                                      const ToolHandlers& tool_handlers,
                                                      const ToolCallOptions& options) {
  AnthropicRelayArgs args{model_, {messages, tools, tool_handlers, options}, metrics_, {}};
  // Unlike complete, this path adds no request time-out to the deadline: only the caller and the
  // run budget bound the conversation as a whole.
  args.call.options.deadline = detail::within_budget(options_.budget, options.deadline);
  args.call.options.max_iterations = args.call.max_iterations();
  // settle writes the final token limit back into the copied options and notes whether a
  // temperature may be sent; the temperature value itself stays as the caller gave it.
  detail::request_limits(model_cfg_.get(), options.max_tokens.value_or(FALLBACK_MAX_TOKENS),
                         options.temperature)
      .settle(args.call);

  // The hooks are fetched outside the retry, so an unavailable relay library surfaces at once.
  // Each attempt calls the hook afresh with the same args, so a retried conversation starts over
  // and its tool handlers can run again.
  const RelayHooks hooks = relay_hooks();
  // Each request of the conversation ends by the caller's deadline (the loop itself takes no
  // turn decisions from it), and no wait between attempts outlives it.
  args.clock = options_.clock;
  return detail::with_retry(
      [&] { return hooks.anthropic(client_, args); }, max_attempts_, 60.0,
      {options_.clock, args.call.deadline(), TRANSIENT_MAX_ATTEMPTS, options.agent_name});
}

}  // namespace praxo::core::conduit
