// The OpenAI-compatible (chat-completions) flavour of the tool-use loop.
#include <algorithm>
#include <chrono>
#include <utility>

#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/relay.hpp"
#include "praxo_core/core/relay_internal.hpp"
#include "praxo_core/core/tools/peek.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/numbers.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::relay {

namespace sup = praxo::support;

namespace {

using internal::count_of;
using internal::log;
using internal::member;

using TimePoint = std::chrono::steady_clock::time_point;

// `at` moved earlier by `by`, held at the clock's first instant.
TimePoint earlier(TimePoint at, std::chrono::milliseconds by) {
  if (at.time_since_epoch() < TimePoint::min().time_since_epoch() + by) return TimePoint::min();
  return at - by;
}

// Seconds from `from` to `to`, without the overflow of a tick difference at the clock's ends.
double seconds_between(TimePoint from, TimePoint to) {
  return sup::steady_seconds(to) - sup::steady_seconds(from);
}

std::string text_or_empty(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

int64_t cached_of(const Json* usage) { return usage ? conduit::extract_cached_tokens(*usage) : 0; }

struct Reply {
  const Json* message = nullptr;
  Json finish_reason;  // null when absent
  Json tool_calls = Json::array();
};

Reply first_choice(const Json& response, const std::string& provider) {
  const Json* choices = member(response, "choices");
  if (!choices || !choices->is_array() || choices->empty()) {
    throw conduit::ProviderResponseError("chat-completions response has no choices", provider);
  }
  const Json& choice = (*choices)[0];
  Reply reply;
  static const Json kEmptyMessage = Json::object();
  reply.message = member(choice, "message");
  if (!reply.message) reply.message = &kEmptyMessage;
  if (const Json* finish = member(choice, "finish_reason")) reply.finish_reason = *finish;
  if (const Json* calls = member(*reply.message, "tool_calls"); calls && calls->is_array()) {
    for (const Json& call : *calls) {
      if (!call.is_object()) {
        throw conduit::ProviderResponseError(
            provider + " returned a malformed reply: a tool call that is not an object", provider);
      }
    }
    reply.tool_calls = *calls;
  }
  return reply;
}

std::optional<Json> reasoning_details_of(const Json& message) {
  const Json* details = member(message, "reasoning_details");
  return details && details->is_array() ? std::optional<Json>(*details) : std::nullopt;
}

bool reasoning_on(const std::optional<Json>& extra_body) {
  return extra_body && extra_body->is_object() && extra_body->contains("reasoning");
}

bool has_extra_body(const std::optional<Json>& extra_body) {
  return extra_body && extra_body->is_object() && !extra_body->empty();
}

// The request as its fields are named (extra_body one field), and the body that goes on the
// wire, where the extra members travel as further top-level members.
struct Request {
  Json fields = Json::object();
  [[nodiscard]] Json body() const {
    Json out = Json::object();
    for (const auto& [key, value] : fields.items()) {
      if (key != "extra_body") out[key] = value;
    }
    if (auto it = fields.find("extra_body"); it != fields.end()) {
      for (const auto& [key, value] : it->items()) out[key] = value;
    }
    return out;
  }
  [[nodiscard]] std::string key_list() const {
    Json keys = Json::array();
    for (const auto& item : fields.items()) keys.push_back(item.key());
    return sup::repr_of(keys);
  }
};

Request build_request(const conduit::OpenAIRelayArgs& args, const Json& messages, const Json* tools,
                      const std::optional<Json>& response_fmt,
                      const std::optional<std::string>& tool_choice) {
  Request r;
  r.fields["model"] = args.model;
  r.fields["messages"] = messages;
  if (tools) r.fields["tools"] = *tools;
  internal::put_limits(r.fields, args.call);
  if (response_fmt && !response_fmt->is_null()) r.fields["response_format"] = *response_fmt;
  if (tool_choice) r.fields["tool_choice"] = *tool_choice;
  if (has_extra_body(args.extra_body)) r.fields["extra_body"] = *args.extra_body;
  return r;
}

Json assistant_entry(const Reply& reply) {
  Json calls = Json::array();
  for (const Json& call : reply.tool_calls) {
    const Json* function = member(call, "function");
    Json fn = Json::object();
    fn["name"] = function ? function->value("name", Json()) : Json();
    fn["arguments"] = function ? function->value("arguments", Json()) : Json();
    Json entry = Json::object();
    entry["id"] = call.value("id", Json());
    entry["type"] = "function";
    entry["function"] = std::move(fn);
    calls.push_back(std::move(entry));
  }
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = reply.message->value("content", Json());
  message["tool_calls"] = std::move(calls);
  return message;
}

std::string json_error_description(const sup::JsonError& e) {
  return e.description().empty() ? std::string(e.what()) : e.description();
}

// The tool message that answers one call: the tool's content, or the invalid-arguments text.
std::string answer_call(const conduit::OpenAIRelayArgs& args, const Json& call) {
  const Json* function = member(call, "function");
  const std::string name = function ? text_or_empty(member(*function, "name")) : std::string();
  const Json* raw = function ? member(*function, "arguments") : nullptr;

  Json input = Json::object();
  if (raw && raw->is_string() && !raw->get_ref<const std::string&>().empty()) {
    try {
      input = sup::parse_json(raw->get_ref<const std::string&>());
    } catch (const sup::JsonError& e) {
      return "Error: tool arguments were not valid JSON (" + json_error_description(e) +
             "). Please retry with a syntactically valid JSON object.";
    }
  } else if (raw && !raw->is_string()) {
    input = *raw;  // some gateways send the arguments already decoded
  }
  return detail::dispatch_tool(args.call.tool_handlers, name, input).content;
}

std::string finalize_blocks(const std::string& text, const Json& tool_calls) {
  std::string out;
  if (!text.empty()) out = "text(" + std::to_string(sup::utf8::length(text)) + ")";
  for (const Json& call : tool_calls) {
    if (!out.empty()) out += ", ";
    const Json* function = member(call, "function");
    const Json* name = function ? member(*function, "name") : nullptr;
    out += "tool_call(name=" + (name ? sup::repr_of(*name) : std::string("'?'")) + ")";
  }
  return out.empty() ? "(none)" : out;
}

std::optional<Json> merged_usage(const std::optional<Json>& last, const Json* finalize,
                                 const std::string& provider) {
  if (!finalize) return last;
  if (!last) return *finalize;
  const Json* l = &*last;
  auto both = [&](const char* name) {
    return sup::saturating_add(count_of(l, name, provider), count_of(finalize, name, provider));
  };
  Json sum = Json::object();
  sum["prompt_tokens"] = both("prompt_tokens");
  sum["completion_tokens"] = both("completion_tokens");
  sum["prompt_tokens_details"] =
      Json{{"cached_tokens", sup::saturating_add(cached_of(l), cached_of(finalize))}};
  return sum;
}

void report_if_cut(const conduit::OpenAIRelayArgs& args, const Reply& reply) {
  if (reply.finish_reason != "length") return;
  conduit::detail::report_cut_reply(
      args.provider_label, args.call.options.agent_name, "finish_reason=length",
      args.call.options.max_tokens.value_or(conduit::FALLBACK_MAX_TOKENS));
}

void check_tool_choice(const std::string& choice) {
  if (detail::VALID_TOOL_CHOICE_FIRST_TURN.contains(choice)) return;
  throw std::invalid_argument(
      "tool_choice_first_turn must be one of ['auto', 'none', "
      "'required'], got " +
      sup::repr_of(Json(choice)) + ".");
}

}  // namespace

CompletionResult openai_relay(const conduit::ChatCompletionsConnection& sdk_client,
                              const conduit::OpenAIRelayArgs& args) {
  check_tool_choice(args.tool_choice_first_turn);
  const std::shared_ptr<sup::Clock> clock = args.clock ? args.clock : sup::system_clock();
  const conduit::ToolCallOptions& options = args.call.options;
  const std::string agent = detail::agent_label(options.agent_name);
  const std::string& provider = args.provider_label;
  const int64_t max_iterations = args.call.max_iterations();
  const conduit::Deadline deadline = args.call.deadline();
  const auto reserve =
      sup::bounded_millis(args.finalize_reserve.value_or(DEFAULT_FINALIZE_RESERVE_SECONDS),
                          std::chrono::hours(24 * 365));
  // When the loop must stop iterating and finalize (value_or: no read of an empty optional,
  // which GCC's optimiser cannot always see).
  // A plain time point (the latest one when there is no deadline) rather than an optional:
  // GCC's optimiser cannot always see that an optional it was handed is set.
  const bool has_deadline = deadline.has_value();
  const TimePoint finalize_at =
      has_deadline ? earlier(deadline.value_or(TimePoint::max()), reserve) : TimePoint::max();

  Json current = conduit::openai_messages(args.call.messages, options.system);
  const Json openai_tools = detail::anthropic_tools_to_openai(args.call.tools);
  const std::optional<Json> response_fmt =
      args.response_format_override ? args.response_format_override : args.response_format;
  std::string last_text;
  std::optional<Json> last_usage;
  std::optional<Json> last_reasoning_details;
  bool hit_cap_in_tool_use = false;

  for (int64_t i = 0; i < max_iterations; ++i) {
    if (deadline) {
      const auto now = clock->monotonic();
      log().info("[deadline-check] agent=%s iter=%d deadline=%.3f time_now=%.3f remain=%.3f", agent,
                 i, sup::steady_seconds(*deadline), sup::steady_seconds(now),
                 seconds_between(now, *deadline));
      if (now > finalize_at) {
        log().info("[deadline-exceeded] agent=%s iter=%d \u2014 breaking to finalize", agent, i);
        hit_cap_in_tool_use = true;
        break;
      }
    }

    std::optional<std::string> tool_choice;
    if (i == 0 && args.tool_choice_first_turn != "auto" && !reasoning_on(args.extra_body)) {
      tool_choice = args.tool_choice_first_turn;
    }
    const Request request = build_request(args, current, &openai_tools, response_fmt, tool_choice);
    log().info("[relay-wire] agent=%s iter=%d keys=%s extra_body=%s response_format=%s", agent, i,
               request.key_list(),
               sup::repr_of(has_extra_body(args.extra_body) ? *args.extra_body : Json()),
               sup::repr_of(response_fmt ? *response_fmt : Json()));

    // A turn ends by the deadline, never the transport's longer bound.
    std::optional<double> turn_timeout;
    if (deadline) turn_timeout = std::max(1.0, seconds_between(clock->monotonic(), *deadline));
    const Json response = sdk_client.create_chat_completion(request.body(), turn_timeout);
    const Reply reply = first_choice(response, provider);
    const Json* usage = member(response, "usage");
    last_usage = usage ? std::optional<Json>(*usage) : std::nullopt;

    if (reply.tool_calls.empty()) {
      last_text = text_or_empty(member(*reply.message, "content"));
      last_reasoning_details = reasoning_details_of(*reply.message);
      const bool any_details = last_reasoning_details && !last_reasoning_details->empty();
      log().info("[relay-final] agent=%s finish_reason=%s content_len=%d reasoning_details_len=%s",
                 agent, reply.finish_reason, static_cast<int64_t>(sup::utf8::length(last_text)),
                 any_details ? Json(last_reasoning_details->size()) : Json());
      report_if_cut(args, reply);
      break;
    }

    if (i == max_iterations - 1) hit_cap_in_tool_use = true;
    current.push_back(assistant_entry(reply));
    // A search that would outlive the point where the loop must finalize is ended early, so
    // the finalize request keeps its reserve. The tools keep time on the real steady clock; what
    // is left is measured on the loop's own.
    tools::peek::Deadline tool_deadline;
    if (has_deadline) {
      const double left = std::max(0.0, seconds_between(clock->monotonic(), finalize_at));
      tool_deadline = sup::steady_at(sup::steady_seconds(std::chrono::steady_clock::now()) + left);
    }
    tools::peek::DeadlineScope scope(tool_deadline);
    for (const Json& call : reply.tool_calls) {
      Json message = Json::object();
      message["role"] = "tool";
      message["tool_call_id"] = call.value("id", Json());
      message["content"] = answer_call(args, call);
      current.push_back(std::move(message));
    }
  }

  if (hit_cap_in_tool_use) {
    log().info(
        "[relay-finalize] agent=%s provider=%s iterations=%d max=%d \u2014 issuing tool-free "
        "finalize call to surface findings synthesised so far",
        agent, provider, max_iterations, max_iterations);
    current.push_back(Json{{"role", "user"}, {"content", FINALIZE_PROMPT}});
    const Request request = build_request(args, current, nullptr, response_fmt, std::nullopt);
    // Bounded by the time left now, when the request is made, not by what was left before the
    // last turn's request and tools ran.
    std::optional<double> timeout;
    if (deadline) {
      timeout = std::max(1.0, seconds_between(clock->monotonic(), *deadline));
    }

    Json response;
    try {
      response = sdk_client.create_chat_completion(request.body(), timeout);
    } catch (const std::exception& e) {
      if (conduit::is_timeout_error(e)) {
        log().warning("[finalize-timeout] agent=%s \u2014 HTTP timeout fired (%s: %s)", agent,
                      detail::error_kind(e), std::string(e.what()));
      }
      throw;
    }
    const Reply reply = first_choice(response, provider);
    last_text = text_or_empty(member(*reply.message, "content"));
    last_reasoning_details = reasoning_details_of(*reply.message);
    report_if_cut(args, reply);
    const std::string finish =
        reply.finish_reason.is_null() ? std::string("?") : sup::str_of(reply.finish_reason);
    const std::string blocks = finalize_blocks(last_text, reply.tool_calls);
    if (!last_text.empty()) {
      log().info(
          "[relay-finalize-outcome] agent=%s provider=%s finish_reason=%s text_len=%d blocks=[%s]",
          agent, provider, finish, static_cast<int64_t>(sup::utf8::length(last_text)), blocks);
    } else {
      log().warning(
          "[relay-finalize-outcome] agent=%s provider=%s finish_reason=%s text_len=0 blocks=[%s] "
          "\u2014 finalize call produced no text; the no-tools safety net did not recover "
          "findings",
          agent, provider, finish, blocks);
    }
    last_usage = merged_usage(last_usage, member(response, "usage"), provider);
  }

  const TokenUsage usage =
      last_usage ? conduit::build_openai_token_usage(last_usage, provider) : TokenUsage{};
  conduit::detail::record_usage(args.metrics, options.agent_name, provider, args.model, usage);
  return CompletionResult{std::move(last_text), usage, std::move(last_reasoning_details)};
}

}  // namespace praxo::core::relay
