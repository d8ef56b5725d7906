// Guard rails: where the shared text and a reviewer's own anti-pattern block end up, and the
// files that cannot serve (missing, unreadable, not UTF-8, without the section).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "praxo_core/core/roster.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tests/roster/capture.hpp"

namespace {

namespace roster = praxo::core::roster;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how the shared guard-rail text and a reviewer's prompt are joined. The helper passes an
// explicit file to the `detail` function, so each test supplies its own shared text; the last test
// calls the public function, which takes only the prompt. The table fixes the resulting text to
// the last line break. The fixture tests use `ChannelLines` to check the warnings, or their
// absence, on the agent channel.
std::string guard(const std::string& prompt, const std::filesystem::path& file) {
  return roster::detail::prepend_guard_rails(prompt, file);
}

struct LayoutCase {
  const char* label;
  // Held as std::string because some cases pass `kG` or text joined to it, which a plain pointer
  // would outlive.
  std::string guard_text;
  std::string prompt;
  std::string expected;
};

class Layouts : public praxo::testing::TempHomeTest,
                public ::testing::WithParamInterface<LayoutCase> {};

// A further heading follows the anti-pattern section, so a moved block has to land in the middle
// of the text and not at its end.
const std::string kG =
    "# Guard Rails for Reviewer Agents\n\n## Anti-patterns\n- shared\n\n## Output\nJSON\n";

TEST_P(Layouts, ResultLayout) {
  const LayoutCase& c = GetParam();
  const auto file = temp().write("g.md", c.guard_text);
  EXPECT_EQ(guard(c.prompt, file), c.expected);
}

// The block goes in as a line break, its content and a blank line, placed before the next
// level-two heading or at the end. The prompt follows after two line breaks, and what stood around
// the comment closes up: "A\n" and "\nB" give "A\n\nB". The marker line is dropped when it is a
// bare name, even with a suffix such as "-EXTRA_X", but it stays as content when it has a colon or
// is the only line. A second block stays in the prompt as it is.
INSTANTIATE_TEST_SUITE_P(
    Prompts, Layouts,
    ::testing::Values(
        LayoutCase{"no_block", kG, "Prompt.", kG + "\n\nPrompt."},
        LayoutCase{"block_inside_section", kG, "A\n<!-- ANTI-PATTERNS\n- mine\n-->\nB",
                   "# Guard Rails for Reviewer Agents\n\n## Anti-patterns\n- shared\n\n\n- "
                   "mine\n\n## Output\nJSON\n\n\nA\n\nB"},
        LayoutCase{"section_last", "# Guard Rails for Reviewer Agents\n## Anti-patterns\n- s\n",
                   "<!--ANTI-PATTERNS-EXTRA_X\n\n- mine\n-->P",
                   "# Guard Rails for Reviewer Agents\n## Anti-patterns\n- s\n\n- mine\n\n\n\nP"},
        LayoutCase{"level_three_heading_stays_inside",
                   "# Guard Rails for Reviewer Agents\n## Anti-patterns\n### sub\nx\n## Next\n",
                   "<!-- ANTI-PATTERNS\nm\n-->",
                   "# Guard Rails for Reviewer Agents\n## Anti-patterns\n### sub\nx\n\nm\n\n## "
                   "Next\n\n\n"},
        LayoutCase{"header_with_colon_kept",
                   "# Guard Rails for Reviewer Agents\n## Anti-patterns\n",
                   "<!-- ANTI-PATTERNS: mine\n- a\n-->",
                   "# Guard Rails for Reviewer Agents\n## Anti-patterns\n\nANTI-PATTERNS: mine\n- "
                   "a\n\n\n\n"},
        LayoutCase{
            "one_line_block", "# Guard Rails for Reviewer Agents\n## Anti-patterns\n",
            "x<!-- ANTI-PATTERNS -->y",
            "# Guard Rails for Reviewer Agents\n## Anti-patterns\n\nANTI-PATTERNS\n\n\n\nxy"},
        LayoutCase{"only_first_block_moves",
                   "# Guard Rails for Reviewer Agents\n## Anti-patterns\n",
                   "<!-- ANTI-PATTERNS\none\n-->|<!-- ANTI-PATTERNS\ntwo\n-->",
                   "# Guard Rails for Reviewer Agents\n## Anti-patterns\n\none\n\n\n\n|<!-- "
                   "ANTI-PATTERNS\ntwo\n-->"}),
    [](const auto& info) { return std::string(info.param.label); });

class GuardRails : public praxo::testing::TempHomeTest {};

TEST_F(GuardRails, SectionMissingOrOtherCaseAppendsOneWithAWarning) {
  praxo::testing::ChannelLines lines;
  const auto file = temp().write("g.md", "# Guard Rails for Reviewer Agents\n## anti-patterns\n");
  // The heading is matched by exact case, so "## anti-patterns" does not count and a new section
  // is added after the shared text.
  EXPECT_EQ(guard("<!-- ANTI-PATTERNS\nm\n-->P", file),
            "# Guard Rails for Reviewer Agents\n## anti-patterns\n\n\n## Anti-patterns\n\nm\n\nP");
  EXPECT_THAT(lines.of("agent"),
              ElementsAre("WARNING [praxo]     guard_rails.md missing '## Anti-patterns' section; "
                          "appending per-agent block at end of guard-rails"));
}

TEST_F(GuardRails, GuardedPromptComesBackUnchangedEvenWithoutTheFile) {
  praxo::testing::ChannelLines lines;
  const auto file = temp().write("g.md", kG);
  const std::string once = guard("<!-- ANTI-PATTERNS\nm\n-->P", file);
  EXPECT_EQ(guard(once, file), once);
  // The sentinel at the start marks the prompt as done before the file is looked at, so a missing
  // file causes no warning and the block is not added twice.
  EXPECT_EQ(guard(once, temp().work() / "missing.md"), once);
  EXPECT_THAT(lines.of("agent"), IsEmpty());
}

TEST_F(GuardRails, UnusableFilesLeaveThePromptAndItsBlockWithOneWarning) {
  const std::string prompt = "<!-- ANTI-PATTERNS\nm\n-->P";
  const auto missing = temp().work() / "missing.md";
  const auto folder = temp().work() / "folder.md";
  // A directory exists under the expected name but cannot be read as text, which leads to the read
  // failure and not to the "missing" message.
  std::filesystem::create_directory(folder);
  // The byte e9 announces a three-byte UTF-8 sequence, but the file ends there, so decoding has to
  // fail.
  const auto latin1 = temp().write("latin1.md", "caf\xe9");
  praxo::testing::ChannelLines lines;
  // With no shared text to receive it, the block must stay inside its comment in the prompt, or
  // the reviewer's own rules would be lost.
  EXPECT_EQ(guard(prompt, missing), prompt);
  EXPECT_EQ(guard(prompt, folder), prompt);
  EXPECT_EQ(guard(prompt, latin1), prompt);
  const auto warnings = lines.of("agent");
  // Stops the test on a wrong count, since the lines below index the list without a check.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "WARNING [praxo]     guard_rails.md missing at " + missing.string() +
                             " \u2014 reviewer prompts will not include guard rails");
  EXPECT_EQ(warnings[1],
            "WARNING [praxo]     failed to read guard_rails.md (OSError): cannot read " +
                folder.string() + ": Is a directory");
  EXPECT_EQ(warnings[2],
            "WARNING [praxo]     failed to read guard_rails.md (UnicodeDecodeError): not valid "
            "UTF-8: " +
                latin1.string());
}

TEST_F(GuardRails, ShippedTextHasTheSentinelAndTheSection) {
  const std::string guarded = roster::prepend_guard_rails("P");
  EXPECT_EQ(guarded.find(roster::GUARD_RAILS_SENTINEL), 0u);
  // The line breaks on both sides require the exact heading on a line of its own, the form that
  // the insertion of reviewer blocks depends on.
  EXPECT_NE(guarded.find("\n## Anti-patterns\n"), std::string::npos);
  EXPECT_TRUE(guarded.ends_with("\n\nP"));
}

}  // namespace
