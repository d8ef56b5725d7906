// The per-model catalog: one immutable ModelConfig per model id, read from catalog.yml beside
// this module, overlaid with a project's `models` section, and the start-up gate that refuses an
// unknown or inconsistent model. Every failure throws ModelRegistryError (a std::invalid_argument)
// with a message naming the model and the rule; nothing is logged or cached.
//
//   Registry reg = load_builtin_registry();
//   ModelConfigPtr m = validate_selected_model(reg, "deepseek/deepseek-v4-pro");
//   m->max_tokens_default();
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/yaml.hpp"

namespace praxo::core::catalog {

using Json = praxo::support::Json;

// Raised when the selected model is missing or fails the gate.
class ModelRegistryError : public praxo::support::ConfigurationError {
 public:
  using ConfigurationError::ConfigurationError;
  ~ModelRegistryError() override;
};

// The closed value sets knobs are checked against (sorted where a message lists them).
extern const std::set<std::string> KNOWN_KEYS;
extern const std::set<std::string> VALID_TIERS;
extern const std::set<std::string> VALID_REASONING_MODES;
extern const std::set<std::string> VALID_SCHEMA_MODES_WHEN_REASONING;
extern const std::set<std::string> VALID_REASONING_ASSEMBLERS;
extern const std::set<std::string> REASONING_CAPABLE_PROVIDERS;

// The knobs of one model. No field can change after construction: accessors only, and `extras`
// is the record's own copy, reachable read-only. Records are shared as ModelConfigPtr.
class ModelConfig {
 public:
  // Throws std::invalid_argument when `extras` is not a mapping (null included). The knobs are
  // not checked here: detail::config_from_mapping does that for catalog entries.
  ModelConfig(std::string model_id, std::string provider, std::string schema_mode,
              bool schema_strict, std::string tool_choice_first_turn, int64_t max_tokens_default,
              std::string tier, Json extras = Json::object(),
              std::optional<std::string> reasoning_assembler = std::nullopt,
              std::string reasoning_mode = "none",
              std::optional<Json> reasoning_param = std::nullopt,
              std::optional<std::string> schema_mode_when_reasoning = std::nullopt);

  [[nodiscard]] const std::string& model_id() const { return model_id_; }
  [[nodiscard]] const std::string& provider() const { return provider_; }
  [[nodiscard]] const std::string& schema_mode() const { return schema_mode_; }
  [[nodiscard]] bool schema_strict() const { return schema_strict_; }
  [[nodiscard]] const std::string& tool_choice_first_turn() const {
    return tool_choice_first_turn_;
  }
  [[nodiscard]] int64_t max_tokens_default() const { return max_tokens_default_; }
  [[nodiscard]] const std::string& tier() const { return tier_; }
  // Knobs this release does not read, in the entry's order.
  [[nodiscard]] const Json& extras() const { return extras_; }
  [[nodiscard]] const std::optional<std::string>& reasoning_assembler() const {
    return reasoning_assembler_;
  }
  [[nodiscard]] const std::string& reasoning_mode() const { return reasoning_mode_; }
  // A non-empty mapping of request parameters for the reasoning assembler, or nullopt.
  [[nodiscard]] const std::optional<Json>& reasoning_param() const { return reasoning_param_; }
  [[nodiscard]] const std::optional<std::string>& schema_mode_when_reasoning() const {
    return schema_mode_when_reasoning_;
  }

  // Limits of the provider's own, kept among the extras so that older readers pass them by:
  // the most tokens one reply may have ("max_output_tokens"; none when the catalog does not
  // say), the request member that carries the token limit ("token_limit_param": "max_tokens",
  // or "max_completion_tokens" for models that reason before they answer), and the one
  // temperature the model runs at ("fixed_temperature"; none when any may be asked for).
  // A value of the wrong kind counts as not given.
  [[nodiscard]] std::optional<int64_t> max_output_tokens() const;
  [[nodiscard]] std::string token_limit_param() const;
  [[nodiscard]] std::optional<double> fixed_temperature() const;

