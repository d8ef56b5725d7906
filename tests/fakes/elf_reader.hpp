// Reads the dynamic section of a 64-bit ELF library (its DT_NEEDED entries and its search
// path) without any outside tool; throws std::runtime_error on a file that is not one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace praxo::testing {

struct DynamicEntries {
  std::vector<std::string> needed;
  std::vector<std::string> search_path;  // DT_RUNPATH, else DT_RPATH, split at ':'
};

[[nodiscard]] DynamicEntries read_dynamic(const std::filesystem::path& library);

}  // namespace praxo::testing
