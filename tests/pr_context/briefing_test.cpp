// Per-agent description context and the token estimate.
#include "praxo_core/core/briefing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace praxo::testing {
namespace {

namespace br = praxo::core::briefing;
using br::AgentContext;
using br::BriefingExtractor;
using br::PRDescription;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

PRDescription cache_pr() {
  return PRDescription::parse("Add cache",
                              "## Summary\nAdds a cache.\n## Changes\nNew cache layer.");
}

TEST(Briefing, WorkedExample) {
  const BriefingExtractor extractor(cache_pr());
  EXPECT_EQ(
      extractor.get_context_for_agent("architecture-expert").to_prompt_context(),
      "**PR Title:** Add cache\n\n**Summary:**\nAdds a cache.\n\n**Changes:**\nNew cache layer.");
}

TEST(Briefing, SectionsFollowTheTableOrderAndSkipEmptyOnes) {
  PRDescription d{.title = "T", .raw_description = ""};
  d.summary = "S";
  d.changes = "\n  C \n\n  inner\n";
  d.dependencies = "D";
  d.background = "B";
  d.out_of_scope = "O";
  const BriefingExtractor extractor(d);
  const AgentContext architecture = extractor.get_context_for_agent("architecture-expert");
  EXPECT_THAT(architecture.relevant_sections,
              ElementsAre(Pair("summary", "S"), Pair("changes", "\n  C \n\n  inner\n"),
                          Pair("dependencies", "D"), Pair("background", "B")));
  EXPECT_EQ(architecture.to_prompt_context(),
            "**PR Title:** T\n\n**Summary:**\nS\n\n**Changes:**\nC \n\n  inner\n\n"
            "**Dependencies:**\nD\n\n**Background:**\nB");
  EXPECT_EQ(extractor.get_context_for_agent("security-expert").to_prompt_context(),
            "**PR Title:** T\n\n**Changes:**\nC \n\n  inner\n\n**Dependencies:**\nD\n\n"
            "**Out Of Scope:**\nO");
}

// The pipeline asks by the agents' persona names; each reads the sections of its role.
TEST(Briefing, PersonaNamesReadTheirRolesSections) {
  const BriefingExtractor extractor(PRDescription{.title = "T",
                                                  .raw_description = "",
                                                  .summary = "S",
                                                  .background = "B",
                                                  .changes = "C",
                                                  .acceptance_criteria = "A",
                                                  .testing = "T",
                                                  .out_of_scope = "O",
                                                  .dependencies = "D"});
  const std::vector<std::pair<std::string, std::string>> personas = {
      {"elvy", "security-expert"},     {"jorv", "performance-expert"},
      {"tovi", "code-quality-expert"}, {"fesk", "architecture-expert"},
      {"orvan", "orchestrator"},       {"ilbra", "consolidator"}};
  for (const auto& [persona, role] : personas) {
    const AgentContext context = extractor.get_context_for_agent(persona);
    EXPECT_EQ(context.agent_name, persona);
    EXPECT_FALSE(context.relevant_sections.empty()) << persona;
    EXPECT_EQ(context.relevant_sections, extractor.get_context_for_agent(role).relevant_sections)
        << persona;
  }
}

TEST(Briefing, UnmappedNamesAndBlankSections) {
  PRDescription d{.title = "Title  ", .raw_description = ""};
  d.changes = "   ";
  const BriefingExtractor extractor(d);
  for (const char* name : {"Security-Expert", "Elvy", "quarn", ""}) {
    const AgentContext context = extractor.get_context_for_agent(name);
    EXPECT_EQ(context.agent_name, name);
    EXPECT_THAT(context.relevant_sections, IsEmpty());
    EXPECT_EQ(context.to_prompt_context(), "**PR Title:** Title  ") << "not stripped";
  }
  const AgentContext blank = extractor.get_context_for_agent("security-expert");
  EXPECT_THAT(blank.relevant_sections, ElementsAre(Pair("changes", "   ")));
  EXPECT_EQ(blank.to_prompt_context(), "**PR Title:** Title");
}

TEST(Briefing, FullContext) {
  EXPECT_EQ(
      BriefingExtractor(PRDescription{.title = "T", .raw_description = ""}).get_full_context(),
      "# T\n\n");
  EXPECT_EQ(BriefingExtractor(cache_pr()).get_full_context(),
            "# Add cache\n\n## Summary\nAdds a cache.\n## Changes\nNew cache layer.");
}

TEST(Briefing, TokenSavingsWorkedNumbers) {
  const br::TokenSavings savings = br::estimate_token_savings(cache_pr());
  EXPECT_EQ(savings, (br::TokenSavings{.full_tokens = 15,
                                       .full_tokens_all_agents = 105,
                                       .filtered_tokens = 103,
                                       .savings_percent = 1.9,
                                       .per_agent_breakdown = {{"orchestrator", 12},
                                                               {"code-quality-expert", 13},
                                                               {"security-expert", 13},
                                                               {"performance-expert", 13},
                                                               {"architecture-expert", 20},
                                                               {"documentation-expert", 20},
                                                               {"consolidator", 12}}}));
  const br::TokenSavings title_only =
      br::estimate_token_savings(PRDescription{.title = "Add cache", .raw_description = ""});
  EXPECT_EQ(title_only.full_tokens, 2);
  EXPECT_EQ(title_only.full_tokens_all_agents, 14);
  EXPECT_EQ(title_only.filtered_tokens, 35);
  EXPECT_EQ(title_only.savings_percent, 0.0);
  for (const auto& [agent, tokens] : title_only.per_agent_breakdown) EXPECT_EQ(tokens, 5) << agent;
}

TEST(Briefing, TokenEstimateCountsCharacters) {
  EXPECT_EQ(br::estimate_tokens(""), 1);
  EXPECT_EQ(br::estimate_tokens("abc"), 1);
  EXPECT_EQ(br::estimate_tokens("abcdefgh"), 2);
  EXPECT_EQ(br::estimate_tokens("éééééééé"), 2) << "code points, not bytes";
}

}  // namespace
}  // namespace praxo::testing
