/*
 * Derives finding identities by hashing path and line, and looks them up in a map of earlier
 * entries. A lookup first tries the hashes of the line and its neighbours, nearest first, and only
 * then the hash of the start of the enclosing hunk, whose entry must also pass a check on its
 * stored line. Both public lookups run the same template, so the constness of the map carries over
 * to the returned pointer. That pointer refers into the caller's map and lasts only as long as the
 * entry does.
 */
#include "praxo_core/comments/fingerprint.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/numbers.hpp"
#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::comments::fingerprint {

namespace {

using praxo::support::Regex;
using praxo::support::saturating_add;

// ASCII digits only: a header never carries other digits, and they must convert safely.
const Regex& hunk_header() {
  // Captures the new-side start: "@@ -3,4 +10,6 @@" gives 10. In multiline mode the anchor holds
  // at each line start, so an "@@" further inside a line of code is not taken for a header.
  static const Regex pattern(R"(^@@ -[0-9]+(?:,[0-9]+)? \+([0-9]+)(?:,[0-9]+)? @@)",
                             {.multiline = true});
  return pattern;
}

// The fixed-width digits the first 8 bytes of the digest spell.
constexpr std::size_t kDigits = 16;

// |a - b| <= DRIFT_TOLERANCE without overflowing on far-apart values.
bool within_window(int64_t a, int64_t b) {
  int64_t diff = 0;
  // Values too far apart to subtract are certainly outside the window, so overflow means no match.
  if (__builtin_sub_overflow(a, b, &diff)) return false;
  return diff >= -DRIFT_TOLERANCE && diff <= DRIFT_TOLERANCE;
}

// Result is Json or const Json, in step with the map type. A map that is no object is treated as
// empty.
template <class MapRef, class Result>
Result* find_entry(MapRef& prior_map, const std::string& key) {
  if (!prior_map.is_object()) return nullptr;
  auto it = prior_map.find(key);
  return it == prior_map.end() ? nullptr : &*it;
}

template <class MapRef, class Result>
Result* match(MapRef& prior_map, std::string_view file_path, int64_t line_number,
              std::string_view diff) {
  for (const auto& candidate : detail::drift_candidates(file_path, line_number)) {
    if (Result* entry = find_entry<MapRef, Result>(prior_map, candidate)) return entry;
  }
  Result* legacy =
      find_entry<MapRef, Result>(prior_map, legacy_fingerprint(file_path, line_number, diff));
  if (legacy == nullptr) return nullptr;
  const int64_t stored = detail::stored_line(*legacy);
  // An entry without line metadata is matched rather than orphaned.
  if (stored == 0 || within_window(stored, line_number)) return legacy;
  return nullptr;
}

}  // namespace

std::string fingerprint(std::string_view file_path, int64_t line_number, std::string_view) {
  std::string key(file_path);
  key += ':';
  key += std::to_string(line_number);
  return praxo::support::sha256_hex(key).substr(0, kDigits);
}

int64_t hunk_start_for_line(std::string_view diff, int64_t line_number) {
  std::optional<int64_t> result;
  for (const auto& m : hunk_header().find_all(diff)) {
    const std::string digits = m.group(1);
    int64_t start = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
    // A start beyond 64 bits is no line of any file: the header does not count.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (start <= line_number) result = start;
  }
  return result.value_or(line_number);
}

// With an empty diff no header is found, so this equals the fingerprint of the line itself.
std::string legacy_fingerprint(std::string_view file_path, int64_t line_number,
                               std::string_view diff) {
  return fingerprint(file_path, hunk_start_for_line(diff, line_number));
}

std::vector<std::string> candidate_fingerprints(std::string_view file_path, int64_t line_number,
                                                std::string_view diff) {
  std::vector<std::string> out = detail::drift_candidates(file_path, line_number);
  std::string legacy = legacy_fingerprint(file_path, line_number, diff);
  for (const auto& fp : out) {
    // Happens when the hunk starts within three lines of the finding, as its hash is then already
    // listed.
    if (fp == legacy) return out;
  }
  out.push_back(std::move(legacy));
  return out;
}

const Json* match_prior_fingerprint(const Json& prior_map, std::string_view file_path,
                                    int64_t line_number, std::string_view diff) {
  return match<const Json, const Json>(prior_map, file_path, line_number, diff);
}

Json* match_prior_fingerprint(Json& prior_map, std::string_view file_path, int64_t line_number,
                              std::string_view diff) {
  return match<Json, Json>(prior_map, file_path, line_number, diff);
}

namespace detail {

std::vector<std::string> drift_candidates(std::string_view file_path, int64_t line_number) {
  std::vector<std::string> out;
  // Seven window entries plus room for the hunk-anchored one that candidate_fingerprints may
  // append.
  out.reserve(2 * DRIFT_TOLERANCE + 2);
  out.push_back(fingerprint(file_path, line_number));
  for (int64_t offset = 1; offset <= DRIFT_TOLERANCE; ++offset) {
    out.push_back(fingerprint(file_path, saturating_add(line_number, -offset)));
    out.push_back(fingerprint(file_path, saturating_add(line_number, offset)));
  }
  return out;
}

int64_t stored_line(const Json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("line_number");
  if (it == entry.end()) return 0;
  // A value that cannot be read as an integer becomes 0 and so counts as missing metadata.
  return praxo::support::int_of(*it).value_or(0);
}

}  // namespace detail

}  // namespace praxo::comments::fingerprint
