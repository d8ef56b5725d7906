#include "praxo_core/comments/models.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "praxo_core/support/json.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::comments::models {

namespace {

using praxo::support::Json;

template <std::size_t N>
std::string allowed_text(const std::array<std::string_view, N>& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out.append("'").append(members[i]).append("'");
  }
  return out.append("}");
}

template <std::size_t N>
bool member_of(const std::array<std::string_view, N>& members, std::string_view value) {
  for (const auto& m : members) {
    if (m == value) return true;
  }
  return false;
}

bool confidence_ok(double confidence) { return confidence >= 0.0 && confidence <= 1.0; }

void fail(const std::string& message) { throw std::invalid_argument(message); }

std::string in_quotes(std::string_view text) { return praxo::support::repr_of(Json(text)); }

template <class E, std::size_t N>
E member_from(const std::array<std::string_view, N>& values, std::string_view value,
              std::string_view enum_name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (values[i] == value) return static_cast<E>(i);
  }
  throw std::invalid_argument(in_quotes(value) + " is not a valid " + std::string(enum_name));
}

constexpr std::array<std::string_view, 3> kPlatformValues = {"bitbucket", "github", "gitlab"};
constexpr std::array<std::string_view, 9> kCommentStateValues = {"active",
                                                                 "resolved",
                                                                 "unresolved",
                                                                 "auto_resolved",
                                                                 "manually_resolved_with_reply",
                                                                 "manually_resolved_no_reply",
                                                                 "dismissed_with_reason",
                                                                 "ignored",
                                                                 "wont_fix"};
constexpr std::array<std::string_view, 13> kHunkStateValues = {
    "initial",          "untouched",        "code_removed",         "changed",
    "ilbra_called",     "fully_addressed",  "not_fully_addressed",  "ilbra_error",
    "reply_failed",     "follow_up_posted", "resolve_reply_posted", "auto_resolved",
    "platform_resolved"};
constexpr std::array<std::string_view, 3> kVerdictValues = {"fully", "partial", "not"};

std::string repeat(std::string_view cell, int64_t times) {
  std::string out;
  for (int64_t i = 0; i < times; ++i) out += cell;
  return out;
}

}  // namespace

// --- validation -------------------------------------------------------------------------------

std::string confidence_text(double confidence) { return praxo::support::float_repr(confidence); }

std::string line_range_text(const std::pair<int64_t, int64_t>& range) {
  std::string out = "(";
  out.append(std::to_string(range.first)).append(", ").append(std::to_string(range.second));
  return out.append(")");
}

Attribution::Attribution(std::string agent_name, std::string category)
    : agent_name_(std::move(agent_name)), category_(std::move(category)) {
  if (agent_name_.empty()) fail("Attribution.agent_name must be non-empty");
}

AgentFinding::AgentFinding(AgentFindingFields fields) : AgentFindingFields(std::move(fields)) {
  if (file_path.empty()) fail("AgentFinding.file_path must be non-empty");
  if (line_number <= 0) {
    fail("AgentFinding.line_number must be > 0, got " + std::to_string(line_number));
  }
  if (!confidence_ok(confidence)) {
    fail("AgentFinding.confidence must be in [0.0, 1.0], got " + confidence_text(confidence));
  }
  if (!member_of(VALID_SEVERITIES, severity)) {
    fail("AgentFinding.severity must be one of " + allowed_text(VALID_SEVERITIES) + ", got " +
         in_quotes(severity));
  }
  if (agent_name.empty()) fail("AgentFinding.agent_name must be non-empty");
}

SynthesisGroup::SynthesisGroup(SynthesisGroupFields fields)
    : SynthesisGroupFields(std::move(fields)) {
  if (file_path.empty()) fail("SynthesisGroup.file_path must be non-empty");
  if (findings.empty()) fail("SynthesisGroup.findings must contain at least one AgentFinding");
  if (line_range.first <= 0 || line_range.second <= 0) {
    fail("SynthesisGroup.line_range must contain positive line numbers, got " +
         line_range_text(line_range));
  }
  if (line_range.first > line_range.second) {
    fail("SynthesisGroup.line_range must be ordered (start ≤ end), got " +
         line_range_text(line_range));
  }
  if (!member_of(VALID_GROUP_TYPES, group_type)) {
    fail("SynthesisGroup.group_type must be one of " + allowed_text(VALID_GROUP_TYPES) + ", got " +
         in_quotes(group_type));
  }
}

ConsolidatedFinding::ConsolidatedFinding(ConsolidatedFindingFields fields)
    : ConsolidatedFindingFields(std::move(fields)) {
  if (file_path.empty()) fail("ConsolidatedFinding.file_path must be non-empty");
  if (line_number <= 0) {
    fail("ConsolidatedFinding.line_number must be > 0, got " + std::to_string(line_number));
  }
  if (attribution.empty()) {
    fail("ConsolidatedFinding.attribution must contain at least one Attribution");
  }
  if (!confidence_ok(confidence)) {
    fail("ConsolidatedFinding.confidence must be in [0.0, 1.0], got " +
         confidence_text(confidence));
  }
  if (!member_of(VALID_GROUP_TYPES, group_type)) {
    fail("ConsolidatedFinding.group_type must be one of " + allowed_text(VALID_GROUP_TYPES) +
         ", got " + in_quotes(group_type));
  }
}

