#include "tests/fakes/openai_fake.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "praxo_core/support/http.hpp"

namespace praxo::testing {

namespace sup = praxo::support;

namespace openai_wire {

Json usage(int64_t prompt_tokens, int64_t completion_tokens, std::optional<int64_t> cached_tokens) {
  Json u = {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", prompt_tokens + completion_tokens}};
  if (cached_tokens) u["prompt_tokens_details"] = {{"cached_tokens", *cached_tokens}};
  return u;
}

Json text_message(std::optional<std::string> content) {
  Json m = {{"role", "assistant"}};
  m["content"] = content ? Json(*content) : Json(nullptr);
  m["refusal"] = nullptr;
  return m;
}

Json tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
  return {
      {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

Json tool_calls_message(const Json& tool_calls, std::optional<std::string> content) {
  Json m = {{"role", "assistant"}};
  m["content"] = content ? Json(*content) : Json(nullptr);
  m["tool_calls"] = tool_calls;
  return m;
}

Json completion(const Json& message, const std::string& finish_reason, std::optional<Json> usage,
                const std::string& model) {
  Json c = {{"id", "chatcmpl-abc123"},
            {"object", "chat.completion"},
            {"created", 1699896916},
            {"model", model},
            {"choices", Json::array({{{"index", 0},
                                      {"message", message},
                                      {"logprobs", nullptr},
                                      {"finish_reason", finish_reason}}})}};
  if (usage) c["usage"] = *usage;
  c["system_fingerprint"] = "fp_44709d6fcb";
  return c;
}

Json error_body(const std::string& message, const std::string& type,
                const std::optional<std::string>& code) {
  return {{"error",
           {{"message", message},
            {"type", type},
            {"param", nullptr},
            {"code", code ? Json(*code) : Json(nullptr)}}}};
}

ScriptedResponse ok(const Json& body) { return make_answer(200, sup::dumps(body)); }

ScriptedResponse rate_limited(HeaderList headers, const std::string& message) {
  return make_answer(429, sup::dumps(error_body(message, "requests", "rate_limit_exceeded")),
                     std::move(headers));
}

ScriptedResponse status(int status, const std::string& message, const std::string& type) {
  return make_answer(status, sup::dumps(error_body(message, type)));
}

ScriptedResponse malformed() {
  return make_answer(
      200, R"({"id": "chatcmpl-123", "object": "chat.completion", "choices": [{"index": 0,)"
           R"( "message": {"role": "assistant", "content": "Hello there",}, )"
           R"("finish_reason": "stop"}]})");
}

ScriptedResponse truncated() {
  std::string body = sup::dumps(completion(text_message("a reply cut short")));
  return make_answer(200, body.substr(0, body.size() / 2));
}

ScriptedResponse empty_body() { return make_answer(200, ""); }

ScriptedResponse slow(const Json& body, std::chrono::milliseconds delay) {
  return delayed(make_answer(200, sup::dumps(body)), delay);
}

ScriptedResponse cut() { return cut_connection(); }

// --- What the real service refuses ---------------------------------------------------------------

namespace {

using PathStep = std::variant<std::string, int64_t>;
using SchemaPath = std::vector<PathStep>;

ScriptedResponse invalid_request(const std::string& message, const Json& param, const Json& code) {
  return make_answer(400, sup::dumps(Json{{"error",
                                           {{"message", message},
                                            {"type", "invalid_request_error"},
                                            {"param", param},
                                            {"code", code}}}}));
}

// The service quotes a schema's place as a Python tuple: (), ('properties',), ('anyOf', 0).
std::string tuple_text(const SchemaPath& path) {
  std::string out = "(";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ", ";
    if (const auto* key = std::get_if<std::string>(&path[i])) {
      out += "'" + *key + "'";
    } else {
      out += std::to_string(std::get<int64_t>(path[i]));
    }
  }
  if (path.size() == 1) out += ",";
  return out + ")";
}

// The first object of a strict schema that leaves a property out of "required" or does not
// close itself; the service's words after "In context=...".
// Source: https://platform.openai.com/docs/guides/structured-outputs ("Supported schemas": every
// field required, additionalProperties false on every object); the texts as the service sends
// them: https://github.com/moeru-ai/xsai/issues/202 and https://github.com/vercel/ai/issues/6484.
std::optional<std::string> strict_schema_fault(const Json& schema, SchemaPath path) {
  if (!schema.is_object()) return std::nullopt;
  if (auto properties = schema.find("properties");
      properties != schema.end() && properties->is_object()) {
    const std::string where = "In context=" + tuple_text(path) + ", ";
    if (schema.value("additionalProperties", Json(true)) != Json(false)) {
      return where + "'additionalProperties' is required to be supplied and to be false.";
    }
    const Json required = schema.value("required", Json());
    for (const auto& [key, value] : properties->items()) {
      const bool listed =
          required.is_array() && std::find(required.begin(), required.end(), key) != required.end();
      if (!listed) {
        return where +
               "'required' is required to be supplied and to be an array including every key "
               "in properties. Missing '" +
               key + "'.";
      }
    }
    for (const auto& [key, value] : properties->items()) {
      SchemaPath below = path;
      below.emplace_back(std::string("properties"));
      below.emplace_back(key);
      if (auto fault = strict_schema_fault(value, below)) return fault;
    }
  }
  for (const char* member : {"items", "additionalProperties"}) {
    if (auto sub = schema.find(member); sub != schema.end() && sub->is_object()) {
      SchemaPath below = path;
      below.emplace_back(std::string(member));
      if (auto fault = strict_schema_fault(*sub, below)) return fault;
    }
  }
  for (const char* member : {"anyOf", "allOf"}) {
    auto branches = schema.find(member);
    if (branches == schema.end() || !branches->is_array()) continue;
    for (std::size_t i = 0; i < branches->size(); ++i) {
      SchemaPath below = path;
      below.emplace_back(std::string(member));
      below.emplace_back(static_cast<int64_t>(i));
      if (auto fault = strict_schema_fault((*branches)[i], below)) return fault;
    }
  }
  for (const char* member : {"$defs", "definitions"}) {
    auto defs = schema.find(member);
    if (defs == schema.end() || !defs->is_object()) continue;
    for (const auto& [key, value] : defs->items()) {
      SchemaPath below = path;
      below.emplace_back(std::string(member));
      below.emplace_back(key);
      if (auto fault = strict_schema_fault(value, below)) return fault;
    }
  }
  return std::nullopt;
}

// Most completion tokens a model writes in one reply.
// Source: https://github.com/charmbracelet/catwalk/issues/41 (gpt-4o and gpt-4o-mini: 16,384).
const std::map<std::string, int64_t, std::less<>> OUTPUT_CAPS = {{"gpt-4o", 16384},
                                                                 {"gpt-4o-mini", 16384}};

// The o-series and the gpt-5 family reason before they answer: they take their token limit as
// "max_completion_tokens" and run at the default temperature only.
bool is_reasoning_model(const std::string& model) {
  for (const char* family : {"o1", "o3", "o4", "gpt-5"}) {
    const std::string prefix(family);
    if (model == prefix || model.rfind(prefix + "-", 0) == 0) return true;
  }
  return false;
}

// A Claude model read through the chat-completions wire: by its OpenRouter name
// ("anthropic/claude-...") or by its own, as a server in front of the Messages API serves it.
bool is_claude(const std::string& model) {
  return model.rfind("anthropic/", 0) == 0 || model.rfind("claude-", 0) == 0;
}

// A history of tool calls and their answers in a request that defines no tools.
bool tool_history_without_tools(const Json& body) {
  const Json tools = body.value("tools", Json());
  if (tools.is_array() && !tools.empty()) return false;
  const Json messages = body.value("messages", Json());
  if (!messages.is_array()) return false;
  return std::any_of(messages.begin(), messages.end(), [](const Json& m) {
    return m.is_object() && (m.value("role", Json()) == "tool" || m.contains("tool_calls"));
  });
}

// The Messages API reads the tool calls and answers of a history as tool_use and tool_result
// blocks and refuses them in a request without tool definitions: a 400 invalid_request_error,
// envelope and words as observed in https://github.com/anthropics/anthropic-sdk-python/issues/494.
// Tools kept with tool_choice none are taken: none is a choice of the API's own, "The model will
// not be allowed to use tools" (the maker's SDK reference,
// https://rubydoc.info/github/anthropics/anthropic-sdk-ruby/Anthropic/Models/ToolChoiceNone).
// Through OpenRouter the refusal comes as the provider's error, the same status with "Provider
// returned error" and the body in "metadata.raw" (envelope:
// https://openrouter.ai/docs/api/reference/errors-and-debugging; an Anthropic refusal so
// wrapped: https://github.com/tailcallhq/forgecode/issues/887).
ScriptedResponse tools_undefined(const std::string& model) {
  const std::string message =
      "Requests which include tool_use or tool_result blocks must define tools.";
  const Json anthropic = {{"type", "error"},
                          {"error", {{"type", "invalid_request_error"}, {"message", message}}}};
  // How a server in front of the Messages API passes the refusal on is not documented: the
  // fake gives the chat-completions error envelope around the same words.
  if (model.rfind("anthropic/", 0) != 0) {
    return invalid_request(message, nullptr, nullptr);
  }
  return make_answer(
      400,
      sup::dumps(Json{
          {"error",
           {{"message", "Provider returned error"},
            {"code", 400},
            {"metadata", {{"raw", sup::dumps(anthropic)}, {"provider_name", "Anthropic"}}}}}}));
}

}  // namespace

std::optional<ScriptedResponse> refusal(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const std::string model =
      body.value("model", Json("")).is_string() ? body["model"].get<std::string>() : std::string();
  if (is_claude(model) && tool_history_without_tools(body)) return tools_undefined(model);
  if (is_reasoning_model(model)) {
    // Source: https://github.com/ITSpecialist111/ai_automation_suggester/issues/38
    if (body.contains("max_tokens")) {
      return invalid_request(
          "Unsupported parameter: 'max_tokens' is not supported with this model. Use "
          "'max_completion_tokens' instead.",
          "max_tokens", "unsupported_parameter");
    }
    // Source: https://github.com/BeehiveInnovations/pal-mcp-server/issues/78 (o3) and
    // https://github.com/johny-b/llmcomp/issues/69 (gpt-5 family).
    if (auto t = body.find("temperature");
        t != body.end() && !t->is_null() && *t != Json(1) && *t != Json(1.0)) {
      return invalid_request("Unsupported value: 'temperature' does not support " + sup::dumps(*t) +
                                 " with this model. Only the default (1) value is supported.",
                             "temperature", "unsupported_value");
    }
  }
  if (auto cap = OUTPUT_CAPS.find(model); cap != OUTPUT_CAPS.end()) {
    auto asked = body.find("max_tokens");
    if (asked != body.end() && asked->is_number_integer() && asked->get<int64_t>() > cap->second) {
      const std::string n = std::to_string(asked->get<int64_t>());
      return invalid_request("max_tokens is too large: " + n + ". This model supports at most " +
                                 std::to_string(cap->second) +
                                 " completion tokens, whereas you provided " + n + ".",
                             "max_tokens", "invalid_value");
    }
  }
  if (auto format = body.find("response_format"); format != body.end() && format->is_object()) {
    const Json spec = format->value("json_schema", Json());
    if (format->value("type", Json()) == "json_schema" && spec.is_object() &&
        spec.value("strict", Json(false)) == Json(true)) {
      if (auto fault = strict_schema_fault(spec.value("schema", Json()), {})) {
        return invalid_request("Invalid schema for response_format '" +
                                   spec.value("name", std::string()) + "': " + *fault,
                               "response_format", nullptr);
      }
    }
  }
  // Source: https://github.com/lastmile-ai/openai-agents-mcp/issues/2 (the same rules for a tool
  // marked strict, named by its place in "tools").
  if (auto tools = body.find("tools"); tools != body.end() && tools->is_array()) {
    for (std::size_t i = 0; i < tools->size(); ++i) {
      const Json function = (*tools)[i].value("function", Json());
      if (!function.is_object() || function.value("strict", Json(false)) != Json(true)) continue;
      if (auto fault = strict_schema_fault(function.value("parameters", Json()), {})) {
        return invalid_request("Invalid schema for function '" +
                                   function.value("name", std::string()) + "': " + *fault,
                               "tools[" + std::to_string(i) + "].parameters",
                               "invalid_function_parameters");
      }
    }
  }
  return std::nullopt;
}

namespace {

// The oldest interface version Azure serves each model with; older ones are refused with
// 400 "Model {modelName} is enabled only for api versions <version> and later" (the placeholder
// unfilled, as Azure sends it).
// Sources: o1 and o3-mini, https://github.com/langchain4j/langchain4j/issues/2636,
// https://github.com/microsoft/semantic-kernel/issues/12268; o3, o4-mini and the gpt-5 family,
// https://learn.microsoft.com/azure/ai-services/openai/how-to/reasoning ("API & feature
// support") and https://newreleases.io/project/github/danielmiessler/Fabric/release/v1.4.398
// ("2025-04-01-preview (required for o-series and GPT-5 models)").
const std::map<std::string, std::string, std::less<>> AZURE_OLDEST_VERSION = {
    {"o1", "2024-12-01-preview"},    {"o3-mini", "2024-12-01-preview"},
    {"o3", "2025-04-01-preview"},    {"o4-mini", "2025-04-01-preview"},
    {"gpt-5", "2025-04-01-preview"}, {"gpt-5-mini", "2025-04-01-preview"}};

ScriptedResponse azure_error(const std::string& code, const std::string& message) {
  return make_answer(400, sup::dumps(Json{{"error", {{"code", code}, {"message", message}}}}));
}

// Versions are dates with an optional "-preview"; the date orders them.
bool at_least(const std::string& version, const std::string& oldest) {
  return version.substr(0, 10) >= oldest.substr(0, 10);
}

int64_t tokens_of(const std::string& text) { return static_cast<int64_t>((text.size() + 3) / 4); }

}  // namespace

std::optional<ScriptedResponse> azure_refusal(const std::string& model,
                                              const std::string& api_version, const Json& body) {
  if (auto oldest = AZURE_OLDEST_VERSION.find(model);
      oldest != AZURE_OLDEST_VERSION.end() && !at_least(api_version, oldest->second)) {
    return azure_error("BadRequest", "Model {modelName} is enabled only for api versions " +
                                         oldest->second + " and later");
  }
  // Source: https://github.com/vectorize-io/hindsight/issues/3518 (Azure answers a request
  // carrying the key with this error), https://github.com/zed-industries/zed/issues/52000.
  if (body.is_object() && body.contains("prompt_cache_key")) {
    return azure_error("unrecognized_request_argument",
                       "Unrecognized request argument supplied: prompt_cache_key");
  }
  Json as_model = body;
  if (as_model.is_object()) as_model["model"] = model;
  return refusal(as_model);
}

bool reasons(const std::string& model, const Json& body) {
  if (is_reasoning_model(model)) return true;
  if (!body.is_object()) return false;
  const Json asked = body.value("reasoning", Json());
  return asked.is_object() && (asked.contains("effort") || asked.contains("max_tokens") ||
                               asked.value("enabled", Json(false)) == Json(true));
}

bool thinks(const std::string& model, const Json& body) {
  if (!body.is_object()) return false;
  // Source: https://openrouter.ai/docs/use-cases/reasoning-tokens ("exclude": the model reasons
  // but the reasoning is not returned in the response).
  if (const Json asked = body.value("reasoning", Json()); asked.is_object()) {
    return asked.value("exclude", Json(false)) != Json(true) && reasons(model, body);
  }
  // Source: https://api-docs.deepseek.com/guides/thinking_mode (the thinking toggle defaults to
  // enabled on deepseek-v4-flash and deepseek-v4-pro; deepseek-reasoner always thinks).
  const bool deepseek = model.rfind("deepseek-v4", 0) == 0 || model == "deepseek-reasoner";
  const Json toggle = body.value("thinking", Json());
  return deepseek && !(toggle.is_object() && toggle.value("type", Json()) == "disabled");
}

// Reasoning tokens count against the request's token limit and are spent before the answer; a
// limit they use up ends the reply with empty content and finish_reason "length".
// Sources: https://community.openai.com/t/o1-preview-empty-response-content/1108948,
// https://openrouter.ai/docs/use-cases/reasoning-tokens ("Reasoning tokens are considered output
// tokens"), https://community.openai.com/t/limiting-maximum-number-of-reasoning-tokens/1285430
// ("you spend 4000 tokens on internal reasoning and the generation is terminated before you ever
// see any output").
ScriptedResponse spend_reasoning(const Json& body, ScriptedResponse answer,
                                 int64_t reasoning_tokens) {
  if (answer.status != 200 || answer.cut_connection || !body.is_object()) return answer;
  Json reply;
  try {
    reply = sup::parse_json(answer.body);
  } catch (const std::exception&) {
    return answer;
  }
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() ||
      reply["choices"].empty() || !reply["choices"][0].is_object()) {
    return answer;
  }
  Json& choice = reply["choices"][0];
  Json& message = choice["message"];
  std::string written;
  if (message.is_object() && message.value("content", Json()).is_string()) {
    written += message["content"].get<std::string>();
  }
  if (message.is_object() && message.value("tool_calls", Json()).is_array()) {
    written += sup::dumps(message["tool_calls"]);
  }
  std::optional<int64_t> limit;
  for (const char* name : {"max_completion_tokens", "max_tokens"}) {
    if (auto it = body.find(name); it != body.end() && it->is_number_integer()) {
      limit = it->get<int64_t>();
      break;
    }
  }
  const int64_t answer_tokens = tokens_of(written);
  const bool cut = limit && reasoning_tokens + answer_tokens > *limit;
  const int64_t spent = cut ? *limit : reasoning_tokens + answer_tokens;
  if (cut) {
    message["content"] = "";
    if (message.is_object()) message.erase("tool_calls");
    choice["finish_reason"] = "length";
  }
  const int64_t prompt = reply.value("usage", Json::object()).value("prompt_tokens", Json(10));
  reply["usage"] = usage(prompt, spent);
  reply["usage"]["completion_tokens_details"] = {
      {"reasoning_tokens", std::min(reasoning_tokens, spent)}};
  answer.body = sup::dumps(reply);
  return answer;
}

}  // namespace openai_wire

namespace {

using Json = praxo::support::Json;

const char* const REASONING_DETAILS = "reasoning_details";
const char* const REASONING_CONTENT = "reasoning_content";

// What a thinking model writes before the reply of turn `turn`.
std::string thought(std::size_t turn) {
  return "Weighing the change before turn " + std::to_string(turn) + " of the review.";
}

// DeepSeek's refusal of a tool-call turn sent back without the reasoning that came with it; in
// thinking mode every later request must carry it on each assistant message with tool calls.
// Sources: https://api-docs.deepseek.com/guides/thinking_mode ("Tool Calls"); the words and
// shape: https://github.com/qwersyk/Newelle/issues/404,
// https://github.com/zed-industries/zed/issues/55321. Through OpenRouter the same refusal comes
// as the provider's error, its body in "metadata.raw" (https://openrouter.ai/docs/api-reference/
// errors; https://github.com/danny-avila/LibreChat/issues/13366, "Provider returned error: The
// `reasoning_content` in the thinking mode must be passed back to the API.").
ScriptedResponse reasoning_not_passed_back(bool through_openrouter) {
  const Json deepseek = {{"error",
                          {{"message",
                            "The `reasoning_content` in the thinking mode must be passed back to "
                            "the API."},
                           {"type", "invalid_request_error"},
                           {"param", nullptr},
                           {"code", "invalid_request_error"}}}};
  if (!through_openrouter) return make_answer(400, sup::dumps(deepseek));
  return make_answer(
      400, sup::dumps(Json{
               {"error",
                {{"message", "Provider returned error"},
                 {"code", 400},
                 {"metadata", {{"raw", sup::dumps(deepseek)}, {"provider_name", "DeepSeek"}}}}}}));
}

bool carries_reasoning(const Json& message) {
  const Json details = message.value(REASONING_DETAILS, Json());
  const Json content = message.value(REASONING_CONTENT, Json());
  return (details.is_array() && !details.empty()) ||
         (content.is_string() && !content.get_ref<const std::string&>().empty());
}

std::vector<std::string> call_ids(const Json& message) {
  std::vector<std::string> ids;
  const Json calls = message.value("tool_calls", Json());
  if (!calls.is_array()) return ids;
  for (const Json& call : calls) {
    if (call.is_object() && call.value("id", Json()).is_string())
      ids.push_back(call["id"].get<std::string>());
  }
  return ids;
}

}  // namespace

struct OpenAIFake::Rules {
  std::mutex lock;
  std::map<std::string, std::string> deployments;
  int64_t reasoning_tokens = REASONING_TOKENS;
  // The reasoning each tool call was handed out with: its member and its value.
  std::map<std::string, std::vector<std::pair<std::string, Json>>> issued;

