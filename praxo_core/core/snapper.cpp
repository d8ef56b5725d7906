#include "praxo_core/core/snapper.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/unified_diff.hpp"

namespace praxo::core::snapper {

namespace {

namespace fs = std::filesystem;
using praxo::support::for_each_line;
using praxo::support::parse_hunk_header;

std::vector<LinePair> compute_map(std::string_view diff) {
  std::vector<LinePair> pairs;
  int64_t old_line = 0, new_line = 0;
  int64_t old_left = 0, new_left = 0;  // what is left of the current hunk's declared range
  for_each_line(diff, [&](std::string_view line) {
    if (auto h = parse_hunk_header(line)) {
      old_line = h->old_start;
      new_line = h->new_start;
      old_left = h->old_count;
      new_left = h->new_count;
      return;
    }
    const bool in_range = old_left > 0 || new_left > 0;
    if (line.starts_with("diff --git")) {
      old_left = new_left = 0;
      return;
    }
    // Inside a hunk's range a "+++" or "---" line is an added or removed line whose content
    // begins with "++" or "--"; only outside it are such lines file headers.
    if (!in_range && (line.starts_with("+++") || line.starts_with("---"))) return;
    if (line.starts_with("\\ ")) return;
    if (old_line == 0 && new_line == 0) return;
    const char first = line.empty() ? ' ' : line.front();
    if (first == '+') {
      pairs.emplace_back(0, new_line++);
      new_left = std::max<int64_t>(new_left - 1, 0);
    } else if (first == '-') {
      ++old_line;
      old_left = std::max<int64_t>(old_left - 1, 0);
    } else {
      pairs.emplace_back(old_line++, new_line++);
      old_left = std::max<int64_t>(old_left - 1, 0);
      new_left = std::max<int64_t>(new_left - 1, 0);
    }
  });
  return pairs;
}

// A cached map, and its new-file lines sorted for lookups.
struct Entry {
  DiffMap map;
  std::vector<int64_t> new_lines;
};
using EntryPtr = std::shared_ptr<const Entry>;

EntryPtr make_entry(std::string_view diff) {
  auto map = std::make_shared<const std::vector<LinePair>>(compute_map(diff));
  std::vector<int64_t> new_lines;
  new_lines.reserve(map->size());
  for (const auto& pair : *map) new_lines.push_back(pair.second);
  std::sort(new_lines.begin(), new_lines.end());
  return std::make_shared<const Entry>(Entry{std::move(map), std::move(new_lines)});
}

// A cache key: the text's length and its value as a polynomial at a point chosen at random
// for the process, modulo the prime 2^61-1. The point is never shown, so a text cannot be
// crafted to share another's key: two different texts of n seven-byte words agree for at most
// n of the 2^61-1 points (under one in 10^11 for a 20 MB text). One pass, no copy of the text.
struct TextKey {
  uint64_t size = 0;
  uint64_t value = 0;
  bool operator==(const TextKey&) const = default;
};

struct TextKeyHash {
  std::size_t operator()(const TextKey& key) const { return key.value ^ (key.size * 0x9E37u); }
};

constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;
// The compiler's 128-bit integer holds a product of two words.
__extension__ using Wide = unsigned __int128;

// x mod 2^61-1 for x below 2^125 (2^61 is 1 modulo the prime, so the high part folds in).
uint64_t mod_prime(Wide x) {
  uint64_t r = static_cast<uint64_t>(x & kPrime) + static_cast<uint64_t>(x >> 61);
  r = (r & kPrime) + (r >> 61);
  return r >= kPrime ? r - kPrime : r;
}

uint64_t mul_mod(uint64_t a, uint64_t b) { return mod_prime(static_cast<Wide>(a) * b); }

// Seven bytes, little-endian: every word is below the prime, so no two words are congruent.
uint64_t word_at(const char* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w & ((uint64_t{1} << 56) - 1);
}

class TextKeyer {
 public:
  TextKeyer() {
    const std::string bytes = support::random_bytes(8);
    uint64_t r = 0;
    std::memcpy(&r, bytes.data(), 8);
    point_[0] = r % (kPrime - 2) + 2;
    for (std::size_t k = 1; k < kLanes; ++k) point_[k] = mul_mod(point_[k - 1], point_[0]);
  }

