// Team selection, language detection and routing.
#include "praxo_core/core/switchyard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/fakes/channel_capture.hpp"
#include "tests/fakes/temp_home.hpp"

namespace praxo::testing {
namespace {

namespace sy = praxo::core::switchyard;
namespace ps = praxo::core::prescan;
using praxo::core::models::FileChange;
using praxo::core::tuning::Tuning;
using support::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const std::vector<std::string> kFull = {"orvan", "elvy", "jorv", "tovi", "fesk", "ilbra", "quarn"};

FileChange change(std::string path, int64_t additions = 0, int64_t deletions = 0) {
  return {.file_path = std::move(path),
          .change_type = "modified",
          .additions = additions,
          .deletions = deletions,
          .diff = ""};
}

std::vector<FileChange> changes(std::initializer_list<std::string> paths) {
  std::vector<FileChange> out;
  for (const auto& p : paths) out.push_back(change(p));
  return out;
}

ps::PrescanResult risk(std::vector<std::string> areas) {
  return {.languages = {}, .risk_areas = std::move(areas), .suggested_agents = {}, .summary = ""};
}

Tuning configured(std::string team) {
  Tuning config;
  config.agents_team = std::move(team);
  return config;
}

// ---------------------------------------------------------------------------------------------
// Language detection
// ---------------------------------------------------------------------------------------------

TEST(LanguageDetection, ExtensionIsTakenAfterTheLastDotOfTheWholePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/app.py", ".py"},
      {"archive.tar.gz", ".gz"},
      {".bashrc", ".bashrc"},
      {"Makefile", ""},
      {"lib.old/Makefile", ".old/Makefile"},
      {"App.PY", ".PY"},
      {"dir/", ""},
      {"a.", "."}};
  for (const auto& [path, extension] : cases) {
    EXPECT_EQ(ps::get_extension(path), extension) << path;
  }
}

TEST(LanguageDetection, TableHasTwentyExactEntries) {
  EXPECT_EQ(ps::EXT_TO_LANG.size(), 20U);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.tsx", "typescript"}, {"a.jsx", "javascript"}, {"a.h", "c"},       {"a.hpp", "cpp"},
      {"a.bash", "shell"},     {"a.kt", "kotlin"},      {"a.cs", "csharp"}, {"Main.PY", ""},
      {"Build.KT", ""},        {"README.md", ""},       {"ci.yml", ""},     {"Dockerfile", ""},
      {"pkg.d/Makefile", ""}};
  for (const auto& [path, language] : cases) EXPECT_EQ(ps::language_of(path), language) << path;
}

TEST(LanguageDetection, SetAndPrimaryLanguage) {
  EXPECT_THAT(ps::detect_languages({}), IsEmpty());
  EXPECT_EQ(sy::detail::detect_primary_language({}), "");
  EXPECT_THAT(ps::detect_languages(changes({"README.md", "ci.yml", "Dockerfile"})), IsEmpty());
  EXPECT_EQ(sy::detail::detect_primary_language(changes({"README.md", "ci.yml"})), "");
  EXPECT_THAT(ps::detect_languages(changes({"a.h", "b.c"})), ElementsAre("c"));
  EXPECT_EQ(sy::detail::detect_primary_language(changes({"a.h", "b.c", "x.py"})), "c");
  EXPECT_EQ(sy::detail::detect_primary_language(changes({"b.go", "a.py", "c.py", "d.go"})), "go");
  EXPECT_EQ(sy::detail::detect_primary_language(changes({"a.py", "b.go", "c.py", "d.go"})),
            "python");
  EXPECT_EQ(sy::detail::detect_primary_language(changes({"a.py", "b.ts", "c.tsx"})), "typescript");
}

// ---------------------------------------------------------------------------------------------
// Team selection
// ---------------------------------------------------------------------------------------------

