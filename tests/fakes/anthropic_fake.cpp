#include "tests/fakes/anthropic_fake.hpp"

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

namespace anthropic_wire {

Json usage(int64_t input_tokens, int64_t output_tokens, int64_t cache_creation_input_tokens,
           int64_t cache_read_input_tokens) {
  return {{"cache_creation_input_tokens", cache_creation_input_tokens},
          {"cache_read_input_tokens", cache_read_input_tokens},
          {"input_tokens", input_tokens},
          {"output_tokens", output_tokens},
          {"service_tier", "standard"}};
}

Json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

Json tool_use_block(const std::string& id, const std::string& name, const Json& input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

Json thinking_block(const std::string& thinking) {
  return {{"type", "thinking"}, {"thinking", thinking}, {"signature", "EskFCkYIBhgCKkBWb6bE"}};
}

Json message(const Json& content, const std::string& stop_reason, std::optional<Json> usage,
             const std::string& model) {
  Json m = {{"id", "msg_013P9c4TAXU7k4zbswpYAQkV"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", model},
            {"content", content},
            {"stop_reason", stop_reason},
            {"stop_sequence", nullptr}};
  if (usage) m["usage"] = *usage;
  return m;
}

Json error_body(const std::string& type, const std::string& message) {
  return {{"type", "error"},
          {"error", {{"type", type}, {"message", message}}},
          {"request_id", "req_011CSHoEeqs5C35K2UUqR7Fy"}};
}

ScriptedResponse ok(const Json& body) { return answer(200, sup::dumps(body)); }

ScriptedResponse rate_limited(HeaderList headers, const std::string& message) {
  return answer(429, sup::dumps(error_body("rate_limit_error", message)), std::move(headers));
}

ScriptedResponse server_error() {
  return status(500, "api_error", "An unexpected error has occurred internal to the service.");
}

ScriptedResponse overloaded() { return status(529, "overloaded_error", "Overloaded"); }

ScriptedResponse status(int status, const std::string& type, const std::string& message) {
  return answer(status, sup::dumps(error_body(type, message)));
}

ScriptedResponse malformed() {
  return answer(200, R"({"id": "msg_01", "type": "message", "content": [{"type": "text", )"
                     R"("text": "hi",}], "stop_reason": "end_turn"})");
}

ScriptedResponse truncated() {
  std::string body = sup::dumps(message(Json::array({text_block("a reply cut short")})));
  return answer(200, body.substr(0, body.size() / 2));
}

ScriptedResponse empty_body() { return answer(200, ""); }

ScriptedResponse slow(const Json& body, std::chrono::milliseconds delay) {
  return with_delay(answer(200, sup::dumps(body)), delay);
}

ScriptedResponse cut() { return cut_answer(); }

}  // namespace anthropic_wire

struct AnthropicFake::State {
  mutable std::mutex lock;
  std::deque<Script> queue;
  std::optional<std::string> api_key;
};

namespace {

constexpr const char* MESSAGES_PATH = "/v1/messages";

support::Json decode(const std::string& body) {
  try {
    return support::parse_json(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

AnthropicFake::AnthropicFake()
    : state_(std::make_shared<State>()), server_(std::make_unique<FakeHttpServer>()) {
  std::weak_ptr<State> weak = state_;
  server_->on("POST", MESSAGES_PATH, [weak](const RecordedRequest& request) -> ScriptedResponse {
    auto state = weak.lock();
    if (!state) return answer(500, "{}");
    Script script;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->api_key && request.header("x-api-key") != *state->api_key) {
        return anthropic_wire::status(401, "authentication_error", "invalid x-api-key");
      }
      if (state->queue.empty()) {
        return anthropic_wire::status(500, "api_error", "the fake has no scripted answer");
      }
      script = state->queue.front();
      if (state->queue.size() > 1) state->queue.pop_front();
    }
    return script(request, decode(request.body));
  });
}

AnthropicFake::~AnthropicFake() = default;

std::string AnthropicFake::base_url() const { return server_->base_url(); }

void AnthropicFake::push(ScriptedResponse response) {
  push([response](const RecordedRequest&, const Json&) { return response; });
}

void AnthropicFake::push(Script script) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->queue.push_back(std::move(script));
}

void AnthropicFake::reply(const Json& message) { push(anthropic_wire::ok(message)); }

void AnthropicFake::reply_text(const std::string& text, const Json& usage) {
  reply(
      anthropic_wire::message(Json::array({anthropic_wire::text_block(text)}), "end_turn", usage));
}

void AnthropicFake::reset() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->queue.clear();
  }
  server_->clear_requests();
}

void AnthropicFake::expect_api_key(std::string key) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->api_key = std::move(key);
}

std::vector<RecordedRequest> AnthropicFake::requests() const { return server_->requests(); }

std::vector<support::Json> AnthropicFake::bodies() const {
  std::vector<Json> out;
  for (const auto& r : server_->requests()) {
    if (r.method == "POST" && r.path == MESSAGES_PATH) out.push_back(decode(r.body));
  }
  return out;
}

support::Json AnthropicFake::last_body() const {
  auto all = bodies();
  return all.empty() ? Json(nullptr) : all.back();
}

std::size_t AnthropicFake::count() const { return bodies().size(); }

FakeHttpServer& AnthropicFake::server() { return *server_; }

}  // namespace praxo::testing
