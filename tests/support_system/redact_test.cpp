#include "praxo_core/support/redact.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/numbers.hpp"
#include "tests/fakes/temp_home.hpp"

namespace sup = praxo::support;
using sup::Json;

namespace {

TEST(DisplayUrl, KeepsSchemeHostAndPathOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@host:8443/v1/chat?key=k#f", "https://host:8443/v1/chat"},
      // A password may hold "@": the user-info ends at the last one before the path.
      {"https://user:p@ss@host/v1", "https://host/v1"},
      // An "@" in the path or the query is no user-info.
      {"https://host/users/@me?a=b@c", "https://host/users/@me"},
      {"https://user@host", "https://host"},
      {"host/path", "host/path"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(sup::display_url(url), shown) << url;
}

TEST(Redact, EveryCopyOfTheSecretGoesFromTextsJsonAndHeaders) {
  const std::string key = "sk-live-0123";
  EXPECT_EQ(sup::redacted(std::string("a sk-live-0123 b sk-live-0123sk-live-0123"), key),
            "a *** b ******");
  // Too short to be told from ordinary text.
  EXPECT_EQ(sup::redacted(std::string("abc abc"), "abc"), "abc abc");

  const Json body = {{"error", {{"message", {{"detail", "limit for sk-live-0123"}}}}},
                     {"sk-live-0123", Json::array({"x sk-live-0123", 3, nullptr})}};
  EXPECT_EQ(sup::redacted_json(body, key),
            (Json{{"error", {{"message", {{"detail", "limit for ***"}}}}},
                  {"***", Json::array({"x ***", 3, nullptr})}}));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"x-echo", "Bearer sk-live-0123"}, {"retry-after", "7"}};
  EXPECT_EQ(sup::redacted_headers(headers, key),
            (std::vector<std::pair<std::string, std::string>>{{"x-echo", "Bearer ***"},
                                                              {"retry-after", "7"}}));
}

// The credentials of a proxy address in each variable the HTTP client reads, in either case:
// the password (percent-decoded, as sent), the pair and its Basic form leave every redacted
// text; a user name alone is the credential. The host and an address without user-info stay.
TEST(Redact, AProxysCredentialsFromTheEnvironmentAreRemembered) {
  struct Case {
    const char* variable;
    std::string url;
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      {"http_proxy",
       "http://alice:h%40ttp-pass1@proxy.local:3128",
       {"h@ttp-pass1", "h%40ttp-pass1", "alice:h@ttp-pass1",
        sup::base64_encode("alice:h@ttp-pass1")}},
      {"HTTP_PROXY", "http://bob:HTTP-upper-2@proxy.local:3128/", {"HTTP-upper-2"}},
      {"https_proxy", "http://carol:https-lower-3@proxy.local", {"https-lower-3"}},
      {"HTTPS_PROXY", "dave:https-upper-4@proxy.local:8080", {"https-upper-4"}},
      {"all_proxy", "socks5://erin:all-lower-5@proxy.local:1080", {"all-lower-5"}},
      {"ALL_PROXY", "http://proxy-token-6@proxy.local", {"proxy-token-6"}},
  };
  praxo::testing::ScopedEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    env.set(c.variable, c.url);
    sup::remember_proxy_credentials();
    for (const std::string& secret : c.gone) {
      const std::string text = "refused: " + secret + " via proxy.local";
      EXPECT_EQ(sup::without_remembered_secrets(text), "refused: *** via proxy.local");
      EXPECT_EQ(sup::redacted(text, "sk-other-key"), "refused: *** via proxy.local");
    }
  }
  env.set("http_proxy", "http://plain-proxy.local:3128");
  sup::remember_proxy_credentials();
  EXPECT_EQ(sup::without_remembered_secrets("via plain-proxy.local:3128"),
            "via plain-proxy.local:3128");
}

TEST(Numbers, SaturatingAddAndCheckedConversion) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(sup::saturating_add(2, 3), 5);
  EXPECT_EQ(sup::saturating_add(MAX, 1), MAX);
  EXPECT_EQ(sup::saturating_add(MAX - 1, MAX), MAX);
  EXPECT_EQ(sup::saturating_add(MIN, -1), MIN);
  EXPECT_EQ(sup::saturating_add(MIN, MAX), -1);

  EXPECT_EQ(sup::exact_int64(42.0), 42);
  EXPECT_EQ(sup::exact_int64(-9223372036854775808.0), MIN);
  for (const double bad :
       {1e300, 9223372036854775808.0, 0.5, -1e19, std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(sup::exact_int64(bad), std::nullopt) << bad;
  }
}

}  // namespace
