#include "praxo_core/support/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "tests/fakes/temp_home.hpp"

namespace sup = praxo::support;
namespace chr = std::chrono;
using namespace std::chrono_literals;

namespace {

chr::system_clock::time_point at(int64_t micros) {
  return chr::system_clock::time_point(chr::microseconds(micros));
}

TEST(Clock, ManualClockMovesOnlyByHandAndBySleeping) {
  sup::ManualClock clock(at(1'700'000'000'000'000));
  const auto wall = clock.now();
  const auto mono = clock.monotonic();
  clock.sleep_for(1500ms);
  EXPECT_EQ(clock.now() - wall, 1500ms);
  EXPECT_EQ(clock.monotonic() - mono, 1500ms);
  clock.advance(500ms);
  EXPECT_EQ(clock.now() - wall, 2000ms);
  clock.set(at(0));
  EXPECT_EQ(clock.now(), at(0));
  EXPECT_EQ(clock.monotonic() - mono, 2000ms);  // setting the wall time never moves it back
  // Usable through the interface that modules take.
  std::shared_ptr<sup::Clock> shared = std::make_shared<sup::ManualClock>(at(0));
  shared->sleep_for(1h);
  EXPECT_EQ(shared->now(), at(3'600'000'000));
}

TEST(Clock, SystemClockIsOneSharedRealClock) {
  EXPECT_EQ(sup::system_clock(), sup::system_clock());
  const auto before = chr::system_clock::now();
  EXPECT_GE(sup::system_clock()->now(), before);
}

TEST(Clock, IsoUtcCarriesTheOffsetAndMicrosecondsOnlyWhenSet) {
  EXPECT_EQ(sup::iso_utc(at(0)), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(sup::iso_utc(at(1'700'000'000'123'456)), "2023-11-14T22:13:20.123456+00:00");
  EXPECT_EQ(sup::iso_utc(at(1'700'000'000'000'001)), "2023-11-14T22:13:20.000001+00:00");
  // Sub-microsecond parts are cut, not rounded.
  EXPECT_EQ(sup::iso_utc(chr::system_clock::time_point(chr::nanoseconds(1'999))),
            "1970-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(sup::iso_utc(at(-1)), "1969-12-31T23:59:59.999999+00:00");
}

TEST(Clock, FormatTime) {
  EXPECT_EQ(sup::format_time(at(1'700'000'000'000'000), "%Y-%m-%d %H:%M:%S"),
            "2023-11-14 22:13:20");
  EXPECT_EQ(sup::format_time(at(1'700'000'000'000'000), "praxo_%Y%m%d.log"), "praxo_20231114.log");
  EXPECT_EQ(sup::format_time(at(0), ""), "");
  {
    praxo::testing::ScopedEnv env;
    env.set("TZ", "Asia/Kolkata");
    tzset();
    EXPECT_EQ(sup::format_time(at(0), "%H:%M", false), "05:30");
    EXPECT_EQ(sup::format_time(at(0), "%H:%M", true), "00:00");
  }
  tzset();
}

TEST(Clock, Uuid4HasTheVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = sup::uuid4();
    EXPECT_THAT(id, ::testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace

namespace {

TEST(SteadySeconds, ConvertBothWaysAndSaturateAtTheClocksEnds) {
  const auto when = chr::steady_clock::time_point(chr::seconds(42) + chr::milliseconds(500));
  EXPECT_DOUBLE_EQ(sup::steady_seconds(when), 42.5);
  EXPECT_EQ(sup::steady_at(42.5), when);
  using tp = chr::steady_clock::time_point;
  for (const double beyond : {1e300, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(), 9223372036.9}) {
    EXPECT_EQ(sup::steady_at(beyond), tp::max()) << beyond;
  }
  EXPECT_EQ(sup::steady_at(-1e300), tp::min());
}

TEST(SteadySeconds, BoundedMillisHoldsWaitsInsideTheirRange) {
  const chr::milliseconds max = 120s;
  EXPECT_EQ(sup::bounded_millis(0.4, max), 400ms);
  EXPECT_EQ(sup::bounded_millis(1e300, max), max);
  EXPECT_EQ(sup::bounded_millis(-3.0, max), 0ms);
  EXPECT_EQ(sup::bounded_millis(std::numeric_limits<double>::quiet_NaN(), max), 0ms);
  EXPECT_EQ(sup::bounded_millis(1e300, chr::milliseconds::max()), chr::milliseconds::max());
}

}  // namespace
