// A loopback stand-in for the chat-completions interface (OpenAI, Azure OpenAI, OpenRouter,
// gateways): every POST whose path ends in "/chat/completions" takes the next scripted answer
// (the last one repeats), every request is recorded. Like the real service it first refuses,
// with 400 and the service's own error text, a request it would not take (openai_wire::refusal).
// Builders make the wire's reply shapes and faults (429 with retry-after, 5xx, malformed or empty
// bodies, slow answers, cut connections).
//
//   praxo::testing::OpenAIFake fake;
//   fake.push(openai_wire::ok(openai_wire::completion(openai_wire::text_message("hi"))));
//   config.base_url = fake.base_url();              // "http://127.0.0.1:<port>/v1"
//   ... client.complete(...) ...
//   EXPECT_EQ(fake.last_body()["model"], "gpt-4o");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/support/json.hpp"
#include "tests/fakes/http_fake.hpp"
#include "tests/fakes/scripted_api_fake.hpp"

namespace praxo::testing {

namespace openai_wire {

using Json = praxo::support::Json;

// {"prompt_tokens", "completion_tokens", "total_tokens"[, "prompt_tokens_details":
// {"cached_tokens"}]}.
[[nodiscard]] Json usage(int64_t prompt_tokens, int64_t completion_tokens,
                         std::optional<int64_t> cached_tokens = std::nullopt);
// An assistant message; content none is sent as null.
[[nodiscard]] Json text_message(std::optional<std::string> content);
// One entry of "tool_calls": {"id", "type": "function", "function": {"name", "arguments"}}.
[[nodiscard]] Json tool_call(const std::string& id, const std::string& name,
                             const std::string& arguments);
// An assistant message carrying tool calls (content null unless given).
[[nodiscard]] Json tool_calls_message(const Json& tool_calls,
                                      std::optional<std::string> content = std::nullopt);
// A chat.completion object with one choice; usage none leaves the member out.
[[nodiscard]] Json completion(const Json& message, const std::string& finish_reason = "stop",
                              std::optional<Json> usage = openai_wire::usage(10, 5),
                              const std::string& model = "gpt-4o-mini");
// {"error": {"message", "type", "param": null, "code"}}.
[[nodiscard]] Json error_body(const std::string& message, const std::string& type,
                              const std::optional<std::string>& code = std::nullopt);

// Scripted answers.
[[nodiscard]] ScriptedResponse ok(const Json& body);
// 429 with the given headers (e.g. {"retry-after", "7"}, {"x-ratelimit-reset-tokens", "12"}).
[[nodiscard]] ScriptedResponse rate_limited(
    HeaderList headers = {},
    const std::string& message = "Rate limit reached for requests. Please try again later.");
// The date form of retry-after, which the policy does not read as a number of seconds.
inline constexpr const char* HTTP_DATE = "Wed, 21 Oct 2015 07:28:00 GMT";
[[nodiscard]] ScriptedResponse status(int status, const std::string& message,
                                      const std::string& type = "server_error");
// 200 with a body that is not JSON (a trailing comma, as in a broken official example).
[[nodiscard]] ScriptedResponse malformed();
// 200 with JSON cut in the middle.
[[nodiscard]] ScriptedResponse truncated();
// 200 with no body at all.
[[nodiscard]] ScriptedResponse empty_body();
[[nodiscard]] ScriptedResponse slow(const Json& body, std::chrono::milliseconds delay);
// The socket closes without an answer.
[[nodiscard]] ScriptedResponse cut();

// The 400 the real service answers for a request it does not take, or none. Rules: a model's
// output cap on "max_tokens", reasoning models refusing "max_tokens" and a temperature other than
// 1, the strict-schema rules of "response_format" and of tools marked "strict", and a Claude
// model refusing a history of tool calls in a request that defines no tools.
[[nodiscard]] std::optional<ScriptedResponse> refusal(const Json& body);

// What Azure adds for a deployment of `model` called with `api_version`: the model's oldest
// interface version, and the request members Azure does not take ("prompt_cache_key").
[[nodiscard]] std::optional<ScriptedResponse> azure_refusal(const std::string& model,
                                                            const std::string& api_version,
                                                            const Json& body);

// A reasoning call: a model that reasons before it answers, or a request that asks for reasoning
// ("reasoning" with an effort, a token budget or enabled).
[[nodiscard]] bool reasons(const std::string& model, const Json& body);

// A call in a thinking mode that returns its reasoning on the reply's message: a request that
// asks for reasoning and does not exclude it from the reply ("reasoning"), or a DeepSeek model
// called by its own name, which thinks unless the request turns thinking off.
[[nodiscard]] bool thinks(const std::string& model, const Json& body);

// A 200 completion as a reasoning call makes it: `reasoning_tokens` spent before the answer out
// of the request's token limit. When the answer no longer fits, the reply is cut: content "",
// no tool calls, finish_reason "length".
[[nodiscard]] ScriptedResponse spend_reasoning(const Json& body, ScriptedResponse answer,
                                               int64_t reasoning_tokens);

}  // namespace openai_wire

class OpenAIFake : public ScriptedApiFake {
 public:
  // Reasoning tokens a reasoning call spends on a review-sized prompt before it answers.
  static constexpr int64_t REASONING_TOKENS = 7000;

  OpenAIFake();
  ~OpenAIFake() override;

  // An Azure deployment `name` serving `model`; a deployment not named here serves the model of
  // its own name.
  void deploy(const std::string& name, const std::string& model);
  void set_reasoning_tokens(int64_t tokens);

  // "<server>/v1": the base address of an OpenAI-style client.
  [[nodiscard]] std::string base_url() const;
  // "<server>": the endpoint of an Azure-style client.
  [[nodiscard]] std::string server_url() const;

  // Shorthands for a 200 answer.
  void reply(const Json& completion);
  void reply_text(const std::string& content, const Json& usage = openai_wire::usage(10, 5));

 private:
  struct Rules;
  explicit OpenAIFake(std::shared_ptr<Rules> rules);
  std::shared_ptr<Rules> rules_;
};

}  // namespace praxo::testing
