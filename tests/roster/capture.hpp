// Lines written to the log channels while a capture lives, as "LEVEL text" per channel.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "praxo_core/core/switchboard.hpp"

namespace praxo::testing {

// Gathers log lines while an instance lives by installing itself as the sink of the shared logger.
// The sink cuts each line into its channel and "LEVEL text" and stores the pair under a lock; `of`
// then picks one channel's entries in arrival order. The sink holds `this`, so copying is ruled
// out and the destructor has to detach it before the members go.
class ChannelLines {
 public:
  ChannelLines() {
    using praxo::core::switchboard::Log;
    Log::agent().set_level(praxo::core::log::DEBUG);
    Log::position().set_level(praxo::core::log::INFO);
    praxo::core::log::PraxoLogger::shared().setup([this](const std::string& line) {
      // "<emoji> [<channel>] <LEVEL> (<file>:<function>:<line>) <text>"
      const std::size_t open = line.find(" [");
      // Each search starts at the previous hit, so brackets inside the text do not move the cuts:
      // "x [agent] INFO (a:f:1) [b] hi" gives "agent" and "INFO [b] hi".
      const std::size_t close = line.find("] ", open);
      const std::size_t where = line.find(" (", close);
      const std::size_t text = line.find(") ", where);
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back({line.substr(open + 2, close - open - 2),
                        line.substr(close + 2, where - close - 2) + " " + line.substr(text + 2)});
    });
  }
  ~ChannelLines() {
    praxo::core::log::PraxoLogger::shared().setup(nullptr);
    praxo::core::switchboard::Log::agent().set_level(praxo::core::log::INFO);
  }
  ChannelLines(const ChannelLines&) = delete;
  ChannelLines& operator=(const ChannelLines&) = delete;

  [[nodiscard]] std::vector<std::string> of(const std::string& channel) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const auto& [name, text] : lines_) {
      if (name == channel) out.push_back(text);
    }
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace praxo::testing
