#include "praxo_core/platform_support.hpp"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/regex.hpp"

namespace fs = std::filesystem;
namespace sup = praxo::support;

namespace {

struct DynamicEntries {
  std::vector<std::string> needed;
  std::vector<std::string> search_path;  // DT_RUNPATH, else DT_RPATH, split at ':'
};

template <class T>
T read_at(const std::string& bytes, std::size_t offset) {
  if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("truncated ELF file");
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Reads the dynamic section of a 64-bit ELF library without any outside tool.
DynamicEntries read_dynamic(const fs::path& library) {
  const std::string bytes = sup::read_file(library);
  const auto header = read_at<Elf64_Ehdr>(bytes, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file");
  }
  auto section = [&](std::size_t i) {
    return read_at<Elf64_Shdr>(bytes, header.e_shoff + i * header.e_shentsize);
  };
  DynamicEntries out;
  std::string runpath, rpath;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const auto dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const auto strings = section(dynamic.sh_link);
    auto text = [&](uint64_t offset) {
      return std::string(bytes.c_str() + strings.sh_offset + offset);
    };
    for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic.sh_size; off += sizeof(Elf64_Dyn)) {
      const auto entry = read_at<Elf64_Dyn>(bytes, dynamic.sh_offset + off);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED) out.needed.push_back(text(entry.d_un.d_val));
      if (entry.d_tag == DT_RUNPATH) runpath = text(entry.d_un.d_val);
      if (entry.d_tag == DT_RPATH) rpath = text(entry.d_un.d_val);
    }
  }
  const std::string path = runpath.empty() ? rpath : runpath;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    out.search_path.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

fs::path package_dir() {
  const auto build = sup::env_get("PRAXO_BUILD_DIR");
  if (!build) throw std::runtime_error("PRAXO_BUILD_DIR is not set: run the tests through ctest");
  return fs::canonical(fs::path(*build) / "praxo_core");
}

TEST(PlatformSupport, OffersTheReleaseVersion) {
  EXPECT_EQ(praxo::platform_support::version(), PRAXO_VERSION);
  EXPECT_TRUE(sup::Regex(R"(\d+\.\d+\.\d+)").fullmatch(praxo::platform_support::version()));
}

TEST(PlatformSupport, LivesAtThePackageRootOfTheBuildTree) {
  const fs::path library = package_dir() / "libpraxo_platform_support.so";
  ASSERT_TRUE(fs::is_regular_file(library)) << library;
  // The copy this process loaded is that file, found from the code's own address.
  const auto own = reinterpret_cast<const void*>(&praxo::platform_support::version);
  EXPECT_EQ(sup::module_dir(own), package_dir());
  EXPECT_TRUE(fs::is_regular_file(package_dir() / "support" / "libpraxo_support.so"));
}

TEST(PlatformSupport, FindsItsSiblingsThroughOriginRelativePaths) {
  const auto dynamic = read_dynamic(package_dir() / "libpraxo_platform_support.so");
  EXPECT_THAT(dynamic.needed, ::testing::Contains("libpraxo_support.so"));
  ASSERT_FALSE(dynamic.search_path.empty());
  for (const auto& entry : dynamic.search_path) {
    EXPECT_THAT(entry, ::testing::StartsWith("$ORIGIN")) << "absolute search path entry";
  }
  EXPECT_THAT(dynamic.search_path, ::testing::Contains("$ORIGIN/support"));
  // The support library, one folder down, reaches back up the same way.
  const auto support = read_dynamic(package_dir() / "support" / "libpraxo_support.so");
  for (const auto& entry : support.search_path) {
    EXPECT_THAT(entry, ::testing::StartsWith("$ORIGIN")) << entry;
  }
}

}  // namespace
