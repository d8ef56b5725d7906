#include "praxo_core/comments/pinpoint.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/numbers.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/unified_diff.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::pinpoint {

namespace models = praxo::core::models;
namespace hostlink = praxo::core::hostlink;
using praxo::core::switchboard::Log;
using praxo::support::Json;

InvariantError::~InvariantError() = default;
Pinpoint::~Pinpoint() = default;

namespace {

bool is_header_or_marker(std::string_view line) {
  return line.starts_with("+++") || line.starts_with("---") || line.starts_with("diff --git") ||
         line.starts_with("index ") || line.starts_with("\\ ");
}

// Whether the text holds only Unicode white space; stops at the first other character.
bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!support::utf8::is_space(support::utf8::next_code_point(text, pos))) return false;
  }
  return true;
}

std::string line_text(int64_t n) { return "line " + std::to_string(n); }

PlatformPosition unanchored(std::string_view file_path, PositionStatus status, std::string reason) {
  return {std::string(file_path), status, std::move(reason), std::nullopt, std::nullopt};
}

std::string none_or(const std::optional<int64_t>& n) {
  return n ? std::to_string(*n) : std::string("None");
}

// n + k - 1, the last line of an anchored range. The count comes from a reviewer's reply, so an
// absurd one saturates instead of overflowing.
int64_t range_end(int64_t n, int64_t k) {
  using praxo::support::saturating_add;
  return k >= 1 ? saturating_add(n, k - 1) : saturating_add(saturating_add(n, -1), k);
}

}  // namespace

std::string_view status_value(PositionStatus status) {
  switch (status) {
    case PositionStatus::ANCHORED:
      return "anchored";
    case PositionStatus::CONTEXT_LINE:
      return "context_line";
    case PositionStatus::REMOVED_LINE:
      return "removed_line";
    case PositionStatus::OUT_OF_HUNK:
      return "out_of_hunk";
  }
  return "out_of_hunk";
}

std::string_view status_name(PositionStatus status) {
  switch (status) {
    case PositionStatus::ANCHORED:
      return "ANCHORED";
    case PositionStatus::CONTEXT_LINE:
      return "CONTEXT_LINE";
    case PositionStatus::REMOVED_LINE:
      return "REMOVED_LINE";
    case PositionStatus::OUT_OF_HUNK:
      return "OUT_OF_HUNK";
  }
  return "OUT_OF_HUNK";
}

namespace {

enum class LineKind { HUNK, ADDED, REMOVED, CONTEXT };

// Walks a snippet as the strict rule reads it, calling visit(kind, number, header): a hunk
// header with its numbers, an added or context line with its new-file number, a removed line
// with its old-file number. visit returns false to stop the walk early.
template <class Visit>
void walk_snippet(std::string_view diff_snippet, Visit&& visit) {
  int64_t old_line = 0, new_line = 0;
  int64_t old_left = 0, new_left = 0;  // what is left of the current hunk's declared range
  praxo::support::LineCursor cursor(diff_snippet);
  std::string_view line;
  std::size_t offset = 0;
  while (cursor.next(line, offset)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto header = praxo::support::parse_hunk_header(line)) {
      old_line = header->old_start;
      new_line = header->new_start;
      old_left = header->old_count;
      new_left = header->new_count;
      if (!visit(LineKind::HUNK, 0, &*header)) return;
      continue;
    }
    const bool in_range = old_left > 0 || new_left > 0;
    if (in_range && line.starts_with("diff --git")) old_left = new_left = 0;
    // Inside a hunk's declared range a line's first character alone says what it is, so
    // content beginning with "++" or "--" is the added or removed line it is; only outside
    // that range are such lines file headers.
    if (in_range ? line.starts_with("diff --git") || line.starts_with("\\ ")
                 : is_header_or_marker(line)) {
      continue;
    }
    if (old_line == 0 && new_line == 0) continue;
    const char first = line.empty() ? ' ' : line.front();
    bool go_on = true;
    if (first == '+') {
      go_on = visit(LineKind::ADDED, new_line++, nullptr);
      new_left = std::max<int64_t>(new_left - 1, 0);
    } else if (first == '-') {
      go_on = visit(LineKind::REMOVED, old_line++, nullptr);
      old_left = std::max<int64_t>(old_left - 1, 0);
    } else {
      go_on = visit(LineKind::CONTEXT, new_line, nullptr);
      ++old_line;
      ++new_line;
      old_left = std::max<int64_t>(old_left - 1, 0);
      new_left = std::max<int64_t>(new_left - 1, 0);
    }
    if (!go_on) return;
  }
}

}  // namespace

