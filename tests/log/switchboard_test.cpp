// The standard channels and the comment-posted line.
#include "praxo_core/core/switchboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/core/display.hpp"
#include "praxo_core/support/regex.hpp"
#include "tests/log/log_fixture.hpp"

namespace praxo::testing {
namespace {

namespace sb = praxo::core::switchboard;
namespace lg = praxo::core::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using SwitchboardTest = LogTest;

// Uses the standard channels through the switchboard, whose first use registers all five in the
// shared registry, and checks the line written when a comment is posted. Registering cli along
// with the others also releases the start-up reports held for it. Level files and environment
// variables must be in place before that first use, because they take effect at registration.
TEST_F(SwitchboardTest, FirstUseRegistersTheFiveStandardChannels) {
  EXPECT_FALSE(lg::Log::contains("pipeline")) << "nothing before switchboard is used";
  EXPECT_EQ(sb::Log::pipeline().name(), "pipeline");
  EXPECT_THAT(sb::Log::names(), ElementsAre("pipeline", "agent", "ilbra", "cli", "position"));
  const std::vector<std::pair<const lg::Channel*, std::string>> expected = {
      {&sb::Log::pipeline(), "\U0001F527"}, {&sb::Log::agent(), "\U0001F916"},
      {&sb::Log::ilbra(), "\U0001F31F"},    {&sb::Log::cli(), "\U0001F4BB"},
      {&sb::Log::position(), "\U0001F4CD"},
  };
  for (const auto& [channel, emoji] : expected) {
    EXPECT_EQ(channel->emoji(), emoji) << channel->name();
    EXPECT_EQ(channel->level(), lg::INFO) << channel->name();
    EXPECT_NE(channel->logger(), nullptr);
  }
  EXPECT_EQ(sb::Log::ilbra().emoji(), core::display::AGENT_EMOJIS.at("ilbra"));
  EXPECT_EQ(&sb::Log::get("cli"), &lg::Log::get("cli")) << "one registry, not a copy";
}

TEST_F(SwitchboardTest, LaterUseRegistersNothingAgain) {
  auto& cli = sb::Log::cli();
  // DEBUG differs from the default INFO, so a repeated registration that reset the level would
  // show below.
  cli.set_level(lg::DEBUG);
  EXPECT_EQ(&sb::Log::cli(), &cli);
  EXPECT_EQ(sb::Log::get("cli").level(), lg::DEBUG);
}

TEST_F(SwitchboardTest, DeferredStartupWarningsAppearOnceOnCli) {
  write_level_file("[broken\n");
  std::filesystem::create_directories(log_dir().parent_path());
  std::ofstream(log_dir()) << "file in the way";
  capture();
  // Only pipeline is used here, yet its first use registers cli as well. Both reports therefore
  // come out before hello.
  sb::Log::pipeline().info("hello");
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], HasSubstr("\U0001F4BB [cli] WARNING (log.cpp:register_channel:"));
  EXPECT_THAT(got[0], HasSubstr("log_channels.yaml is malformed"));
  EXPECT_THAT(got[1], HasSubstr("\U0001F4BB [cli] WARNING (log_file.cpp:"));
  EXPECT_THAT(got[1], HasSubstr("is unwritable — file logging disabled"));
  EXPECT_THAT(got[2], HasSubstr("[pipeline] INFO"));
}

TEST_F(SwitchboardTest, CommentPostedLineHasOneShapeOnEveryPlatform) {
  capture();
  // The keys print in the order given here, path, side, line, rather than sorted. An absent id and
  // a JSON null print as None, and false prints as False.
  sb::log_comment_posted(
      {.platform = "github",
       .pr_id = 42,
       .comment_id = std::nullopt,
       .api_params = {{"path", "docs/guide.md"}, {"side", "RIGHT"}, {"line", 42}}});
  sb::log_comment_posted({.platform = "gitlab",
                          .pr_id = 7,
                          .comment_id = "c-9",
                          .api_params = {{"position", {{"new_line", 3}, {"old_path", nullptr}}}}});
  sb::log_comment_posted({.platform = "bitbucket",
                          .pr_id = 1,
                          .comment_id = "1234",
                          .api_params = {{"inline", {{"to", 5}, {"outdated", false}}}}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  // The whole line has to fit, with the source line number left open as digits. The dotall option
  // lets the last group run over line breaks in the parameters.
  const support::Regex kLine(
      "\U0001F4BB \\[cli\\] INFO \\(switchboard\\.cpp:log_comment_posted:[0-9]+\\) \u2705 "
      "post_review_comment_with_params: (.*)",
      {.dotall = true});
  const auto values = [&](const std::string& line) {
    const auto m = kLine.fullmatch(line);
    return m ? m->group(1) : "<no match: " + line + ">";
  };
  EXPECT_EQ(values(got[0]),
            "platform=github pr_id=42 comment_id=None api_params={'path': 'docs/guide.md', "
            "'side': 'RIGHT', 'line': 42}");
  EXPECT_EQ(values(got[1]),
            "platform=gitlab pr_id=7 comment_id=c-9 api_params={'position': {'new_line': 3, "
            "'old_path': None}}");
  EXPECT_EQ(values(got[2]),
            "platform=bitbucket pr_id=1 comment_id=1234 api_params={'inline': {'to': 5, "
            "'outdated': False}}");
  // The part before the platform includes the source line number, so equal prefixes show that both
  // platforms go through the same log statement.
  EXPECT_EQ(got[0].substr(0, got[0].find("platform=")), got[1].substr(0, got[1].find("platform=")));
}

TEST_F(SwitchboardTest, CommentPostedLineFollowsTheCliLevel) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"warning", false}, {"off", false}, {"debug", true}, {"verbose", true}, {"", true}};
  for (const auto& [value, written] : cases) {
    // The level is taken from the variable at registration, so each value needs an empty registry.
    // With warning or off the INFO line is dropped; the empty value counts as unset and leaves the
    // default INFO, which lets the line through.
    lg::detail::reset_for_tests();
    temp().env().set("PRAXO_LOG_CLI", value);
    capture();
    sb::log_comment_posted({.platform = "github",
                            .pr_id = 1,
                            .comment_id = "9",
                            .api_params = support::Json::object()});
    EXPECT_EQ(lines().size(), written ? 1u : 0u) << value;
    clear_lines();
  }
}

}  // namespace
}  // namespace praxo::testing
