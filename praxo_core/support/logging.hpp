// Plain named loggers (distinct from the system's log channels): numeric levels, level 5 named
// "VERBOSE", and one process-wide sink that the front end installs. Without a sink, records at
// WARNING and above go to standard error as "<message>".
//
//   static auto& lg = praxo::support::logger("praxo_core.core.relay");
//   lg.info("[relay-iter] agent=%s iter=%d/%d", name, i, max);
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/support/json.hpp"

namespace praxo::support {

namespace level {
inline constexpr int NOTSET = 0;
inline constexpr int VERBOSE = 5;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;
}  // namespace level

// "DEBUG", "INFO", ..., "VERBOSE" for 5, "Level N" for unnamed numbers.
[[nodiscard]] std::string level_name(int level);
void add_level_name(int level, std::string name);

struct LogRecord {
  std::string logger;
  int level;
  std::string message;  // already formatted
};

class Logger {
 public:
  explicit Logger(std::string name);
  [[nodiscard]] const std::string& name() const { return name_; }
  // NOTSET (0) means: follow the root level (default WARNING).
  void set_level(int level);
  [[nodiscard]] int level() const;
  [[nodiscard]] int effective_level() const;
  [[nodiscard]] bool enabled_for(int level) const;

  // Formats with percent_format only when enabled; on a formatting error the format and the
  // arguments are written side by side instead.
  void log(int level, std::string_view format, const std::vector<Json>& args = {}) const;

  template <class... A>
  void verbose(std::string_view f, A&&... a) const {
    emit(level::VERBOSE, f, std::forward<A>(a)...);
  }
  template <class... A>
  void debug(std::string_view f, A&&... a) const {
    emit(level::DEBUG, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(std::string_view f, A&&... a) const {
    emit(level::INFO, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warning(std::string_view f, A&&... a) const {
    emit(level::WARNING, f, std::forward<A>(a)...);
  }
  template <class... A>
  void error(std::string_view f, A&&... a) const {
    emit(level::ERROR, f, std::forward<A>(a)...);
  }

 private:
  template <class... A>
  void emit(int lvl, std::string_view f, A&&... a) const {
    if (!enabled_for(lvl)) return;
    log(lvl, f, std::vector<Json>{Json(std::forward<A>(a))...});
  }
  std::string name_;
  std::atomic<int> level_{level::NOTSET};
};

// The logger of that name, created on first use; the same object for the life of the process.
[[nodiscard]] Logger& logger(std::string_view name);

// The root level, which loggers without their own level follow (default WARNING).
void set_root_level(int level);
[[nodiscard]] int root_level();

// Installs the process-wide sink (an empty function restores the standard-error default).
using LogSink = std::function<void(const LogRecord&)>;
void set_log_sink(LogSink sink);

}  // namespace praxo::support
