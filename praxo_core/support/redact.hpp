// Keeping credentials out of what is shown or kept: an address without its user-info, query or
// fragment, and texts, JSON values and header lists with every copy of a secret replaced by
// "***". Nothing here throws but std::bad_alloc.
//
//   std::string shown = display_url("https://user:pw@host/v1?key=k");   // "https://host/v1"
//   Json safe = redacted_json(body, api_key);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/support/json.hpp"

namespace praxo::support {

// What stands in for a removed secret.
inline constexpr std::string_view REDACTED = "***";

// The address as it may appear in a log line or a message: scheme, host and path only. The
// user-info ends at the last "@" before the path, since a password may itself hold "@".
[[nodiscard]] std::string display_url(std::string_view url);

// Replaces every occurrence of `secret` in `text`, and of every secret remembered below. A
// secret shorter than four bytes is left alone: blotting out every "a" of a text would hide the
// text, not the secret.
void redact(std::string& text, std::string_view secret);
[[nodiscard]] std::string redacted(std::string text, std::string_view secret);
// The same for every text inside a JSON value, member names included.
[[nodiscard]] Json redacted_json(const Json& value, std::string_view secret);
// The same for the names and values of a header list.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> redacted_headers(
    std::vector<std::pair<std::string, std::string>> headers, std::string_view secret);

// Secrets the process has sent to a server (the credentials of its HTTP requests). A server may
// quote them back in any error text, so every log line is cleared of them before it is written.
void remember_secret(std::string_view secret);
// The credentials of the proxy addresses the environment gives the HTTP client (http_proxy,
// https_proxy, all_proxy, each in either case: "http://user:password@host"): the password, the
// pair, and the pair as a Basic Proxy-Authorization header carries it, which a refusing proxy
// may quote back.
void remember_proxy_credentials();
[[nodiscard]] std::string without_remembered_secrets(std::string text);

}  // namespace praxo::support
