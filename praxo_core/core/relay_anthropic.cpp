// The Anthropic Messages flavour of the tool-use loop.
#include <algorithm>
#include <cctype>
#include <utility>

#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/relay.hpp"
#include "praxo_core/core/relay_internal.hpp"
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

std::string text_member(const Json& block, const char* name) {
  const Json* v = member(block, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const Json& content_blocks(const Json& response) {
  static const Json kEmpty = Json::array();
  const Json* content = member(response, "content");
  return content && content->is_array() ? *content : kEmpty;
}

std::string block_type(const Json& block) { return text_member(block, "type"); }

std::string response_text(const Json& response) {
  std::string out;
  for (const Json& block : content_blocks(response)) {
    if (block_type(block) == "text") out += text_member(block, "text");
  }
  return out;
}

// "thinking" -> "ThinkingBlock": the kind's name as the interface's own types name it.
std::string kind_name(const std::string& type) {
  std::string out;
  bool upper = true;
  for (char c : type) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out + "Block";
}

std::string quoted_name(const Json& block) {
  const Json* name = member(block, "name");
  return name ? sup::repr_of(*name) : "'?'";
}

std::string block_summary(const Json& response, bool with_input) {
  std::string out;
  for (const Json& block : content_blocks(response)) {
    if (!out.empty()) out += ", ";
    const std::string type = block_type(block);
    if (type == "text") {
      out += "text(" + std::to_string(sup::utf8::length(text_member(block, "text"))) + ")";
    } else if (type == "tool_use") {
      out += "tool_use(name=" + quoted_name(block);
      if (with_input) {
        const Json* input = member(block, "input");
        out += ", input=" + sup::repr_of(input ? *input : Json::object());
      }
      out += ")";
    } else {
      out += (type.empty() ? "?" : type) + "(" + kind_name(type) + ")";
    }
  }
  return out.empty() ? "(none)" : out;
}

Json system_blocks(const Json& system) {
  if (system.is_string()) {
    return Json::array({Json{{"type", "text"}, {"text", system}}});
  }
  return system;
}

// A finalize request keeps the tool definitions, which the service needs to read the tool-use
// and tool-result blocks of the history, and forbids their use.
Json build_request(const conduit::AnthropicRelayArgs& args, const Json& working, bool finalize) {
  const conduit::ToolCallOptions& options = args.call.options;
  Json request = Json::object();
  request["model"] = args.model;
  request["messages"] = working;
  request["tools"] = args.call.tools;
  if (finalize) request["tool_choice"] = Json{{"type", "none"}};
  internal::put_limits(request, args.call);
  if (options.system && !options.system->is_null()) {
    request["system"] = system_blocks(*options.system);
  }
  if (options.output_config && !options.output_config->is_null()) {
    request["output_config"] = *options.output_config;
  }
  return request;
}

// Echo of a reply: its text and tool-use blocks; other kinds (thinking, ...) are left out.
Json echo_entry(const Json& response) {
  Json content = Json::array();
  for (const Json& block : content_blocks(response)) {
    const std::string type = block_type(block);
    if (type == "text") {
      content.push_back(Json{{"type", "text"}, {"text", text_member(block, "text")}});
    } else if (type == "tool_use") {
      Json echo = Json::object();
      echo["type"] = "tool_use";
      echo["id"] = block.value("id", Json());
      echo["name"] = block.value("name", Json());
      echo["input"] = block.value("input", Json::object());
      content.push_back(std::move(echo));
    }
  }
  return Json{{"role", "assistant"}, {"content", std::move(content)}};
}

// Only the newest successful tool result may carry the cache marker.
void strip_tool_result_markers(Json& working) {
  for (Json& entry : working) {
    if (!entry.is_object() || entry.value("role", Json()) != "user") continue;
    auto content = entry.find("content");
    if (content == entry.end() || !content->is_array()) continue;
    for (Json& block : *content) {
      if (block.is_object() && block.value("type", Json()) == "tool_result") {
        block.erase("cache_control");
      }
    }
  }
}

Json run_tools(const conduit::AnthropicRelayArgs& args, const Json& response) {
  Json results = Json::array();
  for (const Json& block : content_blocks(response)) {
    if (block_type(block) != "tool_use") continue;
    const std::string name = text_member(block, "name");
    const Json* found = member(block, "input");
    const Json input = found ? *found : Json::object();
    ToolResult result = detail::dispatch_tool(args.call.tool_handlers, name, input);
    detail::log_tool_invocation(args.call.options.agent_name, name, input, result);
    Json out = Json::object();
    out["type"] = "tool_result";
    out["tool_use_id"] = block.value("id", Json());
    out["content"] = result.content;
    out["is_error"] = result.is_error;
    results.push_back(std::move(out));
  }
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (!(*it)["is_error"].get<bool>()) {
      (*it)["cache_control"] = detail::TOOL_RESULT_CACHE_CONTROL;
      break;
    }
  }
  return results;
}

void append_finalize_prompt(Json& working) {
  if (!working.empty()) {
    Json& last = working.back();
    if (last.is_object() && last.value("role", Json()) == "user" && last.contains("content") &&
        last["content"].is_array()) {
      last["content"].push_back(Json{{"type", "text"}, {"text", FINALIZE_PROMPT}});
      return;
    }
  }
  working.push_back(Json{{"role", "user"}, {"content", FINALIZE_PROMPT}});
}

constexpr const char* PROVIDER = "anthropic";

// What is left of the caller's deadline, at least a second; none without one. The loop takes no
// turn decisions from it, but no request waits past it.
std::optional<double> time_left(const conduit::AnthropicRelayArgs& args) {
  const conduit::Deadline deadline = args.call.deadline();
  if (!deadline) return std::nullopt;
  const std::shared_ptr<sup::Clock> clock = args.clock ? args.clock : sup::system_clock();
  return std::max(1.0, sup::steady_seconds(*deadline) - sup::steady_seconds(clock->monotonic()));
}

void report_cut(const conduit::AnthropicRelayArgs& args) {
  conduit::detail::report_cut_reply(
      PROVIDER, args.call.options.agent_name, "stop_reason=max_tokens",
      args.call.options.max_tokens.value_or(conduit::FALLBACK_MAX_TOKENS));
}

std::optional<Json> merged_usage(const std::optional<Json>& last, const Json* finalize) {
  if (!finalize) return last;
  if (!last) return *finalize;
  Json sum = Json::object();
  for (const char* name : {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                           "cache_read_input_tokens"}) {
    sum[name] =
        sup::saturating_add(count_of(&*last, name, PROVIDER), count_of(finalize, name, PROVIDER));
  }
  return sum;
}

std::string reason_or_unknown(const std::optional<std::string>& stop_reason) {
  return stop_reason && !stop_reason->empty() ? *stop_reason : "?";
}

std::optional<std::string> stop_reason_of(const Json& response) {
  const Json* v = member(response, "stop_reason");
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

}  // namespace

CompletionResult anthropic_relay(const conduit::AnthropicConnection& sdk_client,
                                 const conduit::AnthropicRelayArgs& args) {
  const std::string agent = detail::agent_label(args.call.options.agent_name);
  const int64_t max_iterations = args.call.max_iterations();
  const int64_t bytes_cap = args.tool_result_bytes_cap.value_or(DEFAULT_TOOL_RESULT_BYTES_CAP);

  Json working = args.call.messages.is_array() ? args.call.messages : Json::array();
  std::optional<Json> last_usage;
  std::optional<std::string> last_stop;
  std::string last_text;
  int64_t iterations = 0;

  for (int64_t k = 1; k <= max_iterations; ++k) {
    iterations = k;
    log().debug("[relay-iter] agent=%s iter=%d/%d msgs=%d", agent, k, max_iterations,
                static_cast<int64_t>(working.size()));
    const Json response =
        sdk_client.create_message(build_request(args, working, false), time_left(args));
    const Json* usage = member(response, "usage");
    last_usage = usage ? std::optional<Json>(*usage) : std::nullopt;
    last_stop = stop_reason_of(response);

    if (last_stop != "tool_use") {
      if (last_stop == "max_tokens") report_cut(args);
      last_text = response_text(response);
      if (last_text.empty()) {
        log().warning(
            "[relay-empty-text] agent=%s stop_reason=%s blocks=[%s] n_blocks=%d \u2014 final "
            "response carried no text content",
            agent, last_stop ? Json(*last_stop) : Json(), block_summary(response, true),
            static_cast<int64_t>(content_blocks(response).size()));
      }
      break;
    }

    working.push_back(echo_entry(response));
    strip_tool_result_markers(working);
    working.push_back(Json{{"role", "user"}, {"content", run_tools(args, response)}});

    const int64_t total = detail::cumulative_tool_result_bytes(working);
    if (total >= bytes_cap) {
      log().warning(
          "[relay-cap-fired] agent=%s cumulative_bytes=%d cap=%d iteration=%d/%d \u2014 forcing "
          "finalize",
          agent, total, bytes_cap, k, max_iterations);
      break;
    }
  }

  if (last_stop == "tool_use") {
    log().info(
        "[relay-finalize] agent=%s iterations=%d max=%d \u2014 issuing tool-free finalize call to "
        "surface findings synthesised so far",
        agent, iterations, max_iterations);
    append_finalize_prompt(working);
    const Json response =
        sdk_client.create_message(build_request(args, working, true), time_left(args));
    if (response.is_object() && response.contains("stop_reason")) {
      last_stop = stop_reason_of(response);
    }
    last_text = response_text(response);
    if (last_stop == "max_tokens") report_cut(args);
    iterations += 1;
    const std::string blocks = block_summary(response, false);
    if (!last_text.empty()) {
      log().info("[relay-finalize-outcome] agent=%s stop_reason=%s text_len=%d blocks=[%s]", agent,
                 reason_or_unknown(last_stop), static_cast<int64_t>(sup::utf8::length(last_text)),
                 blocks);
    } else {
      log().warning(
          "[relay-finalize-outcome] agent=%s stop_reason=%s text_len=0 blocks=[%s] \u2014 "
          "finalize call produced no text; the no-tools safety net did not recover findings",
          agent, reason_or_unknown(last_stop), blocks);
    }
    last_usage = merged_usage(last_usage, member(response, "usage"));
  }

  const auto text_len = static_cast<int64_t>(sup::utf8::length(last_text));
  if (last_stop == "tool_use") {
    log().warning(
        "[relay-max-iterations] agent=%s iterations=%d max=%d stop_reason=tool_use text_len=%d "
        "\u2014 loop terminated mid-tool-use; model never produced a final answer",
        agent, iterations, max_iterations, text_len);
  } else {
    log().info("[relay-done] agent=%s iterations=%d stop_reason=%s text_len=%d", agent, iterations,
               reason_or_unknown(last_stop), text_len);
  }

  const Json* u = last_usage ? &*last_usage : nullptr;
  TokenUsage usage(count_of(u, "input_tokens", PROVIDER), count_of(u, "output_tokens", PROVIDER),
                   count_of(u, "cache_creation_input_tokens", PROVIDER),
                   count_of(u, "cache_read_input_tokens", PROVIDER));
  conduit::detail::record_usage(args.metrics, args.call.options.agent_name, PROVIDER, args.model,
                                usage);
  return CompletionResult{std::move(last_text), usage, std::nullopt};
}

}  // namespace praxo::core::relay
