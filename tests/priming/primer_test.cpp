// Language priming: which language is chosen, the section's two forms, and how it stacks on the
// prompt.
#include "praxo_core/core/primer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/priming/agents.hpp"

namespace {

namespace primer = praxo::core::primer;
using praxo::testing::PromptAgent;
using Langs = std::optional<std::vector<std::string>>;

TEST(LanguageChoice, ConfiguredThenFirstDetectedThenNone) {
  EXPECT_EQ(primer::resolve_primary_language("  Haskell  ", Langs{{"go"}}), "Haskell");
  EXPECT_EQ(primer::resolve_primary_language("   ", Langs{{"go", "typescript"}}), "go");
  EXPECT_EQ(primer::resolve_primary_language(std::nullopt, Langs{{" go ", "x"}}), " go ");
  EXPECT_EQ(primer::resolve_primary_language("", Langs{std::vector<std::string>{}}), std::nullopt);
  EXPECT_EQ(primer::resolve_primary_language(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(primer::resolve_primary_language(std::nullopt, Langs{{"", "go"}}), "");
}

TEST(LanguageSection, TwoOpenersWithValuesInsertedLiterally) {
  EXPECT_EQ(primer::build_language_prompt_section(" go ", "  application security "),
            "## Repository Language Context\nThis repository's primary coding language is go. You "
            "are a senior expert in application security with deep go fluency \u2014 you know "
            "go's idioms, common bugs, ecosystem pitfalls, best practices, anti-patterns, and "
            "tooling conventions cold. You are also a competent generalist across other languages "
            "and configuration formats.\n\nReview every file in the diff regardless of extension. "
            "Performance, security, architecture, and quality issues exist in configuration files, "
            "shell scripts, SQL migrations, Dockerfiles, and CI definitions too \u2014 not just "
            "source-code files.");
  EXPECT_EQ(primer::build_language_prompt_section("{expertise}", "  "),
            "## Repository Language Context\nThis repository's primary coding language is "
            "{expertise}. You are a senior expert in {expertise} \u2014 you know its idioms, "
            "common bugs, ecosystem pitfalls, best practices, anti-patterns, and tooling "
            "conventions cold. You are also a competent generalist across other languages and "
            "configuration formats.\n\nReview every file in the diff regardless of extension. "
            "Performance, security, architecture, and quality issues exist in configuration files, "
            "shell scripts, SQL migrations, Dockerfiles, and CI definitions too \u2014 not just "
            "source-code files.");
}

TEST(LanguageInjection, PrimesEveryAgentWithItsOwnExpertise) {
  auto elvy = std::make_shared<PromptAgent>("elvy", "E", "application security");
  auto custom = std::make_shared<PromptAgent>("custom", "C");
  const std::vector agents = {elvy, custom};
  EXPECT_EQ(primer::inject_language_context(agents, std::nullopt, Langs{{" rust "}}), " rust ");
  EXPECT_EQ(elvy->prompt(),
            primer::build_language_prompt_section("rust", "application security") + "\n\nE");
  EXPECT_EQ(custom->prompt(), primer::build_language_prompt_section("rust") + "\n\nC");
  EXPECT_EQ(primer::inject_language_context(agents, "go", std::nullopt), "go");
  EXPECT_EQ(custom->prompt(), primer::build_language_prompt_section("go") + "\n\n" +
                                  primer::build_language_prompt_section("rust") + "\n\nC");
}

TEST(LanguageInjection, NoLanguageTouchesNothing) {
  auto agent = std::make_shared<PromptAgent>("x", "P");
  EXPECT_EQ(primer::inject_language_context(std::vector{agent}, "", Langs{{""}}), std::nullopt);
  EXPECT_EQ(agent->prompt(), "P");
}

}  // namespace
