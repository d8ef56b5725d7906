// Collects the lines one plain logger writes during a test, at every level from DEBUG up.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "praxo_core/support/logging.hpp"

namespace praxo::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string name) : name_(std::move(name)) {
    support::logger(name_).set_level(support::level::DEBUG);
    support::set_log_sink([this](const support::LogRecord& r) {
      if (r.logger != name_) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(support::level_name(r.level) + " " + r.message);
    });
  }
  ~LogCapture() {
    support::set_log_sink({});
    support::logger(name_).set_level(support::level::NOTSET);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that start with `prefix` (a level and a tag, e.g. "INFO [relay-done]").
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace praxo::testing
