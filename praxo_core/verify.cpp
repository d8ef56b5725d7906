#include "praxo_core/verify.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::verify {

VerifyError::~VerifyError() = default;
BinaryHashMismatchError::~BinaryHashMismatchError() = default;
UnsupportedPlatformError::~UnsupportedPlatformError() = default;
BinaryLocateError::~BinaryLocateError() = default;

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
using sup::Json;

// Each build serves one operating system.
#if defined(__APPLE__)
constexpr const char* kOsWord = "darwin";
#else
constexpr const char* kOsWord = "linux";
#endif

constexpr const char* kAnchorFile = "libpraxo_platform_support.so";

std::string uname_machine() {
  struct utsname info {};
  if (::uname(&info) != 0) return {};
  return info.machine;
}

// Internal linkage, so that dladdr names this copy of the library even when another copy with
// the same name is loaded in the process.
void own_address_anchor() {}

std::string supported_list(const Json& platforms) {
  std::vector<std::string> tags;
  if (platforms.is_object()) {
    for (const auto& item : platforms.items()) tags.push_back(item.key());
  }
  std::sort(tags.begin(), tags.end());  // byte order of UTF-8 is code-point order
  std::string out;
  for (const auto& tag : tags) out += (out.empty() ? "" : ", ") + tag;
  return out;
}

const Json& required_member(const Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) throw std::out_of_range("'" + key + "'");
  return object.at(key);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string to_hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

[[noreturn]] void throw_io(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

namespace detail {

Host running_host() {
  return Host{
      .os_word = kOsWord, .machine = uname_machine, .locate_binary = [] {
        return locate_binary(sup::module_dir(reinterpret_cast<const void*>(&own_address_anchor)));
      }};
}

std::string detect_platform(const Host& host) {
  const std::string os = host.os_word;
  const std::string machine = host.machine();
  if (os == "darwin" && machine == "arm64") return "macos-arm64";
  if (os == "linux" && (machine == "x86_64" || machine == "amd64")) return "linux-x86_64";
  throw UnsupportedPlatformError("Platform '" + os + "/" + host.machine() +
                                 "' is not supported by this release. Supported: macos-arm64, "
                                 "linux-x86_64.");
}

fs::path locate_binary(const fs::path& package_dir) {
  const fs::path candidate = package_dir / kAnchorFile;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(candidate, ec))) {
    throw BinaryLocateError("Cannot locate praxo_core binary: " + candidate.string() +
                            " does not exist. Is praxo_core installed as a compiled library?");
  }
  return candidate;
}

std::string sha256_file(const fs::path& path) {
  sup::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_io("cannot open", path);
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  std::vector<unsigned char> buffer(CHUNK);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_io("cannot read", path);
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return to_hex(digest.data(), size);
}

void check(const Json& manifest, bool skip, const Host& host) {
  if (skip) return;
  if (!manifest.is_object()) {
    throw std::invalid_argument("the release manifest must be a JSON object, got " +
                                sup::type_name(manifest));
  }
  if (!manifest.contains("platforms")) return;
  const std::string platform_tag = detect_platform(host);
  const Json& platforms = manifest.at("platforms");
  if (!platforms.is_object() || !platforms.contains(platform_tag)) {
    throw UnsupportedPlatformError(
        "Platform '" + platform_tag +
        "' is not supported by this release. Supported: " + supported_list(platforms) + ".");
  }
  const Json& expected = required_member(platforms.at(platform_tag), "binary_sha256");
  const fs::path binary_path = host.locate_binary();
  const std::string actual = sha256_file(binary_path);
  if (!expected.is_string() || expected.get<std::string>() != actual) {
    throw BinaryHashMismatchError("Binary hash mismatch for platform '" + platform_tag +
                                  "': expected " + sup::str_of(expected) + ", got " + actual +
                                  ". The installed binary at " + binary_path.string() +
                                  " does not match the release manifest. Re-install from a "
                                  "trusted source.");
  }
}

}  // namespace detail

void check(const Json& manifest, bool skip) {
  detail::check(manifest, skip, detail::running_host());
}

int verify_command(const fs::path& manifest_path, std::ostream& out, std::ostream& err) {
  try {
    const Json manifest = sup::parse_json(sup::read_file(manifest_path));
    check(manifest);
    if (!manifest.contains("platforms")) {
      out << "Nothing checked: the release manifest " << manifest_path.string()
          << " names no platforms (0 files checked).\n";
      return 0;
    }
    const detail::Host host = detail::running_host();
    out << "Checked 1 file against " << manifest_path.string() << " for "
        << detail::detect_platform(host) << ": " << host.locate_binary().string()
        << " matches its SHA-256.\n";
    return 0;
  } catch (const VerifyError& e) {
    err << e.what() << "\n";
  } catch (const sup::JsonError& e) {
    err << "Release manifest " << manifest_path.string() << " is not valid JSON: " << e.what()
        << "\n";
  } catch (const std::out_of_range& e) {
    err << "Release manifest " << manifest_path.string() << " lacks the member " << e.what()
        << " for this platform.\n";
  } catch (const std::exception& e) {
    err << "Cannot verify the installation: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace praxo::verify
