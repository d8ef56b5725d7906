// Readers of the loosely typed prior entries and raw comments, shared by the tracker's sources
// (defined in waymark.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "praxo_core/support/json.hpp"

namespace praxo::comments::waymark::detail {

using praxo::support::member;

// The text form of a value: a text as it is, absent or null as "", anything else as str().
[[nodiscard]] std::string text_at(const praxo::support::Json& mapping, const char* key);

// An integer field; absent or unreadable values read as `fallback`.
[[nodiscard]] int64_t int_at(const praxo::support::Json& mapping, const char* key,
                             int64_t fallback = 0);

}  // namespace praxo::comments::waymark::detail
