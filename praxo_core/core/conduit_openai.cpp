// The chat-completions side: message conversion, usage accounting, the catalog's model knobs,
// the four clients and their shared tool driver.
#include <algorithm>
#include <cctype>

#include "praxo_core/core/catalog.hpp"
#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "praxo_core/core/metrics.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/env.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::conduit {

namespace sup = praxo::support;
namespace cat = praxo::core::catalog;
using praxo::core::switchboard::Log;

namespace {

// The reference is looked up on first use and then kept for the life of the process.
const sup::Logger& module_logger() {
  static const sup::Logger& lg = sup::logger("praxo_core.core.conduit");
  return lg;
}

// Empty or only whitespace, Unicode spaces included.
bool is_blank(const std::string& text) { return sup::utf8::strip(text).empty(); }

// Percent-encodes everything but the unreserved characters, so that a configured name stays one
// path segment (a "/" or "?" in it cannot change the address).
std::string path_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // The character classification functions need a value in the unsigned char range; a negative
    // char, as in UTF-8 text on many platforms, would be undefined behaviour. The shift below
    // relies on the unsigned value too.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // High half first, then low half: "/" is 0x2F, so "a/b" becomes "a%2Fb".
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages and usage.
// ---------------------------------------------------------------------------------------------

namespace {

// Flattens the Anthropic-style system value into the single text a chat-completions system message
// carries. A text passes through, an empty list gives an empty text, and any other non-list value
// is refused.
std::string system_text(const Json& system) {
  if (!system.is_array()) {
    if (system.is_string()) return system.get<std::string>();
    throw std::invalid_argument("system must be a text or a list of text blocks");
  }
  std::string text;
  bool first = true;
  for (const auto& block : system) {
    if (!block.is_object()) continue;
    // The separator is written before the block's text is looked up, so an object block without
    // "text" still adds its space, while an entry that is not an object adds nothing. Blocks "a"
    // and "b" give "a b".
    if (!first) text += " ";
    first = false;
    auto member = block.find("text");
    if (member == block.end()) continue;
    if (!member->is_string()) throw std::invalid_argument("system block text must be a text");
    text += member->get<std::string>();
  }
  return text;
}

// Rebuilds the blocks without their "cache_control" member, an Anthropic marker. Only members at
// the top of a block are filtered; nested values are copied whole.
Json cleaned_content(const Json& blocks) {
  Json cleaned = Json::array();
  for (const auto& block : blocks) {
    if (!block.is_object()) throw std::invalid_argument("content block is not a mapping");
    Json copy = Json::object();
    for (auto it = block.begin(); it != block.end(); ++it) {
      if (it.key() != "cache_control") copy[it.key()] = it.value();
    }
    cleaned.push_back(std::move(copy));
  }
  // A lone text block collapses to its bare text: [{"type":"text","text":"hi"}] becomes "hi". Two
  // or more blocks, a single block of another type, or an empty list stay a list.
  if (cleaned.size() == 1 && cleaned[0].value("type", Json()).is_string() &&
      cleaned[0]["type"] == "text") {
    auto text = cleaned[0].find("text");
    if (text == cleaned[0].end()) throw std::invalid_argument("text block without text");
    return *text;
  }
  return cleaned;
}

}  // namespace

// Builds a new list with the system text first, since this protocol carries it as a message and
// not as a separate request member. The caller's messages are left untouched, so every attempt can
// convert them again.
Json openai_messages(const Json& messages, const std::optional<Json>& system) {
  if (!messages.is_array()) throw std::invalid_argument("messages must be a list");
  Json out = Json::array();
  if (system && !system->is_null()) {
    out.push_back({{"role", "system"}, {"content", system_text(*system)}});
  }
  for (const auto& message : messages) {
    if (!message.is_object()) throw std::invalid_argument("message is not a mapping");
    auto content = message.find("content");
    // Messages with plain text, null or no content need no cleaning and go through with all their
    // members.
    if (content == message.end() || !content->is_array()) {
      out.push_back(message);
      continue;
    }
    Json copy = message;
    copy["content"] = cleaned_content(*content);
    out.push_back(std::move(copy));
  }
  return out;
}

// Lenient about shape, strict about sign: missing details or a count that is not an integer (12.0,
// for instance) gives 0, but a negative integer throws.
int64_t extract_cached_tokens(const std::optional<Json>& usage) {
  if (!usage || !usage->is_object() || usage->empty()) return 0;
  auto details = usage->find("prompt_tokens_details");
  if (details == usage->end() || !details->is_object() || details->empty()) return 0;
  auto cached = details->find("cached_tokens");
  if (cached == details->end() || !cached->is_number_integer()) return 0;
  const int64_t count = cached->get<int64_t>();
  if (count < 0) {
    throw std::invalid_argument("API returned negative cached_tokens: " + std::to_string(count));
  }
  return count;
}

// A missing usage object costs only a warning and zero counts; one of the wrong type fails the
// call.
TokenUsage build_openai_token_usage(const std::optional<Json>& usage,
                                    std::string_view provider_tag) {
  if (!usage || usage->is_null()) {
    Log::ilbra().warning(
        "[%s] API response missing usage information — token counts defaulting to 0",
        std::string(provider_tag));
    return TokenUsage{};
  }
  if (!usage->is_object()) {
    throw ProviderResponseError(std::string(provider_tag) + " returned a malformed usage object",
                                std::string(provider_tag));
  }
  const int64_t cached = extract_cached_tokens(usage);
  // The third count, cache creation, is fixed at 0 here. Cached tokens are not subtracted from the
  // prompt count: prompt 1000 with 800 cached is passed on as input 1000 and cache read 800.
  return TokenUsage(detail::usage_count(*usage, "prompt_tokens", provider_tag),
                    detail::usage_count(*usage, "completion_tokens", provider_tag), 0, cached);
}

// ---------------------------------------------------------------------------------------------
// Model knobs.
// ---------------------------------------------------------------------------------------------

namespace detail {

// A null result is a normal answer for a model outside the catalog, and the knob functions that
// take the entry accept it. The shared pointer keeps the entry alive after the local registry is
// gone.
ModelConfigPtr resolve_model_config(const std::string& model_id) {
  const cat::Registry registry = cat::load_builtin_registry();
  auto found = registry.find(model_id);
  if (found == registry.end()) {
    module_logger().info(
        "[conduit] model %r not in built-in registry; using fallback tool_choice_first_turn=%s "
        "and max_tokens_default=%d",
        model_id, std::string(FALLBACK_TOOL_CHOICE_FIRST_TURN), FALLBACK_MAX_TOKENS);
    return nullptr;
  }
  return found->second;
}

// The caller's token limit wins over the catalog default, and the fallback applies only without an
// entry. No cap is enforced here; openai_complete_with_tools passes the result through
// request_limits for that.
ModelKnobs apply_model_knobs(const cat::ModelConfig* cfg,
                             std::optional<int64_t> caller_max_tokens) {
  if (cfg == nullptr) {
    return {caller_max_tokens.value_or(FALLBACK_MAX_TOKENS),
            std::string(FALLBACK_TOOL_CHOICE_FIRST_TURN)};
  }
  return {caller_max_tokens.value_or(cfg->max_tokens_default()), cfg->tool_choice_first_turn()};
}

// The order matters: first the reasoning floor, then the output cap, so the cap has the last word.
// If the floor were 16000 and the cap 8000, a request for 500 would rise to 16000 and then drop to
// 8000.
RequestLimits request_limits(const cat::ModelConfig* cfg, int64_t max_tokens, double temperature,
                             bool asked_to_reason) {
  RequestLimits limits;
  limits.max_tokens = max_tokens;
  limits.temperature = temperature;
  // Nothing is known about such a model, so the caller's limit and temperature go out unchanged
  // under "max_tokens".
  if (cfg == nullptr) return limits;
  // Models whose limit is max_completion_tokens are those that reason before they answer.
  if (asked_to_reason || cfg->token_limit_param() == "max_completion_tokens") {
    // Reasoning tokens count against the same limit as the answer, so a small limit could be used
    // up before any visible text is written.
    limits.max_tokens = std::max(max_tokens, REASONING_MIN_TOKENS);
  }
  // The service refuses a limit above the model's cap with 400 rather than writing less.
  if (auto cap = cfg->max_output_tokens(); cap && limits.max_tokens > *cap) {
    limits.max_tokens = *cap;
  }
  limits.token_param = cfg->token_limit_param();
  // Such a model refuses any temperature but its own; sending none asks for that one.
  if (cfg->fixed_temperature()) limits.temperature.reset();
  return limits;
}

void check_configured_max_tokens(const cat::ModelConfig* cfg, const std::string& model,
                                 int64_t ai_max_tokens) {
  // The default is recognised by its value alone: a project that explicitly configures the same
  // number is also let through, and request_limits lowers it per call.
  if (cfg == nullptr || ai_max_tokens == tuning::DEFAULT_AI_MAX_TOKENS) return;
  const auto cap = cfg->max_output_tokens();
  // A limit equal to the cap passes; a model without a stated cap accepts any configured limit.
  if (!cap || ai_max_tokens <= *cap) return;
  throw std::invalid_argument("ai.max_tokens is " + std::to_string(ai_max_tokens) + ", but " +
                              model + " writes at most " + std::to_string(*cap) +
                              " tokens per reply: set ai.max_tokens (or AI_MAX_TOKENS) to " +
                              std::to_string(*cap) + " or less");
}

ModelConfigPtr client_model_config(const std::string& catalog_model, int64_t ai_max_tokens) {
  ModelConfigPtr cfg = resolve_model_config(catalog_model);
  check_configured_max_tokens(cfg.get(), catalog_model, ai_max_tokens);
  return cfg;
}

// Reasoning is added only when the caller wants it and the entry has both the "separate_channel"
// mode and an assembler. Otherwise `fields` stays an empty object, which callers read as "this
// call does not reason" when they ask for request limits.
ReasoningKnobs apply_reasoning_knobs(const cat::ModelConfig* cfg, bool reasoning_enabled) {
  if (!reasoning_enabled || cfg == nullptr || cfg->reasoning_mode() != "separate_channel" ||
      !cfg->reasoning_assembler()) {
    return {};
  }
  const auto& table = reasoning_assemblers();
  auto assembler = table.find(*cfg->reasoning_assembler());
  if (assembler == table.end()) return {};
  return {assembler->second(*cfg), cfg->schema_mode_when_reasoning()};
}

// Without a usable parameter the result is {"reasoning": {}}. That is still a non-empty object, so
// the caller treats the call as reasoning and applies the token floor.
Json assemble_deepseek_v4_reasoning(const cat::ModelConfig& cfg) {
  const auto& param = cfg.reasoning_param();
  Json copy = param && param->is_object() ? *param : Json::object();
  return Json{{"reasoning", copy}};
}

// Strict structured output.

namespace {

// Only the exact type "object" counts; a type list such as ["object", "null"] does not.
// strict_schema_form and unwrap_strict_reply must share this test, or a reply would be unwrapped
// that was never wrapped, or the reverse.
bool is_object_schema(const Json& schema) {
  return schema.is_object() && schema.value("type", Json()) == "object";
}

// The property schema that also admits null, for a property that may be left out.
Json nullable(Json schema) {
  // The schema is taken by value, so the edits below reach only this copy and the caller's schema
  // stays as written.
  if (!schema.is_object()) return schema;
  if (auto type = schema.find("type"); type != schema.end()) {
    if (type->is_string()) {
      *type = Json::array({*type, "null"});
    } else if (type->is_array() && std::find(type->begin(), type->end(), "null") == type->end()) {
      type->push_back("null");
    }
    // An enum restricts values independently of "type", so null must be listed in both:
    // {"type":"string","enum":["a","b"]} becomes type ["string","null"] with enum ["a","b",null].
    if (auto values = schema.find("enum"); values != schema.end() && values->is_array()) {
      values->push_back(nullptr);
    }
  } else if (auto branches = schema.find("anyOf"); branches != schema.end()) {
    // A union has no type of its own to widen, so null is admitted as one more branch.
    branches->push_back(Json{{"type", "null"}});
  }
  return schema;
}

Json strict_inner(const Json& schema) {
  // Returning non-objects unchanged lets the recursion take boolean schemas, as in
  // "additionalProperties": false.
  if (!schema.is_object()) return schema;
  Json out = Json::object();
  // "properties" and "required" are held back in this loop because they are rebuilt together
  // below; the remaining members are copied, converted or descended into.
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (it.key() == "const") {
      out["enum"] = Json::array({it.value()});
    } else if (it.key() == "items" || it.key() == "additionalProperties") {
      out[it.key()] = strict_inner(it.value());
    } else if (it.key() == "anyOf" && it.value().is_array()) {
      Json branches = Json::array();
      for (const Json& branch : it.value()) branches.push_back(strict_inner(branch));
      out["anyOf"] = std::move(branches);
    } else if (it.key() != "properties" && it.key() != "required") {
      out[it.key()] = it.value();
    }
  }
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return out;
  // Optionality is read from the original list, because the strict form lists every property as
  // required and would no longer show which ones may be left out.
  const Json required = schema.value("required", Json::array());
  Json strict_properties = Json::object();
  Json all = Json::array();
  for (auto it = properties->begin(); it != properties->end(); ++it) {
    // Conversion comes before widening, so a "const" is already an enum when null is added: an
    // optional {"type":"string","const":"x"} ends with enum ["x", null].
    Json property = strict_inner(it.value());
    const bool was_required = required.is_array() && std::find(required.begin(), required.end(),
                                                               it.key()) != required.end();
    strict_properties[it.key()] =
        was_required ? std::move(property) : nullable(std::move(property));
    // With properties a and b and only a required, the result requires both, and b is the one
    // passed through nullable.
    all.push_back(it.key());
  }
  out["properties"] = std::move(strict_properties);
  out["required"] = std::move(all);
  return out;
}

// Whether `value` can be a reply under the branch `schema`: each of its one-value properties
// ("const", or an "enum" of one) holds that value.
bool branch_fits(const Json& value, const Json& schema) {
  // Only objects can match, which suffices for choosing among object branches by a tag. With
  // branches whose "kind" is fixed to "a" and "b", the reply {"kind":"b","note":null} fails the
  // first and fits the second.
  if (!value.is_object() || !schema.is_object()) return false;
  auto properties = schema.find("properties");
  // A branch that names no properties sets no condition, so it accepts any object; such a branch
  // placed early wins over later ones.
  if (properties == schema.end() || !properties->is_object()) return true;
  for (auto it = properties->begin(); it != properties->end(); ++it) {
    const Json& property = it.value();
    if (!property.is_object()) continue;
    std::optional<Json> fixed;
    // The check runs on the caller's original schema, not the strict form, so a fixed value may
    // still be written as "const" as well as a one-value enum.
    if (auto c = property.find("const"); c != property.end()) fixed = *c;
    if (auto e = property.find("enum"); e != property.end() && e->is_array() && e->size() == 1) {
      fixed = (*e)[0];
    }
    if (!fixed) continue;
    auto member = value.find(it.key());
    // A missing tag rejects the branch just like a different one. Properties without a fixed value
    // are not compared at all.
    if (member == value.end() || *member != *fixed) return false;
  }
  return true;
}

// Removes, along `schema`, the null members that stand for optional properties left out.
void drop_stand_in_nulls(Json& value, const Json& schema) {
  // Walks the reply and the original schema side by side, editing the reply in place. Wherever the
  // schema gives no guidance, the value is left as it is.
  if (!schema.is_object()) return;
  if (auto branches = schema.find("anyOf"); branches != schema.end() && branches->is_array()) {
    for (const Json& branch : *branches) {
      if (branch_fits(value, branch)) return drop_stand_in_nulls(value, branch);
    }
    return;
  }
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (Json& item : value) drop_stand_in_nulls(item, *items);
    }
    return;
  }
  auto properties = schema.find("properties");
  if (!value.is_object() || properties == schema.end() || !properties->is_object()) return;
  const Json required = schema.value("required", Json::array());
  // The loop runs over the schema's properties and not the reply's members, so erasing a member
  // does not disturb the iteration, and reply members unknown to the schema stay.
  for (auto it = properties->begin(); it != properties->end(); ++it) {
    auto member = value.find(it.key());
    if (member == value.end()) continue;
    const bool was_required = required.is_array() && std::find(required.begin(), required.end(),
                                                               it.key()) != required.end();
    // For an optional property null always means "left out", even if its own schema allows null; a
    // required property keeps its null.
    if (member->is_null() && !was_required) {
      value.erase(member);
    } else {
      drop_stand_in_nulls(*member, it.value());
    }
  }
}

}  // namespace

