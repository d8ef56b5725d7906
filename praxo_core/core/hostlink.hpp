// The review-side platform interface that the comment positions need: so far only the GitLab
// backend's optional lookup of a merge request's version SHAs. Header-only (structural use
// without loading); the platform operations join it with the platform adapters.
//
//   if (auto* versions = hostlink.mr_version_shas()) shas = versions->get_mr_version_shas(7);
#pragma once

#include <cstdint>
#include <string>

namespace praxo::core::hostlink {

// The commit SHAs of a merge request's newest version, in the order the platform lists them.
struct VersionShas {
  std::string base_sha;
  std::string start_sha;
  std::string head_sha;

  bool operator==(const VersionShas&) const = default;
};

// The version-SHA operation that only the GitLab backend offers.
class MrVersionShaSource {
 public:
  virtual ~MrVersionShaSource() = default;

  // One request for the versions of merge request `pr_id`; the newest version's SHAs. Throws
  // std::invalid_argument "No MR versions found — cannot determine diff SHAs" for no version,
  // "MR version response missing expected SHA field: <key>" for a missing SHA, and the request
  // layer's std::runtime_error when the request fails.
  [[nodiscard]] virtual VersionShas get_mr_version_shas(int64_t pr_id) = 0;
};

class Hostlink {
 public:
  virtual ~Hostlink() = 0;

  // The version-SHA operation when this platform offers it, else nullptr.
  [[nodiscard]] virtual MrVersionShaSource* mr_version_shas() { return nullptr; }
};

inline Hostlink::~Hostlink() = default;

}  // namespace praxo::core::hostlink
