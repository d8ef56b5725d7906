// Decides by one strict rule whether a reported line may carry an inline comment (only an added
// line of the file's diff may), and builds each platform's position parameters for an anchored
// line range. Classifying never fails on any diff text; building parameters for a position that
// is not anchored throws InvariantError, and an unknown platform throws std::out_of_range.
//
//   auto pin = get_pinpoint("github", &briefing, &hostlink);
//   auto pos = pin->resolve(42, diff, "src/app.py", nullptr, 1);
//   if (pos.status == PositionStatus::ANCHORED) post(pin->to_api_params(pos));
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/core/models.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::comments::pinpoint {

enum class PositionStatus { ANCHORED, CONTEXT_LINE, REMOVED_LINE, OUT_OF_HUNK };

// "anchored", "context_line", "removed_line", "out_of_hunk": the text shown in logs and records.
[[nodiscard]] std::string_view status_value(PositionStatus status);
// "ANCHORED", "CONTEXT_LINE", …: the member name.
[[nodiscard]] std::string_view status_name(PositionStatus status);

// What `calculate` says of one reported line; start and end only when ANCHORED.
struct PositionResult {
  std::string file_path;
  std::optional<int64_t> start_line;
  std::optional<int64_t> end_line;
  PositionStatus status = PositionStatus::OUT_OF_HUNK;
  std::string reason;

  bool operator==(const PositionResult&) const = default;
};

// The platform-neutral position every `resolve` returns and every `to_api_params` takes.
struct PlatformPosition {
  std::string file_path;
  PositionStatus status = PositionStatus::OUT_OF_HUNK;
  std::string reason;
  std::optional<int64_t> start_line;
  std::optional<int64_t> end_line;

  bool operator==(const PlatformPosition&) const = default;
};

// The line numbers of one file's diff: added and context lines by new-file number, removed
// lines by old-file number, and each hunk header as (old_start, old_count, new_start, new_count).
struct ParsedDiff {
  std::set<int64_t> plus_new;
  std::set<int64_t> context_new;
  std::set<int64_t> minus_old;
  std::vector<std::array<int64_t, 4>> hunks;

  bool operator==(const ParsedDiff&) const = default;
};

// A broken internal precondition (a position handed on that may not carry a comment).
class InvariantError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
  ~InvariantError() override;
};

// An operation that the base of the platform pinpoints leaves to each platform.
using NotImplementedError = support::NotImplementedError;

// Classifies `reported_line` against one file's diff: an added line (or a line inside a hunk
// that only adds lines, when the snippet was cut before it) is ANCHORED over
// replacement_line_count lines; context, removed and out-of-hunk lines are not. Pure.
[[nodiscard]] PositionResult calculate(std::string_view diff_snippet, int64_t reported_line,
                                       std::string_view file_path,
                                       int64_t replacement_line_count = 1);

// A per-platform pinpoint. Holds no mutable state; may be shared between threads.
class Pinpoint {
 public:
  virtual ~Pinpoint();

  // The briefing is accepted and not read. Logs its trace on the position channel.
  [[nodiscard]] virtual PlatformPosition resolve(int64_t reported_line, std::string_view diff,
                                                 std::string_view file_path,
                                                 const core::models::Briefing* briefing = nullptr,
                                                 int64_t replacement_line_count = 1) const = 0;

  // The position part of the platform's inline-comment request; the position must be anchored.
  [[nodiscard]] virtual support::Json to_api_params(const PlatformPosition& position) const = 0;
};

// The rule all platforms share; each platform replaces `to_api_params`.
class BasePinpoint : public Pinpoint {
 public:
  // Throws InvariantError unless the position is ANCHORED with both lines and end ≥ start.
  static void validate_anchored(const PlatformPosition& position);

  [[nodiscard]] PlatformPosition resolve(int64_t reported_line, std::string_view diff,
                                         std::string_view file_path,
                                         const core::models::Briefing* briefing = nullptr,
                                         int64_t replacement_line_count = 1) const override;
  // Throws NotImplementedError.
  [[nodiscard]] support::Json to_api_params(const PlatformPosition& position) const override;

 protected:
  [[nodiscard]] virtual std::string_view class_name() const { return "_BasePinpoint"; }
};

class GitHubPinpoint final : public BasePinpoint {
 public:
  [[nodiscard]] support::Json to_api_params(const PlatformPosition& position) const override;

 protected:
  [[nodiscard]] std::string_view class_name() const override { return "GitHubPinpoint"; }
};

class GitLabPinpoint final : public BasePinpoint {
 public:
  GitLabPinpoint(std::string base_sha, std::string head_sha, std::string start_sha);

  [[nodiscard]] support::Json to_api_params(const PlatformPosition& position) const override;

  [[nodiscard]] const std::string& base_sha() const { return base_sha_; }
  [[nodiscard]] const std::string& head_sha() const { return head_sha_; }
  [[nodiscard]] const std::string& start_sha() const { return start_sha_; }

 protected:
  [[nodiscard]] std::string_view class_name() const override { return "GitLabPinpoint"; }

 private:
  std::string base_sha_;
  std::string head_sha_;
  std::string start_sha_;
};

class BitbucketPinpoint final : public BasePinpoint {
 public:
  [[nodiscard]] support::Json to_api_params(const PlatformPosition& position) const override;

 protected:
  [[nodiscard]] std::string_view class_name() const override { return "BitbucketPinpoint"; }
};

// A new pinpoint for "github", "gitlab" or "bitbucket" (exact text). The GitLab one asks a
// hostlink that offers it for the merge request's version SHAs once, now (merge request 0
// without a briefing); its errors pass through. Any other text throws std::out_of_range.
[[nodiscard]] std::unique_ptr<Pinpoint> get_pinpoint(std::string_view platform,
                                                     const core::models::Briefing* briefing,
                                                     core::hostlink::Hostlink* hostlink = nullptr);

namespace detail {
// The line numbers of a diff snippet; never fails.
[[nodiscard]] ParsedDiff parse_diff(std::string_view diff_snippet);
}  // namespace detail

}  // namespace praxo::comments::pinpoint