// Converts first and wraps afterwards, so the content is strict at every level the conversion
// visits. A root {"type":"array"} becomes an object whose one required property "response" holds
// the array schema.
Json strict_schema_form(const Json& schema) {
  Json strict = strict_inner(schema);
  if (is_object_schema(schema)) return strict;
  const std::string key(STRICT_WRAPPER_KEY);
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"properties", {{key, std::move(strict)}}},
              {"required", Json::array({key})}};
}

std::string unwrap_strict_reply(const std::string& text, const Json& schema) {
  Json reply;
  try {
    reply = sup::parse_json(text);
  } catch (const std::exception&) {
    return text;  // no JSON: the caller judges the text as it is
  }
  if (is_object_schema(schema)) {
    // The copy shows whether anything was removed. If not, the original text is returned with its
    // own formatting; otherwise {"a":1,"b":null} with b optional is written anew without b.
    const Json sent = reply;
    drop_stand_in_nulls(reply, schema);
    return reply == sent ? text : sup::dumps(reply);
  }
  const std::string key(STRICT_WRAPPER_KEY);
  // Anything other than exactly one member under the wrapper key was not made in the wrapped form,
  // so the text goes back untouched.
  if (!reply.is_object() || reply.size() != 1 || !reply.contains(key)) return text;
  Json inner = std::move(reply[key]);
  // The schema describes the inner value, so unwrapping has to come before the nulls are removed.
  drop_stand_in_nulls(inner, schema);
  return sup::dumps(inner);
}

