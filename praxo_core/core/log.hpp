// Named log channels, each with its own emoji and level threshold, and the one engine of the
// process that hands every finished line to the front end's proxy hook and to a daily log file.
// Logging never fails because of the file system (file logging switches itself off with one
// warning); a failing proxy hook makes the logging call fail. Reach channels through switchboard.
//
//   Log::pipeline().info("reviewed %d file(s) in %s", count, repo);   // via switchboard's Log
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::log {

// Levels: higher is more severe. OFF is one above the general facility's CRITICAL (50), so no
// channel operation passes a channel set to it.
inline constexpr int VERBOSE = 5;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int OFF = 51;

// The plain named loggers that follow the VERBOSE switch: the HTTP client's request-level
// logger, its connection layer, and the provider wire logger. libcurl's own verbose output is
// never switched on (it prints request headers, credentials included).
inline constexpr std::array<std::string_view, 3> THIRD_PARTY_LOGGERS = {
    "praxo_core.support.http", "praxo_core.support.http.connection",
    "praxo_core.core.conduit.wire"};

inline constexpr int LOG_RETENTION_DAYS = 5;

// "VERBOSE", "DEBUG", "INFO", "WARNING", "ERROR" for the channel levels; the general facility's
// name for any other number.
[[nodiscard]] std::string level_name(int level);

// A message format together with the place that wrote it. Built implicitly from the format
// text at the call site, so the location is the caller's, never the logging routine's.
class Format {
 public:
  template <class T>
  requires std::convertible_to<const T&, std::string_view> Format(
      const T& text,  // NOLINT(google-explicit-constructor): implicit on purpose
      std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}

  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Turns one log argument into a value the formatter understands. Deferred arguments convert
// through their to_json overload, which runs only here, after the threshold test.
template <class T>
support::Json log_arg(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (is_optional<U>::value) {
    return value ? log_arg(*value) : support::Json(nullptr);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return value ? support::Json(value) : support::Json(nullptr);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return support::Json(nullptr);
  } else {
    return support::Json(value);
  }
}

// The bare function name out of a compiler's pretty function text: no return type, no class,
// no namespace, no parameter list ("<lambda>" for lambdas, "<unknown>" when empty).
[[nodiscard]] std::string bare_function_name(std::string_view pretty);

// The text appended by Channel::exception: the kind and message of the error being handled,
// ending with a line feed; empty when no error is being handled.
[[nodiscard]] std::string current_exception_trace();

// HOME when set and non-empty, else the account's home directory.
[[nodiscard]] std::filesystem::path home_dir();

// Tests only: forgets every registered channel and the engine, so that the next registration
// creates a fresh engine (reading HOME again). Objects handed out earlier stay valid.
void reset_for_tests();
// Starts at 1 and grows with each reset_for_tests, so one-time set-ups can tell a reset apart.
[[nodiscard]] unsigned generation();

}  // namespace detail

class PraxoLogger;

// A named stream of log lines with its own emoji and threshold. Operations take a printf-style
// format and its arguments; a format that does not fit its arguments logs both side by side.
class Channel {
 public:
  // Applies the PRAXO_LOG_<NAME> override ("verbose" … "error", "off"; any case).
  Channel(std::string name, std::string emoji, int level);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& emoji() const { return emoji_; }
  [[nodiscard]] int level() const { return level_.load(std::memory_order_relaxed); }
  [[nodiscard]] const std::string& env_var() const { return env_var_; }
  // The engine once registered; null for a channel built outside the registry.
  [[nodiscard]] PraxoLogger* logger() const { return logger_; }
  [[nodiscard]] bool enabled_for(int level) const { return level >= this->level(); }

  // Any integer; a linked channel then re-evaluates the library loggers' VERBOSE switch.
  void set_level(int level);

  template <class... A>
  void verbose(Format message, const A&... args) const {
    emit(VERBOSE, message, args...);
  }
  template <class... A>
  void debug(Format message, const A&... args) const {
    emit(DEBUG, message, args...);
  }
  template <class... A>
  void info(Format message, const A&... args) const {
    emit(INFO, message, args...);
  }
  template <class... A>
  void warning(Format message, const A&... args) const {
    emit(WARNING, message, args...);
  }
  template <class... A>
  void error(Format message, const A&... args) const {
    emit(ERROR, message, args...);
  }
  // ERROR, with the trace of the error being handled appended after a line feed; call it in a
  // catch block or in code that the handler calls.
  template <class... A>
  void exception(Format message, const A&... args) const {
    if (!enabled_for(ERROR)) return;
    std::string text(message.text());
    const std::string trace = detail::current_exception_trace();
    if (!trace.empty()) text += "\n" + trace;
    log_message(ERROR, text, {detail::log_arg(args)...}, message.where());
  }

  // The routine behind every operation: threshold, formatting (only when `args` is non-empty),
  // call site, line layout, hand-over to the engine. A failing proxy hook propagates.
  void log_message(int level, std::string_view message, const std::vector<support::Json>& args,
                   const std::source_location& where) const;

 private:
  friend class Log;
  template <class... A>
  void emit(int level, const Format& message, const A&... args) const {
    if (!enabled_for(level)) return;
    log_message(level, message.text(), {detail::log_arg(args)...}, message.where());
  }
  void resolve_env_var();

  std::string name_;
  std::string emoji_;
  std::atomic<int> level_;
  PraxoLogger* logger_ = nullptr;  // not owned: the engine lives until the process ends
  std::string env_var_;
};

// Looking up a channel name that is not registered.
class NoChannelError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
  ~NoChannelError() override;
};

