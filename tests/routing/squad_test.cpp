// Team files: the format, the three loaders and which faults each absorbs.
#include "praxo_core/core/squad.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "praxo_core/support/yaml.hpp"
#include "tests/fakes/channel_capture.hpp"
#include "tests/fakes/temp_home.hpp"

namespace praxo::testing {
namespace {

namespace fs = std::filesystem;
namespace sq = praxo::core::squad;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class SquadTest : public TempHomeTest {
 protected:
  fs::path dir() { return temp().work() / "teams"; }
  fs::path write(const std::string& name, std::string_view yaml) {
    return temp().write(fs::path("teams") / name, yaml);
  }
  std::string path_of(const std::string& name) { return (dir() / name).string(); }
};

TEST_F(SquadTest, MinimalFileTakesTheDefaults) {
  write("team-a.yml", "team:\n  name: A\n  id: team-a\n");
  const sq::TeamConfig team = sq::load_team("team-a", dir());
  EXPECT_EQ(team, (sq::TeamConfig{.id = "team-a", .name = "A"}));
  EXPECT_EQ(team.icon, "🔍");
  EXPECT_EQ(team.timeout_seconds, 90);
  EXPECT_THAT(team.agents(), IsEmpty());
}

TEST_F(SquadTest, FullFileAndTheDerivedAgentList) {
  write("team-a.yml", R"(team:
  name: A team
  id: team-a
  icon: null
  description: "  Fast path.  "
  when_to_use: ~
  timeout_seconds: '120'
agents:
  primary: [tovi, ilbra, tovi]
  secondary: [ilbra, quarn]
triggers:
  languages: [python]
  file_patterns: ["*.py"]
  keywords: [cache]
extra: ignored
)");
  sq::TeamConfig team = sq::load_team("team-a", dir());
  EXPECT_EQ(team.icon, std::nullopt);
  EXPECT_EQ(team.description, "Fast path.");
  EXPECT_EQ(team.when_to_use, "");
  EXPECT_EQ(team.timeout_seconds, 120);
  EXPECT_THAT(team.primary_agents, ElementsAre("tovi", "ilbra", "tovi"));
  EXPECT_THAT(team.agents(), ElementsAre("tovi", "ilbra", "quarn"));
  EXPECT_THAT(team.trigger_languages, ElementsAre("python"));
  EXPECT_THAT(team.trigger_file_patterns, ElementsAre("*.py"));
  EXPECT_THAT(team.trigger_keywords, ElementsAre("cache"));
  team.agents().push_back("elvy");
  EXPECT_THAT(team.agents(), SizeIs(3)) << "every read builds a new list";
}

TEST_F(SquadTest, TimeoutConversions) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"45.9", 45}, {"-3.7", -3}, {"' 7 '", 7}, {"300", 300}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(sq::detail::parse_team_yaml(
                  support::load_yaml("team: {name: A, id: a, timeout_seconds: " + value + "}"), "p")
                  .timeout_seconds,
              expected)
        << value;
  }
}

struct SchemaCase {
  std::string yaml;
  std::string message;  // "<path>" stands for the file's path
  bool type_error = false;
};

TEST_F(SquadTest, SchemaFaultsRaiseWithTheirMessages) {
  const std::vector<SchemaCase> cases = {
      {"", "Missing 'team:' section in <path>"},
      {"# only a comment\n", "Missing 'team:' section in <path>"},
      {"team: {}\n", "Missing 'team:' section in <path>"},
      {"agents: {primary: [a]}\n", "Missing 'team:' section in <path>"},
      {"team: {icon: x}\n", "Team file <path> missing required field 'team.name'"},
      {"team: {name: A, id: ''}\n", "Team file <path> missing required field 'team.id'"},
      {"team: {name: A, id: team-b}\n",
       "Team file <path>: team.id 'team-b' does not match filename 'team-a'"},
      {"team: {name: A, id: 5}\n",
       "Team file <path>: team.id '5' does not match filename 'team-a'"},
      {"team: {name: A, id: team-a, timeout_seconds: soon}\n",
       "Team file <path>: 'team.timeout_seconds' must hold an integer, not 'soon'"},
      {"team: {name: A, id: team-a}\nagents:\n",
       "Team file <path>: section 'agents' must be a mapping, not NoneType", true},
      {"team: {name: A, id: team-a}\ntriggers: [x]\n",
       "Team file <path>: section 'triggers' must be a mapping, not list", true},
      {"- a\n- b\n", "Team file <path>: the top level must be a mapping, not list", true},
      {"team: [a]\n", "Team file <path>: section 'team' must be a mapping, not list", true},
      {"team: {name: A, id: team-a, description: 3}\n",
       "Team file <path>: 'team.description' must be text, not int", true},
      {"team: {name: A, id: team-a, timeout_seconds: null}\n",
       "Team file <path>: 'team.timeout_seconds' must be a number, not NoneType", true},
      {"team: {name: A, id: team-a}\nagents: {primary: null}\n",
       "Team file <path>: 'agents.primary' must be a list, not NoneType", true},
      {"team: {name: A, id: team-a}\nagents: {primary: tovi}\n",
       "Team file <path>: 'agents.primary' must be a list, not str", true},
      {"team: {name: A, id: team-a}\ntriggers: {keywords: [1]}\n",
       "Team file <path>: 'triggers.keywords' must hold texts, not int", true},
  };
  const std::string path = path_of("team-a.yml");
  for (const SchemaCase& c : cases) {
    write("team-a.yml", c.yaml);
    std::string message = c.message;
    message.replace(message.find("<path>"), 6, path);
    if (c.type_error) {
      EXPECT_THAT([&] { (void)sq::load_team("team-a", dir()); },
                  ThrowsMessage<sq::TeamTypeError>(StrEq(message)))
          << c.yaml;
    } else {
      EXPECT_THAT([&] { (void)sq::load_team("team-a", dir()); },
                  ThrowsMessage<sq::TeamValueError>(StrEq(message)))
          << c.yaml;
    }
  }
}

