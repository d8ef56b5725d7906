/*
 * Checks how the strategy looked up for a platform key turns environment credentials and a
 * Briefing into a won't-fix reply service. The fixture registers a factory that stores the
 * arguments it receives in `built` and hands back an inert service, so the tests judge the
 * arguments rather than any reply handling. Each test that builds a service sets its variables
 * first, calls build(), and then inspects the returned pointer, the captured log text and the
 * adapter inside `built`. The last test needs no environment and checks only the key lookup.
 */
#include "praxo_core/core/reply_tracking/strategies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/comments/wharf.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace st = praxo::core::reply_tracking::strategies;
namespace wharf = praxo::comments::wharf;
using praxo::core::models::Briefing;

// Stands in for the real service: its methods return empty results and change nothing. The tests
// only need its pointer to be non-null to tell a built service from a skipped one.
class NullService : public st::WontFixReplyService {
 public:
  st::WontFixClassification classify(int64_t) override { return {}; }
  void apply_state_updates(const st::WontFixClassification&, int64_t) override {}
  st::WontFixAnswers respond(const st::WontFixClassification&, int64_t) override { return {}; }
};

class Strategies : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Tokens present in the developer's shell or the CI job would otherwise turn the
    // missing-credential cases into successful builds, and a CI_SERVER_URL would change the GitLab
    // address.
    for (const char* name : {"BITBUCKET_USERNAME", "BITBUCKET_API_TOKEN", "GITHUB_TOKEN",
                             "GITLAB_TOKEN", "CI_SERVER_URL"}) {
      env.unset(name);
    }
    // The lambda keeps a pointer to this fixture and writes to its `built`, so the registration
    // must not outlive the test; TearDown replaces it with null.
    st::register_wont_fix_service_factory([this](st::WontFixServiceArgs args) {
      built = std::move(args);
      return std::make_shared<NullService>();
    });
  }
  void TearDown() override {
    st::register_wont_fix_service_factory(nullptr);
    TempHomeTest::TearDown();
  }
  // The service (or null) and what the strategy printed.
  std::pair<std::shared_ptr<st::WontFixReplyService>, std::string> build(const std::string& key) {
    praxo::testing::LogCapture lines({"praxo_core.core.reply_tracking.strategies"});
    ::testing::internal::CaptureStdout();
    // The strategy is dereferenced without a check, so `key` must be one that the registry knows.
    // The factory runs inside this call, which means `built` is filled by the time it returns.
    auto service = st::get_strategy(key)->build_wont_fix_svc(briefing, nullptr);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns a pair.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the report's alone
    return {service, lines.text()};
  }
  praxo::testing::ScopedEnv env;
  // Stays empty until the factory is called, which lets a test tell "skipped before the factory"
  // from "factory called".
  std::optional<st::WontFixServiceArgs> built;
  // The platform name matches none of the strategies. A service whose arguments say "github" can
  // therefore only have got that from the strategy, not from the briefing.
  Briefing briefing{.platform = "elsewhere",
                    .pr_number = 7,
                    .repo_owner = "acme",
                    .repo_name = "shop",
                    .repo_path = "/repo"};
};

TEST_F(Strategies, MissingCredentialPrintsTheSkipNoticeAndBuildsNothing) {
  struct Case {
    const char* key;
    std::vector<std::pair<const char*, const char*>> vars;
    const char* notice;
  };
  // An empty value counts as missing, as the GITHUB_TOKEN row shows. Bitbucket needs both
  // variables for an ordinary token: "tok" without a user name is refused, and the notice names
  // the pair whichever half is absent.
  const std::vector<Case> cases = {
      {"bitbucket",
       {{"BITBUCKET_USERNAME", "bob"}, {"BITBUCKET_API_TOKEN", ""}},
       "BITBUCKET_USERNAME / BITBUCKET_API_TOKEN"},
      {"bitbucket", {{"BITBUCKET_API_TOKEN", "tok"}}, "BITBUCKET_USERNAME / BITBUCKET_API_TOKEN"},
      {"github", {{"GITHUB_TOKEN", ""}}, "GITHUB_TOKEN"},
      {"gitlab", {}, "GITLAB_TOKEN"},
  };
  for (const auto& c : cases) {
    // Scoped to one pass of the loop, so that "bob" from the first row is gone in the second,
    // which relies on the user name being unset.
    praxo::testing::ScopedEnv scoped;
    for (const auto& [name, value] : c.vars) scoped.set(name, value);
    const auto [service, printed] = build(c.key);
    EXPECT_EQ(service, nullptr) << c.key;
    EXPECT_EQ(printed, "[praxo]   \u26A0 Won't-fix reply tracking skipped \u2014 " +
                           std::string(c.notice) + " not set.\n");
    // `built` is not reset between rows, so this also holds for the rows before: the factory has
    // not been called so far.
    EXPECT_FALSE(built.has_value());
  }
}

