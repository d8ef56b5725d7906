// The fix-suggestion run: classifies each finding of a finished review, has a fix generated for
// each fixable one and posts it as a one-click GitHub or GitLab suggestion, then counts what
// happened. Classifier and position errors end the run; generator errors count the finding for
// manual review; posting errors are logged (one warning naming the finding) and the run goes on.
//
//   RuvelSummary s = run_ruvel_analysis(findings, diff, contents, client, backend, 7, "gitlab");
//   std::string block = s.to_markdown();
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/core/models.hpp"

namespace praxo::core::conduit {
class Conduit;
}  // namespace praxo::core::conduit

namespace praxo::core::mender {

struct RuvelSummary {
  int64_t auto_fixable_count;
  int64_t manual_review_count;
  int64_t unfixable_count;
  int64_t posted_suggestions_count;
  int64_t total_findings;

  // The summary block for the review output; empty when no category count is above 0.
  [[nodiscard]] std::string to_markdown() const;
  bool operator==(const RuvelSummary&) const = default;
};

// The entry the front end calls after consolidation. `file_contents` maps a file path to its
// full new text; `platform` "gitlab" (exactly) posts apply suggestions, anything else GitHub
// suggested changes through the backend's matching extra.
[[nodiscard]] RuvelSummary run_ruvel_analysis(
    const std::vector<models::AIReview>& findings, const std::string& diff,
    const std::map<std::string, std::string>& file_contents, conduit::Conduit& conduit,
    hostlink::Hostlink& hostlink, int64_t pr_id, const std::string& platform = "github");

namespace detail {
// The hunk text (from its first "@@" line) of the one section of `diff` whose "+++" header
// names `file_path`, with or without the "b/" prefix; the whole diff when no section does.
[[nodiscard]] std::string file_section(std::string_view file_path, std::string_view diff);
}  // namespace detail

}  // namespace praxo::core::mender