TEST_F(SquadTest, MissingFilesAndIdsThatAreNotPlainNames) {
  write("team-a.yml", "team: {name: A, id: team-a}\n");
  temp().write("outside.yml", "team: {name: O, id: ../outside}\n");
  for (const std::string id : {"team-none", "../outside", "sub/team-a", "..", "."}) {
    EXPECT_THAT([&] { (void)sq::load_team(id, dir()); },
                ThrowsMessage<sq::TeamNotFoundError>(
                    StrEq("Team definition not found: " + (dir() / (id + ".yml")).string())))
        << id;
  }
}

TEST_F(SquadTest, LoadTeamReadsAnyIdentifierButLoadAllOnlyThePattern) {
  write("custom.yml", "team: {name: C, id: custom}\n");
  EXPECT_EQ(sq::load_team("custom", dir()).name, "C");
  write("team-b.yml", "team: {name: B, id: team-b}\n");
  write("team-a.yml", "team: {name: A, id: team-a}\n");
  write("team-x.beta.yml", "team: {name: X, id: team-x.beta}\n");
  write("team-c.yaml", "team: {name: C, id: team-c}\n");
  write("a.yml", "team: {name: A, id: a}\n");
  write("Team-d.yml", "team: {name: D, id: Team-d}\n");
  write("sub/team-e.yml", "team: {name: E, id: team-e}\n");
  std::vector<std::string> ids;
  for (const auto& [id, team] : sq::load_all_teams(dir())) ids.push_back(id);
  EXPECT_THAT(ids, ElementsAre("team-a", "team-b", "team-x.beta"));
}

TEST_F(SquadTest, LoadAllSkipsBadFilesWithAWarning) {
  ChannelCapture log;
  write("team-a.yml", "team: {name: A, id: team-b}\n");
  write("team-b.yml", "team: {name: B, id: team-b}\nagents:\n");
  write("team-c.yml", "team: {name: C, id: team-c}\n");
  write("team-d.yml", "team: [unclosed\n");
  fs::create_directories(dir() / "team-e.yml");
  const sq::TeamTable teams = sq::load_all_teams(dir());
  ASSERT_THAT(teams, SizeIs(1));
  EXPECT_EQ(teams[0].first, "team-c");
  EXPECT_THAT(log.containing("Skipping invalid team file"), SizeIs(4));
  EXPECT_THAT(
      log.containing("Skipping invalid team file " + path_of("team-a.yml") + ": Team file " +
                     path_of("team-a.yml") + ": team.id 'team-b' does not match filename 'team-a'"),
      SizeIs(1));
  EXPECT_THAT(log.containing("Skipping invalid team file " + path_of("team-e.yml") + ": "),
              SizeIs(1));
}

TEST_F(SquadTest, MissingFolderGivesAnEmptyTableAfterAWarning) {
  ChannelCapture log;
  EXPECT_THAT(sq::load_all_teams(temp().work() / "nowhere"), IsEmpty());
  const auto lines = log.containing("Teams directory does not exist: ");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0],
              EndsWith("Teams directory does not exist: " + (temp().work() / "nowhere").string()));
  EXPECT_THAT(lines[0], HasSubstr("WARNING"));
}

TEST_F(SquadTest, GetTeamAgentsAbsorbsSchemaFaultsOnly) {
  ChannelCapture log;
  EXPECT_THAT(sq::get_team_agents("team-none", dir()), IsEmpty());
  EXPECT_THAT(log.containing("get_team_agents('team-none') failed: Team definition not found: " +
                             path_of("team-none.yml")),
              SizeIs(1));
  write("team-a.yml", "team: {name: A, id: team-a, timeout_seconds: soon}\n");
  EXPECT_THAT(sq::get_team_agents("team-a", dir()), IsEmpty());
  write("team-a.yml", "team: {name: A, id: team-a}\n\xff\n");
  EXPECT_THAT(sq::get_team_agents("team-a", dir()), IsEmpty());
  EXPECT_THAT(log.containing("get_team_agents('team-a') failed: Team file " +
                             path_of("team-a.yml") + " is not valid UTF-8 text"),
              SizeIs(1));

  write("team-a.yml", "team: {name: A, id: team-a}\nagents:\n");
  EXPECT_THROW((void)sq::get_team_agents("team-a", dir()), sq::TeamTypeError);
  write("team-a.yml", "team: [unclosed\n");
  EXPECT_THROW((void)sq::get_team_agents("team-a", dir()), support::YamlError);

  write("team-a.yml", "team: {name: A, id: team-a}\nagents: {primary: [elvy], secondary: [x]}\n");
  EXPECT_THAT(sq::get_team_agents("team-a", dir()), ElementsAre("elvy", "x"));
}

TEST_F(SquadTest, DeliveredTeamsLieBesideTheLibraryAndAllLoad) {
  const fs::path delivered = sq::default_teams_dir();
  EXPECT_TRUE(delivered.is_absolute());
  EXPECT_TRUE(fs::exists(delivered.parent_path() / "core" / "libpraxo_squad.so"));
  std::vector<std::string> ids;
  for (const auto& [id, team] : sq::load_all_teams()) ids.push_back(id);
  EXPECT_THAT(ids, ElementsAre("team-full-review", "team-lean", "team-quick", "team-security-focus",
                               "team-swift-ios"));
}

}  // namespace
}  // namespace praxo::testing
