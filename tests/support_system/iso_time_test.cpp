#include "praxo_core/support/iso_time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using praxo::support::parse_iso_time;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::chrono::system_clock::time_point at(std::chrono::year_month_day date, int h, int mi, int s,
                                         int micro = 0) {
  using namespace std::chrono;
  return sys_days(date) + hours(h) + minutes(mi) + seconds(s) + microseconds(micro);
}

TEST(IsoTime, ReadsTheStoredForms) {
  using namespace std::chrono;
  const struct {
    std::string text;
    system_clock::time_point expected;
  } cases[] = {
      {"2025-03-14", at(2025y / 3 / 14, 0, 0, 0)},
      {"2025-03-14T09:26:53.589793+00:00", at(2025y / 3 / 14, 9, 26, 53, 589793)},
      {"2025-03-14 09:26:53.589Z", at(2025y / 3 / 14, 9, 26, 53, 589000)},
      {"2025-03-14T09:26+02:00", at(2025y / 3 / 14, 7, 26, 0)},
      // The edges of what the clock can hold are still read.
      {"1678-01-01T00:00:00Z", at(1678y / 1 / 1, 0, 0, 0)},
      {"2262-04-11T00:00:00Z", at(2262y / 4 / 11, 0, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_time(c.text), c.expected) << c.text;
}

// A year the clock cannot hold is refused like any other unreadable time, never wrapped around
// (a stored file from the pull request's own tree may hold any year).
TEST(IsoTime, RefusesTimesOutsideTheClocksRange) {
  for (const std::string text : {"3509-04-02T14:30:00+00:00", "9999-12-31T23:59:59Z", "0001-01-01",
                                 "1677-01-01T00:00:00Z", "2262-04-12T00:00:00Z"}) {
    EXPECT_THAT(
        [&] { (void)parse_iso_time(text); },
        ThrowsMessage<std::invalid_argument>(StrEq("Invalid isoformat string: '" + text + "'")));
  }
}

}  // namespace
