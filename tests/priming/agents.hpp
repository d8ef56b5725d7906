// Agents for the priming tests: a definition and a name, nothing that runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "praxo_core/core/roster.hpp"

namespace praxo::testing {

class PromptAgent : public praxo::core::roster::AgentProtocol {
 public:
  PromptAgent(std::string name, std::string prompt, std::string expertise = "",
              bool has_definition = true)
      : name_(std::move(name)), has_definition_(has_definition) {
    def_.name = name_;
    def_.system_prompt = std::move(prompt);
    def_.expertise = std::move(expertise);
  }
  const std::string& name() const override { return name_; }
  praxo::core::roster::AgentDefinition* definition() const override {
    return has_definition_ ? &def_ : nullptr;
  }
  praxo::core::roster::AgentOutcome analyse(const std::vector<praxo::core::models::FileChange>&,
                                            const praxo::core::prescan::PrescanResult*,
                                            std::optional<double>) override {
    return std::monostate{};
  }
  const std::string& prompt() const { return def_.system_prompt; }

 private:
  std::string name_;
  bool has_definition_;
  mutable praxo::core::roster::AgentDefinition def_;
};

using PromptAgents = std::vector<std::shared_ptr<PromptAgent>>;

}  // namespace praxo::testing
