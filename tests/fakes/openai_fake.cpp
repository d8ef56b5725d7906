#include "tests/fakes/openai_fake.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace praxo::testing {

namespace sup = praxo::support;

namespace {

ScriptedResponse answer(int status, std::string body, HeaderList headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

ScriptedResponse with_delay(ScriptedResponse r, std::chrono::milliseconds delay) {
  r.delay = delay;
  return r;
}

ScriptedResponse cut_answer() {
  ScriptedResponse r;
  r.cut_connection = true;
  return r;
}

}  // namespace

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

ScriptedResponse ok(const Json& body) { return answer(200, sup::dumps(body)); }

ScriptedResponse rate_limited(HeaderList headers, const std::string& message) {
  return answer(429, sup::dumps(error_body(message, "requests", "rate_limit_exceeded")),
                std::move(headers));
}

ScriptedResponse status(int status, const std::string& message, const std::string& type) {
  return answer(status, sup::dumps(error_body(message, type)));
}

ScriptedResponse malformed() {
  return answer(200,
                R"({"id": "chatcmpl-123", "object": "chat.completion", "choices": [{"index": 0,)"
                R"( "message": {"role": "assistant", "content": "Hello there",}, )"
                R"("finish_reason": "stop"}]})");
}

ScriptedResponse truncated() {
  std::string body = sup::dumps(completion(text_message("a reply cut short")));
  return answer(200, body.substr(0, body.size() / 2));
}

ScriptedResponse empty_body() { return answer(200, ""); }

ScriptedResponse slow(const Json& body, std::chrono::milliseconds delay) {
  return with_delay(answer(200, sup::dumps(body)), delay);
}

ScriptedResponse cut() { return cut_answer(); }

}  // namespace openai_wire

struct OpenAIFake::State {
  mutable std::mutex lock;
  std::deque<Script> queue;
  std::optional<std::string> api_key;
};

namespace {

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

support::Json decode(const std::string& body) {
  try {
    return support::parse_json(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

OpenAIFake::OpenAIFake()
    : state_(std::make_shared<State>()), server_(std::make_unique<FakeHttpServer>()) {
  std::weak_ptr<State> weak = state_;
  server_->on_prefix("POST", "/", [weak](const RecordedRequest& request) -> ScriptedResponse {
    auto state = weak.lock();
    if (!state || !ends_with(request.path, "/chat/completions")) {
      return answer(404, R"({"error": {"message": "no such route"}})");
    }
    Script script;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->api_key) {
        const std::string bearer = "Bearer " + *state->api_key;
        if (request.header("authorization") != bearer &&
            request.header("api-key") != *state->api_key) {
          return openai_wire::status(401, "Incorrect API key provided.", "invalid_request_error");
        }
      }
      if (state->queue.empty()) {
        return openai_wire::status(500, "the fake has no scripted answer");
      }
      script = state->queue.front();
      if (state->queue.size() > 1) state->queue.pop_front();
    }
    return script(request, decode(request.body));
  });
}

OpenAIFake::~OpenAIFake() = default;

std::string OpenAIFake::base_url() const { return server_->base_url() + "/v1"; }
std::string OpenAIFake::server_url() const { return server_->base_url(); }

void OpenAIFake::push(ScriptedResponse response) {
  push([response](const RecordedRequest&, const Json&) { return response; });
}

void OpenAIFake::push(Script script) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->queue.push_back(std::move(script));
}

void OpenAIFake::reply(const Json& completion) { push(openai_wire::ok(completion)); }

void OpenAIFake::reply_text(const std::string& content, const Json& usage) {
  reply(openai_wire::completion(openai_wire::text_message(content), "stop", usage));
}

void OpenAIFake::reset() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->queue.clear();
  }
  server_->clear_requests();
}

void OpenAIFake::expect_api_key(std::string key) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->api_key = std::move(key);
}

std::vector<RecordedRequest> OpenAIFake::requests() const { return server_->requests(); }

std::vector<support::Json> OpenAIFake::bodies() const {
  std::vector<Json> out;
  for (const auto& r : server_->requests()) {
    if (r.method == "POST" && ends_with(r.path, "/chat/completions")) out.push_back(decode(r.body));
  }
  return out;
}

support::Json OpenAIFake::last_body() const {
  auto all = bodies();
  return all.empty() ? Json(nullptr) : all.back();
}

std::size_t OpenAIFake::count() const { return bodies().size(); }

FakeHttpServer& OpenAIFake::server() { return *server_; }

}  // namespace praxo::testing
