// Names the crash test's writers give their updates, shared by the writer and the checker.
// Built by appending: GCC 12 warns falsely on `"w" + std::to_string(n)` in release builds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace store_test {

inline std::string numbered(std::string_view prefix, int64_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// "w<writer>-<i>"
inline std::string writer_fp(int writer, int i) {
  std::string out = numbered("w", writer);
  out += '-';
  out += std::to_string(i);
  return out;
}

}  // namespace store_test
