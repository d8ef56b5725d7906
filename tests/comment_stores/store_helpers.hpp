// Shared bits of the comment-store tests: fixed instants and the golden documents.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "praxo_core/support/files.hpp"
#include "tests/fakes/temp_home.hpp"

namespace store_test {

// "YYYY-MM-DD HH:MM:SS" in UTC plus microseconds.
inline std::chrono::system_clock::time_point at(const std::string& text, int micros) {
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

inline std::string golden(const std::string& name) {
  return praxo::support::read_file(praxo::testing::source_dir() / "tests/data/comment_stores" /
                                   name);
}

}  // namespace store_test
