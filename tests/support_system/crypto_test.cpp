#include "praxo_core/support/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sup = praxo::support;

namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(sup::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sup::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sup::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 4231 test case 2, and the webhook form with an empty key.
  EXPECT_EQ(sup::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(sup::hmac_sha256_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEquals) {
  EXPECT_TRUE(sup::constant_time_equals("sha256=abc", "sha256=abc"));
  EXPECT_FALSE(sup::constant_time_equals("sha256=abc", "sha256=abd"));
  EXPECT_FALSE(sup::constant_time_equals("abc", "abcd"));
  EXPECT_TRUE(sup::constant_time_equals("", ""));
}

TEST(Crypto, RandomBytesHaveTheSizeAskedAndDiffer) {
  EXPECT_EQ(sup::random_bytes(0).size(), 0u);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(sup::random_bytes(16));
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Crypto, Base64RoundTripsAndRejectsMalformedText) {
  // RFC 4648 vectors.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(sup::base64_encode(plain), encoded);
    EXPECT_EQ(sup::base64_decode(encoded), std::optional<std::string>(plain));
  }
  const char raw[] =
      "\x00\xff\xfe\x80 long enough to need more than one line of base64 output if a "
      "line-wrapping encoder were used here at all";
  const std::string binary(raw, sizeof raw - 1);
  const std::string encoded = sup::base64_encode(binary);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(sup::base64_decode(encoded), binary);
  for (const char* bad : {"Zg=", "Zg==Zg==", "Z===", "Zm9v\n", "Zm9*", "Zg=a"}) {
    EXPECT_FALSE(sup::base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
