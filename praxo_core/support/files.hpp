// File helpers: atomic replacement, whole-file reads, an owned file descriptor, and the folder of
// a module's own library.
// Failures throw std::runtime_error (std::system_error for OS errors) with the path in the text.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace praxo::support {

// Owns a file descriptor (-1 for none) and closes it on scope exit; movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Closes now, ignoring the result.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and returns 0 or the errno of close(), which is where a deferred write error
  // of some file systems surfaces.
  [[nodiscard]] int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Writes `content` to a temporary sibling (created exclusively, never through a symbolic
// link), flushes, fsyncs and renames it over `path`. The temporary is removed on failure.
void atomic_write(const std::filesystem::path& path, std::string_view content);

// Reads the whole file as bytes.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Reads a regular file whole, refusing one of more than `max_bytes`. The file is opened without
// blocking and checked before anything is read, so a FIFO, a device (/dev/zero) or a folder fails
// at once instead of stalling or filling memory. Throws std::system_error whose text names
// `shown` (default: the path): "cannot read <shown>: Is a directory", "cannot read <shown> (not
// a regular file): Invalid argument", "cannot read <shown> (over <max_bytes> bytes): File too
// large", or the system's reason.
[[nodiscard]] std::string read_regular_file(const std::filesystem::path& path,
                                            std::size_t max_bytes = SIZE_MAX,
                                            std::string_view shown = {});

// A regular file opened for reading, checked and refused exactly as read_regular_file does, for
// a caller that reads it a block at a time.
[[nodiscard]] UniqueFd open_regular_file(const std::filesystem::path& path,
                                         std::string_view shown = {});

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
