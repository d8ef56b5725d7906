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

Request build_request(const conduit::OpenAIRelayArgs& args, const Json& messages, const Json& tools,
                      const std::optional<Json>& response_fmt,
                      const std::optional<std::string>& tool_choice) {
  Request r;
  r.fields["model"] = args.model;
  r.fields["messages"] = messages;
  r.fields["tools"] = tools;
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
  // A model that thought before calling tools refuses every later turn that comes without that
  // thinking, so it goes back untouched in the member it came in: OpenRouter's details (some
  // carry signed or encrypted data), or a DeepSeek-style gateway's text.
  for (const char* name : {"reasoning_details", "reasoning_content"}) {
    if (const Json* reasoning = member(*reply.message, name)) message[name] = *reasoning;
  }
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

// The chat-completions form: the conversation starts as the caller's entries with the system
// text first; a reply with tool calls is answered by one "tool" message per call. The turns stop
// once the deadline, less the finalize reserve, has passed, so the finalize request keeps time
// to answer.
class ChatWire final : public internal::WireForm {
 public:
  ChatWire(const conduit::ChatCompletionsConnection& sdk_client,
           const conduit::OpenAIRelayArgs& args)
      : client_(sdk_client),
        args_(args),
        clock_(args.clock ? args.clock : sup::system_clock()),
        agent_(detail::agent_label(args.call.options.agent_name)),
        deadline_(args.call.deadline()),
        current_(conduit::openai_messages(args.call.messages, args.call.options.system)),
        openai_tools_(detail::anthropic_tools_to_openai(args.call.tools)),
        response_fmt_(args.response_format_override ? args.response_format_override
                                                    : args.response_format) {
    if (deadline_) {
      const auto reserve =
          sup::bounded_millis(args.finalize_reserve.value_or(DEFAULT_FINALIZE_RESERVE_SECONDS),
                              std::chrono::hours(24 * 365));
      // value_or: GCC's optimiser cannot always see that an optional it was handed is set.
      finalize_at_ = earlier(deadline_.value_or(TimePoint::max()), reserve);
    }
  }

  bool may_take_turn(int64_t turn) override {
    if (!deadline_) return true;
    const auto now = clock_->monotonic();
    log().info("[deadline-check] agent=%s iter=%d deadline=%.3f time_now=%.3f remain=%.3f", agent_,
               turn, sup::steady_seconds(*deadline_), sup::steady_seconds(now),
               seconds_between(now, *deadline_));
    if (now <= finalize_at_) return true;
    log().info("[deadline-exceeded] agent=%s iter=%d \u2014 breaking to finalize", agent_, turn);
    return false;
  }

  bool send_turn(int64_t turn, std::optional<double> timeout) override {
    std::optional<std::string> tool_choice;
    if (turn == 0 && args_.tool_choice_first_turn != "auto" && !reasoning_on(args_.extra_body)) {
      tool_choice = args_.tool_choice_first_turn;
    }
    const Request request =
        build_request(args_, current_, openai_tools_, response_fmt_, tool_choice);
    log().info("[relay-wire] agent=%s iter=%d keys=%s extra_body=%s response_format=%s", agent_,
               turn, request.key_list(),
               sup::repr_of(has_extra_body(args_.extra_body) ? *args_.extra_body : Json()),
               sup::repr_of(response_fmt_ ? *response_fmt_ : Json()));
    take(client_.create_chat_completion(request.body(), timeout));
    last_usage_ = usage_of(response_);
    if (!reply_.tool_calls.empty()) return true;

    last_text_ = text_or_empty(member(*reply_.message, "content"));
    last_reasoning_details_ = reasoning_details_of(*reply_.message);
    const bool any_details = last_reasoning_details_ && !last_reasoning_details_->empty();
    log().info("[relay-final] agent=%s finish_reason=%s content_len=%d reasoning_details_len=%s",
               agent_, reply_.finish_reason, static_cast<int64_t>(sup::utf8::length(last_text_)),
               any_details ? Json(last_reasoning_details_->size()) : Json());
    report_if_cut(args_, reply_);
    return false;
  }

  bool answer_tools(int64_t /*turn*/) override {
    current_.push_back(assistant_entry(reply_));
    // A search that would outlive the point where the loop must finalize is ended early, so
    // the finalize request keeps its reserve. The tools keep time on the real steady clock; what
    // is left is measured on the loop's own.
    tools::peek::Deadline tool_deadline;
    if (deadline_) {
      const double left = std::max(0.0, seconds_between(clock_->monotonic(), finalize_at_));
      tool_deadline = sup::steady_at(sup::steady_seconds(std::chrono::steady_clock::now()) + left);
    }
    tools::peek::DeadlineScope scope(tool_deadline);
    for (const Json& call : reply_.tool_calls) {
      Json message = Json::object();
      message["role"] = "tool";
      message["tool_call_id"] = call.value("id", Json());
      message["content"] = answer_call(args_, call);
      current_.push_back(std::move(message));
    }
    return true;
  }

  void finalize(std::optional<double> timeout) override {
    const int64_t max_iterations = args_.call.max_iterations();
    log().info(
        "[relay-finalize] agent=%s provider=%s iterations=%d max=%d \u2014 issuing tool-free "
        "finalize call to surface findings synthesised so far",
        agent_, args_.provider_label, max_iterations, max_iterations);
    current_.push_back(Json{{"role", "user"}, {"content", FINALIZE_PROMPT}});
    // The tool definitions stay, with their use forbidden: a Claude model behind this wire
    // refuses a history of tool calls in a request that defines no tools.
    const Request request = build_request(args_, current_, openai_tools_, response_fmt_, "none");
    try {
      take(client_.create_chat_completion(request.body(), timeout));
    } catch (const std::exception& e) {
      if (conduit::is_timeout_error(e)) {
        log().warning("[finalize-timeout] agent=%s \u2014 HTTP timeout fired (%s: %s)", agent_,
                      detail::error_kind(e), std::string(e.what()));
      }
      throw;
    }
    last_text_ = text_or_empty(member(*reply_.message, "content"));
    last_reasoning_details_ = reasoning_details_of(*reply_.message);
    report_if_cut(args_, reply_);
    const std::string finish =
        reply_.finish_reason.is_null() ? std::string("?") : sup::str_of(reply_.finish_reason);
    const std::string blocks = finalize_blocks(last_text_, reply_.tool_calls);
    if (!last_text_.empty()) {
      log().info(
          "[relay-finalize-outcome] agent=%s provider=%s finish_reason=%s text_len=%d blocks=[%s]",
          agent_, args_.provider_label, finish, static_cast<int64_t>(sup::utf8::length(last_text_)),
          blocks);
    } else {
      log().warning(
          "[relay-finalize-outcome] agent=%s provider=%s finish_reason=%s text_len=0 blocks=[%s] "
          "\u2014 finalize call produced no text; the no-tools safety net did not recover "
          "findings",
          agent_, args_.provider_label, finish, blocks);
    }
    last_usage_ = merged_usage(last_usage_, member(response_, "usage"), args_.provider_label);
  }

  CompletionResult finish() override {
    const TokenUsage usage =
        last_usage_ ? conduit::build_openai_token_usage(last_usage_, args_.provider_label)
                    : TokenUsage{};
    conduit::detail::record_usage(args_.metrics, args_.call.options.agent_name,
                                  args_.provider_label, args_.model, usage);
    return CompletionResult{std::move(last_text_), usage, std::move(last_reasoning_details_)};
  }

 private:
  // Keeps a reply and reads its first choice, which points into it.
  void take(Json response) {
    response_ = std::move(response);
    reply_ = first_choice(response_, args_.provider_label);
  }
  static std::optional<Json> usage_of(const Json& response) {
    const Json* usage = member(response, "usage");
    return usage ? std::optional<Json>(*usage) : std::nullopt;
  }

  const conduit::ChatCompletionsConnection& client_;
  const conduit::OpenAIRelayArgs& args_;
  const std::shared_ptr<sup::Clock> clock_;
  const std::string agent_;
  const conduit::Deadline deadline_;
  // When the turns must stop for the finalize request; a plain time point rather than an
  // optional, which GCC's optimiser cannot always see is set.
  TimePoint finalize_at_ = TimePoint::max();
  Json current_;
  const Json openai_tools_;
  const std::optional<Json> response_fmt_;
  Json response_;
  Reply reply_;
  std::string last_text_;
  std::optional<Json> last_usage_;
  std::optional<Json> last_reasoning_details_;
};

}  // namespace

CompletionResult openai_relay(const conduit::ChatCompletionsConnection& sdk_client,
                              const conduit::OpenAIRelayArgs& args) {
  check_tool_choice(args.tool_choice_first_turn);
  ChatWire wire(sdk_client, args);
  return internal::run_turns(wire, args.call.max_iterations(), args.call.deadline(),
                             args.clock ? args.clock : sup::system_clock(), args.provider_label);
}

}  // namespace praxo::core::relay
