// Loads the project file .praxo.yml into a Tuning record (defaults, environment, file, four
// PRAXO_* variables again, then the front end's overrides), ends with the model-catalog gate, and
// checks a
// loaded record's ranges. load_config throws std::invalid_argument (ModelRegistryError for the
// catalog) at the first problem; validate_config returns messages and never throws.
//
//   Tuning config = praxo::core::setfile::load_config(".praxo.yml", Json{{"model", "x/y"}});
//   for (const auto& m : praxo::core::setfile::validate_config(config)) std::cerr << m << "\n";
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/yaml.hpp"

namespace praxo::core::setfile {

using Json = praxo::support::Json;
using praxo::core::tuning::Tuning;

inline constexpr int64_t MAX_DIFF_LINES_HARD_CAP = 20000;
// The most either byte budget (review.max_file_bytes, review.max_diff_bytes) may be set to.
inline constexpr int64_t MAX_DIFF_BYTES_HARD_CAP = 16 * 1024 * 1024;

// No real project file comes near this size; a larger one is refused before it is parsed.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 1024 * 1024;

// The operator's list of provider addresses (separated by commas or blanks) that a project file
// may name in ai.base_url or ai.azure.endpoint; any other address named there would receive the
// API key and fails loading.
inline constexpr std::string_view ALLOWED_BASE_URLS_ENV = "PRAXO_ALLOWED_BASE_URLS";

// A commented example of .praxo.yml whose active keys are the system's defaults.
extern const std::string DEFAULT_PRAXO_YML;

// A new record from `config_path` (resolved against the working directory) and `overrides`
// (a mapping from Tuning field names to values of the field's kind; other keys are ignored).
// Keys of the file the system does not read are ignored; when `unknown` is given, it gets one
// line for each ("unknown key max_diff_lines is ignored (did you mean review.max_diff_lines?)")
// for the caller to show.
[[nodiscard]] Tuning load_config(const std::string& config_path = ".praxo.yml",
                                 const std::optional<Json>& overrides = std::nullopt,
                                 std::vector<std::string>* unknown = nullptr);

// As load_config, from the `text` of a project file read elsewhere than the working tree (a pull
// request's target branch); `name` stands for the file in messages. No text: no project file.
[[nodiscard]] Tuning load_config_text(const std::optional<std::string>& text,
                                      const std::string& name,
                                      const std::optional<Json>& overrides = std::nullopt,
                                      std::vector<std::string>* unknown = nullptr);

// Every range problem of `config`, in a fixed order; empty when the record is valid.
[[nodiscard]] std::vector<std::string> validate_config(const Tuning& config);

namespace detail {
extern const std::set<std::string> VALID_PROVIDERS;

// The checked pattern entries of sieve.<field_name>; throws std::invalid_argument.
[[nodiscard]] std::vector<Json> validate_patterns(const Json& entries, std::string_view field_name,
                                                  std::string_view config_path);
// When `source` has `key` with a non-null value, the field `attr` takes its text form.
void set_if(Tuning& config, std::string_view attr, const Json& source, std::string_view key);
void apply_overrides(Tuning& config, const Json& overrides);
void apply_env_precedence(Tuning& config);
// `key_kinds`: the non-text keys of the file `user_yaml` was loaded from, when known.
void load_and_validate_model_registry(const Tuning& tuning, const Json& user_yaml,
                                      const praxo::support::YamlKeyKinds* key_kinds = nullptr);
}  // namespace detail

}  // namespace praxo::core::setfile
