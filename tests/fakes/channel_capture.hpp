// Records every line the logging channels dispatch while it lives, through the engine's proxy
// hook. A test that uses it links praxo_log (through the module it tests).
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "praxo_core/core/log.hpp"

namespace praxo::testing {

class ChannelCapture {
 public:
  ChannelCapture() { install(); }
  // Opens the given channels to DEBUG for the capture and restores their levels afterwards.
  explicit ChannelCapture(std::initializer_list<core::log::Channel*> debug) {
    for (core::log::Channel* c : debug) {
      opened_.emplace_back(c, c->level());
      c->set_level(core::log::DEBUG);
    }
    install();
  }
  ~ChannelCapture() {
    core::log::PraxoLogger::shared().setup({});
    for (const auto& [channel, level] : opened_) channel->set_level(level);
  }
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
  // Every line, each ended by a newline, for searching a whole run's output.
  [[nodiscard]] std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void install() {
    core::log::PraxoLogger::shared().setup([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }

  std::vector<std::pair<core::log::Channel*, int>> opened_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace praxo::testing
