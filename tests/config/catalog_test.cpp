#include "praxo_core/core/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/support/yaml.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace cat = praxo::core::catalog;
using cat::Json;
using cat::ModelConfig;
using cat::ModelRegistryError;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

Json yaml(const char* text) { return praxo::support::load_yaml(text); }

ModelConfig build(const char* entry_yaml, const char* tier = "supported",
                  const ModelConfig* base = nullptr, const char* id = "m") {
  Json raw = yaml(entry_yaml);
  if (raw.is_null()) raw = Json::object();
  return cat::detail::config_from_mapping(id, raw, tier, base);
}

// The message a bad entry for id "m" raises.
std::string knob_error(const char* entry_yaml) {
  try {
    (void)build(entry_yaml);
  } catch (const ModelRegistryError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

// --- the record ---

TEST(ModelRecord, FirstSevenFieldsAloneGiveTheDefaults) {
  const ModelConfig m("a/b", "openrouter", "json_schema", true, "auto", 1024, "supported");
  EXPECT_EQ(m.extras(), Json::object());
  EXPECT_EQ(m.reasoning_assembler(), std::nullopt);
  EXPECT_EQ(m.reasoning_mode(), "none");
  EXPECT_EQ(m.reasoning_param(), std::nullopt);
  EXPECT_EQ(m.schema_mode_when_reasoning(), std::nullopt);
}

TEST(ModelRecord, ExtrasAreAPrivateCopy) {
  Json extras = {{"b", 1}, {"a", 2}};
  const ModelConfig m("x", "", "", false, "auto", 1, "unsupported", extras);
  extras["c"] = 3;
  EXPECT_EQ(m.extras(), (Json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(m.extras().begin().key(), "b");  // entry order kept
  EXPECT_THROW(ModelConfig("x", "", "", false, "auto", 1, "unsupported", Json()),
               std::invalid_argument);
}

TEST(ModelRecord, StateRoundTripsAndStaysDetached) {
  const ModelConfig m("a/b", "openrouter", "json_schema", true, "required", 8192, "supported",
                      Json{{"future_knob", Json::array({1, 2})}}, "deepseek_v4", "separate_channel",
                      Json{{"effort", "high"}}, "json_object");
  Json state = m.state();
  ASSERT_EQ(state.size(), 12u);
  EXPECT_EQ(state.begin().key(), "model_id");
  const ModelConfig back = ModelConfig::from_state(state);
  EXPECT_EQ(back, m);
  state["extras"]["new"] = true;
  EXPECT_FALSE(back.extras().contains("new"));
  EXPECT_EQ(ModelConfig(m), m);

  Json without = m.state();
  without.erase("extras");
  EXPECT_EQ(ModelConfig::from_state(without).extras(), Json::object());
  without["extras"] = nullptr;
  EXPECT_THROW((void)ModelConfig::from_state(without), std::invalid_argument);
}

// --- knob parsing ---

TEST(KnobParsing, EmptyEntryTakesTheFallbacks) {
  const ModelConfig m = build("{}");
  EXPECT_EQ(m, ModelConfig("m", "", "", false, "auto", 1024, "supported"));
}

TEST(KnobParsing, BaseFillsWhatTheEntryLeavesOutOrNulls) {
  const ModelConfig base("m", "openrouter", "json_schema", true, "auto", 4096, "supported",
                         Json{{"keep", 1}, {"swap", 2}}, "deepseek_v4", "separate_channel",
                         Json{{"effort", "high"}}, "json_object");
  EXPECT_EQ(build("max_tokens_default: 8192", "supported", &base),
            ModelConfig("m", "openrouter", "json_schema", true, "auto", 8192, "supported",
                        Json{{"keep", 1}, {"swap", 2}}, "deepseek_v4", "separate_channel",
                        Json{{"effort", "high"}}, "json_object"));
  // A null knob cannot clear the base's reasoning set-up.
  const ModelConfig nulls =
      build("reasoning_param: null\nreasoning_assembler: ~\nschema_mode_when_reasoning: null",
            "supported", &base);
  EXPECT_EQ(nulls, base);
  const ModelConfig extras = build("swap: 9\nadded: null", "supported", &base);
  EXPECT_EQ(extras.extras(), (Json{{"keep", 1}, {"swap", 9}, {"added", nullptr}}));
}

TEST(KnobParsing, ValuesAreNormalisedAsTheKnobTableSays) {
  EXPECT_EQ(build("tier: Unsupported").tier(), "unsupported");
  EXPECT_EQ(build("provider: 5").provider(), "5");
  EXPECT_EQ(build("max_tokens_default: '2048'").max_tokens_default(), 2048);
  EXPECT_EQ(build("max_tokens_default: 4096.7").max_tokens_default(), 4096);
  EXPECT_EQ(build("max_tokens_default: true").max_tokens_default(), 1);
  EXPECT_EQ(build("max_tokens_default: ' +7 '").max_tokens_default(), 7);
  EXPECT_EQ(build("max_tokens_default: '9000000000000000000'").max_tokens_default(),
            9000000000000000000);  // nineteen digits still fit
  const ModelConfig odd = build("model_id: other\nextras: {a: 1}\nz: 1\na: 2");
  EXPECT_EQ(odd.model_id(), "m");
  EXPECT_EQ(odd.extras(),
            (Json{{"model_id", "other"}, {"extras", {{"a", 1}}}, {"z", 1}, {"a", 2}}));
  const ModelConfig param = build(
      "reasoning_param: {s: x, i: 1, f: 0.5, b: true, n: null, e: {}, l: [1, a, {k: v}, null]}");
  ASSERT_TRUE(param.reasoning_param().has_value());
  EXPECT_EQ(param.reasoning_param()->size(), 7u);
}

TEST(KnobParsing, BadKnobsRaiseTheirExactMessages) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {"schema_strict: 'true'",
       "models.m.schema_strict must be a boolean (true/false), got str: 'true'."},
      {"schema_strict: 1\ntier: gold",
       "models.m.schema_strict must be a boolean (true/false), got int: 1."},
      {"tier: 1", "models.m.tier must be a string ('supported' or 'unsupported'), got 1."},
      {"tier: gold", "models.m.tier must be one of {supported, unsupported}, got 'gold'."},
      {"reasoning_mode: [a]", "models.m.reasoning_mode must be a string, got list: ['a']."},
      {"reasoning_mode: Separate_Channel",
       "models.m.reasoning_mode must be one of ['none', 'separate_channel'], got "
       "'Separate_Channel'."},
      {"reasoning_assembler: 3", "models.m.reasoning_assembler must be a string or null, got int."},
      {"reasoning_assembler: qwen",
       "models.m.reasoning_assembler 'qwen' is not registered. Known assemblers: ['deepseek_v4']."},
      {"reasoning_param: [a]", "models.m.reasoning_param must be a mapping or null, got list."},
      {"reasoning_param: {}",
       "models.m.reasoning_param must be a non-empty mapping when present; got an empty dict."},
      {"reasoning_param: {a: [[1]]}",
       "models.m.reasoning_param.a[0] must be a JSON scalar or dict, got list."},
      {"reasoning_param: {a: [{b: {c: [[]]}}]}",
       "models.m.reasoning_param.a[0].b.c[0] must be a JSON scalar or dict, got list."},
      {"schema_mode_when_reasoning: true",
       "models.m.schema_mode_when_reasoning must be a string or null, got bool."},
      {"schema_mode_when_reasoning: json_schema",
       "models.m.schema_mode_when_reasoning must be one of ['json_object'], got 'json_schema'."},
  };
  for (const auto& [entry, message] : cases) EXPECT_EQ(knob_error(entry), message) << entry;
}

// The YAML reader gives every key its text; the file's own kind of key decides these rules.
TEST(KnobParsing, KeysOfReasoningParamMustBeTextInTheFile) {
  auto error_of = [](const char* entry_yaml) -> std::string {
    praxo::support::YamlKeyKinds kinds;
    const Json raw = praxo::support::load_yaml(entry_yaml, &kinds);
    try {
      (void)cat::detail::config_from_mapping("m", raw, "supported", nullptr, {&kinds, ""});
    } catch (const ModelRegistryError& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(error_of("reasoning_param: {1: x}"),
            "models.m.reasoning_param keys must be strings, got int: 1.");
  EXPECT_EQ(error_of("reasoning_param: {a: [{b: {7: x}}]}"),
            "models.m.reasoning_param.a[0].b keys must be strings, got int: 7.");
  EXPECT_EQ(error_of("reasoning_param: {a: 1, true: x}"),
            "models.m.reasoning_param keys must be strings, got bool: True.");
  EXPECT_EQ(error_of("reasoning_param: {a: {~: x}}"),
            "models.m.reasoning_param.a keys must be strings, got NoneType: None.");
  EXPECT_EQ(error_of("reasoning_param: {'1': x, a/b: {'7': y}}\nextra: {1: z}"), "no error");
}

TEST(KnobParsing, UnconvertibleTokenBudgetIsNotACatalogError) {
  EXPECT_EQ(knob_error("max_tokens_default: 18446744073709551615"),
            "other error: models.m.max_tokens_default must be an integer within 64 bits, got "
            "18446744073709551615.");
  EXPECT_EQ(knob_error("max_tokens_default: 1.0e+19"),
            "other error: models.m.max_tokens_default must be an integer within 64 bits, got "
            "1e+19.");
  EXPECT_THAT(knob_error("max_tokens_default: lots"), StartsWith("other error: "));
  EXPECT_THAT(knob_error("max_tokens_default: [1]"), StartsWith("other error: "));
  for (const char* text : {"'99999999999999999999'", "'--5'", "'+'", "''"}) {
    EXPECT_THAT(knob_error((std::string("max_tokens_default: ") + text).c_str()),
                StartsWith("other error: "))
        << text;
  }
}

// --- loading and merging ---

class CatalogFileTest : public praxo::testing::TempHomeTest {};

TEST_F(CatalogFileTest, EmptyOrModelLessFilesAreEmptyCatalogs) {
  for (const char* text : {"", "other: 1\n", "models:\n", "models: []\n", "models: {}\n"}) {
    EXPECT_TRUE(cat::load_registry_file(temp().write("c.yml", text)).empty()) << text;
  }
}

TEST_F(CatalogFileTest, UnreadableOrMalformedFilesNameThePath) {
  const auto missing = temp().work() / "missing.yml";
  EXPECT_THAT([&] { (void)cat::load_registry_file(missing); },
              ThrowsMessage<ModelRegistryError>(
                  StartsWith("failed to load built-in registry from " + missing.string() + ": ")));
  const auto broken = temp().write("broken.yml", "models:\n  a: [1, 2\n");
  EXPECT_THAT([&] { (void)cat::load_registry_file(broken); },
              ThrowsMessage<ModelRegistryError>(
                  StartsWith("failed to load built-in registry from " + broken.string() + ": ")));
  const auto listy = temp().write("list.yml", "- a\n- b\n");
  EXPECT_THROW((void)cat::load_registry_file(listy), ModelRegistryError);
}

TEST_F(CatalogFileTest, EntriesMustBeMappingsAndIdsAreText) {
  for (const char* body : {"[1]", "3", "null"}) {
    const auto path = temp().write("c.yml", std::string("models:\n  a/b: ") + body + "\n");
    EXPECT_THAT(
        [&] { (void)cat::load_registry_file(path); },
        ThrowsMessage<ModelRegistryError>(StrEq("catalog.yml: entry for 'a/b' must be a mapping.")))
        << body;
  }
  // A numeric id is shown as written, without quotes.
  const auto numeric_bad = temp().write("nb.yml", "models:\n  123: [1]\n");
  EXPECT_THAT(
      [&] { (void)cat::load_registry_file(numeric_bad); },
      ThrowsMessage<ModelRegistryError>(StrEq("catalog.yml: entry for 123 must be a mapping.")));
  const auto numeric = temp().write("n.yml", "models:\n  123: {}\n");
  const cat::Registry reg = cat::load_registry_file(numeric);
  ASSERT_EQ(reg.count("123"), 1u);
  EXPECT_EQ(reg.at("123")->tier(), "supported");
  EXPECT_EQ(reg.at("123")->model_id(), "123");
}

TEST_F(CatalogFileTest, BadKnobInTheFileEndsTheLoad) {
  const auto path = temp().write("c.yml", "models:\n  ok: {}\n  bad: {tier: gold}\n");
  EXPECT_THAT([&] { (void)cat::load_registry_file(path); },
              ThrowsMessage<ModelRegistryError>(
                  StrEq("models.bad.tier must be one of {supported, unsupported}, got 'gold'.")));
  const auto keyed = temp().write("k.yml", "models:\n  a/b: {reasoning_param: {2: x}}\n");
  EXPECT_THAT([&] { (void)cat::load_registry_file(keyed); },
              ThrowsMessage<ModelRegistryError>(
                  StrEq("models.a/b.reasoning_param keys must be strings, got int: 2.")));
}

TEST(CatalogMerge, ProjectEntriesOverlayWithoutTouchingTheBuiltIns) {
  const auto base = std::make_shared<const ModelConfig>("b/one", "openrouter", "json_schema", true,
                                                        "auto", 4096, "supported", Json{{"x", 1}});
  const auto other =
      std::make_shared<const ModelConfig>("b/two", "openai", "", true, "auto", 10, "supported");
  const cat::Registry builtin{{"b/one", base}, {"b/two", other}};
  const cat::Registry merged = cat::merge_user_overrides(
      builtin, yaml("b/one: {max_tokens_default: 8192, y: 2, x: 3}\nnew/m: {}\nnew/s: {tier: "
                    "supported}"));

  EXPECT_EQ(builtin.at("b/one"), base);  // the very records, unchanged
  EXPECT_EQ(builtin.size(), 2u);
  EXPECT_EQ(merged.at("b/two"), other);
  EXPECT_EQ(*merged.at("b/one"), ModelConfig("b/one", "openrouter", "json_schema", true, "auto",
                                             8192, "supported", Json{{"x", 3}, {"y", 2}}));
  EXPECT_EQ(merged.at("new/m")->tier(), "unsupported");
  EXPECT_EQ(merged.at("new/s")->tier(), "supported");
  EXPECT_EQ(
      cat::merge_user_overrides(builtin, yaml("b/one: {tier: unsupported}")).at("b/one")->tier(),
      "unsupported");
}

TEST(CatalogMerge, ProjectEntryThatIsNoMappingIsNamedWithoutQuotes) {
  EXPECT_THAT(
      [] { (void)cat::merge_user_overrides({}, yaml("a/b: [1]")); },
      ThrowsMessage<ModelRegistryError>(StrEq(".praxo.yml: models.a/b must be a mapping.")));
}

// --- the gate ---

TEST(ModelGate, RulesApplyInOrderWithExactMessages) {
  auto entry = [](const char* id, const char* knobs, const char* tier = "unsupported") {
    return std::make_shared<const ModelConfig>(
        cat::detail::config_from_mapping(id, yaml(knobs), tier));
  };
  const cat::Registry reg{
      {"b/two", entry("b/two", "{}")},
      {"a/one", entry("a/one", "{}")},
      {"loose", entry("loose", "{tier: supported}")},
      {"loose-reasoning",
       entry("loose-reasoning", "{tier: supported, reasoning_mode: separate_channel}")},
      {"ant", entry("ant", "{provider: anthropic, reasoning_mode: separate_channel}")},
      {"OR", entry("OR", "{provider: OpenRouter, reasoning_mode: separate_channel}")},
      {"r0", entry("r0", "{provider: openrouter, reasoning_mode: separate_channel}")},
      {"r1", entry("r1",
                   "{provider: openrouter, reasoning_mode: separate_channel, "
                   "schema_mode_when_reasoning: json_object}")},
      {"r2", entry("r2",
                   "{provider: openrouter, reasoning_mode: separate_channel, "
                   "schema_mode_when_reasoning: json_object, reasoning_assembler: "
                   "deepseek_v4}")},
  };
  const std::string known =
      "Known models: OR, a/one, ant, b/two, loose, loose-reasoning, r0, r1, r2.";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"x/none", "unknown model 'x/none'. " + known},
      {"A/ONE", "unknown model 'A/ONE'. " + known},
      {"loose",
       "model 'loose' is tier=supported but has schema_strict=False; supported models must keep "
       "schema_strict=true."},
      {"loose-reasoning",
       "model 'loose-reasoning' is tier=supported but has schema_strict=False; supported models "
       "must keep schema_strict=true."},
      {"ant",
       "model 'ant' has reasoning_mode=separate_channel but provider='anthropic' is not one of "
       "['openrouter']; the reasoning channel would silently no-op on this provider."},
      {"OR",
       "model 'OR' has reasoning_mode=separate_channel but provider='OpenRouter' is not one of "
       "['openrouter']; the reasoning channel would silently no-op on this provider."},
      {"r0",
       "model 'r0' has reasoning_mode=separate_channel but schema_mode_when_reasoning is not set; "
       "all three are required."},
      {"r1",
       "model 'r1' has reasoning_mode=separate_channel but reasoning_assembler is not set; all "
       "three are required."},
      {"r2",
       "model 'r2' has reasoning_mode=separate_channel but reasoning_param is not set; all three "
       "are required."},
  };
  for (const auto& [id, message] : cases) {
    EXPECT_THAT([&] { (void)cat::validate_selected_model(reg, id); },
                ThrowsMessage<ModelRegistryError>(StrEq(message)))
        << id;
  }
  EXPECT_EQ(cat::validate_selected_model(reg, "a/one"), reg.at("a/one"));  // the very record
  EXPECT_THAT([] { (void)cat::validate_selected_model({}, "m"); },
              ThrowsMessage<ModelRegistryError>(
                  StrEq("unknown model 'm'. Known models: <empty registry>.")));
  const cat::Registry idle{{"n", entry("n", "{reasoning_assembler: deepseek_v4}")}};
  EXPECT_NO_THROW((void)cat::validate_selected_model(idle, "n"));
}

TEST(ModelGate, EveryBuiltInModelPasses) {
  const cat::Registry reg = cat::load_builtin_registry();
  ASSERT_TRUE(reg.count("deepseek/deepseek-v4-pro"));
  ASSERT_TRUE(reg.count("claude-sonnet-4-5-20250929"));
  for (const auto& [id, record] : reg) {
    EXPECT_NO_THROW((void)cat::validate_selected_model(reg, id)) << id;
  }
  const auto& deepseek = *reg.at("deepseek/deepseek-v4-pro");
  EXPECT_EQ(deepseek.reasoning_mode(), "separate_channel");
  EXPECT_TRUE(cat::VALID_REASONING_ASSEMBLERS.count(*deepseek.reasoning_assembler()));
  EXPECT_EQ(cat::builtin_registry_path().filename(), "catalog.yml");
}

// The model a provider runs when only the provider is named: one per provider that has a model
// of its own in the catalog, none for a deployment or a gateway.
TEST(ProviderDefault, EachProviderWithCatalogModelsHasOneTheOthersNone) {
  const cat::Registry reg = cat::load_builtin_registry();
  EXPECT_EQ(cat::provider_default(reg, "openrouter"), "deepseek/deepseek-v4-pro");
  EXPECT_EQ(cat::provider_default(reg, "anthropic"), "claude-sonnet-4-5-20250929");
  EXPECT_EQ(cat::provider_default(reg, "openai"), "gpt-4o");
  EXPECT_EQ(cat::provider_default(reg, "azure"), std::nullopt);
  EXPECT_EQ(cat::provider_default(reg, "custom"), std::nullopt);
  for (const char* provider : {"openrouter", "anthropic", "openai"}) {
    EXPECT_EQ(reg.at(*cat::provider_default(reg, provider))->provider(), provider);
  }
  // Only a true mark counts.
  auto entry = [](const char* id, const char* knobs) {
    return std::make_shared<const ModelConfig>(
        cat::detail::config_from_mapping(id, yaml(knobs), "supported"));
  };
  const cat::Registry marked{{"a", entry("a", "{provider: openai, provider_default: 'yes'}")},
                             {"b", entry("b", "{provider: openai, provider_default: true}")}};
  EXPECT_EQ(cat::provider_default(marked, "openai"), "b");
}

}  // namespace
