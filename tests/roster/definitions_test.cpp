// Agent definition files: both formats and every conversion of the mapping, the files that must
// fail with their messages, and which extensions find a parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "praxo_core/core/roster.hpp"
#include "praxo_core/support/yaml.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace roster = praxo::core::roster;
using roster::AgentDefinition;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Writes small definition files into a temporary home, loads them with `load_agent_definition` and
// compares the outcome with a table entry. `base` and `with` build the expected definitions,
// starting from the defaults and changing only what a case sets. Two parameterised suites cover
// files that load and files refused with std::invalid_argument. The fixture tests at the end cover
// YAML errors, the guard rails put before reviewer prompts, and the definitions found under
// `agents_dir()`.
AgentDefinition base(const std::string& name, const std::string& display) {
  AgentDefinition d;
  d.name = name;
  d.display_name = display;
  return d;
}

struct ConversionCase {
  const char* label;
  const char* file;
  const char* content;
  AgentDefinition expected;
};

// Takes the definition by value and returns the changed copy, so a case stays a single expression
// inside the table.
AgentDefinition with(AgentDefinition d, auto&& change) {
  change(d);
  return d;
}

class Conversions : public praxo::testing::TempHomeTest,
                    public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversions, FileBecomesDefinition) {
  const ConversionCase& c = GetParam();
  const auto path = temp().write(c.file, c.content);
  // The whole struct is compared, so a field that a case leaves alone must keep its default. This
  // also shows that the key `unknown` in the first case has no effect.
  EXPECT_EQ(roster::load_agent_definition(path), c.expected);
}

// A key that is present wins even when empty: `display_name: ''` is not replaced by the
// title-cased name, and `system_prompt: ''` keeps the Markdown body out. Title casing raises each
// letter that follows a non-letter, so "agent2x" ends in "2X". Quoted 'false' is text, not the
// boolean, and leaves the agent enabled. Markdown bodies lose their outer blanks and their
// carriage returns. "Elvy" gets its prompt bare because reviewer names match by exact case. The
// labels become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, Conversions,
    ::testing::Values(
        ConversionCase{"yaml_all_fields", "a.yaml",
                       "name: bob\ndisplay_name: Bob B\nrole: r\nsystem_prompt: hi\n"
                       "focus_areas: [x, 2]\ntrigger_patterns: ['*.py']\nexpertise: 3.5\n"
                       "severity_default: major\nenabled: yes\nversion: 2\n"
                       "max_tool_iterations: 7.9\nunknown: 1\n",
                       with(base("bob", "Bob B"),
                            [](AgentDefinition& d) {
                              d.role = "r";
                              d.system_prompt = "hi";
                              // List items are turned into text, so the number 2 in `[x, 2]` is
                              // expected as "2".
                              d.focus_areas = {"x", "2"};
                              d.trigger_patterns = {"*.py"};
                              // Text fields accept plain numbers and keep them as written: 3.5
                              // here, and 2 for the version.
                              d.expertise = "3.5";
                              d.severity_default = "major";
                              d.version = "2";
                              // The fraction is cut off, not rounded: 7.9 gives 7.
                              d.max_tool_iterations = 7;
                            })},
        ConversionCase{"title_cased_name", "b.yml", "name: data-flow_agent2x\n",
                       base("data-flow_agent2x", "Data-Flow_Agent2X")},
        ConversionCase{"empty_display_name_wins", "c.yml", "name: elvin\ndisplay_name: ''\n",
                       base("elvin", "")},
        ConversionCase{"quoted_false_is_enabled", "d.yml", "name: n\nenabled: 'false'\n",
                       base("n", "N")},
        ConversionCase{"flag_false_disables", "e.yml", "name: n\nenabled: false\n",
                       with(base("n", "N"), [](AgentDefinition& d) { d.enabled = false; })},
        ConversionCase{
            "text_iterations", "f.yml", "name: n\nmax_tool_iterations: ' 12 '\n",
            with(base("n", "N"), [](AgentDefinition& d) { d.max_tool_iterations = 12; })},
        ConversionCase{"text_patterns_split", "g.yml", "name: n\ntrigger_patterns: ab\n",
                       with(base("n", "N"),
                            [](AgentDefinition& d) {
                              // Text given where a list is expected is taken character by
                              // character, so `ab` yields two patterns and not one.
                              d.trigger_patterns = {"a", "b"};
                            })},
        ConversionCase{"mapping_patterns_keys", "h.yml", "name: n\nfocus_areas: {p: 1, q: 2}\n",
                       with(base("n", "N"),
                            [](AgentDefinition& d) {
                              // A mapping given where a list is expected contributes its keys in
                              // file order; the values 1 and 2 are dropped.
                              d.focus_areas = {"p", "q"};
                            })},
        ConversionCase{"blank_name_kept", "i.yml", "name: '  '\n", base("  ", "  ")},
        ConversionCase{
            "crlf_markdown_body", "j.md", "---\r\nname: m\r\n---\r\n\r\n  Body\r\ntext  \r\n",
            with(base("m", "M"), [](AgentDefinition& d) { d.system_prompt = "Body\ntext"; })},
        ConversionCase{"front_matter_prompt_wins", "k.md",
                       "---\nname: m\nsystem_prompt: ''\n---\nignored body\n", base("m", "M")},
        ConversionCase{"blank_body", "l.md", "---\nname: m\n---\n   \n", base("m", "M")},
        ConversionCase{
            "second_rule_in_body", "m.md", "---\nname: m\n---\na\n---\nb\n",
            with(base("m", "M"), [](AgentDefinition& d) { d.system_prompt = "a\n---\nb"; })},
        ConversionCase{
            "capital_reviewer_unguarded", "n.md", "---\nname: Elvy\n---\nprompt\n",
            with(base("Elvy", "Elvy"), [](AgentDefinition& d) { d.system_prompt = "prompt"; })}),
    [](const auto& info) { return std::string(info.param.label); });

