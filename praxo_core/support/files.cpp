/*
 * Replaces, reads and appends to files through POSIX descriptors, turning system failures into
 * exceptions that name the path. Atomic writing picks a random temporary name beside the target,
 * fills and syncs that file, then renames it into place, retrying on a name clash. Bounded reading
 * and block-wise reading share one opening routine that checks the file type and size on the open
 * descriptor. Descriptors are held by an owning type, so they close on the throwing paths too.
 */
#include "praxo_core/support/files.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "praxo_core/support/crypto.hpp"

namespace praxo::support {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error, const std::string& what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Returns 0 or the errno instead of throwing, so each caller can word the failure and name its own
// path.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may accept less than it was given: if it takes 4 of 10 bytes, the loop goes on with
    // the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Removes the temporary unless the write got as far as renaming it.
class TempGuard {
 public:
  explicit TempGuard(const fs::path& path) : path_(path) {}
  ~TempGuard() {
    if (armed_) ::unlink(path_.c_str());
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  void release() { armed_ = false; }

 private:
  // A reference, not a copy: the path must outlive the guard.
  const fs::path& path_;
  bool armed_ = true;
};

void sync_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, which means the working directory.
  const fs::path target = dir.empty() ? fs::path(".") : dir;
  const UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;  // best effort: the rename already happened
  (void)::fsync(fd.get());
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return out;
}

}  // namespace

namespace detail {

void atomic_write_via(const fs::path& path, const fs::path& temp, std::string_view content) {
  // O_EXCL with O_CREAT also refuses an existing symbolic link, dangling or not; O_NOFOLLOW
  // says so explicitly.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail(errno, "cannot write", path);
  // Armed only after the exclusive open succeeded; armed earlier, a name clash would delete a file
  // that belongs to someone else.
  TempGuard guard(temp);
  // A replaced file keeps its permissions (a private file stays private).
  struct stat old {};
  // The mode is set before any content is written. The mask drops the file-type bits, so 0100600
  // becomes 0600, and fchmod is not subject to the umask as the 0666 at creation is.
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    (void)::fchmod(fd.get(), old.st_mode & 07777);
  }
  if (int e = write_all(fd.get(), content)) fail(e, "cannot write", path);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (::fsync(fd.get()) != 0) fail(errno, "cannot write", path);
  if (int e = fd.close()) fail(e, "cannot write", path);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno, "cannot write", path);
  // The temporary name no longer exists after the rename, so there is nothing left to unlink.
  guard.release();
  // Syncing the folder makes the rename itself durable, since the new name is stored there.
  sync_dir(path.parent_path());
}

}  // namespace detail

void atomic_write(const fs::path& path, std::string_view content) {
  const fs::path name = path.filename();
  // A path ending in a slash has an empty filename, and "." and ".." name folders; none can be a
  // rename target for a file.
  if (name.empty() || name == "." || name == "..") {
    throw std::runtime_error("cannot write " + path.string() + ": not a file name");
  }
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    std::string temp_name(1, '.');
    temp_name += name.string();
    temp_name += '.';
    temp_name += hex(random_bytes(8));
    temp_name += ".tmp";
    // Kept in the target's own folder because rename cannot cross file systems.
    const fs::path temp = path.parent_path() / temp_name;
    try {
      detail::atomic_write_via(path, temp, content);
      return;
    } catch (const std::system_error& e) {
      // Only a clash on the random name is worth another name.
      if (e.code() != std::errc::file_exists || attempt == kAttempts) throw;
    }
  }
}

std::string read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, "cannot read", path);
  struct stat st {};
  std::string out;
  // The size is just a hint for reserving memory. The loop below reads until end of file, so files
  // that report size 0 but have content, as under /proc, are read whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot read", path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// The opened file and its size, refused unless it is a regular file of at most `max_bytes`.
std::pair<UniqueFd, std::size_t> open_regular(const fs::path& path, std::size_t max_bytes,
                                              const std::string& name) {
  auto refuse = [&name](std::errc code, const std::string& why) {
    throw std::system_error(std::make_error_code(code), "cannot read " + name + why);
  };
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + name);
  struct stat st {};
  // Checks the descriptor rather than the path, so the file examined is the one later read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + name);
  }
  if (S_ISDIR(st.st_mode)) refuse(std::errc::is_a_directory, "");
  if (!S_ISREG(st.st_mode)) refuse(std::errc::invalid_argument, " (not a regular file)");
  // A file of exactly max_bytes is accepted.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    refuse(std::errc::file_too_large, " (over " + std::to_string(max_bytes) + " bytes)");
  }
  return {std::move(fd), static_cast<std::size_t>(st.st_size)};
}

}  // namespace

std::string read_regular_file(const fs::path& path, std::size_t max_bytes, std::string_view shown) {
  const std::string name = shown.empty() ? path.string() : std::string(shown);
  auto [fd, size] = open_regular(path, max_bytes, name);
  std::string out;
  out.reserve(size);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + name);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      throw std::system_error(
          std::make_error_code(std::errc::file_too_large),
          "cannot read " + name + " (over " + std::to_string(max_bytes) + " bytes)");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

UniqueFd open_regular_file(const fs::path& path, std::string_view shown) {
  const std::string name = shown.empty() ? path.string() : std::string(shown);
  // SIZE_MAX switches the size limit off; the file type is still checked.
  return std::move(open_regular(path, SIZE_MAX, name).first);
}

void append_file(const fs::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    // With O_NOFOLLOW, open reports ELOOP when the last part of the path is a symbolic link.
    if (errno == ELOOP) {
      throw std::runtime_error("refusing to write through a symbolic link: " + path.string());
    }
    fail(errno, "cannot append to", path);
  }
  // A failure part-way leaves the bytes already appended in the file; nothing is rolled back.
  if (int e = write_all(fd.get(), content)) fail(e, "cannot append to", path);
  if (int e = fd.close()) fail(e, "cannot append to", path);
}

fs::path module_dir(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0) {
    throw std::runtime_error("cannot find the library that holds this code");
  }
  fs::path file(info.dli_fname != nullptr ? info.dli_fname : "");
  // The main program may be unnamed, or named relative to a working directory that has
  // changed since.
  if (file.empty() || file.is_relative()) file = fs::read_symlink("/proc/self/exe");
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(file, ec);
  // If links cannot be resolved, the unresolved path still supplies the folder.
  return (ec ? file : resolved).parent_path();
}

}  // namespace praxo::support