// The shared tool driver.

namespace {

// The response format of an output configuration {"format": {"type": "json_schema", "schema",
// "name"?}}; none for any other configuration.
std::optional<Json> response_format_of(const std::optional<Json>& output_config) {
  // A configuration of the wrong shape or another format type yields no response format and no
  // error. An absent or null name falls back to "findings_response".
  if (!output_config || !output_config->is_object()) return std::nullopt;
  auto fmt = output_config->find("format");
  if (fmt == output_config->end() || !fmt->is_object()) return std::nullopt;
  auto schema = fmt->find("schema");
  if (fmt->value("type", Json()) != "json_schema" || schema == fmt->end()) return std::nullopt;
  auto name = fmt->find("name");
  return Json{
      {"type", "json_schema"},
      {"json_schema",
       {{"name", name != fmt->end() && !name->is_null() ? *name : Json("findings_response")},
        {"strict", true},
        {"schema", strict_schema_form(*schema)}}}};
}

}  // namespace

CompletionResult openai_complete_with_tools(const ChatCompletionsConnection& sdk_client,
                                            const OpenAIDriver& driver, ToolConversation call) {
  // Settles every open choice before the loop starts: token limit, reasoning members, turn cap and
  // reply format. The caller's limit may be absent here; the knobs fill it in and request_limits
  // then adjusts it.
  const ModelKnobs knobs = apply_model_knobs(driver.model_cfg, call.options.max_tokens);
  ReasoningKnobs reasoning;
  // Two switches must agree: the driver's, which says whether this route supports reasoning with
  // tools, and the caller's own option.
  if (driver.model_cfg != nullptr && driver.reasoning) {
    reasoning = apply_reasoning_knobs(driver.model_cfg, call.options.reasoning_enabled);
  }
  // Reasoning is worked out first because its fields decide whether the token floor applies to
  // this conversation.
  request_limits(driver.model_cfg, knobs.max_tokens, call.options.temperature,
                 !reasoning.fields.empty())
      .settle(call);
  call.options.max_iterations = call.max_iterations();

  OpenAIRelayArgs relay;
  relay.model = driver.model;
  relay.provider_label = driver.provider_label;
  relay.metrics = driver.metrics;
  relay.tool_choice_first_turn = knobs.tool_choice_first_turn;
  relay.clock = driver.clock;
  relay.response_format = response_format_of(call.options.output_config);
  if (!reasoning.fields.empty()) relay.extra_body = reasoning.fields;
  // Some models accept only plain JSON mode while they reason; the override tells the loop so,
  // alongside the schema-based format.
  if (reasoning.schema_mode == "json_object") {
    relay.response_format_override = Json{{"type", "json_object"}};
  }
  // The deadline, the agent name and the output configuration are all read before `call` is moved
  // into the relay arguments; afterwards its contents are no longer dependable.
  const Deadline deadline = call.deadline();
  std::optional<std::string> waiting = call.options.agent_name;
  relay.call = std::move(call);

  // Fetched once and outside the retry, so a relay library that cannot be loaded fails the call
  // without waiting. Each attempt starts again from the same relay arguments.
  const RelayHooks hooks = relay_hooks();
  CompletionResult result =
      with_retry([&] { return hooks.openai(sdk_client, relay); }, driver.max_attempts, 60.0,
                 {driver.clock, deadline, TRANSIENT_MAX_ATTEMPTS, std::move(waiting)});
  // The strict form is this wire's affair: the caller gets the reply its own schema describes.
  if (relay.response_format && !relay.response_format_override) {
    // The nested lookups cannot miss: response_format is set only when this same configuration
    // held a format with a schema. Under an override the text stays as the loop returned it.
    result.text =
        unwrap_strict_reply(result.text, (*relay.call.options.output_config)["format"]["schema"]);
  }
  return result;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Clients.
// ---------------------------------------------------------------------------------------------

namespace {

ChatClientTraits openai_traits(const tuning::Tuning& config) {
  ChatClientTraits t;
  t.provider_tag = "openai";
  t.model = config.model;
  // An empty base address selects the public OpenAI service. Its trailing slash is trimmed before
  // the path is added, so a base ending in "/v1/" gives "/v1/chat/completions".
  const std::string base = config.base_url.empty() ? std::string(OPENAI_BASE_URL) : config.base_url;
  t.connection = {"openai",
                  sup::trim_slash(base) + "/chat/completions",
                  ChatCompletionsConnection::Auth::bearer,
                  {}};
  return t;
}

ChatClientTraits azure_traits(const tuning::Tuning& config) {
  ChatClientTraits t;
  t.provider_tag = "azure";
  // Azure addresses a deployment, not a model, so the deployment's name goes into the path as well
  // as the "model" member; the model name stands in when none is configured.
  t.model = config.azure_deployment.empty() ? config.model : config.azure_deployment;
  t.connection = {"azure",
                  sup::trim_slash(config.azure_endpoint) + "/openai/deployments/" +
                      path_segment(t.model) +
                      "/chat/completions?api-version=" + sup::url_encode(config.azure_api_version),
                  ChatCompletionsConnection::Auth::api_key_header,
                  {}};
  // complete_with_tools hands this flag to the driver, so tool conversations on Azure carry no
  // reasoning members even when the caller enables reasoning.
  t.reasoning_on_tool_path = false;
  // A cache key given by the caller is silently left out of the request body.
  t.sends_cache_key = false;
  return t;
}

ChatClientTraits openrouter_traits(const tuning::Tuning& config) {
  ChatClientTraits t;
  t.provider_tag = "openrouter";
  t.model = config.model;
  const std::string base =
      sup::env_nonempty(OPENROUTER_BASE_URL_ENV).value_or(std::string(OPENROUTER_BASE_URL));
  t.connection = {"openrouter",
                  sup::trim_slash(base) + "/chat/completions",
                  ChatCompletionsConnection::Auth::bearer,
                  {{"HTTP-Referer", std::string(OPENROUTER_REFERER)},
                   {"X-Title", std::string(OPENROUTER_TITLE)}}};
  // This switches on three things in single_shot: the reasoning members of the request, the
  // collection of reasoning details, and the warning about empty content.
  t.reasoning_on_single_shot = true;
  return t;
}

ChatClientTraits custom_traits(const tuning::Tuning& config) {
  ChatClientTraits t;
  t.provider_tag = "custom";
  t.model = config.model;
  t.connection = {"custom",
                  sup::trim_slash(config.base_url) + "/chat/completions",
                  ChatCompletionsConnection::Auth::bearer,
                  {}};
  return t;
}

// The text of a chat-completions message content: a text, null, or a list of text parts.
std::string content_text(const Json& message, std::string_view provider) {
  // A missing message or null content gives an empty text and no error, as a reply may
  // legitimately carry no text. Content of another type, such as a number, throws.
  if (!message.is_object()) return "";
  auto content = message.find("content");
  if (content == message.end() || content->is_null()) return "";
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string text;
    for (const auto& part : *content) {
      // Parts without a string "text" are skipped and the rest are joined without a separator:
      // "ab" and "cd" give "abcd".
      if (part.is_object() && part.value("text", Json()).is_string()) {
        text += part["text"].get<std::string>();
      }
    }
    return text;
  }
  throw ProviderResponseError(std::string(provider) + " returned a malformed message content",
                              std::string(provider));
}

// Returns a reference into `response`, so the caller must keep the response alive while using it.
// Only the first choice is ever read.
const Json& first_choice(const Json& response, const std::string& provider) {
  auto choices = response.find("choices");
  if (choices == response.end() || !choices->is_array() || choices->empty()) {
    throw ProviderResponseError(provider + " returned no choices", provider);
  }
  if (!(*choices)[0].is_object()) {
    throw ProviderResponseError(provider + " returned a malformed choice", provider);
  }
  return (*choices)[0];
}

ChatCompletionsConnection::Settings timed(ChatCompletionsConnection::Settings settings,
                                          const tuning::Tuning& config,
                                          const ClientOptions& options) {
  // The connection settings from the traits say where and how to send; the time-out and reply size
  // limit come from the configuration and client options and are laid over them here.
  settings.request_timeout_seconds = detail::request_timeout_seconds(config);
  settings.max_reply_bytes = options.max_reply_bytes;
  return settings;
}

std::optional<Json> optional_member(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  return *found;
}

}  // namespace