  // Horner's rule over kLanes words at a step, so the multiplications overlap.
  [[nodiscard]] TextKey key(std::string_view text) const {
    constexpr std::size_t kWord = 7;
    constexpr std::size_t kStep = kLanes * kWord;
    const char* p = text.data();
    std::size_t left = text.size();
    uint64_t acc = 0;
    // Whole steps while eight bytes can be loaded at the last word of each.
    while (left >= kStep + 1) {
      // acc * r^8 + w0 * r^7 + ... + w6 * r + w7; each term is below 2^122, the sum below 2^123.
      Wide sum = static_cast<Wide>(acc) * point_[kLanes - 1];
      for (std::size_t k = 0; k + 1 < kLanes; ++k) {
        sum += static_cast<Wide>(word_at(p + k * kWord)) * point_[kLanes - 2 - k];
      }
      sum += word_at(p + (kLanes - 1) * kWord);
      acc = mod_prime(sum);
      p += kStep;
      left -= kStep;
    }
    while (left > 0) {
      uint64_t w = 0;
      std::memcpy(&w, p, std::min(left, kWord));
      acc = mod_prime(static_cast<Wide>(acc) * point_[0] + w);
      p += std::min(left, kWord);
      left -= std::min(left, kWord);
    }
    return TextKey{text.size(), acc};
  }

 private:
  static constexpr std::size_t kLanes = 8;
  uint64_t point_[kLanes] = {};  // the point's powers 1 to kLanes
};

// The least recently used map goes first. Every thread of the process shares the cache, so
// every access holds the lock; the entries themselves are immutable and handed out without it.
class MapCache {
 public:
  EntryPtr get(std::string_view diff) {
    const TextKey key = keyer_.key(diff);
    {
      std::lock_guard lock(mutex_);
      if (auto it = index_.find(key); it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    EntryPtr entry = make_entry(diff);
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) return it->second->second;
    order_.emplace_front(key, entry);
    index_.emplace(key, order_.begin());
    if (order_.size() > MAP_CACHE_SIZE) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return entry;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
  }

 private:
  using Slot = std::pair<TextKey, EntryPtr>;
  const TextKeyer keyer_;
  std::mutex mutex_;
  std::list<Slot> order_;
  std::unordered_map<TextKey, std::list<Slot>::iterator, TextKeyHash> index_;
};

MapCache& cache() {
  static MapCache instance;
  return instance;
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing "" of a root ending in a separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Tier 3: the number of lines of the repository file, when it may and can be read.
std::optional<int64_t> repository_line_count(const std::string& repo_path,
                                             const std::string& file_path) {
  if (file_path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path relative(file_path);
  if (relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  const fs::path joined = fs::path(repo_path) / relative;
  std::error_code ec;
  const fs::path real_file = fs::weakly_canonical(fs::absolute(joined, ec), ec);
  if (ec) return std::nullopt;
  const fs::path real_root = fs::weakly_canonical(fs::absolute(fs::path(repo_path), ec), ec);
  if (ec || !inside(real_file, real_root)) return std::nullopt;
  if (!fs::exists(joined, ec)) return std::nullopt;
  std::string content;
  try {
    content = support::read_file(joined);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  int64_t lines = 0;
  for_each_line(content, [&](std::string_view) { ++lines; });
  return lines;
}

uint64_t distance(int64_t a, int64_t b) {
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

}  // namespace

DiffMap Snapper::map_diff_lines(std::string_view diff_content) {
  return cache().get(diff_content)->map;
}

bool Snapper::line_in_diff(int64_t line, std::string_view diff_content) {
  const EntryPtr entry = cache().get(diff_content);
  return std::binary_search(entry->new_lines.begin(), entry->new_lines.end(), line);
}

int64_t Snapper::snap(int64_t reported_line, std::string_view diff_content,
                      const std::optional<std::string>& repo_path,
                      const std::optional<std::string>& file_path) {
  const DiffMap map = map_diff_lines(diff_content);
  if (map->empty()) return 1;
  int64_t nearest = map->front().second;
  for (const auto& [old_line, new_line] : *map) {
    if (new_line == reported_line) return reported_line;
    if (distance(new_line, reported_line) < distance(nearest, reported_line)) nearest = new_line;
  }
  if (!repo_path || !file_path || repo_path->empty() || file_path->empty()) return nearest;
  const auto count = repository_line_count(*repo_path, *file_path);
  if (count && *count > 0) return std::max<int64_t>(1, std::min(reported_line, *count));
  return nearest;
}

namespace detail {
std::size_t cache_size() { return cache().size(); }
void clear_cache() { cache().clear(); }
}  // namespace detail

}  // namespace praxo::core::snapper
