/*
 * Supplies the real clock and a hand-driven one behind the same interface, plus conversions
 * between instants, seconds and text. Both text functions first split an instant into whole
 * seconds and leftover microseconds, then break the seconds into calendar fields; format_time
 * drops the microseconds, iso_utc prints them. The manual clock keeps wall time and elapsed time
 * under one mutex, so a sleep moves both together. The UUID function stands apart and needs just
 * random bytes.
 */
#include "praxo_core/support/clock.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "praxo_core/support/crypto.hpp"

namespace praxo::support {

namespace chr = std::chrono;

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
 public:
  chr::system_clock::time_point now() const override { return chr::system_clock::now(); }
  chr::steady_clock::time_point monotonic() const override { return chr::steady_clock::now(); }
  void sleep_for(chr::milliseconds duration) const override {
    std::this_thread::sleep_for(duration);
  }
};

// Whole seconds since the epoch (rounded down, also before 1970) and the microseconds left.
std::pair<std::time_t, int64_t> split_micros(chr::system_clock::time_point when) {
  // floor rounds towards the past, where a plain duration_cast would round towards zero and shift
  // instants before 1970 forward.
  const int64_t micros = chr::floor<chr::microseconds>(when.time_since_epoch()).count();
  int64_t seconds = micros / 1'000'000;
  int64_t rest = micros % 1'000'000;
  // Integer division truncates towards zero, so one microsecond before the epoch gives 0 seconds
  // and rest -1; this turns it into -1 seconds and 999999.
  if (rest < 0) {
    rest += 1'000'000;
    seconds -= 1;
  }
  return {static_cast<std::time_t>(seconds), rest};
}

std::tm broken_down(std::time_t seconds, bool utc) {
  std::tm tm{};
  // The _r variants fill the caller's tm rather than a shared static one, so concurrent calls do
  // not overwrite each other. They return null when the year does not fit.
  if (utc ? gmtime_r(&seconds, &tm) == nullptr : localtime_r(&seconds, &tm) == nullptr) {
    throw std::runtime_error("time out of range");
  }
  return tm;
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // A function-local static is initialised once even when threads race here, and callers share the
  // one instance.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// Lives behind a pointer so that the const sleep_for can still move the time.
struct ManualClock::State {
  mutable std::mutex mutex;
  chr::system_clock::time_point wall;
  chr::steady_clock::duration elapsed{0};
};

ManualClock::ManualClock(chr::system_clock::time_point start) : state_(std::make_shared<State>()) {
  state_->wall = start;
}

ManualClock::~ManualClock() = default;

chr::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

chr::steady_clock::time_point ManualClock::monotonic() const {
  std::lock_guard lock(state_->mutex);
  return chr::steady_clock::time_point(state_->elapsed);
}

void ManualClock::sleep_for(chr::milliseconds duration) const {
  // Zero and negative lengths change nothing, so elapsed never runs backwards; advance inherits
  // this and cannot rewind the clock.
  if (duration.count() <= 0) return;
  std::lock_guard lock(state_->mutex);
  state_->wall += duration;
  state_->elapsed += duration;
}

void ManualClock::advance(chr::milliseconds duration) { sleep_for(duration); }

void ManualClock::set(chr::system_clock::time_point when) {
  std::lock_guard lock(state_->mutex);
  // Moves the wall time alone, in either direction; monotonic() is unaffected, as with a real
  // system clock being adjusted.
  state_->wall = when;
}

double steady_seconds(chr::steady_clock::time_point when) {
  return chr::duration<double>(when.time_since_epoch()).count();
}

chr::steady_clock::time_point steady_at(double seconds) {
  using tp = chr::steady_clock::time_point;
  using ticks_d = chr::duration<double, chr::steady_clock::period>;
  static_assert(sizeof(chr::steady_clock::rep) == 8);
  // Stays in floating point until the range is checked, because casting an out-of-range double to
  // an integer is undefined behaviour.
  const double ticks = ticks_d(chr::duration<double>(seconds)).count();
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63: the tick count's range
  if (!(ticks < LIMIT)) return tp::max();          // NaN included
  if (!(ticks > -LIMIT)) return tp::min();
  return tp(chr::steady_clock::duration(static_cast<chr::steady_clock::rep>(ticks)));
}

chr::milliseconds bounded_millis(double seconds, chr::milliseconds max) {
  const double ms = seconds * 1000.0;
  if (!(ms > 0.0)) return chr::milliseconds(0);  // negative and NaN
  // Compared before the cast, so infinity and huge values end at max. With max 5000 ms, 1.2345 s
  // gives 1234 ms (the fraction is cut) and 9 s gives 5000 ms.
  if (ms >= static_cast<double>(max.count())) return max;
  return chr::milliseconds(static_cast<int64_t>(ms));
}

std::string format_time(chr::system_clock::time_point when, std::string_view format, bool utc) {
  if (format.empty()) return {};
  const std::tm tm = broken_down(split_micros(when).first, utc);
  const std::string fmt(format);
  // strftime gives 0 both for "too small" and for an empty result; grow a few times, then
  // take the empty result as real.
  for (std::size_t size = 64 + fmt.size() * 4; size <= 65536; size *= 4) {
    std::string out(size, '\0');
    const std::size_t n = std::strftime(out.data(), out.size(), fmt.c_str(), &tm);
    if (n > 0) {
      out.resize(n);
      return out;
    }
  }
  return {};
}

std::string iso_utc(chr::system_clock::time_point when) {
  const auto [seconds, micros] = split_micros(when);
  const std::tm tm = broken_down(seconds, true);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buffer, static_cast<std::size_t>(n));
  if (micros != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
    out += buffer;
  }
  out += "+00:00";
  return out;
}

std::string uuid4() {
  std::string b = random_bytes(16);
  // The top four bits hold the version and the low four stay random: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // The top two bits hold the variant, binary 10: 0xFF becomes 0xBF, so this digit is 8, 9, a or
  // b.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto byte = static_cast<unsigned char>(b[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

}  // namespace praxo::support