// Members initialise in the order the class declares them, not the order written here. client_
// reads traits_.connection, so traits_ must be declared before it, and options_, which moves from
// `options`, after it. The body's call to reasoning_assemblers makes a table that disagrees with
// the catalog fail at construction and not in the middle of a call.
OpenAICompatibleClient::OpenAICompatibleClient(const tuning::Tuning& config, MetricsPtr metrics,
                                               ClientOptions options, ChatClientTraits traits,
                                               const std::string& catalog_model)
    : traits_(std::move(traits)),
      max_attempts_(config.retry_on_rate_limit ? 3 : 1),
      client_(config.resolve_api_key(), timed(traits_.connection, config, options)),
      metrics_(metrics ? std::move(metrics)
                       : std::make_shared<praxo::core::metrics::NullMetricsCollector>()),
      model_cfg_(detail::client_model_config(catalog_model, config.ai_max_tokens)),
      options_(std::move(options)) {
  (void)detail::reasoning_assemblers();
}

OpenAICompatibleClient::~OpenAICompatibleClient() = default;

void OpenAICompatibleClient::set_run_budget(const sup::RunBudget& budget) {
  options_.budget = budget;
}

CompletionResult OpenAICompatibleClient::complete(const Json& messages,
                                                  const CompleteOptions& options) {
  // One deadline for the whole call: no wait between attempts ends after it, and each attempt
  // gets only what is left of it.
  const std::shared_ptr<sup::Clock> clock = options_.clock ? options_.clock : sup::system_clock();
  // The request time-out bounds the whole call, retries included, and not each attempt: with 120 s
  // configured and no other bound, two attempts and the wait between them share those 120 s.
  const Deadline deadline =
      detail::call_deadline(*clock, detail::within_budget(options_.budget, options.deadline),
                            client_.settings().request_timeout_seconds);
  return detail::with_retry(
      [&] {
        // Evaluated anew on each attempt; once nothing is left, time_left throws a time-out and no
        // request is sent.
        return single_shot(messages, options,
                           detail::time_left(*clock, deadline, traits_.provider_tag));
      },
      max_attempts_, 60.0, {options_.clock, deadline, TRANSIENT_MAX_ATTEMPTS, options.agent_name});
}

