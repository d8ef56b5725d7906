// File helpers: atomic replacement, whole-file reads, and the folder of a module's own library.
// Failures throw std::runtime_error (std::system_error for OS errors) with the path in the text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace praxo::support {

// Writes `content` to a temporary sibling (created exclusively, never through a symbolic
// link), flushes, fsyncs and renames it over `path`. The temporary is removed on failure.
void atomic_write(const std::filesystem::path& path, std::string_view content);

// Reads the whole file as bytes.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Appends `content` to `path` in one write (O_APPEND), creating it when missing. Refuses to
// write through a symbolic link (throws std::runtime_error). Used for line-oriented logs.
void append_file(const std::filesystem::path& path, std::string_view content);

// The folder that holds the shared library containing `address` (pass the address of any
// function of the calling module). Found with dladdr, never from the working directory.
[[nodiscard]] std::filesystem::path module_dir(const void* address);

namespace detail {
// atomic_write through the given temporary name, tried once; lets tests plant something there.
void atomic_write_via(const std::filesystem::path& path, const std::filesystem::path& temp,
                      std::string_view content);
}  // namespace detail

}  // namespace praxo::support