namespace detail {

ParsedDiff parse_diff(std::string_view diff_snippet) {
  ParsedDiff parsed;
  walk_snippet(
      diff_snippet, [&](LineKind kind, int64_t number, const praxo::support::HunkHeader* h) {
        switch (kind) {
          case LineKind::HUNK:
            parsed.hunks.push_back({h->old_start, h->old_count, h->new_start, h->new_count});
            break;
          case LineKind::ADDED:
            parsed.plus_new.insert(number);
            break;
          case LineKind::REMOVED:
            parsed.minus_old.insert(number);
            break;
          case LineKind::CONTEXT:
            parsed.context_new.insert(number);
            break;
        }
        return true;
      });
  return parsed;
}

}  // namespace detail

// One pass over the snippet per call, remembering only what the reported line is: no sets are
// built, since posting asks once per comment group and a snippet may run to megabytes. An added
// line wins over everything else, so the walk stops there.
PositionResult calculate(std::string_view diff_snippet, int64_t reported_line,
                         std::string_view file_path, int64_t replacement_line_count) {
  const int64_t n = reported_line;
  bool added = false, context = false, removed = false;
  std::optional<praxo::support::HunkHeader> pure_addition;
  walk_snippet(diff_snippet,
               [&](LineKind kind, int64_t number, const praxo::support::HunkHeader* h) {
                 switch (kind) {
                   case LineKind::HUNK:
                     // A hunk that only adds lines covers new_start .. new_start + new_count - 1.
                     if (!pure_addition && h->old_count == 0 && h->new_start <= n &&
                         n - h->new_start < h->new_count) {
                       pure_addition = *h;
                     }
                     break;
                   case LineKind::ADDED:
                     added = number == n;
                     break;
                   case LineKind::REMOVED:
                     removed = removed || number == n;
                     break;
                   case LineKind::CONTEXT:
                     context = context || number == n;
                     break;
                 }
                 return !added;
               });
  PositionResult result{std::string(file_path), std::nullopt, std::nullopt,
                        PositionStatus::OUT_OF_HUNK, ""};
  auto anchor = [&](std::string reason) {
    result.status = PositionStatus::ANCHORED;
    result.start_line = n;
    result.end_line = range_end(n, replacement_line_count);
    result.reason = std::move(reason);
    return result;
  };
  if (added) return anchor(line_text(n) + " is a '+' line in the diff");
  if (context) {
    result.status = PositionStatus::CONTEXT_LINE;
    result.reason = line_text(n) + " is a context (' ') line — not anchorable";
    return result;
  }
  if (removed) {
    result.status = PositionStatus::REMOVED_LINE;
    result.reason = line_text(n) + " is a removed ('-') line in the old file";
    return result;
  }
  if (const auto& h = pure_addition) {
    return anchor(line_text(n) + " inferred as '+' from pure-addition hunk @@ -" +
                  std::to_string(h->old_start) + "," + std::to_string(h->old_count) + " +" +
                  std::to_string(h->new_start) + "," + std::to_string(h->new_count) +
                  " @@ (snippet truncated before this line)");
  }
  result.reason = line_text(n) + " does not appear in any diff hunk";
  return result;
}

void BasePinpoint::validate_anchored(const PlatformPosition& position) {
  if (position.status != PositionStatus::ANCHORED) {
    throw InvariantError("to_api_params requires ANCHORED status, got PositionStatus." +
                         std::string(status_name(position.status)));
  }
  if (!position.start_line || !position.end_line) {
    throw InvariantError("start_line and end_line must be non-None when ANCHORED, got start=" +
                         none_or(position.start_line) + " end=" + none_or(position.end_line));
  }
  if (*position.end_line < *position.start_line) {
    throw InvariantError("Invalid range: end_line=" + std::to_string(*position.end_line) +
                         " < start_line=" + std::to_string(*position.start_line));
  }
}