// Makes one attempt: converts the messages, settles the limits, sends the request, then reads
// usage before the text. A malformed usage object therefore fails the attempt before the choices
// are looked at.
CompletionResult OpenAICompatibleClient::single_shot(const Json& messages,
                                                     const CompleteOptions& options,
                                                     double timeout_seconds) {
  const std::string& tag = traits_.provider_tag;
  Json body = {{"model", traits_.model}, {"messages", openai_messages(messages, options.system)}};
  detail::ReasoningKnobs knobs;
  if (traits_.reasoning_on_single_shot) {
    knobs = detail::apply_reasoning_knobs(model_cfg_.get(), options.reasoning_enabled);
  }
  // Non-empty reasoning fields mark the call as one that reasons, which raises a small token limit
  // to the floor, so the knobs have to be known first.
  const detail::RequestLimits limits = detail::request_limits(
      model_cfg_.get(), options.max_tokens, options.temperature, !knobs.fields.empty());
  limits.apply(body);
  if (options.cache_key && traits_.sends_cache_key) body["prompt_cache_key"] = *options.cache_key;
  // These members are written after the limits, so a reasoning field with the same name as an
  // earlier member replaces it.
  for (auto it = knobs.fields.begin(); it != knobs.fields.end(); ++it) body[it.key()] = it.value();
  if (knobs.schema_mode == "json_object") body["response_format"] = {{"type", "json_object"}};

  const Json response = client_.create_chat_completion(body, timeout_seconds);
  const TokenUsage usage = build_openai_token_usage(optional_member(response, "usage"), tag);
  Log::ilbra().debug("[" + tag + "] cached=%s prompt=%s completion=%s",
                     usage.cache_read_input_tokens, usage.input_tokens, usage.output_tokens);

  const Json& choice = first_choice(response, tag);
  // A choice without "message" gives null here, which content_text turns into an empty text.
  const Json message = choice.value("message", Json());
  CompletionResult result{content_text(message, tag), usage, std::nullopt};
  // A cut reply is reported but still returned, so the caller may receive incomplete text or JSON.
  // The number is the limit sent after floor and cap.
  if (choice.value("finish_reason", Json()) == "length") {
    detail::report_cut_reply(tag, options.agent_name, "finish_reason=length", limits.max_tokens);
  }
  // Clients without single-shot reasoning stop here, so their results carry no reasoning details
  // and blank text raises no warning.
  if (!traits_.reasoning_on_single_shot) return result;

  if (message.is_object()) {
    auto details = message.find("reasoning_details");
    if (details != message.end() && details->is_array()) result.reasoning_details = *details;
  }
  // A reasoning model can spend its whole allowance before writing an answer. The warning sets the
  // finish reason beside the token count to show this; the blank result is returned all the same.
  if (is_blank(result.text)) {
    const Json reason = choice.value("finish_reason", Json());
    // Null and 0 are kept apart: null means the reply had no list of reasoning details, 0 that the
    // list was empty.
    const Json details_len = result.reasoning_details
                                 ? Json(static_cast<int64_t>(result.reasoning_details->size()))
                                 : Json(nullptr);
    Log::ilbra().warning(
        "[openrouter] empty content — finish_reason=%s content_len=%d completion_tokens=%s "
        "reasoning_details_len=%s",
        reason.is_null() ? Json("?") : reason, static_cast<int64_t>(sup::utf8::length(result.text)),
        usage.output_tokens, details_len);
  }
  return result;
}

