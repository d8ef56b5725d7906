#include "tests/fakes/openai_fake.hpp"

#include <utility>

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

}  // namespace openai_wire

OpenAIFake::OpenAIFake()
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
      }) {}

OpenAIFake::~OpenAIFake() = default;

std::string OpenAIFake::base_url() const { return server().base_url() + "/v1"; }
std::string OpenAIFake::server_url() const { return server().base_url(); }

void OpenAIFake::reply(const Json& completion) { push(openai_wire::ok(completion)); }

void OpenAIFake::reply_text(const std::string& content, const Json& usage) {
  reply(openai_wire::completion(openai_wire::text_message(content), "stop", usage));
}

}  // namespace praxo::testing
