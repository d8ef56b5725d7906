#include "praxo_core/core/relay.hpp"

#include <algorithm>
#include <utility>

#include "praxo_core/core/relay_internal.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::relay {

namespace sup = praxo::support;

namespace internal {

const sup::Logger& log() {
  static const sup::Logger& lg = sup::logger("praxo_core.core.relay");
  return lg;
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

int64_t count_of(const Json* object, const char* name, const std::string& provider) {
  if (!object || !object->is_object()) return 0;
  return conduit::detail::usage_count(*object, name, provider);
}

conduit::CompletionResult run_turns(WireForm& wire, int64_t max_iterations,
                                    const conduit::Deadline& deadline,
                                    const std::shared_ptr<sup::Clock>& clock,
                                    const std::string& provider) {
  // No request waits past the caller's deadline, measured when the request is made; once it has
  // passed nothing more is sent (the deadline may be the run's end).
  const auto time_left = [&]() -> std::optional<double> {
    if (!deadline) return std::nullopt;
    return conduit::detail::time_left(*clock, deadline, provider);
  };
  bool calling_tools = false;  // the turns stopped while the model still called tools
  for (int64_t turn = 0; turn < max_iterations; ++turn) {
    if (!wire.may_take_turn(turn)) {
      calling_tools = true;
      break;
    }
    calling_tools = wire.send_turn(turn, time_left());
    if (!calling_tools || !wire.answer_tools(turn)) break;
  }
  if (calling_tools) wire.finalize(time_left());
  return wire.finish();
}

void put_limits(Json& request, const conduit::ToolConversation& call) {
  request[call.token_limit_param] = call.options.max_tokens.value_or(conduit::FALLBACK_MAX_TOKENS);
  if (call.send_temperature) request["temperature"] = call.options.temperature;
}

}  // namespace internal

namespace {

using internal::log;

constexpr std::size_t kSummaryValueLimit = 80;
constexpr std::size_t kSummaryValueKeep = 77;

std::string available_listing(const ToolHandlers& handlers) {
  // std::map orders UTF-8 keys by byte, which is the order of their code points.
  std::string out = "[";
  bool first = true;
  for (const auto& entry : handlers) {
    if (!first) out += ", ";
    first = false;
    out += "'" + entry.first + "'";
  }
  return out + "]";
}

std::string literal_form(const Json& value) {
  std::string literal = sup::repr_of(value);
  if (sup::utf8::length(literal) <= kSummaryValueLimit) return literal;
  return sup::utf8::slice(literal, 0, kSummaryValueKeep) + "...";
}

}  // namespace

namespace detail {

std::string agent_label(const std::optional<std::string>& agent_name) {
  return agent_name && !agent_name->empty() ? *agent_name : "?";
}

std::string error_kind(const std::exception& error) {
  if (const auto* provider = dynamic_cast<const conduit::ProviderError*>(&error)) {
    return provider->kind();
  }
  if (const auto* transport = dynamic_cast<const sup::TransportError*>(&error)) {
    return transport->kind() == sup::TransportError::Kind::timeout ? "TimeoutError"
                                                                   : "TransportError";
  }
  return tools::peek::error_kind(error);
}

ToolResult dispatch_tool(const ToolHandlers& handlers, const std::string& name,
                         const Json& tool_input) {
  auto it = handlers.find(name);
  if (it == handlers.end() || !it->second) {
    return ToolResult{"Error: tool '" + name +
                          "' is not available. Available tools: " + available_listing(handlers),
                      true};
  }
  auto invoking = [&name](const std::string& kind, const std::string& message) {
    return ToolResult{"Error invoking '" + name + "': " + kind + ": " + message, true};
  };
  // Tool input binds to named arguments, which only a mapping can supply.
  if (!tool_input.is_object()) {
    return invoking("TypeError", "execute() argument after ** must be a mapping, not " +
                                     sup::type_name(tool_input));
  }
  try {
    return it->second(tool_input);
  } catch (const std::exception& e) {
    return invoking(error_kind(e), e.what());
  } catch (...) {
    return invoking("Exception", "unknown error");
  }
}

std::string summarise_tool_input(const Json& tool_input) {
  if (!tool_input.is_object()) return literal_form(tool_input);
  std::string out;
  for (const auto& [key, value] : tool_input.items()) {
    if (!out.empty()) out += ", ";
    out += key + "=" + literal_form(value);
  }
  return out;
}

void log_tool_invocation(const std::optional<std::string>& agent_name, const std::string& tool_name,
                         const Json& tool_input, const ToolResult& result) {
  const std::string agent = agent_label(agent_name);
  const std::string summary = summarise_tool_input(tool_input);
  if (result.is_error) {
    log().warning("[tool-call-error] agent=%s tool=%s input={%s} error=%s", agent, tool_name,
                  summary, result.content);
  } else {
    log().info("[tool-call] agent=%s tool=%s input={%s}", agent, tool_name, summary);
  }
}

int64_t cumulative_tool_result_bytes(const Json& messages) {
  int64_t total = 0;
  if (!messages.is_array()) return 0;
  for (const Json& entry : messages) {
    if (!entry.is_object() || entry.value("role", Json()) != "user") continue;
    auto content = entry.find("content");
    if (content == entry.end() || !content->is_array()) continue;
    for (const Json& block : *content) {
      if (!block.is_object() || block.value("type", Json()) != "tool_result") continue;
      auto payload = block.find("content");
      if (payload == block.end()) continue;
      if (payload->is_string()) {
        total += static_cast<int64_t>(payload->get_ref<const std::string&>().size());
      } else if (payload->is_array()) {
        for (const Json& part : *payload) {
          if (!part.is_object() || part.value("type", Json()) != "text") continue;
          auto text = part.find("text");
          if (text != part.end()) total += static_cast<int64_t>(sup::str_of(*text).size());
        }
      }
    }
  }
  return total;
}

Json anthropic_tools_to_openai(const Json& tools) {
  Json out = Json::array();
  for (const Json& def : tools) {
    auto name = def.find("name");
    if (name == def.end()) throw std::invalid_argument("tool definition without a name");
    Json function = Json::object();
    function["name"] = *name;
    function["description"] = def.contains("description") ? def["description"] : Json("");
    function["parameters"] =
        def.contains("input_schema") ? def["input_schema"] : Json{{"type", "object"}};
    Json envelope = Json::object();
    envelope["type"] = "function";
    envelope["function"] = std::move(function);
    out.push_back(std::move(envelope));
  }
  return out;
}

}  // namespace detail

namespace {

// The provider clients reach the loops through these hooks; this library fills them as it loads,
// so the client module needs nothing of this one while it is being loaded.
[[maybe_unused]] const bool kHooksRegistered = [] {
  conduit::register_relay_hooks(conduit::RelayHooks{&anthropic_relay, &openai_relay});
  return true;
}();

}  // namespace

}  // namespace praxo::core::relay
