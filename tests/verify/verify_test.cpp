#include "praxo_core/verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/env.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace verify = praxo::verify;
using praxo::support::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A machine whose every question is counted; the anchor file is written on demand.
class VerifyTest : public praxo::testing::TempHomeTest {
 protected:
  int machine_calls = 0;
  int locate_calls = 0;
  fs::path binary;

  void SetUp() override {
    TempHomeTest::SetUp();
    binary = temp().write("pkg/libpraxo_platform_support.so", "anchor bytes");
  }

  verify::detail::Host host(std::string os, std::string machine) {
    return {.os_word = std::move(os),
            .machine =
                [this, machine] {
                  ++machine_calls;
                  return machine;
                },
            .locate_binary =
                [this] {
                  ++locate_calls;
                  return binary;
                }};
  }
  static Json manifest_for(const std::string& tag, const Json& digest) {
    return {{"version", "0.1.0"}, {"platforms", {{tag, {{"binary_sha256", digest}}}}}};
  }
  std::string digest() const { return verify::detail::sha256_file(binary); }
};

TEST_F(VerifyTest, SkipAndOldManifestsTouchNothing) {
  const Json failing[] = {Json::object(), Json{{"platforms", Json::object()}},
                          Json{{"platforms", {{"linux-x86_64", Json::object()}}}}};
  for (const auto& manifest : failing) {
    verify::detail::check(manifest, true, host("darwin", "x86_64"));
  }
  verify::detail::check(Json{{"version", "0.1.0"}}, false, host("darwin", "x86_64"));
  EXPECT_EQ(machine_calls, 0);
  EXPECT_EQ(locate_calls, 0);
}

TEST_F(VerifyTest, MatchingDigestPasses) {
  verify::detail::check(manifest_for("linux-x86_64", digest()), false, host("linux", "x86_64"));
  verify::detail::check(manifest_for("macos-arm64", digest()), false, host("darwin", "arm64"));
  EXPECT_EQ(locate_calls, 2);
}

struct PlatformCase {
  const char* name;
  std::string os, machine;
  Json platforms;
  std::string message;
};

void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.name; }

class UnsupportedPlatforms : public VerifyTest,
                             public ::testing::WithParamInterface<PlatformCase> {};

TEST_P(UnsupportedPlatforms, FailClosedBeforeTheFileIsLookedUp) {
  const auto& c = GetParam();
  const Json manifest = {{"platforms", c.platforms}};
  EXPECT_THAT([&] { verify::detail::check(manifest, false, host(c.os, c.machine)); },
              ThrowsMessage<verify::UnsupportedPlatformError>(StrEq(c.message)));
  EXPECT_EQ(locate_calls, 0);
}

const Json kEntry = {{"binary_sha256", kEmptyDigest}};

