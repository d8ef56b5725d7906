// The installation check: the SHA-256 of the installed platform_support library, found beside
// this one, compared with what the release manifest records for the running platform. It fails
// closed: every failure throws (a VerifyError subclass, or the read or key error unchanged).
//
//   praxo::verify::check(manifest);                 // throws BinaryHashMismatchError, ...
//   int status = praxo::verify::verify_command("release.json", report, errors);  // streams given
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "praxo_core/support/json.hpp"

namespace praxo::verify {

class VerifyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~VerifyError() override;
};

class BinaryHashMismatchError : public VerifyError {
 public:
  using VerifyError::VerifyError;
  ~BinaryHashMismatchError() override;
};

class UnsupportedPlatformError : public VerifyError {
 public:
  using VerifyError::VerifyError;
  ~UnsupportedPlatformError() override;
};

class BinaryLocateError : public VerifyError {
 public:
  using VerifyError::VerifyError;
  ~BinaryLocateError() override;
};

// Bytes hashed per read: memory stays bounded whatever the file's size.
inline constexpr std::size_t CHUNK = 65536;

// Checks the installed package against the parsed release manifest. Does nothing when `skip`
// is set or when the manifest has no "platforms" member (manifests older than that member).
// An entry without "binary_sha256" throws std::out_of_range, a manifest that is not a JSON
// object std::invalid_argument, and a file that cannot be read std::system_error.
void check(const support::Json& manifest, bool skip = false);

// The front end's `verify --manifest FILE`: reads the JSON manifest, runs the check, and says on
// `out` what it checked (one line; also when the manifest names no platforms and nothing was
// checked), or writes the failure's message (one line) to `err`. Returns 0 when the check
// passes, 1 otherwise.
[[nodiscard]] int verify_command(const std::filesystem::path& manifest_path, std::ostream& out,
                                 std::ostream& err);

namespace detail {

// What the check asks of the machine it runs on; tests substitute both.
struct Host {
  std::string os_word;                   // the build's operating system: "linux" or "darwin"
  std::function<std::string()> machine;  // the uname machine name
  std::function<std::filesystem::path()> locate_binary;
};

// The running machine, with the real lookup beside this library.
[[nodiscard]] Host running_host();

void check(const support::Json& manifest, bool skip, const Host& host);

// "linux-x86_64" or "macos-arm64"; throws UnsupportedPlatformError for anything else.
[[nodiscard]] std::string detect_platform(const Host& host);

// The platform_support library in `package_dir`; throws BinaryLocateError when it is missing.
[[nodiscard]] std::filesystem::path locate_binary(const std::filesystem::path& package_dir);

// Lower-case hex SHA-256 of the file's bytes, read CHUNK bytes at a time.
[[nodiscard]] std::string sha256_file(const std::filesystem::path& path);

}  // namespace detail

}  // namespace praxo::verify