TEST(TeamSelection, SecurityOverride) {
  using sy::detail::needs_security_override;
  const ps::PrescanResult authentication = risk({"Authentication"});
  const ps::PrescanResult near_misses = risk({"auth", "SQL Injection"});
  const ps::PrescanResult none = risk({});
  EXPECT_TRUE(needs_security_override({}, &authentication));
  EXPECT_FALSE(needs_security_override({}, &near_misses));
  EXPECT_TRUE(needs_security_override(changes({"src/oauth_client.py"}), nullptr));
  EXPECT_FALSE(needs_security_override(changes({"src/auth/views.py"}), nullptr));
  EXPECT_TRUE(needs_security_override(changes({"config/.ENV"}), nullptr));
  EXPECT_TRUE(needs_security_override(changes({"keys/Server.PEM"}), nullptr));
  EXPECT_TRUE(needs_security_override(changes({"a\\secret\\b.py"}), nullptr))
      << "a backslash is no separator, so the whole text is the base name";
  EXPECT_FALSE(needs_security_override(changes({"docs/readme.md"}), &none));
}

struct SelectionCase {
  std::string name;
  std::vector<FileChange> changes;
  std::vector<std::string> risk_areas;
  std::optional<std::string> team;
  std::string team_name;
  std::vector<std::string> agents;
  bool security_override;
  std::string reason;
};

TEST(TeamSelection, DecisionTable) {
  const std::vector<SelectionCase> cases = {
      {"nothing at all",
       {},
       {},
       std::nullopt,
       "team-quick",
       {"tovi", "ilbra", "quarn"},
       false,
       "small diff (0 lines < 50 — quick review)"},
      {"49 lines",
       {change("a.py", 40, 9)},
       {},
       std::nullopt,
       "team-quick",
       {"tovi", "ilbra", "quarn"},
       false,
       "small diff (49 lines < 50 — quick review)"},
      {"50 lines",
       {change("a.py", 50)},
       {},
       std::nullopt,
       "team-full-review",
       kFull,
       false,
       "default full review team"},
      {"500 lines",
       {change("a.py", 250, 250)},
       {},
       std::nullopt,
       "team-full-review",
       kFull,
       false,
       "default full review team"},
      {"501 lines",
       {change("a.py", 500, 1)},
       {},
       std::nullopt,
       "team-full-review",
       kFull,
       false,
       "large diff (501 lines > 500 — full review)"},
      {"small with override",
       {change("config/.ENV", 10)},
       {},
       std::nullopt,
       "team-full-review",
       kFull,
       true,
       "default full review team"},
      {"configured quick with a key file",
       {change("server.pem", 3)},
       {},
       "team-quick",
       "team-quick",
       {"tovi", "ilbra", "quarn", "elvy"},
       true,
       "team set by config: team-quick"},
      {"configured default means automatic",
       {change("a.py", 10)},
       {},
       "team-full-review",
       "team-quick",
       {"tovi", "ilbra", "quarn"},
       false,
       "small diff (10 lines < 50 — quick review)"},
      {"configured empty means automatic",
       {change("a.py", 10)},
       {},
       "",
       "team-quick",
       {"tovi", "ilbra", "quarn"},
       false,
       "small diff (10 lines < 50 — quick review)"},
      {"configured unknown team",
       {change("a.py", 10)},
       {},
       "team-missing",
       "team-missing",
       kFull,
       false,
       "team set by config: team-missing"},
      {"swift",
       {change("A.swift", 50), change("B.swift", 50), change("c.py", 20)},
       {},
       std::nullopt,
       "team-swift-ios",
       {"orvan", "elvy", "tovi", "ilbra", "quarn"},
       false,
       "language-based team for swift"},
      {"kotlin with risk",
       {change("A.kt", 50), change("B.kt", 50), change("c.py", 20)},
       {"credentials"},
       std::nullopt,
       "team-swift-ios",
       {"orvan", "elvy", "tovi", "ilbra", "quarn"},
       true,
       "language-based team for kotlin"},
      {"python only",
       {change("a.py", 60), change("b.py", 60)},
       {},
       std::nullopt,
       "team-full-review",
       kFull,
       false,
       "default full review team"},
      {"lean team gains elvy only once",
       {change("token.txt", 1)},
       {},
       "team-lean",
       "team-lean",
       {"orvan", "elvy", "ilbra", "quarn"},
       true,
       "team set by config: team-lean"},
  };
  for (const SelectionCase& c : cases) {
    const ps::PrescanResult shared = risk(c.risk_areas);
    const Tuning config = configured(c.team.value_or(""));
    const sy::TeamSelection selection = sy::detail::select_team_in(
        sy::TEAM_PRESETS, c.changes, &shared, c.team ? &config : nullptr);
    EXPECT_EQ(selection, (sy::TeamSelection{.team_name = c.team_name,
                                            .agents = c.agents,
                                            .security_override = c.security_override,
                                            .reason = c.reason}))
        << c.name;
  }
}