// The process-wide channel registry. Modules reach it through switchboard's Log, which makes
// sure the standard channels exist first.
class Log {
 public:
  Log() = delete;

  // Creates, links and stores a channel (replacing one of the same name, which keeps its
  // place in the order and stays valid for anyone who holds it), applies the level file, and
  // for "cli" reports a malformed level file and the log folder's pending warning.
  static Channel& register_channel(const std::string& name, const std::string& emoji, int level);

  // The channel registered under `name` now; NoChannelError ("No logging channel named 'x'.
  // Available: ['pipeline', ...]") when there is none.
  [[nodiscard]] static Channel& get(std::string_view name);
  [[nodiscard]] static std::shared_ptr<Channel> share(std::string_view name);
  [[nodiscard]] static bool contains(std::string_view name);
  [[nodiscard]] static std::vector<std::string> names();

  // Whether some registered channel's level is VERBOSE (5) or lower.
  [[nodiscard]] static bool is_any_verbose();
};

// One plain-text file per local calendar day (log_dir/YYYY-MM-DD.log), five days kept. The
// first operating-system failure switches file logging off for good and leaves one warning for
// the cli channel.
class FileLogger {
 public:
  // No folder: ~/.config/praxo/logs. A given folder is used as is (no ~ expansion). No clock:
  // the real one.
  explicit FileLogger(std::optional<std::filesystem::path> log_dir = std::nullopt,
                      std::shared_ptr<support::Clock> clock = nullptr);
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Appends the line and a line feed to today's file; never throws for file-system reasons.
  void write(std::string_view message);
  // Deletes *.log files whose leading YYYY-MM-DD date lies five days or more back.
  void cleanup();
  // Logs the pending warning on the cli channel once that channel exists.
  void try_emit_startup_warning();

  [[nodiscard]] const std::filesystem::path& log_dir() const { return log_dir_; }
  [[nodiscard]] bool disabled() const { return disabled_.load(); }
  [[nodiscard]] std::string startup_warning() const;
  [[nodiscard]] std::filesystem::path get_dated_filename() const;
  [[nodiscard]] std::optional<std::filesystem::path> current_file() const;

 private:
  void ensure_dir_exists();
  void cleanup_locked();
  void close_locked();

  std::filesystem::path log_dir_;
  std::shared_ptr<support::Clock> clock_;
  std::atomic<bool> disabled_{false};
  mutable std::mutex lock_;
  std::optional<std::filesystem::path> current_file_;
  int fd_ = -1;
  std::string startup_warning_;
};

// The one logging engine of the process: created (under a lock) by the first shared() call,
// which makes the log folder and reads ~/.config/praxo/log_channels.yaml once.
class PraxoLogger {
 public:
  using Hook = std::function<void(const std::string&)>;

  [[nodiscard]] static PraxoLogger& shared();
  PraxoLogger(const PraxoLogger&) = delete;
  PraxoLogger& operator=(const PraxoLogger&) = delete;

  // Installs the proxy hook (replacing any earlier one); an empty function removes it. The
  // hook may be called from several threads at once.
  void setup(Hook on_log);
  // Hook first (its failure propagates and the line is not filed), then the daily file.
  void dispatch(const std::string& message);

  // Applies the level file's entry for the channel unless its PRAXO_LOG_<NAME> is non-empty.
  void apply_yaml_to_channel(Channel& channel) const;
  // DEBUG on the library loggers when `verbose_active`, else WARNING.
  void update_third_party_loggers(bool verbose_active) const;
  [[nodiscard]] static std::filesystem::path get_config_path();

  [[nodiscard]] FileLogger& file_logger() { return *file_logger_; }
  [[nodiscard]] const std::map<std::string, std::string>& yaml_config() const {
    return yaml_config_;
  }
  [[nodiscard]] std::string yaml_parse_error() const;
  // Returns the pending level-file error and clears it.
  [[nodiscard]] std::string take_yaml_parse_error();

 private:
  friend struct EngineAccess;
  PraxoLogger();
  ~PraxoLogger();
  void load_yaml_config();

  std::atomic<std::shared_ptr<const Hook>> proxy_hook_;
  std::unique_ptr<FileLogger> file_logger_;
  std::map<std::string, std::string> yaml_config_;
  mutable std::mutex error_lock_;
  std::string yaml_parse_error_;
};

}  // namespace praxo::core::log
