// A folder inside a tree that others control (a pull request's own `.praxo/`), used without
// ever following a symbolic link: folders and files are reached component by component with
// O_NOFOLLOW, a file is replaced through a fresh temporary sibling that is flushed to disk and
// renamed, then the folder is flushed; read-modify-write cycles hold a sibling lock file.
// Failures throw std::system_error naming the path; a link where a folder or file should be
// throws LinkRefused (a StoreError).
//
//   auto dir = GuardedDir::open(repo, ".praxo/comments", /*create=*/true);
//   auto lock = dir->lock("PR-7.toml");
//   dir->replace("PR-7.toml", "PR-7.toml.tmp", text);
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/files.hpp"

namespace praxo::support {

class LinkRefused : public StoreError {
 public:
  explicit LinkRefused(const std::filesystem::path& path);
  ~LinkRefused() override;
};

class GuardedDir {
 public:
  // Opens root/relative; `root` itself is trusted and may be a link, nothing below it may be.
  // With `create`, missing folders are made; without, a missing one gives nullopt.
  [[nodiscard]] static std::optional<GuardedDir> open(const std::filesystem::path& root,
                                                      const std::filesystem::path& relative,
                                                      bool create);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The file's bytes; nullopt when nothing is there. A link throws LinkRefused, anything that
  // is not a regular file throws std::system_error.
  [[nodiscard]] std::optional<std::string> read(std::string_view name) const;

  // The bytes of root/relative/name for a store that reads a link in its way as no data: nullopt
  // when a folder or the file is missing and, after one warning on standard error naming `store`
  // and the file, when a link stands anywhere below `root`. Other failures throw as `read`.
  [[nodiscard]] static std::optional<std::string> read_unlinked(
      const std::filesystem::path& root, const std::filesystem::path& relative,
      std::string_view name, std::string_view store);

  // The names of the folder's entries (without "." and ".."), in no particular order.
  [[nodiscard]] std::vector<std::string> names() const;

  // Removes a stale `temp_name`, creates it fresh and exclusively, writes, fsyncs, renames it
  // over `name` (replacing a link itself, never its target) and fsyncs the folder.
  void replace(std::string_view name, std::string_view temp_name, std::string_view content) const;

  // An exclusive lock on the sibling "<name>.lock", held until the object is destroyed. The
  // kernel drops it when the process dies, so a killed writer never blocks the next one.
  class Lock {
   public:
    explicit Lock(UniqueFd fd) : fd_(std::move(fd)) {}

   private:
    UniqueFd fd_;
  };
  [[nodiscard]] Lock lock(std::string_view name) const;

 private:
  GuardedDir(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace praxo::support
