// In-process provider clients that record each request and answer from a script: one with the
// single-shot operation only, one that also holds tool-use conversations.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "praxo_core/core/conduit.hpp"

namespace praxo::testing {

namespace conduit = praxo::core::conduit;

// Stands in for a model provider in tests: each request is recorded, then answered from a fixed
// list of replies. `FakeToolConduit` wraps a `FakeConduit`, so single-shot and tool-use requests
// draw on the same script and the same reply counter. Single-shot requests are recorded in the
// inner fake and tool-use requests in the outer one, each list under its own mutex.
struct RecordedCall {
  conduit::Json messages;
  // The two fakes fill exactly one of `single` and `tools`, which tells the kinds of request
  // apart.
  std::optional<conduit::CompleteOptions> single;
  std::optional<conduit::ToolCallOptions> tools;
  conduit::Json tool_definitions;
  std::vector<std::string> handler_names;
};

// Replies in order (the last one repeats); a reply that is thrown is given by `raise`.
class FakeConduit : public conduit::Conduit {
 public:
  explicit FakeConduit(std::vector<std::string> replies = {""}) : replies_(std::move(replies)) {}
  conduit::CompletionResult complete(const conduit::Json& messages,
                                     const conduit::CompleteOptions& options = {}) override {
    record({messages, options, std::nullopt, nullptr, {}});
    return answer();
  }
  std::function<void()> raise;
  // The next scripted answer, without recording a call.
  conduit::CompletionResult answer() {
    // Runs before the lock and the counter, so a throwing hook uses up no reply and may itself
    // read `calls()`. The request is already recorded by then, so failed requests are listed too.
    if (raise) raise();
    std::lock_guard<std::mutex> guard(lock_);
    // Stays on the last reply once the script runs out: {"a", "b"} answers a, b, b. The script
    // needs at least one entry, since size() - 1 wraps around on an empty list.
    const std::size_t index = std::min(next_++, replies_.size() - 1);
    return {.text = replies_[index]};
  }
  [[nodiscard]] std::vector<RecordedCall> calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

 protected:
  void record(RecordedCall call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(std::move(call));
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> replies_;
  std::size_t next_ = 0;
  std::vector<RecordedCall> calls_;
};

class FakeToolConduit : public conduit::ToolConduit {
 public:
  explicit FakeToolConduit(std::vector<std::string> replies = {""}) : inner_(std::move(replies)) {}
  conduit::CompletionResult complete(const conduit::Json& messages,
                                     const conduit::CompleteOptions& options = {}) override {
    return inner_.complete(messages, options);
  }
  conduit::CompletionResult complete_with_tools(const conduit::Json& messages,
                                                const conduit::Json& tools,
                                                const conduit::ToolHandlers& handlers,
                                                const conduit::ToolCallOptions& options) override {
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers) names.push_back(name);
    {
      // The inner scope releases the mutex before the answer is fetched, so a `raise` hook can
      // call `tool_calls()` without a deadlock.
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back({messages, std::nullopt, options, tools, names});
      last_handlers_ = handlers;
    }
    return inner_.answer();
  }
  [[nodiscard]] std::vector<RecordedCall> tool_calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  [[nodiscard]] conduit::ToolHandlers last_handlers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return last_handlers_;
  }
  // Gives tests access to the `raise` hook, which acts on both operations, and to the single-shot
  // requests, which `tool_calls()` leaves out.
  FakeConduit& inner() { return inner_; }

 private:
  FakeConduit inner_;
  mutable std::mutex lock_;
  std::vector<RecordedCall> calls_;
  conduit::ToolHandlers last_handlers_;
};

}  // namespace praxo::testing