CompletionResult OpenAICompatibleClient::complete_with_tools(const Json& messages,
                                                             const Json& tools,
                                                             const ToolHandlers& tool_handlers,
                                                             const ToolCallOptions& options) {
  // The driver borrows the catalog entry as a raw pointer. It stays valid because model_cfg_ owns
  // a share of the entry and the conversation finishes before this method returns.
  detail::OpenAIDriver driver{traits_.model, traits_.provider_tag, max_attempts_,
                              metrics_,      model_cfg_.get(),     traits_.reasoning_on_tool_path,
                              options_.clock};
  ToolConversation call{messages, tools, tool_handlers, options};
  // The tighter deadline goes into the copied options, so the caller's own options are unchanged
  // and the driver sees one already held to the run budget.
  call.options.deadline = detail::within_budget(options_.budget, options.deadline);
  return detail::openai_complete_with_tools(client_, driver, std::move(call));
}

OpenAIConduit::OpenAIConduit(const tuning::Tuning& config, MetricsPtr metrics,
                             ClientOptions options)
    : OpenAICompatibleClient(config, std::move(metrics), std::move(options), openai_traits(config),
                             config.model) {}
OpenAIConduit::~OpenAIConduit() = default;

// The catalog is searched by the configured model and not by the deployment name, which is free
// text. A deployment called "prod-chat" thus still gets the limits of the model behind it.
AzureOpenAIConduit::AzureOpenAIConduit(const tuning::Tuning& config, MetricsPtr metrics,
                                       ClientOptions options)
    : OpenAICompatibleClient(config, std::move(metrics), std::move(options), azure_traits(config),
                             config.model) {}
AzureOpenAIConduit::~AzureOpenAIConduit() = default;

OpenRouterClient::OpenRouterClient(const tuning::Tuning& config, MetricsPtr metrics,
                                   ClientOptions options)
    : OpenAICompatibleClient(config, std::move(metrics), std::move(options),
                             openrouter_traits(config), config.model) {}
OpenRouterClient::~OpenRouterClient() = default;

CustomGatewayClient::CustomGatewayClient(const tuning::Tuning& config, MetricsPtr metrics,
                                         ClientOptions options)
    : OpenAICompatibleClient(config, std::move(metrics), std::move(options), custom_traits(config),
                             config.model) {}
CustomGatewayClient::~CustomGatewayClient() = default;

}  // namespace praxo::core::conduit
