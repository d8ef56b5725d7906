// The installed package checks itself: install into a fresh prefix, write the release manifest
// for that tree, verify it from the installed copy, then flip one byte and see it refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/process.hpp"
#include "praxo_core/verify.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;

fs::path from_env(const char* name) {
  const auto value = sup::env_get(name);
  if (!value) throw std::runtime_error(std::string(name) + " is not set: run through ctest");
  return *value;
}

sup::ProcessResult run(const std::vector<std::string>& argv) {
  return sup::run_process(argv, {.timeout = std::chrono::seconds(120)});
}

class InstalledTree : public praxo::testing::TempHomeTest {
 protected:
  fs::path build, prefix;

  void SetUp() override {
    TempHomeTest::SetUp();
    build = from_env("PRAXO_BUILD_DIR");
    prefix = fs::canonical(temp().root()) / "prefix";
    // The three libraries the check needs, through the package's own install rules.
    for (const char* component : {"praxo_support", "praxo_platform_support", "praxo_verify"}) {
      const auto r = run({PRAXO_CMAKE_COMMAND, "--install", build.string(), "--prefix",
                          prefix.string(), "--component", component});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    fs::copy_file(build / "tests" / "verify" / "verify_probe", prefix / "verify_probe");
  }

  fs::path installed_anchor() const { return prefix / "praxo_core/libpraxo_platform_support.so"; }

  fs::path write_manifest() {
    const auto script = from_env("PRAXO_SOURCE_DIR") / "scripts" / "release-manifest";
    const auto r = run({"bash", script.string(), prefix.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return temp().write("release-manifest.json", r.out);
  }

  sup::ProcessResult verify_installed(const fs::path& manifest) {
    return run({(prefix / "verify_probe").string(), "--manifest", manifest.string()});
  }
};

TEST_F(InstalledTree, LaysOutThePackageAndKeepsTheBuiltBytes) {
  for (const char* rel :
       {"praxo_core/libpraxo_platform_support.so", "praxo_core/libpraxo_verify.so",
        "praxo_core/support/libpraxo_support.so"}) {
    ASSERT_TRUE(fs::is_regular_file(prefix / rel)) << rel;
    EXPECT_EQ(sup::read_file(prefix / rel), sup::read_file(build / rel)) << rel << " rewritten";
  }
}

TEST_F(InstalledTree, VerifiesThenRefusesOneFlippedByte) {
  const fs::path manifest = write_manifest();
  const std::string digest = praxo::verify::detail::sha256_file(installed_anchor());
  EXPECT_EQ(sup::read_file(manifest),
            "{\n  \"platforms\": {\n    \"linux-x86_64\": {\n      \"binary_sha256\": \"" + digest +
                "\"\n    }\n  }\n}\n");

  const auto ok = verify_installed(manifest);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.err, "");

  std::string bytes = sup::read_file(installed_anchor());
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  sup::atomic_write(installed_anchor(), bytes);
  const std::string flipped = praxo::verify::detail::sha256_file(installed_anchor());
  ASSERT_NE(flipped, digest);

  const auto refused = verify_installed(manifest);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Binary hash mismatch for platform 'linux-x86_64': expected " + digest +
                             ", got " + flipped + ". The installed binary at " +
                             installed_anchor().string() +
                             " does not match the release manifest. Re-install from a trusted "
                             "source.\n");
}

TEST_F(InstalledTree, ManifestScriptRefusesATreeWithoutTheAnchor) {
  const auto script = from_env("PRAXO_SOURCE_DIR") / "scripts" / "release-manifest";
  const auto r = run({"bash", script.string(), (temp().root() / "empty").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "release-manifest: " + (temp().root() / "empty").string() +
                       "/praxo_core/libpraxo_platform_support.so not found: is PREFIX an "
                       "installed tree?\n");
}

}  // namespace