struct FailureCase {
  const char* label;
  const char* file;
  const char* content;
  const char* message;  // "{}" stands for the file's path
};

class Failures : public praxo::testing::TempHomeTest,
                 public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, FileIsRefusedWithItsMessage) {
  const FailureCase& c = GetParam();
  const auto path = temp().write(c.file, c.content);
  std::string expected = c.message;
  // The path is known only once the file is written, so it is filled in here. The first "{}" alone
  // is replaced, 2 being its length.
  if (const auto at = expected.find("{}"); at != std::string::npos) {
    expected.replace(at, 2, path.string());
  }
  // Both the exception type and the complete message are checked, so any rewording in the loader
  // has to be repeated in the table.
  EXPECT_THAT([&] { (void)roster::load_agent_definition(path); },
              ThrowsMessage<std::invalid_argument>(StrEq(expected)));
}

// An empty file and a null document count as a missing name, while a list at the top level is a
// type error. A number is refused for `name` although `version` accepts one. Front matter has to
// start at the very first byte, so a blank line or a byte order mark before the rule hides it, and
// the closing rule needs a line break after it. Extensions match by exact case, and a file called
// just ".md" has no extension in std::filesystem terms.
INSTANTIATE_TEST_SUITE_P(
    Files, Failures,
    ::testing::Values(
        FailureCase{"empty_yaml", "a.yaml", "",
                    "Agent definition missing required 'name' field in {}"},
        FailureCase{"null_yaml", "b.yaml", "~\n",
                    "Agent definition missing required 'name' field in {}"},
        FailureCase{"null_name", "c.yaml", "name:\n",
                    "Agent definition missing required 'name' field in {}"},
        FailureCase{"list_top_level", "d.yaml", "- name: x\n",
                    "Agent definition must be a mapping, got list in {}"},
        FailureCase{"number_name", "e.yaml", "name: 5\ndisplay_name: Five\n",
                    "Agent definition field 'name' must be text, got int in {}"},
        FailureCase{"null_patterns", "f.yaml", "name: n\ntrigger_patterns:\n",
                    "Agent definition field 'trigger_patterns' must be a list, got NoneType in {}"},
        FailureCase{
            "word_iterations", "g.yaml", "name: n\nmax_tool_iterations: many\n",
            "Agent definition field 'max_tool_iterations' must be an integer, got 'many' in {}"},
        FailureCase{"list_role", "h.yaml", "name: n\nrole: [a]\n",
                    "Agent definition field 'role' must be text, got list in {}"},
        FailureCase{"not_utf8", "i.yaml", "name: \xff\n",
                    "Agent definition is not valid UTF-8 text: {}"},
        FailureCase{"no_front_matter", "j.md", "just a prompt\n",
                    "No YAML front-matter found in {}"},
        FailureCase{"closing_rule_at_eof", "k.md", "---\nname: m\n---",
                    "No YAML front-matter found in {}"},
        FailureCase{"blank_line_first", "l.md", "\n---\nname: m\n---\nx\n",
                    "No YAML front-matter found in {}"},
        FailureCase{"byte_order_mark", "m.md", "\xef\xbb\xbf---\nname: m\n---\nx\n",
                    "No YAML front-matter found in {}"},
        FailureCase{"front_matter_list", "n.md", "---\n- a\n---\nx\n",
                    "Agent front matter must be a mapping, got list in {}"},
        FailureCase{"wrong_extension", "o.txt", "name: n\n",
                    "No parser for agent definition file: {}"},
        FailureCase{"capital_extension", "p.YAML", "name: n\n",
                    "No parser for agent definition file: {}"},
        FailureCase{"only_extension", ".md", "---\nname: m\n---\nx\n",
                    "No parser for agent definition file: {}"}),
    [](const auto& info) { return std::string(info.param.label); });

