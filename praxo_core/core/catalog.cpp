#include "praxo_core/core/catalog.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"
#include "praxo_core/support/yaml.hpp"

namespace praxo::core::catalog {

namespace {

namespace sup = praxo::support;

// Its address lies inside this library, which is how the catalog file beside it is found.
const char kModuleAnchor = 0;

std::string repr(const Json& value) { return sup::repr_of(value); }
std::string quote_text(std::string_view text) { return repr(Json(std::string(text))); }

// ['a', 'b']: the representation of a sorted set, as messages list allowed values.
std::string listed(const std::set<std::string>& members) {
  std::string out = "[";
  for (const std::string& member : members) {
    if (out.size() > 1) out += ", ";
    out += quote_text(member);
  }
  return out + "]";
}

bool is_leaf(const Json& value) {
  return value.is_string() || value.is_number() || value.is_boolean();
}

[[noreturn]] void fail(std::string_view model_id, const std::string& rest) {
  throw ModelRegistryError("models." + std::string(model_id) + "." + rest);
}

int64_t to_integer(std::string_view model_id, const Json& value) {
  const std::string where = "models." + std::string(model_id) + ".max_tokens_default";
  auto out_of_range = [&] {
    return std::invalid_argument(where + " must be an integer within 64 bits, got " + repr(value) +
                                 ".");
  };
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // An unsigned number counts as an integer too; above 2^63-1 it would wrap negative.
  if (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX) throw out_of_range();
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (d >= -0x1p63 && d < 0x1p63) return static_cast<int64_t>(d);
    if (std::isfinite(d)) throw out_of_range();
  }
  if (value.is_string()) {
    const std::string text = sup::utf8::strip(value.get<std::string>());
    const std::size_t pos = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    bool digits = pos < text.size();
    for (std::size_t i = pos; i < text.size(); ++i)
      digits = digits && text[i] >= '0' && text[i] <= '9';
    // from_chars takes no '+', and reports a number beyond int64 instead of wrapping.
    if (digits) {
      int64_t parsed = 0;
      const char* first = text.data() + (text[0] == '+' ? 1 : 0);
      const char* last = text.data() + text.size();
      auto [ptr, ec] = std::from_chars(first, last, parsed);
      if (ec == std::errc() && ptr == last) return parsed;
    }
  }
  // A conversion failure, not a catalog rule: callers tell the two apart.
  throw std::invalid_argument(where + " must be an integer, got " + repr(value) + ".");
}

// The knobs of a record under their names, as pick() reads a base.
Json knob_of(const ModelConfig& base, const std::string& key) { return base.state().at(key); }

void check_list_element(std::string_view model_id, const std::string& path, std::size_t index,
                        const Json& element, const KeyOrigin& origin) {
  const std::string where = path + "[" + std::to_string(index) + "]";
  if (element.is_null() || is_leaf(element)) return;
  if (element.is_object()) {
    detail::validate_reasoning_param_shape(model_id, element, where,
                                           origin.below(std::to_string(index)));
    return;
  }
  fail(model_id, where + " must be a JSON scalar or dict, got " + sup::type_name(element) + ".");
}

[[noreturn]] void fail_load(const std::filesystem::path& path, const std::string& reason) {
  throw ModelRegistryError("failed to load built-in registry from " + path.string() + ": " +
                           reason);
}

Json read_catalog(const std::filesystem::path& path, sup::YamlKeyKinds& kinds) {
  try {
    return sup::load_yaml(sup::read_file(path), &kinds);
  } catch (const std::exception& e) {
    std::throw_with_nested(ModelRegistryError("failed to load built-in registry from " +
                                              path.string() + ": " + e.what()));
  }
}

}  // namespace

ModelRegistryError::~ModelRegistryError() = default;

std::optional<int64_t> ModelConfig::max_output_tokens() const {
  auto found = extras_.find("max_output_tokens");
  if (found == extras_.end() || !found->is_number_integer()) return std::nullopt;
  const int64_t cap = found->get<int64_t>();
  return cap > 0 ? std::optional<int64_t>(cap) : std::nullopt;
}

std::string ModelConfig::token_limit_param() const {
  auto found = extras_.find("token_limit_param");
  if (found != extras_.end() && *found == "max_completion_tokens") return "max_completion_tokens";
  return "max_tokens";
}