TEST_F(Strategies, BuildsTheServiceWithTheStrategysOwnPlatformAndAdapter) {
  env.set("BITBUCKET_USERNAME", "bob");
  env.set("BITBUCKET_API_TOKEN", "secret-bb");
  env.set("GITHUB_TOKEN", " ");  // blanks count as set
  env.set("GITLAB_TOKEN", "secret-gl");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bitbucket", "BitbucketAdapter"}, {"github", "Harbor"}, {"gitlab", "Meridian"}};
  for (const auto& [key, adapter_class] : expected) {
    // Without the reset, arguments left from the previous platform could satisfy the checks below
    // even if the factory had not run this time.
    built.reset();
    const auto [service, printed] = build(key);
    ASSERT_NE(service, nullptr) << key;
    EXPECT_EQ(printed, "");
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->platform, key);
    EXPECT_EQ(built->repo_path, "/repo");
    EXPECT_EQ(built->repo_owner, "acme");
    EXPECT_EQ(built->repo_name, "shop");
    ASSERT_NE(built->adapter, nullptr);
    const auto* adapter = built->adapter.get();
    // The adapter's concrete type is turned into a name, so a mismatch prints readable text; "?"
    // stands for a type that is none of the three.
    const std::string actual = dynamic_cast<const wharf::BitbucketAdapter*>(adapter)
                                   ? "BitbucketAdapter"
                               : dynamic_cast<const wharf::Harbor*>(adapter)   ? "Harbor"
                               : dynamic_cast<const wharf::Meridian*>(adapter) ? "Meridian"
                                                                               : "?";
    EXPECT_EQ(actual, adapter_class);
  }
}

// An access token is sent as a bearer token and needs no user name.
TEST_F(Strategies, BitbucketAccessTokenNeedsNoUserName) {
  // The user name stays unset here. The plain "tok" of the missing-credential test is refused in
  // the same situation, so it is the token's own form that makes the difference.
  env.set("BITBUCKET_API_TOKEN", "ATCTT3xFfGN0-access");
  const auto [service, printed] = build("bitbucket");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(printed, "");
  auto* adapter = dynamic_cast<wharf::BitbucketAdapter*>(built->adapter.get());
  ASSERT_NE(adapter, nullptr);
  EXPECT_TRUE(adapter->is_bearer());
}

TEST_F(Strategies, GitLabAddressesTheConfiguredServer) {
  env.set("GITLAB_TOKEN", "secret-gl");
  (void)build("gitlab");
  // This pointer refers to the adapter held by `built`, which the second build() replaces, so it
  // must be used before that call.
  auto* public_one = dynamic_cast<wharf::Meridian*>(built->adapter.get());
  ASSERT_NE(public_one, nullptr);
  EXPECT_EQ(public_one->base_url, "https://gitlab.com/api/v4");
  env.set("CI_SERVER_URL", "https://git.example.internal");
  (void)build("gitlab");
  auto* own = dynamic_cast<wharf::Meridian*>(built->adapter.get());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->base_url, "https://git.example.internal/api/v4");
}

// The run's API root (--api-url) wins over the CI job's variables and the public hosts: the
// token goes nowhere else.
TEST_F(Strategies, TheRunsApiRootReachesEveryAdapter) {
  env.set("GITHUB_TOKEN", "secret-gh");
  env.set("GITLAB_TOKEN", "secret-gl");
  env.set("BITBUCKET_USERNAME", "me");
  env.set("BITBUCKET_API_TOKEN", "secret-bb");
  env.set("GITHUB_API_URL", "https://ghe.other.example/api/v3");
  env.set("CI_SERVER_URL", "https://git.other.example");
  // The briefing is passed on at each build(), so setting the root once covers the three builds
  // below, although the environment names other servers for GitHub and GitLab.
  briefing.api_url = "http://127.0.0.1:9";
  (void)build("github");
  // Casting to a reference throws std::bad_cast on the wrong adapter type, so no separate null
  // check is needed.
  EXPECT_EQ(dynamic_cast<wharf::Harbor&>(*built->adapter).base_url, "http://127.0.0.1:9");
  (void)build("gitlab");
  // The GitLab adapter still appends its "/api/v4" to the given root, while the other two use the
  // root unchanged.
  EXPECT_EQ(dynamic_cast<wharf::Meridian&>(*built->adapter).base_url, "http://127.0.0.1:9/api/v4");
  (void)build("bitbucket");
  EXPECT_EQ(dynamic_cast<wharf::BitbucketAdapter&>(*built->adapter).base_url, "http://127.0.0.1:9");
}

TEST_F(Strategies, RegistryHoldsOneSharedStrategyPerPlatform) {
  for (const char* key : {"bitbucket", "github", "gitlab"}) {
    ASSERT_NE(st::get_strategy(key), nullptr);
    EXPECT_EQ(st::get_strategy(key), st::get_strategy(key));
  }
  EXPECT_NE(st::get_strategy("github"), st::get_strategy("gitlab"));
  // Keys match exactly: "GitHub" fails on case and "gitlab " on its trailing blank. Unknown keys
  // yield null rather than an exception.
  for (const char* other : {"", "GitHub", "azure", "gitlab "}) {
    EXPECT_EQ(st::get_strategy(other), nullptr) << other;
  }
}

}  // namespace