// --- interfaces -------------------------------------------------------------------------------

GroupingStrategy::~GroupingStrategy() = default;
SynthesisStrategy::~SynthesisStrategy() = default;
FindingPostProcessor::~FindingPostProcessor() = default;
BatchPostProcessor::~BatchPostProcessor() = default;
ResolutionStrategy::~ResolutionStrategy() = default;

std::string FindingPostProcessor::name() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string full = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop the namespaces, not the scope of a template argument.
  const std::size_t angle = full.find('<');
  const std::size_t colons = full.rfind("::", angle);
  return colons == std::string::npos ? full : full.substr(colons + 2);
}

// --- enumerations -----------------------------------------------------------------------------

std::string_view value_of(Platform member) {
  return kPlatformValues.at(static_cast<std::size_t>(member));
}
std::string_view value_of(CommentState member) {
  return kCommentStateValues.at(static_cast<std::size_t>(member));
}
std::string_view value_of(HunkState member) {
  return kHunkStateValues.at(static_cast<std::size_t>(member));
}
std::string_view value_of(ResolutionVerdict member) {
  return kVerdictValues.at(static_cast<std::size_t>(member));
}

Platform platform_from(std::string_view value) {
  return member_from<Platform>(kPlatformValues, value, "Platform");
}
CommentState comment_state_from(std::string_view value) {
  return member_from<CommentState>(kCommentStateValues, value, "CommentState");
}
HunkState hunk_state_from(std::string_view value) {
  return member_from<HunkState>(kHunkStateValues, value, "HunkState");
}
ResolutionVerdict resolution_verdict_from(std::string_view value) {
  return member_from<ResolutionVerdict>(kVerdictValues, value, "ResolutionVerdict");
}

// --- summary progress text ----------------------------------------------------------------------

int64_t SummaryComment::progress_percentage() const {
  if (total_issues == 0) return 0;
  const double quotient =
      (static_cast<double>(fixed_count) + static_cast<double>(discussed_count)) /
      static_cast<double>(total_issues);
  const double percent = std::trunc(quotient * 100);
  // Counters read from a store may be anything: saturate instead of overflowing the cast.
  if (std::isnan(percent)) return 0;
  if (percent >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (percent <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(percent);
}

std::string SummaryComment::generate_progress_bar(int64_t length) const {
  const double filled_exact =
      std::trunc(static_cast<double>(progress_percentage()) / 100 * static_cast<double>(length));
  // A bar far beyond its length means nonsense counters; cap the cells so the text stays small.
  constexpr double kMaxCells = 1000;
  const auto filled = static_cast<int64_t>(std::clamp(filled_exact, -kMaxCells, kMaxCells));
  const int64_t light = length - filled;
  return repeat("█", filled) + repeat("░", std::min<int64_t>(light, 1000));
}

std::string SummaryComment::format_time_ago(TimePoint now) const {
  const auto elapsed = std::chrono::floor<std::chrono::seconds>(now - last_updated_at).count();
  if (elapsed < 60) return "just now";
  if (elapsed < 3600) return std::to_string(elapsed / 60) + " min ago";
  if (elapsed < 86400) return std::to_string(elapsed / 3600) + "h ago";
  return std::to_string(elapsed / 86400) + "d ago";
}

std::string SummaryComment::encouragement_message() const {
  const int64_t p = progress_percentage();
  const std::string n = std::to_string(remaining_count);
  if (p == 100) return "🎉 All issues resolved! Ready to merge.";
  if (p >= 80) return "Great progress! 🎉 " + n + " issues left before merge.";
  if (p >= 50) return "Keep going! " + n + " issues remaining.";
  return n + " issues to review.";
}

std::string SummaryComment::format_summary() const {
  return format_summary(std::chrono::system_clock::now());
}

std::string SummaryComment::format_summary(TimePoint now) const {
  const std::string bar = generate_progress_bar();
  const std::string ago = format_time_ago(now);
  std::string out;
  out += "🤖 Praxo Code Review — Updated " + ago + "\n";
  out += "\n";
  out += "Progress: " + bar + " " + std::to_string(progress_percentage()) + "% complete\n";
  out += "\n";
  out += "✅ " + std::to_string(fixed_count) + " fixed\n";
  out += "💬 " + std::to_string(discussed_count) + " discussed\n";
  out += "⏳ " + std::to_string(remaining_count) + " remaining\n";
  out += "🔍 Total reviewed: " + std::to_string(total_issues) + " issues\n";
  out += "\n";
  out += "---\n";
  out += encouragement_message() + "\n";
  return out;
}

}  // namespace praxo::comments::models