TEST(TeamSelection, EverySelectionOwnsItsMembers) {
  sy::TeamSelection first = sy::select_team({}, nullptr, nullptr);
  first.agents.push_back("intruder");
  EXPECT_THAT(sy::select_team({}, nullptr, nullptr).agents, ElementsAre("tovi", "ilbra", "quarn"));
  EXPECT_THAT(sy::TEAM_PRESETS[1].second, ElementsAre("tovi", "ilbra", "quarn"));
}

TEST(TeamSelection, DeliveredTeamFilesMatchThePresets) {
  EXPECT_EQ(sy::team_registry(), sy::TEAM_PRESETS);
}

class TeamRegistryTest : public TempHomeTest {};

TEST_F(TeamRegistryTest, TeamFilesReplaceOrAddTeams) {
  temp().write("teams/team-quick.yml",
               "team: {name: Q, id: team-quick}\nagents: {primary: [jorv], secondary: [quarn]}\n");
  temp().write("teams/team-swift-ios.yml",
               "team: {name: S, id: team-swift-ios}\nagents: {primary: [tovi]}\n");
  temp().write("teams/team-go.yml", "team: {name: G, id: team-go}\nagents: {primary: [jorv]}\n");
  const sy::TeamRegistry registry = sy::detail::build_team_registry(temp().work() / "teams");
  ASSERT_THAT(registry, SizeIs(6));
  EXPECT_EQ(registry[1],
            (std::pair<std::string, std::vector<std::string>>{"team-quick", {"jorv", "quarn"}}));
  EXPECT_EQ(registry[5].first, "team-go");

  EXPECT_THAT(sy::detail::select_team_in(registry, {change("a.py", 3)}, nullptr, nullptr).agents,
              ElementsAre("jorv", "quarn"));
  const auto mobile = sy::detail::select_team_in(
      registry, {change("A.swift", 30), change("B.swift", 30)}, nullptr, nullptr);
  EXPECT_EQ(mobile.team_name, "team-swift-ios");
  EXPECT_THAT(mobile.agents, ElementsAre("tovi"));
  const Tuning config = configured("team-go");
  EXPECT_THAT(sy::detail::select_team_in(registry, {}, nullptr, &config).agents,
              ElementsAre("jorv"));
}

TEST_F(TeamRegistryTest, AFolderThatCannotBeListedKeepsThePresets) {
  ChannelCapture log;
  temp().write("teams", "a file where the folder belongs");
  EXPECT_EQ(sy::detail::build_team_registry(temp().work() / "teams"), sy::TEAM_PRESETS);
  EXPECT_THAT(log.containing("Failed to load team YAMLs: "), SizeIs(1));
}

// ---------------------------------------------------------------------------------------------
// Triggers and globs
// ---------------------------------------------------------------------------------------------

