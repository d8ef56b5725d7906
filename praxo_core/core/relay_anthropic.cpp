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
namespace internal {
namespace {

namespace sup = praxo::support;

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
  put_limits(request, args.call);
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

// The Messages form: the conversation is the caller's entries; a turn that stops for
// "tool_use" is answered by one user turn of tool results, the newest successful one carrying
// the cache marker, until the tool results pass the byte cap. The caller's deadline takes no
// turn decisions here.
class AnthropicWire final : public WireForm {
 public:
  AnthropicWire(const conduit::AnthropicConnection& sdk_client,
                const conduit::AnthropicRelayArgs& args)
      : client_(sdk_client),
        args_(args),
        agent_(detail::agent_label(args.call.options.agent_name)),
        max_iterations_(args.call.max_iterations()),
        bytes_cap_(args.tool_result_bytes_cap.value_or(DEFAULT_TOOL_RESULT_BYTES_CAP)),
        working_(args.call.messages.is_array() ? args.call.messages : Json::array()) {}

  bool may_take_turn(int64_t /*turn*/) override { return true; }

  bool send_turn(int64_t turn, std::optional<double> timeout) override {
    iterations_ = turn + 1;
    log().debug("[relay-iter] agent=%s iter=%d/%d msgs=%d", agent_, iterations_, max_iterations_,
                static_cast<int64_t>(working_.size()));
    reply_ = client_.create_message(build_request(args_, working_, false), timeout);
    const Json* usage = member(reply_, "usage");
    last_usage_ = usage ? std::optional<Json>(*usage) : std::nullopt;
    last_stop_ = stop_reason_of(reply_);
    if (last_stop_ == "tool_use") return true;

    if (last_stop_ == "max_tokens") report_cut(args_);
    last_text_ = response_text(reply_);
    if (last_text_.empty()) {
      log().warning(
          "[relay-empty-text] agent=%s stop_reason=%s blocks=[%s] n_blocks=%d \u2014 final "
          "response carried no text content",
          agent_, last_stop_ ? Json(*last_stop_) : Json(), block_summary(reply_, true),
          static_cast<int64_t>(content_blocks(reply_).size()));
    }
    return false;
  }

  bool answer_tools(int64_t /*turn*/) override {
    working_.push_back(echo_entry(reply_));
    strip_tool_result_markers(working_);
    working_.push_back(Json{{"role", "user"}, {"content", run_tools(args_, reply_)}});

    const int64_t total = detail::cumulative_tool_result_bytes(working_);
    if (total < bytes_cap_) return true;
    log().warning(
        "[relay-cap-fired] agent=%s cumulative_bytes=%d cap=%d iteration=%d/%d \u2014 forcing "
        "finalize",
        agent_, total, bytes_cap_, iterations_, max_iterations_);
    return false;
  }

  void finalize(std::optional<double> timeout) override {
    log().info(
        "[relay-finalize] agent=%s iterations=%d max=%d \u2014 issuing tool-free finalize call to "
        "surface findings synthesised so far",
        agent_, iterations_, max_iterations_);
    append_finalize_prompt(working_);
    const Json response = client_.create_message(build_request(args_, working_, true), timeout);
    if (response.is_object() && response.contains("stop_reason")) {
      last_stop_ = stop_reason_of(response);
    }
    last_text_ = response_text(response);
    if (last_stop_ == "max_tokens") report_cut(args_);
    iterations_ += 1;
    const std::string blocks = block_summary(response, false);
    if (!last_text_.empty()) {
      log().info("[relay-finalize-outcome] agent=%s stop_reason=%s text_len=%d blocks=[%s]", agent_,
                 reason_or_unknown(last_stop_), static_cast<int64_t>(sup::utf8::length(last_text_)),
                 blocks);
    } else {
      log().warning(
          "[relay-finalize-outcome] agent=%s stop_reason=%s text_len=0 blocks=[%s] \u2014 "
          "finalize call produced no text; the no-tools safety net did not recover findings",
          agent_, reason_or_unknown(last_stop_), blocks);
    }
    last_usage_ = merged_usage(last_usage_, member(response, "usage"));
  }

  CompletionResult finish() override {
    const auto text_len = static_cast<int64_t>(sup::utf8::length(last_text_));
    if (last_stop_ == "tool_use") {
      log().warning(
          "[relay-max-iterations] agent=%s iterations=%d max=%d stop_reason=tool_use text_len=%d "
          "\u2014 loop terminated mid-tool-use; model never produced a final answer",
          agent_, iterations_, max_iterations_, text_len);
    } else {
      log().info("[relay-done] agent=%s iterations=%d stop_reason=%s text_len=%d", agent_,
                 iterations_, reason_or_unknown(last_stop_), text_len);
    }
    const Json* u = last_usage_ ? &*last_usage_ : nullptr;
    TokenUsage usage(count_of(u, "input_tokens", PROVIDER), count_of(u, "output_tokens", PROVIDER),
                     count_of(u, "cache_creation_input_tokens", PROVIDER),
                     count_of(u, "cache_read_input_tokens", PROVIDER));
    conduit::detail::record_usage(args_.metrics, args_.call.options.agent_name, PROVIDER,
                                  args_.model, usage);
    return CompletionResult{std::move(last_text_), usage, std::nullopt};
  }

 private:
  const conduit::AnthropicConnection& client_;
  const conduit::AnthropicRelayArgs& args_;
  const std::string agent_;
  const int64_t max_iterations_;
  const int64_t bytes_cap_;
  Json working_;
  Json reply_;
  std::optional<Json> last_usage_;
  std::optional<std::string> last_stop_;
  std::string last_text_;
  int64_t iterations_ = 0;
};

}  // namespace
}  // namespace internal

CompletionResult anthropic_relay(const conduit::AnthropicConnection& sdk_client,
                                 const conduit::AnthropicRelayArgs& args) {
  internal::AnthropicWire wire(sdk_client, args);
  return internal::run_turns(wire, args.call.max_iterations(), args.call.deadline(),
                             args.clock ? args.clock : praxo::support::system_clock(),
                             std::string(internal::PROVIDER));
}

}  // namespace praxo::core::relay
