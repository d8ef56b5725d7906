// A fresh HOME and working directory per test, a fresh channel registry and engine, and a proxy
// hook that records every dispatched line.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/log.hpp"
#include "tests/fakes/temp_home.hpp"

namespace praxo::testing {

class LogTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    core::log::detail::reset_for_tests();
  }
  void TearDown() override {
    core::log::detail::reset_for_tests();
    TempHomeTest::TearDown();
  }

  // Creates the engine now (reading the level file) and records what reaches its hook.
  core::log::PraxoLogger& capture() {
    auto& engine = core::log::PraxoLogger::shared();
    engine.setup([this](const std::string& line) {
      std::lock_guard lk(lock_);
      lines_.push_back(line);
    });
    return engine;
  }

  std::vector<std::string> lines() {
    std::lock_guard lk(lock_);
    return lines_;
  }

  void clear_lines() {
    std::lock_guard lk(lock_);
    lines_.clear();
  }

  void write_level_file(std::string_view content) {
    const auto dir = temp().home() / ".config" / "praxo";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "log_channels.yaml") << content;
  }

  std::filesystem::path log_dir() { return temp().home() / ".config" / "praxo" / "logs"; }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A point in local time, as the daily files see it.
inline std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour = 0,
                                                        int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace praxo::testing
