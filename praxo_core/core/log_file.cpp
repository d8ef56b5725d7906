// Daily log files: one file per local calendar day, five days kept, switched off for good at
// the first operating-system failure.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "praxo_core/core/log.hpp"
#include "praxo_core/support/clock.hpp"

namespace praxo::core::log {

namespace support = praxo::support;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Indexes the table with `month - 1`, so the caller must already have established that month is 1
// to 12.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Local midnight of the YYYY-MM-DD date that opens `name`; none when those ten characters are
// no valid calendar date.
std::optional<std::time_t> leading_date(const std::string& name) {
  // The length test comes first so that every index used below exists. Text after the tenth
  // character is ignored: "2024-03-09-old.log" counts as 9 March 2024.
  if (name.size() < 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  const int year = std::stoi(name.substr(0, 4));
  const int month = std::stoi(name.substr(5, 2));
  const int day = std::stoi(name.substr(8, 2));
  // The month range is tested before days_in_month runs, which would otherwise read outside its
  // table.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Writes all of `data`, retrying short writes; false with errno set on failure.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string quoted(const fs::path& path) {
  std::string text(1, '\'');
  text += path.string();
  text += '\'';
  return text;
}

}  // namespace

FileLogger::FileLogger(std::optional<fs::path> log_dir, std::shared_ptr<support::Clock> clock)
    : log_dir_(log_dir ? *log_dir : detail::home_dir() / ".config" / "praxo" / "logs"),
      clock_(clock ? std::move(clock) : support::system_clock()) {
  ensure_dir_exists();
}

FileLogger::~FileLogger() {
  std::lock_guard lk(lock_);
  close_locked();
}

void FileLogger::ensure_dir_exists() {
  std::error_code ec;
  fs::create_directories(log_dir_, ec);
  // A path that exists but is no folder becomes an error too, so file logging starts disabled
  // instead of failing at the first line.
  if (!ec && !fs::is_directory(log_dir_, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (!ec) return;
  disabled_.store(true);
  startup_warning_ = "FileLogger: log directory " + quoted(log_dir_) +
                     " is unwritable — file logging disabled: " + ec.message();
}

fs::path FileLogger::get_dated_filename() const {
  return log_dir_ / (support::format_time(clock_->now(), "%Y-%m-%d", /*utc=*/false) + ".log");
}

std::optional<fs::path> FileLogger::current_file() const {
  std::lock_guard lk(lock_);
  return current_file_;
}

std::string FileLogger::startup_warning() const {
  std::lock_guard lk(lock_);
  return startup_warning_;
}

// The caller holds lock_. Resetting fd_ to -1 makes a second call harmless, as when the destructor
// runs after a failed write.
void FileLogger::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileLogger::write(std::string_view message) {
  if (disabled_.load()) {
    try_emit_startup_warning();
    return;
  }
  std::unique_lock lk(lock_);
  // Another thread may have failed while this one waited for the lock. Going on would find
  // current_file_ still naming today with fd_ at -1, and that second failure would overwrite the
  // first warning.
  if (disabled_.load()) {
    // try_emit_startup_warning takes lock_ itself, and the mutex is not recursive.
    lk.unlock();
    try_emit_startup_warning();
    return;
  }
  const char* failure = nullptr;
  const fs::path today = get_dated_filename();
  // True for the first line written and whenever the local date has changed since the last one;
  // old files are cleaned up only on these occasions.
  if (!current_file_ || *current_file_ != today) {
    close_locked();
    current_file_ = today;
    fd_ = ::open(today.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      failure = std::strerror(errno);
    } else {
      cleanup_locked();
    }
  }
  if (failure == nullptr) {
    std::string line(message);
    line += '\n';
    if (!write_all(fd_, line)) failure = std::strerror(errno);
  }
  // The warning is only stored here because lock_ is held; a later write sends it. The line that
  // failed is not retried.
  if (failure != nullptr) {
    disabled_.store(true);
    startup_warning_ =
        "FileLogger: write to " + quoted(log_dir_) + " failed — file logging disabled: " + failure;
    close_locked();
  }
}

void FileLogger::cleanup() {
  std::lock_guard lk(lock_);
  cleanup_locked();
}

void FileLogger::cleanup_locked() {
  if (disabled_.load()) return;
  // The cut-off: the same local time of day, LOG_RETENTION_DAYS calendar days back.
  const system_clock::time_point now = clock_->now();
  const std::time_t now_t = system_clock::to_time_t(now);
  // to_time_t drops the fraction of a second; this remembers whether there was one, for the tie at
  // midnight below.
  const bool past_whole_second = now - system_clock::from_time_t(now_t) > system_clock::duration{};
  std::tm local{};
  localtime_r(&now_t, &local);
  // mktime normalises a day of zero or less: 3 March 2024 gives day -2, which becomes 27 February.
  local.tm_mday -= LOG_RETENTION_DAYS;
  local.tm_isdst = -1;
  const std::time_t cutoff = std::mktime(&local);

  std::error_code ec;
  fs::directory_iterator it(log_dir_, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".log")) continue;
    const auto date = leading_date(name);
    if (!date) continue;
    // File dates stand for midnight. On 10 March at 14:00 the cut-off is 5 March 14:00, so the
    // file of 5 March goes and that of 6 March stays. At exactly 00:00:00 on 10 March the two are
    // equal and the file of 5 March is kept; a fraction of a second later it goes.
    if (*date < cutoff || (*date == cutoff && past_whole_second)) {
      ::unlink(entry.path().c_str());  // a folder of that name, or no permission: left alone
    }
  }
}

void FileLogger::try_emit_startup_warning() {
  {
    std::lock_guard lk(lock_);
    if (startup_warning_.empty()) return;
  }
  if (!Log::contains("cli")) return;  // held back until the cli channel registers
  std::shared_ptr<Channel> cli;
  try {
    // Holding a share keeps the channel alive even if another replaces it meanwhile. Should it
    // vanish after the test above, the warning stays pending.
    cli = Log::share("cli");
  } catch (const NoChannelError&) {
    return;
  }
  std::string text;
  {
    std::lock_guard lk(lock_);
    // Taking the text out before logging lets just one thread report it, and ends the recursion:
    // the cli line comes back through write, which finds no warning left.
    text.swap(startup_warning_);
  }
  if (!text.empty()) cli->warning(text);
}

}  // namespace praxo::core::log
