// The OpenAI-compatible (chat-completions) flavour of the tool-use loop.
#include <algorithm>
#include <chrono>
#include <utility>

#include "praxo_core/core/relay.hpp"
#include "praxo_core/core/relay_internal.hpp"
#include "praxo_core/core/tools/peek.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::relay {

namespace sup = praxo::support;

namespace {

using internal::count_of;
using internal::log;
using internal::member;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string text_or_empty(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

int64_t cached_of(const Json* usage) {
  if (!usage) return 0;
  return count_of(member(*usage, "prompt_tokens_details"), "cached_tokens");
}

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
  r.fields["max_tokens"] = args.max_tokens;
  r.fields["temperature"] = args.temperature;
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
  return detail::dispatch_tool(args.tool_handlers, name, input).content;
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

std::optional<Json> merged_usage(const std::optional<Json>& last, const Json* finalize) {
  if (!finalize) return last;
  if (!last) return *finalize;
  const Json* l = &*last;
  Json sum = Json::object();
  sum["prompt_tokens"] = count_of(l, "prompt_tokens") + count_of(finalize, "prompt_tokens");
  sum["completion_tokens"] =
      count_of(l, "completion_tokens") + count_of(finalize, "completion_tokens");
  sum["prompt_tokens_details"] = Json{{"cached_tokens", cached_of(l) + cached_of(finalize)}};
  return sum;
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
                              const conduit::OpenAIRelayArgs& args, const RelayEnv& env) {
  check_tool_choice(args.tool_choice_first_turn);
  const std::function<double()> monotonic = env.monotonic ? env.monotonic : steady_seconds;
  const std::string agent = detail::agent_label(args.agent_name);
  const std::string& provider = args.provider_label;
  const int64_t max_iterations = args.max_iterations;
  const double reserve = args.finalize_reserve.value_or(DEFAULT_FINALIZE_RESERVE_SECONDS);

  Json current = conduit::openai_messages(args.messages, args.system);
  const Json openai_tools = detail::anthropic_tools_to_openai(args.tools);
  const std::optional<Json> response_fmt =
      args.response_format_override ? args.response_format_override : args.response_format;
  std::string last_text;
  std::optional<Json> last_usage;
  std::optional<Json> last_reasoning_details;
  bool hit_cap_in_tool_use = false;

  for (int64_t i = 0; i < max_iterations; ++i) {
    std::optional<double> remain;
    if (args.deadline) {
      const double now = monotonic();
      remain = *args.deadline - now;
      log().info("[deadline-check] agent=%s iter=%d deadline=%.3f time_now=%.3f remain=%.3f", agent,
                 i, *args.deadline, now, *remain);
      if (now > *args.deadline - reserve) {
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

    const Json response = sdk_client.create_chat_completion(request.body());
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
      break;
    }

    if (i == max_iterations - 1) hit_cap_in_tool_use = true;
    current.push_back(assistant_entry(reply));
    // A search that would outlive the point where the loop must finalize is ended early, so
    // the finalize request keeps its reserve.
    tools::peek::Deadline tool_deadline;
    if (args.deadline) {
      const double left = *args.deadline - reserve - monotonic();
      tool_deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(std::max(0.0, left)));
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
    if (args.deadline) timeout = std::max(1.0, *args.deadline - monotonic());

    Json response;
    try {
      response = sdk_client.create_chat_completion(request.body(), timeout);
    } catch (const std::exception& e) {
      if (detail::is_timeout_exception(e)) {
        log().warning("[finalize-timeout] agent=%s \u2014 HTTP timeout fired (%s: %s)", agent,
                      detail::error_kind(e), std::string(e.what()));
      }
      throw;
    }
    const Reply reply = first_choice(response, provider);
    last_text = text_or_empty(member(*reply.message, "content"));
    last_reasoning_details = reasoning_details_of(*reply.message);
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
    last_usage = merged_usage(last_usage, member(response, "usage"));
  }

  const TokenUsage usage =
      last_usage ? conduit::build_openai_token_usage(last_usage, provider) : TokenUsage{};
  conduit::detail::record_usage(args.metrics, args.agent_name, provider, args.model, usage);
  return CompletionResult{std::move(last_text), usage, std::move(last_reasoning_details)};
}

}  // namespace praxo::core::relay