TEST(Triggers, GlobMatching) {
  using sy::detail::match_glob;
  EXPECT_TRUE(match_glob("app.py", "**/*.py"));
  EXPECT_TRUE(match_glob("src/app.py", "**/*.py"));
  EXPECT_TRUE(match_glob("src/app.py", "*.py"));
  EXPECT_TRUE(match_glob("src/auth/login.py", "*auth*"));
  EXPECT_TRUE(match_glob(".env", "*.env"));
  EXPECT_TRUE(match_glob("src/app.py", "src/**/*.py")) << "directly inside, after removal";
  EXPECT_TRUE(match_glob("src/a/b/app.py", "src/**/*.py")) << "deeper, through '*'";
  EXPECT_FALSE(match_glob("lib/app.py", "src/**/*.py"));
  EXPECT_FALSE(match_glob("APP.PY", "*.py")) << "case-sensitive";
  EXPECT_TRUE(match_glob("a1.sql", "a[!x].sql"));
}

TEST(Triggers, EvaluateTriggers) {
  const auto py = changes({"a.py"});
  EXPECT_TRUE(sy::evaluate_triggers("x", py, Json::object()));
  EXPECT_TRUE(sy::evaluate_triggers("x", py, Json{{"triggers", {{"languages", {"Python"}}}}}));
  EXPECT_FALSE(sy::evaluate_triggers(
      "x", py, Json{{"triggers", {{"file_patterns", {"*.sql"}}}}, {"trigger_patterns", {"*.py"}}}));
  EXPECT_TRUE(sy::evaluate_triggers(
      "x", py, Json{{"triggers", {{"file_patterns", nullptr}}}, {"trigger_patterns", {"*.py"}}}));
  EXPECT_FALSE(sy::evaluate_triggers("x", py, Json{{"trigger_patterns", {"*.go"}}}));
  EXPECT_TRUE(sy::evaluate_triggers(
      "x", py, Json{{"trigger_patterns", {"*.go"}}, {"triggers", {{"languages", {"python"}}}}}))
      << "patterns and languages are alternatives";
  EXPECT_THAT(
      [&] {
        (void)sy::evaluate_triggers("x", py, Json{{"triggers", {"a"}}});
      },
      ::testing::ThrowsMessage<std::invalid_argument>(
          ::testing::StrEq("'triggers' must be a mapping, not list")));
}

// ---------------------------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------------------------

sy::AgentView agent(std::string name, std::optional<std::vector<std::string>> patterns = {}) {
  return {.name = std::move(name),
          .agent_def = sy::agent_def_from(patterns ? &*patterns : nullptr)};
}

std::vector<std::string> names(const std::vector<sy::AgentView>& views,
                               const std::vector<std::size_t>& picked) {
  std::vector<std::string> out;
  for (std::size_t i : picked) out.push_back(views[i].name);
  return out;
}

ps::PrescanResult picks(std::vector<std::string> agent_names) {
  ps::PrescanResult shared = risk({});
  shared.orchestrator_response.emplace();
  for (auto& n : agent_names) {
    shared.orchestrator_response->selected_agents.push_back({.name = std::move(n)});
  }
  return shared;
}

// A diff big enough for the full review team, touching no security-sensitive file.
const std::vector<FileChange> kDocs = {change("docs/guide.md", 300)};

TEST(Routing, NoAgents) {
  const sy::RouteResult routed = sy::route_views(kDocs, {}, nullptr, nullptr);
  EXPECT_THAT(routed.agents, IsEmpty());
  EXPECT_THAT(routed.selection.algorithm_filtered_agents, IsEmpty());
}