INSTANTIATE_TEST_SUITE_P(
    Check, UnsupportedPlatforms,
    ::testing::Values(
        PlatformCase{"empty_map_on_a_mac", "darwin", "arm64", Json::object(),
                     "Platform 'macos-arm64' is not supported by this release. Supported: ."},
        PlatformCase{"only_linux_listed_on_a_mac",
                     "darwin",
                     "arm64",
                     {{"linux-x86_64", kEntry}},
                     "Platform 'macos-arm64' is not supported by this release. Supported: "
                     "linux-x86_64."},
        PlatformCase{"listed_tags_sorted_by_code_point",
                     "linux",
                     "x86_64",
                     {{"win-x64", kEntry}, {"macos-arm64", kEntry}, {"Linux-X86_64", kEntry}},
                     "Platform 'linux-x86_64' is not supported by this release. Supported: "
                     "Linux-X86_64, macos-arm64, win-x64."},
        PlatformCase{"intel_mac_even_when_listed",
                     "darwin",
                     "x86_64",
                     {{"macos-x86_64", kEntry}, {"macos-arm64", kEntry}},
                     "Platform 'darwin/x86_64' is not supported by this release. Supported: "
                     "macos-arm64, linux-x86_64."},
        PlatformCase{"machine_name_is_case_sensitive",
                     "darwin",
                     "ARM64",
                     {{"macos-arm64", kEntry}},
                     "Platform 'darwin/ARM64' is not supported by this release. Supported: "
                     "macos-arm64, linux-x86_64."},
        PlatformCase{"arm_linux",
                     "linux",
                     "aarch64",
                     {{"linux-x86_64", kEntry}},
                     "Platform 'linux/aarch64' is not supported by this release. Supported: "
                     "macos-arm64, linux-x86_64."},
        PlatformCase{"platforms_not_a_map", "linux", "x86_64", Json::array({"linux-x86_64"}),
                     "Platform 'linux-x86_64' is not supported by this release. Supported: ."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifyTest, DigestIsComparedExactlyAsText) {
  std::string upper = digest();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_THAT(
      [&] {
        verify::detail::check(manifest_for("linux-x86_64", upper), false, host("linux", "x86_64"));
      },
      ThrowsMessage<verify::BinaryHashMismatchError>(
          StrEq("Binary hash mismatch for platform 'linux-x86_64': expected " + upper + ", got " +
                digest() + ". The installed binary at " + binary.string() +
                " does not match the release manifest. Re-install from a trusted source.")));
  // A digest that is not text never matches.
  EXPECT_THAT(
      [&] {
        verify::detail::check(manifest_for("linux-x86_64", 7), false, host("linux", "x86_64"));
      },
      ThrowsMessage<verify::BinaryHashMismatchError>(::testing::StartsWith(
          "Binary hash mismatch for platform 'linux-x86_64': expected 7, got ")));
}

TEST_F(VerifyTest, EntryWithoutDigestIsAKeyErrorBeforeTheLookup) {
  const Json manifest = {{"platforms", {{"linux-x86_64", {{"sha256", kEmptyDigest}}}}}};
  EXPECT_THAT([&] { verify::detail::check(manifest, false, host("linux", "x86_64")); },
              ThrowsMessage<std::out_of_range>(StrEq("'binary_sha256'")));
  EXPECT_EQ(locate_calls, 0);
}

TEST_F(VerifyTest, ManifestThatIsNotAnObjectIsRefused) {
  EXPECT_THAT([&] { verify::detail::check(Json::array(), false, host("linux", "x86_64")); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("the release manifest must be a JSON object, got list")));
}

TEST_F(VerifyTest, MissingAnchorIsALocateError) {
  EXPECT_THAT([&] { (void)verify::detail::locate_binary(temp().work() / "nothing-here"); },
              ThrowsMessage<verify::BinaryLocateError>(
                  StrEq("Cannot locate praxo_core binary: " +
                        (temp().work() / "nothing-here" / "libpraxo_platform_support.so").string() +
                        " does not exist. Is praxo_core installed as a compiled library?")));
  EXPECT_EQ(verify::detail::locate_binary(binary.parent_path()), binary);
}

TEST_F(VerifyTest, HashesEveryByteAcrossChunkBoundaries) {
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, verify::CHUNK - 1, verify::CHUNK,
                           verify::CHUNK + 1, 2 * verify::CHUNK}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + 7);
    const fs::path file = temp().write("blob-" + std::to_string(size), content);
    EXPECT_EQ(verify::detail::sha256_file(file), praxo::support::sha256_hex(content)) << size;
  }
  EXPECT_EQ(verify::detail::sha256_file(temp().write("empty", "")), kEmptyDigest);
  EXPECT_EQ(verify::detail::sha256_file(temp().write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(VerifyTest, UnreadableFilesRaiseTheSystemError) {
  const fs::path missing = temp().work() / "missing.so";
  EXPECT_THAT([&] { (void)verify::detail::sha256_file(missing); },
              ThrowsMessage<std::system_error>(
                  StrEq("cannot open " + missing.string() + ": No such file or directory")));
  EXPECT_THAT([&] { (void)verify::detail::sha256_file(temp().work()); },
              ThrowsMessage<std::system_error>(
                  StrEq("cannot read " + temp().work().string() + ": Is a directory")));
}

// The real lookup: the anchor beside this library in the build tree.
TEST_F(VerifyTest, RunningHostFindsTheAnchorBesideItsOwnLibrary) {
  const auto build = praxo::support::env_get("PRAXO_BUILD_DIR");
  ASSERT_TRUE(build) << "run through ctest";
  const fs::path expected =
      fs::canonical(fs::path(*build) / "praxo_core") / "libpraxo_platform_support.so";
  const auto running = verify::detail::running_host();
  EXPECT_EQ(running.locate_binary(), expected);
  EXPECT_EQ(verify::detail::detect_platform(running), "linux-x86_64");
  verify::check(manifest_for("linux-x86_64", verify::detail::sha256_file(expected)));
  // The command names the one file it checked.
  const fs::path good = temp().write(
      "good.json", manifest_for("linux-x86_64", verify::detail::sha256_file(expected)).dump());
  std::ostringstream out, err;
  EXPECT_EQ(verify::verify_command(good, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "Checked 1 file against " + good.string() +
                           " for linux-x86_64: " + expected.string() + " matches its SHA-256.\n");
}

TEST_F(VerifyTest, CommandReportsEachFailureOnOneLine) {
  std::ostringstream out, err;
  const fs::path old = temp().write("old.json", R"({"version": "0.0.9"})");
  EXPECT_EQ(verify::verify_command(old, out, err), 0);
  EXPECT_EQ(out.str(), "Nothing checked: the release manifest " + old.string() +
                           " names no platforms (0 files checked).\n");
  EXPECT_EQ(err.str(), "");
  out.str("");
  const fs::path bad = temp().write("bad.json", "{\"platforms\": ");
  EXPECT_EQ(verify::verify_command(bad, out, err), 1);
  EXPECT_EQ(err.str(), "Release manifest " + bad.string() +
                           " is not valid JSON: Expecting value: line 1 column 15 (char 14)\n");
  err.str("");
  const fs::path no_digest =
      temp().write("nodigest.json", R"({"platforms": {"linux-x86_64": {}}})");
  EXPECT_EQ(verify::verify_command(no_digest, out, err), 1);
  EXPECT_EQ(err.str(), "Release manifest " + no_digest.string() +
                           " lacks the member 'binary_sha256' for this platform.\n");
  err.str("");
  const fs::path other = temp().write("other.json", R"({"platforms": {"macos-arm64": {}}})");
  EXPECT_EQ(verify::verify_command(other, out, err), 1);
  EXPECT_EQ(err.str(),
            "Platform 'linux-x86_64' is not supported by this release. Supported: "
            "macos-arm64.\n");
  err.str("");
  EXPECT_EQ(verify::verify_command(temp().work() / "absent.json", out, err), 1);
  EXPECT_THAT(err.str(), ::testing::StartsWith("Cannot verify the installation: "));
  EXPECT_EQ(out.str(), "") << "a failure says nothing was verified";
}

}  // namespace