class DefinitionFiles : public praxo::testing::TempHomeTest {};

TEST_F(DefinitionFiles, SecondDocumentAndBadYamlFailWithTheReadersError) {
  const auto two = temp().write("two.yaml", "name: a\n---\nname: b\n");
  // The second `---` opens another YAML document, and a definition file may hold only one. Only
  // the exception type is checked here, not its text.
  EXPECT_THROW((void)roster::load_agent_definition(two), praxo::support::YamlError);
  const auto bad = temp().write("bad.yaml", "name: [unclosed\n");
  EXPECT_THROW((void)roster::load_agent_definition(bad), praxo::support::YamlError);
}

TEST_F(DefinitionFiles, ReviewerNamesReceiveTheGuardRails) {
  const auto path = temp().write("x.md", "---\nname: elvy\n---\nOwn prompt.\n");
  const AgentDefinition d = roster::load_agent_definition(path);
  // Lower-case "elvy" is a reviewer name, so the loaded prompt opens with the shared text; compare
  // the "Elvy" case in the table above.
  EXPECT_THAT(d.system_prompt, StartsWith(std::string(roster::GUARD_RAILS_SENTINEL)));
  EXPECT_THAT(d.system_prompt, HasSubstr("\n\nOwn prompt."));
}

TEST_F(DefinitionFiles, AllSevenLoadAndTheReviewersCarryTheirAntiPatterns) {
  // Each name doubles as the file stem and must equal the `name` field inside that file.
  for (const char* name : {"elvy", "jorv", "tovi", "fesk", "orvan", "ilbra", "quarn"}) {
    const AgentDefinition d =
        roster::load_agent_definition(roster::agents_dir() / (std::string(name) + ".md"));
    EXPECT_EQ(d.name, name);
    EXPECT_TRUE(d.enabled);
    EXPECT_FALSE(d.system_prompt.empty());
    // No comment opener may survive loading: a reviewer's anti-pattern block has to be moved out
    // of its comment, not left in the prompt.
    EXPECT_EQ(d.system_prompt.find("<!--"), std::string::npos) << name;
  }
  const AgentDefinition tovi = roster::load_agent_definition(roster::agents_dir() / "tovi.md");
  const std::size_t section = tovi.system_prompt.find("## Anti-patterns");
  const std::size_t own = tovi.system_prompt.find("Do not report naming or formatting");
  // The search starts past the heading just found. The space after the two hashes keeps
  // level-three headings from ending the section.
  const std::size_t next = tovi.system_prompt.find("\n## ", section + 1);
  ASSERT_NE(own, std::string::npos);
  // The reviewer's own line must lie between the section heading and the next one. A missing
  // heading gives npos, the largest value, and fails the first comparison; a section that runs to
  // the end makes `next` npos and still passes.
  EXPECT_TRUE(section < own && own < next);
}

}  // namespace