TEST(Routing, FloorBringsTheTeamsReviewersWhenNoTriggerFires) {
  const std::vector<sy::AgentView> available = {
      agent("fesk", {{"*.py"}}), agent("quarn"),           agent("elvy", {{"*.py"}}),
      agent("jorv", {{"*.go"}}), agent("custom"),          agent("ilbra"),
      agent("tovi", {{"*.rb"}}), agent("orvan", {{"*.x"}})};
  const sy::RouteResult routed = sy::route_views(kDocs, available, nullptr, nullptr);
  EXPECT_THAT(names(available, routed.agents),
              ElementsAre("quarn", "ilbra", "fesk", "elvy", "jorv", "tovi"));
  EXPECT_THAT(routed.selection.algorithm_filtered_agents,
              ElementsAre("quarn", "ilbra", "fesk", "elvy", "jorv", "tovi"));
}

TEST(Routing, AdmissionFollowsTriggersAndTheSecurityBypass) {
  const std::vector<sy::AgentView> available = {agent("elvy", {{"*.sql"}}),
                                                agent("jorv", {{"*.py"}}),
                                                agent("tovi", {{"*.go"}}), agent("ilbra")};
  const std::vector<FileChange> code = {change("app.py", 300)};
  EXPECT_THAT(names(available, sy::route_views(code, available, nullptr, nullptr).agents),
              ElementsAre("jorv", "ilbra"));
  const ps::PrescanResult auth = risk({"authentication"});
  EXPECT_THAT(names(available, sy::route_views(code, available, &auth, nullptr).agents),
              ElementsAre("elvy", "jorv", "ilbra"));
  const ps::PrescanResult jorv_only = [] {
    ps::PrescanResult r = picks({"jorv"});
    r.risk_areas = {"authentication"};
    return r;
  }();
  EXPECT_THAT(names(available, sy::route_views(code, available, &jorv_only, nullptr).agents),
              ElementsAre("ilbra", "jorv"))
      << "the override does not protect elvy from the refinement";
}

TEST(Routing, OutsideTheTeamOnlyTheOrchestratorCanBringAnAgentIn) {
  const std::vector<sy::AgentView> available = {agent("jorv"), agent("custom", {{"*.py"}}),
                                                agent("other", {{"*.go"}})};
  const std::vector<FileChange> code = {change("app.py", 300)};
  EXPECT_THAT(names(available, sy::route_views(code, available, nullptr, nullptr).agents),
              ElementsAre("jorv"));
  const ps::PrescanResult wants = picks({"Custom Reviewer", "other"});
  const sy::RouteResult routed = sy::route_views(code, available, &wants, nullptr);
  EXPECT_THAT(names(available, routed.agents), ElementsAre("custom"))
      << "widening needs the agent's triggers to fire";
  EXPECT_THAT(routed.selection.algorithm_filtered_agents, ElementsAre("jorv"));
}

TEST(Routing, RefinementKeepsInfrastructureFirstAndDropsUnpickedReviewers) {
  const std::vector<sy::AgentView> available = {agent("ilbra"), agent("elvy"), agent("jorv"),
                                                agent("quarn")};
  const ps::PrescanResult shared = picks({"elvy security"});
  EXPECT_THAT(names(available, sy::route_views(kDocs, available, &shared, nullptr).agents),
              ElementsAre("ilbra", "quarn", "elvy"));
}

// A pre-analysis that names reviewers as its instructions show is one routing understands: on a
// small diff (the quick team) the security review it asks for joins the run.
TEST(Routing, ThePreAnalysisExampleBringsItsReviewersIn) {
  const std::string& text = ps::PRESCAN_PROMPT_INSTRUCTIONS;
  ps::PrescanResult shared = risk({});
  shared.orchestrator_response =
      ps::detail::parse_orchestrator_response(text.substr(text.find("EXAMPLE:\n") + 9));
  const std::vector<sy::AgentView> available = {agent("orvan"), agent("elvy"), agent("jorv"),
                                                agent("tovi"),  agent("fesk"), agent("ilbra"),
                                                agent("quarn")};
  const std::vector<FileChange> small = {change("app/report.py", 10)};
  EXPECT_THAT(names(available, sy::route_views(small, available, nullptr, nullptr).agents),
              ElementsAre("tovi", "ilbra", "quarn"));
  EXPECT_THAT(names(available, sy::route_views(small, available, &shared, nullptr).agents),
              ElementsAre("ilbra", "quarn", "elvy", "jorv", "fesk"));
}