std::optional<double> ModelConfig::fixed_temperature() const {
  auto found = extras_.find("fixed_temperature");
  if (found == extras_.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<std::string> provider_default(const Registry& registry, std::string_view provider) {
  for (const auto& [id, config] : registry) {
    if (config->provider() != provider) continue;
    const auto mark = config->extras().find("provider_default");
    if (mark != config->extras().end() && *mark == true) return id;
  }
  return std::nullopt;
}

KeyOrigin KeyOrigin::below(std::string_view key) const {
  return KeyOrigin{kinds, pointer + sup::yaml_pointer_step(key)};
}

const Json* KeyOrigin::typed_key(std::string_view key) const {
  if (kinds == nullptr) return nullptr;
  const auto found = kinds->find(below(key).pointer);
  return found == kinds->end() ? nullptr : &found->second;
}

const std::set<std::string> KNOWN_KEYS{"provider",           "schema_mode",
                                       "schema_strict",      "tool_choice_first_turn",
                                       "max_tokens_default", "tier",
                                       "reasoning_mode",     "reasoning_assembler",
                                       "reasoning_param",    "schema_mode_when_reasoning"};
const std::set<std::string> VALID_TIERS{"supported", "unsupported"};
const std::set<std::string> VALID_REASONING_MODES{"none", "separate_channel"};
const std::set<std::string> VALID_SCHEMA_MODES_WHEN_REASONING{"json_object"};
const std::set<std::string> VALID_REASONING_ASSEMBLERS{"deepseek_v4"};
const std::set<std::string> REASONING_CAPABLE_PROVIDERS{"openrouter"};

// --- the record ---

ModelConfig::ModelConfig(std::string model_id, std::string provider, std::string schema_mode,
                         bool schema_strict, std::string tool_choice_first_turn,
                         int64_t max_tokens_default, std::string tier, Json extras,
                         std::optional<std::string> reasoning_assembler, std::string reasoning_mode,
                         std::optional<Json> reasoning_param,
                         std::optional<std::string> schema_mode_when_reasoning)
    : model_id_(std::move(model_id)),
      provider_(std::move(provider)),
      schema_mode_(std::move(schema_mode)),
      schema_strict_(schema_strict),
      tool_choice_first_turn_(std::move(tool_choice_first_turn)),
      max_tokens_default_(max_tokens_default),
      tier_(std::move(tier)),
      extras_(std::move(extras)),
      reasoning_assembler_(std::move(reasoning_assembler)),
      reasoning_mode_(std::move(reasoning_mode)),
      reasoning_param_(std::move(reasoning_param)),
      schema_mode_when_reasoning_(std::move(schema_mode_when_reasoning)) {
  if (!extras_.is_object()) {
    throw std::invalid_argument("ModelConfig.extras must be a mapping, got " +
                                sup::type_name(extras_));
  }
}

Json ModelConfig::state() const {
  auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json out = Json::object();
  out["model_id"] = model_id_;
  out["provider"] = provider_;
  out["schema_mode"] = schema_mode_;
  out["schema_strict"] = schema_strict_;
  out["tool_choice_first_turn"] = tool_choice_first_turn_;
  out["max_tokens_default"] = max_tokens_default_;
  out["tier"] = tier_;
  out["extras"] = extras_;
  out["reasoning_assembler"] = optional_text(reasoning_assembler_);
  out["reasoning_mode"] = reasoning_mode_;
  out["reasoning_param"] = reasoning_param_ ? *reasoning_param_ : Json();
  out["schema_mode_when_reasoning"] = optional_text(schema_mode_when_reasoning_);
  return out;
}

ModelConfig ModelConfig::from_state(const Json& state) {
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    if (!state.contains(key) || state.at(key).is_null()) return std::nullopt;
    return state.at(key).get<std::string>();
  };
  try {
    std::optional<Json> param;
    if (state.contains("reasoning_param") && !state.at("reasoning_param").is_null()) {
      param = state.at("reasoning_param");
    }
    return ModelConfig(
        state.at("model_id").get<std::string>(), state.at("provider").get<std::string>(),
        state.at("schema_mode").get<std::string>(), state.at("schema_strict").get<bool>(),
        state.at("tool_choice_first_turn").get<std::string>(),
        state.at("max_tokens_default").get<int64_t>(), state.at("tier").get<std::string>(),
        state.value("extras", Json::object()), optional_text("reasoning_assembler"),
        state.value("reasoning_mode", std::string("none")), std::move(param),
        optional_text("schema_mode_when_reasoning"));
  } catch (const Json::exception& e) {
    throw std::invalid_argument(std::string("ModelConfig state is malformed: ") + e.what());
  }
}

// --- knob parsing ---

namespace detail {

void validate_reasoning_param_shape(std::string_view model_id, const Json& payload,
                                    std::string_view path, const KeyOrigin& origin) {
  for (const auto& [key, value] : payload.items()) {
    // The loaded mapping holds every key as text; the file may have written it as a number.
    if (const Json* typed = origin.typed_key(key)) {
      fail(model_id, std::string(path) + " keys must be strings, got " + sup::type_name(*typed) +
                         ": " + repr(*typed) + ".");
    }
    const std::string where = std::string(path) + "." + key;
    if (value.is_null() || is_leaf(value)) continue;
    if (value.is_object()) {
      validate_reasoning_param_shape(model_id, value, where, origin.below(key));
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i)
        check_list_element(model_id, where, i, value[i], origin.below(key));
    } else {
      fail(model_id,
           where + " must be a JSON scalar, dict, or list, got " + sup::type_name(value) + ".");
    }
  }
}

ModelConfig config_from_mapping(std::string_view model_id, const Json& raw,
                                std::string_view default_tier, const ModelConfig* base,
                                const KeyOrigin& origin) {
  auto pick = [&](const std::string& key, Json fallback) -> Json {
    if (raw.contains(key) && !raw.at(key).is_null()) return raw.at(key);
    if (base != nullptr) return knob_of(*base, key);
    return fallback;
  };

  Json extras = base != nullptr ? base->extras() : Json::object();
  for (const auto& [key, value] : raw.items()) {
    if (!KNOWN_KEYS.count(key)) extras[key] = value;
  }

  const Json strict = pick("schema_strict", false);
  if (!strict.is_boolean()) {
    fail(model_id, "schema_strict must be a boolean (true/false), got " + sup::type_name(strict) +
                       ": " + repr(strict) + ".");
  }

  const Json tier_raw = pick("tier", std::string(default_tier));
  if (!tier_raw.is_string()) {
    fail(model_id,
         "tier must be a string ('supported' or 'unsupported'), got " + repr(tier_raw) + ".");
  }
  const std::string tier = sup::utf8::lower(tier_raw.get<std::string>());
  if (!VALID_TIERS.count(tier)) {
    fail(model_id, "tier must be one of {supported, unsupported}, got " + repr(tier_raw) + ".");
  }

  const Json mode = pick("reasoning_mode", "none");
  if (!mode.is_string()) {
    fail(model_id,
         "reasoning_mode must be a string, got " + sup::type_name(mode) + ": " + repr(mode) + ".");
  }
  if (!VALID_REASONING_MODES.count(mode.get<std::string>())) {
    fail(model_id, "reasoning_mode must be one of " + listed(VALID_REASONING_MODES) + ", got " +
                       repr(mode) + ".");
  }

  const Json assembler = pick("reasoning_assembler", nullptr);
  if (!assembler.is_null()) {
    if (!assembler.is_string()) {
      fail(model_id,
           "reasoning_assembler must be a string or null, got " + sup::type_name(assembler) + ".");
    }
    if (!VALID_REASONING_ASSEMBLERS.count(assembler.get<std::string>())) {
      fail(model_id,
           "reasoning_assembler " + repr(assembler) +
               " is not registered. Known assemblers: " + listed(VALID_REASONING_ASSEMBLERS) + ".");
    }
  }

  const Json param = pick("reasoning_param", nullptr);
  if (!param.is_null()) {
    if (!param.is_object()) {
      fail(model_id,
           "reasoning_param must be a mapping or null, got " + sup::type_name(param) + ".");
    }
    if (param.empty()) {
      fail(model_id,
           "reasoning_param must be a non-empty mapping when present; got an empty dict.");
    }
    validate_reasoning_param_shape(model_id, param, "reasoning_param",
                                   origin.below("reasoning_param"));
  }

  const Json schema_when = pick("schema_mode_when_reasoning", nullptr);
  if (!schema_when.is_null()) {
    if (!schema_when.is_string()) {
      fail(model_id, "schema_mode_when_reasoning must be a string or null, got " +
                         sup::type_name(schema_when) + ".");
    }
    if (!VALID_SCHEMA_MODES_WHEN_REASONING.count(schema_when.get<std::string>())) {
      fail(model_id, "schema_mode_when_reasoning must be one of " +
                         listed(VALID_SCHEMA_MODES_WHEN_REASONING) + ", got " + repr(schema_when) +
                         ".");
    }
  }

  auto optional_text = [](const Json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
  };
  return ModelConfig(std::string(model_id), sup::str_of(pick("provider", "")),
                     sup::str_of(pick("schema_mode", "")), strict.get<bool>(),
                     sup::str_of(pick("tool_choice_first_turn", "auto")),
                     to_integer(model_id, pick("max_tokens_default", 1024)), tier,
                     std::move(extras), optional_text(assembler), mode.get<std::string>(),
                     param.is_null() ? std::nullopt : std::optional<Json>(param),
                     optional_text(schema_when));
}

}  // namespace detail