  // A thinking reply carries its reasoning (OpenRouter's "reasoning" and "reasoning_details" when
  // the request asked through "reasoning", else DeepSeek's "reasoning_content"), unless the
  // script gave it one; the reasoning of a reply with tool calls is remembered by call id.
  ScriptedResponse think(const Json& body, ScriptedResponse answer) {
    if (answer.status != 200 || answer.cut_connection) return answer;
    Json reply;
    try {
      reply = sup::parse_json(answer.body);
    } catch (const std::exception&) {
      return answer;
    }
    if (!reply.is_object() || !reply.value("choices", Json()).is_array() ||
        reply["choices"].empty() || !reply["choices"][0].value("message", Json()).is_object()) {
      return answer;
    }
    Json& message = reply["choices"][0]["message"];
    if (!message.contains(REASONING_DETAILS) && !message.contains(REASONING_CONTENT)) {
      const std::string text = thought(body.value("messages", Json::array()).size());
      if (body.contains("reasoning")) {
        message["reasoning"] = text;
        message[REASONING_DETAILS] = Json::array(
            {{{"type", "reasoning.text"}, {"text", text}, {"format", "unknown"}, {"index", 0}}});
      } else {
        message[REASONING_CONTENT] = text;
      }
    }
    const char* name = message.contains(REASONING_DETAILS) ? REASONING_DETAILS : REASONING_CONTENT;
    {
      std::lock_guard<std::mutex> guard(lock);
      for (const std::string& id : call_ids(message)) issued[id].emplace_back(name, message[name]);
    }
    answer.body = sup::dumps(reply);
    return answer;
  }

