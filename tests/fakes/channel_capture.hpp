// Records every line the logging channels dispatch while it lives, through the engine's proxy
// hook. A test that uses it links praxo_log (through the module it tests).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "praxo_core/core/log.hpp"

namespace praxo::testing {

class ChannelCapture {
 public:
  ChannelCapture() {
    core::log::PraxoLogger::shared().setup([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~ChannelCapture() { core::log::PraxoLogger::shared().setup({}); }
  ChannelCapture(const ChannelCapture&) = delete;
  ChannelCapture& operator=(const ChannelCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines holding `needle` anywhere (the layout puts the message last).
  [[nodiscard]] std::vector<std::string> containing(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace praxo::testing
