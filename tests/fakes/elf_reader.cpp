#include "tests/fakes/elf_reader.hpp"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "praxo_core/support/files.hpp"

namespace praxo::testing {

namespace {

template <class T>
T read_at(const std::string& bytes, std::size_t offset) {
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) {
    throw std::runtime_error("truncated ELF file");
  }
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::string string_at(const std::string& bytes, std::size_t offset) {
  if (offset >= bytes.size()) throw std::runtime_error("truncated ELF file");
  return std::string(bytes.c_str() + offset);
}

}  // namespace

DynamicEntries read_dynamic(const std::filesystem::path& library) {
  const std::string bytes = support::read_file(library);
  const auto header = read_at<Elf64_Ehdr>(bytes, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file: " + library.string());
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
    for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic.sh_size; off += sizeof(Elf64_Dyn)) {
      const auto entry = read_at<Elf64_Dyn>(bytes, dynamic.sh_offset + off);
      if (entry.d_tag == DT_NULL) break;
      const auto text = [&] { return string_at(bytes, strings.sh_offset + entry.d_un.d_val); };
      if (entry.d_tag == DT_NEEDED) out.needed.push_back(text());
      if (entry.d_tag == DT_RUNPATH) runpath = text();
      if (entry.d_tag == DT_RPATH) rpath = text();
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

}  // namespace praxo::testing
