#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/core/catalog.hpp"
#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/conduit_internal.hpp"
#include "tests/conduit/helpers.hpp"
#include "tests/fakes/log_capture.hpp"

namespace {

namespace cd = praxo::core::conduit;
namespace cat = praxo::core::catalog;
using cd::Json;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

cat::ModelConfig plain_entry(int64_t max_tokens_default = 1024,
                             const std::string& tool_choice = "auto") {
  return cat::ModelConfig("m", "openai", "json_schema", true, tool_choice, max_tokens_default,
                          "supported");
}

cat::ModelConfig reasoning_entry(std::optional<std::string> assembler = "deepseek_v4",
                                 std::string mode = "separate_channel",
                                 std::optional<Json> param = Json{{"effort", "high"}},
                                 std::optional<std::string> schema_mode = "json_object") {
  return cat::ModelConfig("r", "openrouter", "json_schema", true, "auto", 16384, "supported",
                          Json::object(), std::move(assembler), std::move(mode), std::move(param),
                          std::move(schema_mode));
}

TEST(ApplyModelKnobs, CallerWinsThenEntryThenFallback) {
  const auto entry = plain_entry(1024, "required");
  struct Case {
    const cat::ModelConfig* cfg;
    std::optional<int64_t> caller;
    int64_t max_tokens;
    std::string choice;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, 4096, "auto"},    {nullptr, 1500, 1500, "auto"},
      {&entry, std::nullopt, 1024, "required"}, {&entry, 0, 0, "required"},
      {&entry, 2000, 2000, "required"},
  };
  for (const auto& c : cases) {
    const auto knobs = cd::detail::apply_model_knobs(c.cfg, c.caller);
    EXPECT_EQ(knobs.max_tokens, c.max_tokens);
    EXPECT_EQ(knobs.tool_choice_first_turn, c.choice);
  }
}

TEST(ApplyReasoningKnobs, OnlyAFullSeparateChannelEntryWithReasoningOnGivesFields) {
  const auto full = reasoning_entry();
  const auto plain = plain_entry();
  const auto no_assembler = reasoning_entry(std::nullopt);
  const auto unknown_assembler = reasoning_entry("other");
  const auto no_schema_mode =
      reasoning_entry("deepseek_v4", "separate_channel", Json{{"effort", "low"}}, std::nullopt);

  const auto on = cd::detail::apply_reasoning_knobs(&full, true);
  EXPECT_EQ(on.fields, (Json{{"reasoning", {{"effort", "high"}}}}));
  EXPECT_EQ(on.schema_mode, "json_object");

  const auto without_mode = cd::detail::apply_reasoning_knobs(&no_schema_mode, true);
  EXPECT_EQ(without_mode.fields, (Json{{"reasoning", {{"effort", "low"}}}}));
  EXPECT_FALSE(without_mode.schema_mode);

  const std::pair<const cat::ModelConfig*, bool> noop[] = {{&full, false},
                                                           {nullptr, true},
                                                           {&plain, true},
                                                           {&no_assembler, true},
                                                           {&unknown_assembler, true}};
  for (const auto& [cfg, enabled] : noop) {
    const auto knobs = cd::detail::apply_reasoning_knobs(cfg, enabled);
    EXPECT_EQ(knobs.fields, Json::object());
    EXPECT_FALSE(knobs.schema_mode);
  }
}

TEST(AssembleDeepseekV4, CopiesTheParametersOrGivesAnEmptyMapping) {
  EXPECT_EQ(cd::detail::assemble_deepseek_v4_reasoning(reasoning_entry()),
            (Json{{"reasoning", {{"effort", "high"}}}}));
  EXPECT_EQ(cd::detail::assemble_deepseek_v4_reasoning(
                reasoning_entry("deepseek_v4", "separate_channel", std::nullopt)),
            (Json{{"reasoning", Json::object()}}));
}

TEST(ReasoningAssemblers, TableMatchesTheCatalogAndDivergenceFails) {
  std::set<std::string> names;
  for (const auto& entry : cd::detail::reasoning_assemblers()) names.insert(entry.first);
  EXPECT_EQ(names, cat::VALID_REASONING_ASSEMBLERS);
  EXPECT_THAT(
      [] {
        cd::detail::check_assembler_names({"deepseek_v4"}, {"deepseek_v4", "x"});
      },
      ThrowsMessage<std::runtime_error>(
          StrEq("_REASONING_ASSEMBLERS keys diverge from catalog._VALID_REASONING_ASSEMBLERS "
                "— keep them in lock-step.")));
}

TEST(ResolveModelConfig, FindsBuiltInEntriesByExactIdAndLogsFallbacks) {
  praxo::testing::LogCapture log{"praxo_core.core.conduit", "praxo_core.core.conduit.wire"};
  const auto entry = cd::detail::resolve_model_config("deepseek/deepseek-v4-pro");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->reasoning_mode(), "separate_channel");
  EXPECT_EQ(log.text(), "");

  EXPECT_FALSE(cd::detail::resolve_model_config("DeepSeek/DeepSeek-V4-Pro"));
  EXPECT_EQ(log.text(),
            "[conduit] model 'DeepSeek/DeepSeek-V4-Pro' not in built-in registry; using fallback "
            "tool_choice_first_turn=auto and max_tokens_default=4096\n");
}

}  // namespace