  bool operator==(const ModelConfig&) const = default;

  // The twelve fields under their names, in declaration order; extras as a plain mapping,
  // unset optionals as null.
  [[nodiscard]] Json state() const;
  // Rebuilds a record from state(); a missing "extras" is an empty mapping. Throws
  // std::invalid_argument for a state that lacks a required field or has a null extras.
  [[nodiscard]] static ModelConfig from_state(const Json& state);

 private:
  std::string model_id_;
  std::string provider_;
  std::string schema_mode_;
  bool schema_strict_;
  std::string tool_choice_first_turn_;
  int64_t max_tokens_default_;
  std::string tier_;
  Json extras_;
  std::optional<std::string> reasoning_assembler_;
  std::string reasoning_mode_;
  std::optional<Json> reasoning_param_;
  std::optional<std::string> schema_mode_when_reasoning_;
};

using ModelConfigPtr = std::shared_ptr<const ModelConfig>;
// Model id -> record. A merged registry shares the records of ids the project did not touch.
using Registry = std::map<std::string, ModelConfigPtr>;

// The catalog file beside this module's library (found from the library, never the cwd).
[[nodiscard]] std::filesystem::path builtin_registry_path();

// Reads catalog.yml anew on every call. Entries without `tier` are "supported".
[[nodiscard]] Registry load_builtin_registry();
// Same, from another file (tests, tools).
[[nodiscard]] Registry load_registry_file(const std::filesystem::path& path);

// Where a mapping stood in the YAML file it was loaded from: the file's keys that were not text
// and the JSON pointer of the mapping. Rules that depend on a key's kind in the file (an integer
// key inside reasoning_param, a numeric model id in a message) look there; without it every key
// counts as text.
struct KeyOrigin {
  const praxo::support::YamlKeyKinds* kinds = nullptr;
  std::string pointer;
  [[nodiscard]] KeyOrigin below(std::string_view key) const;
  // The key's value as written, when it was not text.
  [[nodiscard]] const Json* typed_key(std::string_view key) const;
};

// A new registry: `builtin` with the project's `models` mapping laid over it. Knobs an entry
// gives replace the built-in ones; new ids default to tier "unsupported". `builtin` is unchanged.
// `origin` is where `user_models` stood in .praxo.yml.
[[nodiscard]] Registry merge_user_overrides(const Registry& builtin, const Json& user_models,
                                            const KeyOrigin& origin = {});

// The record stored under `selected_model_id`, or ModelRegistryError naming the broken rule.
[[nodiscard]] ModelConfigPtr validate_selected_model(const Registry& registry,
                                                     std::string_view selected_model_id);

// The model a provider runs when only the provider is named: the id of its entry marked
// `provider_default: true` (the first such id in order); none when the catalog marks none (a
// deployment or a gateway names its own model).
[[nodiscard]] std::optional<std::string> provider_default(const Registry& registry,
                                                          std::string_view provider);

namespace detail {
// One raw knob mapping -> record. `default_tier` applies when neither `raw` nor `base` names a
// tier; `base` fills every knob `raw` leaves out or gives as null. Bad knobs throw
// ModelRegistryError; a max_tokens_default that is no integer throws std::invalid_argument.
[[nodiscard]] ModelConfig config_from_mapping(std::string_view model_id, const Json& raw,
                                              std::string_view default_tier,
                                              const ModelConfig* base = nullptr,
                                              const KeyOrigin& origin = {});
// Checks that `payload` is a tree of JSON-like values under text keys; `origin` is where
// `payload` stood in its file.
void validate_reasoning_param_shape(std::string_view model_id, const Json& payload,
                                    std::string_view path = "reasoning_param",
                                    const KeyOrigin& origin = {});
}  // namespace detail

}  // namespace praxo::core::catalog