  // In a thinking call, each assistant message with tool calls carries the reasoning its calls
  // came with, in the member they came with and unchanged; one the fake never answered carries
  // some reasoning.
  std::optional<ScriptedResponse> unreturned_reasoning(const Json& body) {
    const Json messages = body.value("messages", Json());
    if (!messages.is_array()) return std::nullopt;
    std::lock_guard<std::mutex> guard(lock);
    for (const Json& message : messages) {
      if (!message.is_object() || message.value("role", Json()) != "assistant") continue;
      const std::vector<std::string> ids = call_ids(message);
      if (ids.empty()) continue;
      bool returned = carries_reasoning(message);
      for (const std::string& id : ids) {
        auto given = issued.find(id);
        if (given == issued.end()) continue;
        returned = std::any_of(given->second.begin(), given->second.end(), [&](const auto& r) {
          return message.value(r.first, Json()) == r.second;
        });
        break;
      }
      if (!returned) return reasoning_not_passed_back(body.contains("reasoning"));
    }
    return std::nullopt;
  }

  // The model a request is served by: an Azure deployment's model, else the "model" member.
  std::string model_of(const RecordedRequest& request, const Json& body) {
    const std::string prefix = "/openai/deployments/";
    if (request.path.rfind(prefix, 0) == 0) {
      const std::string rest = request.path.substr(prefix.size());
      const std::string segment = rest.substr(0, rest.find('/'));
      std::lock_guard<std::mutex> guard(lock);
      for (const auto& [name, model] : deployments) {
        if (sup::url_encode(name) == segment) return model;
      }
      return segment;
    }
    return body.is_object() && body.value("model", Json()).is_string()
               ? body["model"].get<std::string>()
               : std::string();
  }
  int64_t spend() {
    std::lock_guard<std::mutex> guard(lock);
    return reasoning_tokens;
  }
};

namespace {

bool is_azure(const RecordedRequest& request) {
  return request.path.rfind("/openai/deployments/", 0) == 0;
}

}  // namespace

OpenAIFake::OpenAIFake() : OpenAIFake(std::make_shared<Rules>()) {}

OpenAIFake::OpenAIFake(std::shared_ptr<Rules> rules)
    : ScriptedApiFake({
          .path = "/chat/completions",
          .path_is_suffix = true,
          .carries_key =
              [](const RecordedRequest& request, const std::string& key) {
                return request.header("authorization") == "Bearer " + key ||
                       request.header("api-key") == key;
              },
          .bad_key =
              [] {
                return openai_wire::status(401, "Incorrect API key provided.",
                                           "invalid_request_error");
              },
          .unscripted = [] { return openai_wire::status(500, "the fake has no scripted answer"); },
          .no_route = [] { return make_answer(404, R"({"error": {"message": "no such route"}})"); },
          .refuse_request = [rules](const RecordedRequest& request,
                                    const Json& body) -> std::optional<ScriptedResponse> {
            const std::string model = rules->model_of(request, body);
            auto refused = is_azure(request)
                               ? openai_wire::azure_refusal(
                                     model, request.param("api-version").value_or(""), body)
                               : openai_wire::refusal(body);
            if (refused || !openai_wire::thinks(model, body)) return refused;
            return rules->unreturned_reasoning(body);
          },
          .settle =
              [rules](const RecordedRequest& request, const Json& body, ScriptedResponse answer) {
                const std::string model = rules->model_of(request, body);
                if (openai_wire::reasons(model, body)) {
                  answer = openai_wire::spend_reasoning(body, std::move(answer), rules->spend());
                }
                if (!openai_wire::thinks(model, body)) return answer;
                return rules->think(body, std::move(answer));
              },
      }),
      rules_(std::move(rules)) {}

void OpenAIFake::deploy(const std::string& name, const std::string& model) {
  std::lock_guard<std::mutex> guard(rules_->lock);
  rules_->deployments[name] = model;
}

void OpenAIFake::set_reasoning_tokens(int64_t tokens) {
  std::lock_guard<std::mutex> guard(rules_->lock);
  rules_->reasoning_tokens = tokens;
}

OpenAIFake::~OpenAIFake() = default;

std::string OpenAIFake::base_url() const { return server().base_url() + "/v1"; }
std::string OpenAIFake::server_url() const { return server().base_url(); }

void OpenAIFake::reply(const Json& completion) { push(openai_wire::ok(completion)); }

void OpenAIFake::reply_text(const std::string& content, const Json& usage) {
  reply(openai_wire::completion(openai_wire::text_message(content), "stop", usage));
}

}  // namespace praxo::testing
