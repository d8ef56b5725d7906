// Records what the plain named loggers write while it lives. Loggers named in the constructor
// are opened to DEBUG for the capture and restored afterwards; with no names every logger's
// records are kept at the levels they already pass.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "praxo_core/support/logging.hpp"

namespace praxo::testing {

class LogCapture {
 public:
  LogCapture() { install(); }
  explicit LogCapture(std::initializer_list<std::string> names) : names_(names) {
    for (const auto& n : names_) support::logger(n).set_level(support::level::DEBUG);
    install();
  }
  ~LogCapture() {
    support::set_log_sink({});
    for (const auto& n : names_) support::logger(n).set_level(support::level::NOTSET);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<support::LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Each record as "LEVEL message", e.g. "WARNING Agent elvy skipped a finding".
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(support::level_name(r.level) + " " + r.message);
    return out;
  }
  [[nodiscard]] std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Every message, one per line, for searching a whole run's output.
  [[nodiscard]] std::string text() const {
    std::string all;
    for (const auto& r : records()) all += r.message + "\n";
    return all;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  void install() {
    support::set_log_sink([this](const support::LogRecord& r) {
      if (!names_.empty() && std::find(names_.begin(), names_.end(), r.logger) == names_.end()) {
        return;
      }
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }

  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  std::vector<support::LogRecord> records_;
};

}  // namespace praxo::testing