// --- the registry ---

std::filesystem::path builtin_registry_path() {
  return sup::module_dir(&kModuleAnchor) / "catalog.yml";
}

Registry load_registry_file(const std::filesystem::path& path) {
  sup::YamlKeyKinds kinds;
  Json document = read_catalog(path, kinds);
  if (!sup::truthy(document)) document = Json::object();
  if (!document.is_object()) fail_load(path, "the top level must be a mapping");
  Json models = document.contains("models") ? document.at("models") : Json();
  if (!sup::truthy(models)) models = Json::object();
  if (!models.is_object()) fail_load(path, "'models' must be a mapping of model_id -> knobs");

  const KeyOrigin origin{&kinds, "/models"};
  Registry registry;
  for (const auto& [id, entry] : models.items()) {
    if (!entry.is_object()) {
      // The id as written: a number stands without quotes.
      const Json* typed = origin.typed_key(id);
      throw ModelRegistryError("catalog.yml: entry for " + (typed ? repr(*typed) : quote_text(id)) +
                               " must be a mapping.");
    }
    registry[id] = std::make_shared<const ModelConfig>(
        detail::config_from_mapping(id, entry, "supported", nullptr, origin.below(id)));
  }
  return registry;
}

Registry load_builtin_registry() { return load_registry_file(builtin_registry_path()); }