PlatformPosition BasePinpoint::resolve(int64_t reported_line, std::string_view diff,
                                       std::string_view file_path,
                                       const models::Briefing* /*briefing*/,
                                       int64_t replacement_line_count) const {
  auto& log = Log::position();
  const bool diff_empty = is_blank(diff);
  log.info("[pos] ═══ resolve START ═══  adapter=%s  file=%s  reported_line=%d  rlc=%d",
           std::string(class_name()), std::string(file_path), reported_line,
           replacement_line_count);
  // Counting characters is a pass over the whole diff: only for a line that is written.
  if (log.enabled_for(praxo::core::log::INFO)) {
    log.info("[pos] diff_length=%d chars  diff_empty=%s",
             static_cast<int64_t>(support::utf8::length(diff)),
             std::string(diff_empty ? "True" : "False"));
  }
  if (diff_empty) {
    log.info("[pos] ✗ UNANCHORED — diff is empty; reported_line=%d → summary_sink", reported_line);
    return unanchored(file_path, PositionStatus::OUT_OF_HUNK,
                      "diff is empty — no hunks to resolve against");
  }
  const PositionResult result = calculate(diff, reported_line, file_path, replacement_line_count);
  log.info("[pos] classify → status=%s  reason=%s", std::string(status_value(result.status)),
           result.reason);
  if (result.status != PositionStatus::ANCHORED) {
    log.info("[pos] ✗ UNANCHORED → summary_sink");
    return unanchored(file_path, result.status, result.reason);
  }
  if (!result.start_line || !result.end_line) throw InvariantError("");
  PlatformPosition position{std::string(file_path), PositionStatus::ANCHORED, result.reason,
                            result.start_line, result.end_line};
  log.info("[pos] ✓ ANCHORED  →  start=%d  end=%d  rlc=%d", *position.start_line,
           *position.end_line, replacement_line_count);
  return position;
}

Json BasePinpoint::to_api_params(const PlatformPosition& /*position*/) const {
  throw NotImplementedError();
}

Json GitHubPinpoint::to_api_params(const PlatformPosition& position) const {
  validate_anchored(position);
  Json params = Json::object();
  params["path"] = position.file_path;
  params["side"] = "RIGHT";
  params["line"] = *position.end_line;
  if (*position.end_line != *position.start_line) {
    params["start_line"] = *position.start_line;
    params["start_side"] = "RIGHT";
  }
  return params;
}

GitLabPinpoint::GitLabPinpoint(std::string base_sha, std::string head_sha, std::string start_sha)
    : base_sha_(std::move(base_sha)),
      head_sha_(std::move(head_sha)),
      start_sha_(std::move(start_sha)) {}

// GitLab's position names only the first line of a range; a longer range reaches it through
// the suggestion block of the comment body.
Json GitLabPinpoint::to_api_params(const PlatformPosition& position) const {
  validate_anchored(position);
  Json params = Json::object();
  params["position_type"] = "text";
  params["base_sha"] = base_sha_;
  params["head_sha"] = head_sha_;
  params["start_sha"] = start_sha_;
  params["new_path"] = position.file_path;
  params["old_path"] = position.file_path;
  params["new_line"] = *position.start_line;
  return params;
}

Json BitbucketPinpoint::to_api_params(const PlatformPosition& position) const {
  validate_anchored(position);
  Json inline_part = Json::object();
  inline_part["path"] = position.file_path;
  // Both ends are new-file lines: "to" and "start_to". "from" would name a line of the old file.
  inline_part["to"] = *position.end_line;
  if (*position.end_line != *position.start_line) inline_part["start_to"] = *position.start_line;
  Json params = Json::object();
  params["inline"] = std::move(inline_part);
  return params;
}

namespace {

using Factory =
    std::function<std::unique_ptr<Pinpoint>(const models::Briefing*, hostlink::Hostlink*)>;

template <class P>
Factory stateless_factory() {
  return [](const models::Briefing*, hostlink::Hostlink*) { return std::make_unique<P>(); };
}

std::unique_ptr<Pinpoint> make_gitlab(const models::Briefing* briefing, hostlink::Hostlink* link) {
  hostlink::VersionShas shas;
  if (auto* versions = link ? link->mr_version_shas() : nullptr) {
    shas = versions->get_mr_version_shas(briefing ? briefing->pr_number : 0);
  }
  return std::make_unique<GitLabPinpoint>(shas.base_sha, shas.head_sha, shas.start_sha);
}

const std::vector<std::pair<std::string, Factory>>& adapter_factory_registry() {
  static const std::vector<std::pair<std::string, Factory>> registry = {
      {"github", stateless_factory<GitHubPinpoint>()},
      {"gitlab", make_gitlab},
      {"bitbucket", stateless_factory<BitbucketPinpoint>()},
  };
  return registry;
}

}  // namespace

std::unique_ptr<Pinpoint> get_pinpoint(std::string_view platform, const models::Briefing* briefing,
                                       hostlink::Hostlink* hostlink) {
  for (const auto& [key, factory] : adapter_factory_registry()) {
    if (key == platform) return factory(briefing, hostlink);
  }
  throw std::out_of_range(support::repr_of(Json(std::string(platform))));
}

}  // namespace praxo::comments::pinpoint
