// Time: an injectable clock (wall, monotonic, sleep) so tests never wait for real time; UTC
// timestamp texts; UUID4.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace praxo::support {

class Clock {
 public:
  virtual ~Clock();
  [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};

// The real clock.
[[nodiscard]] std::shared_ptr<Clock> system_clock();

// A clock that tests move by hand; sleep_for advances it instead of waiting.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start);
  ~ManualClock() override;
  [[nodiscard]] std::chrono::system_clock::time_point now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic() const override;
  void sleep_for(std::chrono::milliseconds duration) const override;
  void advance(std::chrono::milliseconds duration);
  void set(std::chrono::system_clock::time_point when);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A monotonic instant as seconds since the steady clock's epoch, and back. The conversion back
// saturates: a number beyond the clock's range (or NaN) gives its last instant, a very negative
// one its first, never an overflow.
[[nodiscard]] double steady_seconds(std::chrono::steady_clock::time_point when);
[[nodiscard]] std::chrono::steady_clock::time_point steady_at(double seconds);
// A length of time in seconds as whole milliseconds, held inside [0, max]: waits
// and time-outs computed from outside numbers never overflow the conversion.
[[nodiscard]] std::chrono::milliseconds bounded_millis(double seconds,
                                                       std::chrono::milliseconds max);

// strftime-style text of `when`, in UTC or in the local time zone.
[[nodiscard]] std::string format_time(std::chrono::system_clock::time_point when,
                                      std::string_view format, bool utc = true);

// ISO 8601 in UTC with an explicit offset: "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", the fraction
// left out when the microseconds are zero and sub-microsecond parts cut, not rounded.
[[nodiscard]] std::string iso_utc(std::chrono::system_clock::time_point when);

// Random UUID version 4, lower-case with hyphens.
[[nodiscard]] std::string uuid4();

}  // namespace praxo::support