Registry merge_user_overrides(const Registry& builtin, const Json& user_models,
                              const KeyOrigin& origin) {
  Registry merged = builtin;
  if (!sup::truthy(user_models)) return merged;
  if (!user_models.is_object()) {
    throw ModelRegistryError(".praxo.yml: 'models' must be a mapping of model_id -> knob mapping.");
  }
  for (const auto& [id, entry] : user_models.items()) {
    if (!entry.is_object()) {
      throw ModelRegistryError(".praxo.yml: models." + id + " must be a mapping.");
    }
    auto found = merged.find(id);
    if (found != merged.end()) {
      const ModelConfigPtr base = found->second;
      found->second = std::make_shared<const ModelConfig>(
          detail::config_from_mapping(id, entry, base->tier(), base.get(), origin.below(id)));
    } else {
      merged[id] = std::make_shared<const ModelConfig>(
          detail::config_from_mapping(id, entry, "unsupported", nullptr, origin.below(id)));
    }
  }
  return merged;
}

ModelConfigPtr validate_selected_model(const Registry& registry,
                                       std::string_view selected_model_id) {
  const std::string id = quote_text(selected_model_id);
  const auto found = registry.find(std::string(selected_model_id));
  if (found == registry.end()) {
    std::string known;
    for (const auto& entry : registry) known += (known.empty() ? "" : ", ") + entry.first;
    throw ModelRegistryError("unknown model " + id + ". Known models: " +
                             (registry.empty() ? "<empty registry>" : known) + ".");
  }
  const ModelConfigPtr& entry = found->second;
  if (entry->tier() == "supported" && !entry->schema_strict()) {
    throw ModelRegistryError("model " + id +
                             " is tier=supported but has schema_strict=False; supported models "
                             "must keep schema_strict=true.");
  }
  if (entry->reasoning_mode() != "separate_channel") return entry;
  if (!REASONING_CAPABLE_PROVIDERS.count(entry->provider())) {
    throw ModelRegistryError("model " + id + " has reasoning_mode=separate_channel but provider=" +
                             quote_text(entry->provider()) + " is not one of " +
                             listed(REASONING_CAPABLE_PROVIDERS) +
                             "; the reasoning channel would silently no-op on this provider.");
  }
  auto require = [&](bool present, const char* knob) {
    if (present) return;
    throw ModelRegistryError("model " + id + " has reasoning_mode=separate_channel but " + knob +
                             " is not set; all three are required.");
  };
  require(entry->schema_mode_when_reasoning().has_value(), "schema_mode_when_reasoning");
  require(entry->reasoning_assembler().has_value(), "reasoning_assembler");
  require(entry->reasoning_param().has_value(), "reasoning_param");
  return entry;
}

}  // namespace praxo::core::catalog
