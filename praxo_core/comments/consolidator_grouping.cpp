// Pass A (proximity-and-count grouping) and the majority vote on a group's anchor line.
#include <algorithm>
#include <map>

#include "praxo_core/comments/consolidator.hpp"
#include "praxo_core/core/switchboard.hpp"

namespace praxo::comments::consolidator {

namespace {

using praxo::core::switchboard::Log;

// Whether `next` may follow `last` in an open group, without overflow on absurd lines.
bool close_enough(const AgentFinding& last, const AgentFinding& next, int64_t n) {
  int64_t gap = 0;
  if (__builtin_sub_overflow(next.line_number, last.line_number, &gap)) return false;
  return gap <= n;
}

}  // namespace

SynthesisGroup make_group(std::vector<AgentFinding> findings) {
  const std::string file_path = findings.front().file_path;
  int64_t low = findings.front().line_number;
  int64_t high = low;
  for (const auto& f : findings) {
    low = std::min(low, f.line_number);
    high = std::max(high, f.line_number);
  }
  std::string group_type = "proximity";
  if (findings.size() == 1) {
    group_type = "singleton";
  } else if (findings.front().line_number == findings.back().line_number) {
    group_type = "same_line";
  }
  return SynthesisGroup({.findings = std::move(findings),
                         .file_path = file_path,
                         .line_range = {low, high},
                         .group_type = std::move(group_type)});
}

std::vector<SynthesisGroup> ProximityAndCountGroupingStrategy::group(
    const std::vector<AgentFinding>& findings) {
  std::vector<SynthesisGroup> result;
  if (findings.empty()) return result;
  std::vector<const AgentFinding*> sorted;
  sorted.reserve(findings.size());
  for (const auto& f : findings) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const AgentFinding* a, const AgentFinding* b) {
    if (a->file_path != b->file_path) return a->file_path < b->file_path;
    return a->line_number < b->line_number;
  });
  std::vector<AgentFinding> open;
  for (const AgentFinding* f : sorted) {
    if (!open.empty()) {
      const AgentFinding& last = open.back();
      const bool joins =
          f->file_path == last.file_path && close_enough(last, *f, n_) && std::ssize(open) < k_;
      if (!joins) {
        result.push_back(make_group(std::move(open)));
        open.clear();
      }
    }
    open.push_back(*f);
  }
  result.push_back(make_group(std::move(open)));
  return result;
}

std::optional<int64_t> majority_vote_line(const SynthesisGroup& group) {
  const auto& findings = group.findings;
  const auto count = static_cast<int64_t>(findings.size());
  if (count == 0) return std::nullopt;
  if (count == 1) return findings.front().line_number;
  std::map<int64_t, int64_t> votes;
  for (const auto& f : findings) ++votes[f.line_number];
  // The most-voted line; a tie never reaches the threshold, so which tied line is taken
  // cannot change the result (the earliest in group order is).
  int64_t best_line = findings.front().line_number;
  int64_t best_votes = 0;
  for (const auto& f : findings) {
    if (votes[f.line_number] > best_votes) {
      best_line = f.line_number;
      best_votes = votes[f.line_number];
    }
  }
  const int64_t threshold = count == 2 ? 2 : count - 1;
  if (best_votes >= threshold) return best_line;
  return std::nullopt;
}

int64_t reconcile_anchor_line(const SynthesisGroup& group, int64_t tentative_line,
                              const std::string& file_path) {
  const auto majority = majority_vote_line(group);
  if (!majority || *majority == tentative_line) return tentative_line;
  std::vector<int64_t> minority;
  for (const auto& f : group.findings) {
    if (f.line_number != *majority) minority.push_back(f.line_number);
  }
  std::sort(minority.begin(), minority.end());
  minority.erase(std::unique(minority.begin(), minority.end()), minority.end());
  std::string minority_text;
  for (std::size_t i = 0; i < minority.size(); ++i) {
    if (i > 0) minority_text += ',';
    minority_text += std::to_string(minority[i]);
  }
  Log::ilbra().info("[ilbra-reconcile] %s:%d minority=%s", file_path, *majority, minority_text);
  return *majority;
}

}  // namespace praxo::comments::consolidator
