#include "praxo_core/support/redact.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/support/numbers.hpp"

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