TEST(Routing, SignalsThatNameNoUsableReviewerChangeNothing) {
  const std::vector<sy::AgentView> available = {agent("ilbra"), agent("elvy"), agent("jorv")};
  ps::PrescanResult fallback = ps::PrescanResult::fallback({});
  fallback.orchestrator_response = picks({"jorv"}).orchestrator_response;
  const std::vector<ps::PrescanResult> inert = {fallback, risk({}), picks({}), picks({"Ilbra"})};
  for (const ps::PrescanResult& shared : inert) {
    EXPECT_THAT(names(available, sy::route_views(kDocs, available, &shared, nullptr).agents),
                ElementsAre("ilbra", "elvy", "jorv"));
  }
  const ps::PrescanResult empty_name = picks({""});
  EXPECT_THAT(names(available, sy::route_views(kDocs, available, &empty_name, nullptr).agents),
              ElementsAre("ilbra", "elvy", "jorv"))
      << "the empty name occurs inside every name";
}

TEST(Routing, SuggestionMatching) {
  using sy::detail::agent_matches_ai_suggestion;
  EXPECT_TRUE(agent_matches_ai_suggestion("elvy", {"Elvy Security"}));
  EXPECT_TRUE(agent_matches_ai_suggestion("ELVY", {"elvy"}));
  EXPECT_TRUE(agent_matches_ai_suggestion("performance-jorv", {"jorv"}));
  EXPECT_FALSE(agent_matches_ai_suggestion("elvy", {"Security Agent", "jorv"}));
  EXPECT_FALSE(agent_matches_ai_suggestion("elvy", {}));
}

TEST(Routing, TemplateReturnsTheCallersOwnObjects) {
  struct Loaded {
    std::string name;
    std::optional<std::vector<std::string>> patterns;
  };
  const std::vector<std::shared_ptr<Loaded>> loaded = {
      std::make_shared<Loaded>(Loaded{"tovi", std::vector<std::string>{"*.go"}}),
      std::make_shared<Loaded>(Loaded{"jorv", std::vector<std::string>{"*.py"}})};
  const Tuning config = configured("team-full-review");
  auto [selection, chosen] = sy::route(
      std::vector<FileChange>{change("app.py", 300)}, loaded,
      [](const std::shared_ptr<Loaded>& a) {
        return sy::AgentView{a->name, sy::agent_def_from(a->patterns ? &*a->patterns : nullptr)};
      },
      nullptr, &config);
  ASSERT_THAT(chosen, SizeIs(1));
  EXPECT_EQ(chosen[0].get(), loaded[1].get());
  EXPECT_EQ(selection.team_name, "team-full-review");
}

TEST(Routing, AssignFilesRoundRobin) {
  const auto seven = changes({"1", "2", "3", "4", "5", "6", "7"});
  EXPECT_EQ(sy::assign_files_to_agents({"a", "b", "c"}, seven),
            (sy::FileAssignment{{"a", {"1", "4", "7"}}, {"b", {"2", "5"}}, {"c", {"3", "6"}}}));
  EXPECT_EQ(sy::assign_files_to_agents({"a", "b", "a"}, seven),
            (sy::FileAssignment{{"a", {"1", "3", "4", "6", "7"}}, {"b", {"2", "5"}}}));
  EXPECT_EQ(sy::assign_files_to_agents({"a", "b"}, {}), (sy::FileAssignment{{"a", {}}, {"b", {}}}));
  EXPECT_THAT(sy::assign_files_to_agents({}, seven), IsEmpty());
  EXPECT_TRUE(sy::is_infrastructure_agent("orvan"));
  EXPECT_FALSE(sy::is_infrastructure_agent("Orvan"));
}

}  // namespace
}  // namespace praxo::testing
