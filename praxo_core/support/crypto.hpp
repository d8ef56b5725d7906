// Hashing, HMAC, constant-time comparison, random bytes and base64 (OpenSSL EVP).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace praxo::support {

[[nodiscard]] std::string sha256_hex(std::string_view data);  // lower-case hex
[[nodiscard]] std::string sha1_hex(std::string_view data);
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// Compares in time independent of where the texts differ (length differences may leak).
[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b);
[[nodiscard]] std::string random_bytes(std::size_t count);
[[nodiscard]] std::string base64_encode(std::string_view data);
// std::nullopt on malformed input.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace praxo::support
