// The agent and severity display tables and their re-export for comment-side modules.
#include "praxo_core/core/display.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/comments/_badges.hpp"
#include "praxo_core/support/regex.hpp"

namespace praxo::testing {
namespace {

namespace d = praxo::core::display;
using ::testing::ElementsAre;

TEST(DisplayTables, AgentTablesHoldTheSixAgentsInOrder) {
  // Order counts here: ElementsAre compares position by position, so a reordered table fails even
  // when its ids are right.
  EXPECT_THAT(d::BADGES_NAMES.keys(),
              ElementsAre("fesk", "elvy", "jorv", "tovi", "ilbra", "quarn"));
  EXPECT_EQ(d::AGENT_EMOJIS.keys(), d::BADGES_NAMES.keys());
  const std::vector<std::pair<std::string, std::string>> names = {
      {"fesk", "Fesk"}, {"elvy", "Elvy"},   {"jorv", "Jorv"},
      {"tovi", "Tovi"}, {"ilbra", "Ilbra"}, {"quarn", "Quarn"}};
  const std::vector<std::pair<std::string, std::u32string>> emojis = {
      {"fesk", U"\U0001F3D7\uFE0F"}, {"elvy", U"\U0001F512"},  {"jorv", U"\u23F1\uFE0F"},
      {"tovi", U"\u2728"},           {"ilbra", U"\U0001F31F"}, {"quarn", U"\U0001F6A6"}};
  for (const auto& [id, name] : names) EXPECT_EQ(d::BADGES_NAMES.at(id), name);
  // Decodes the stored UTF-8 by hand, so the check covers exact code points, including a trailing
  // U+FE0F variation selector that is hard to see in an editor.
  for (const auto& [id, code_points] : emojis) {
    std::u32string decoded;
    for (std::size_t i = 0; i < d::AGENT_EMOJIS.at(id).size();) {
      const unsigned char c = d::AGENT_EMOJIS.at(id)[i];
      // The lead byte gives the sequence length; this expects well-formed UTF-8.
      const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
      // U+2728 is stored as E2 9C A8, so n is 3, cp starts at 2, becomes 0x9C and ends as 0x2728.
      char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
      for (int k = 1; k < n; ++k) cp = (cp << 6) | (d::AGENT_EMOJIS.at(id)[i + k] & 0x3F);
      decoded.push_back(cp);
      i += n;
    }
    EXPECT_EQ(decoded, code_points) << id;
  }
}

TEST(DisplayTables, UnknownIdsAndOtherCasesFindNothing) {
  for (const char* id : {"orvan", "ruvel", "Elvy", "ELVY", ""}) {
    EXPECT_EQ(d::BADGES_NAMES.find(id), nullptr) << id;
    EXPECT_FALSE(d::AGENT_EMOJIS.contains(id)) << id;
  }
  // The three lookups differ on a miss: find gives nullptr, get gives the caller's fallback, and
  // at throws.
  EXPECT_EQ(d::BADGES_NAMES.get("orvan", "orvan"), "orvan");
  EXPECT_THROW((void)d::AGENT_EMOJIS.at("orvan"), std::out_of_range);
}

TEST(DisplayTables, SeverityTablesAgree) {
  EXPECT_THAT(d::SEVERITY_ORDER, ElementsAre("high", "medium", "low", "info"));
  EXPECT_EQ(d::SEVERITY_EMOJIS.keys(), d::SEVERITY_ORDER);
  EXPECT_EQ(d::SEVERITY_EMOJIS.at("high"), "\U0001F534");
  EXPECT_EQ(d::SEVERITY_EMOJIS.at("medium"), "\U0001F7E1");
  EXPECT_EQ(d::SEVERITY_EMOJIS.at("low"), "\U0001F535");
  EXPECT_EQ(d::SEVERITY_EMOJIS.at("info"), "\u2139\uFE0F");
  EXPECT_EQ(d::SEVERITY_EMOJI_ALT, "\U0001F534|\U0001F7E1|\U0001F535|\u2139\uFE0F");
}

TEST(DisplayTables, SeverityAlternationMatchesExactlyTheSeverityEmojis) {
  // The group makes both anchors apply to every alternative; without it, ^ would bind only to the
  // first and $ only to the last.
  const support::Regex alt("^(?:" + d::SEVERITY_EMOJI_ALT + ")$");
  for (const auto& [severity, emoji] : d::SEVERITY_EMOJIS) {
    EXPECT_TRUE(alt.search(emoji).has_value()) << severity;
  }
  EXPECT_FALSE(alt.search("\u2139").has_value()) << "info needs its U+FE0F";
  // An agent emoji must not pass for a severity marker.
  for (const auto& [id, emoji] : d::AGENT_EMOJIS) EXPECT_FALSE(alt.search(emoji)) << id;
}

TEST(Badges, OffersTheVeryTablesOfDisplay) {
  // Comparing addresses proves one shared object; a copy with equal contents would fail.
  EXPECT_EQ(&praxo::comments::_badges::BADGES_NAMES, &d::BADGES_NAMES);
  EXPECT_EQ(&praxo::comments::_badges::AGENT_EMOJIS, &d::AGENT_EMOJIS);
}

}  // namespace
}  // namespace praxo::testing
