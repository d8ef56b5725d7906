/*
 * Builds the Markdown body of a review summary comment and parses the model replies it draws on.
 * build_enhanced_summary works out totals, icon and verdict first, then passes one vector of lines
 * through a chain of append helpers, each adding its own section, and joins it with newlines at
 * the end. The category breakdown is counted from the raw replies through read_findings, while the
 * headline and findings block use the counts in SummaryArgs; nothing here reconciles the two. The
 * order of the helpers is the order on the page, and the verdict wording relies on the unplaced
 * findings coming last.
 */
#include "praxo_core/comments/recap.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "praxo_core/comments/composer.hpp"
#include "praxo_core/core/display.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/numbers.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::recap {
namespace {

namespace display = praxo::core::display;
namespace sup = praxo::support;
namespace utf8 = praxo::support::utf8;

constexpr std::string_view FENCE = "```";
// Must stay equal to one of the labels in CATEGORY_MAP: append_breakdown matches findings to rows
// by label, so a fallback that matched no row would drop the finding from the breakdown.
constexpr std::string_view FALLBACK_LABEL = "Code Quality";
constexpr std::string_view NOT_REVIEWED_TEXT = "Not reviewed (no reviewer of this category ran)";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out += parts[i];
  }
  return out;
}

// Only a count of exactly 1 stays singular, so 0 gives "0 issues".
std::string plural(std::string_view word, int64_t count) {
  return std::string(word) + (count == 1 ? "" : "s");
}

// Looks up with find because the map is const; a severity that is absent counts as 0.
int64_t count_of(const std::map<std::string, int64_t>& counts, const std::string& key) {
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// Every line but the first (or the last) of a text; a text of one line becomes empty.
std::string drop_first_line(const std::string& text) {
  const auto nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}
std::string drop_last_line(const std::string& text) {
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? std::string() : text.substr(0, nl);
}

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test has to come first: with a text shorter than the tail, the unsigned subtraction
  // would wrap and substr would throw.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A finding's text member; a member that is absent or not text reads as absent.
std::optional<std::string> text_member(const Json& finding, const char* key) {
  if (!finding.is_object()) return std::nullopt;
  const auto it = finding.find(key);
  if (it == finding.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Maps a finding to its display label. The category is lowercased and stripped before the
// comparison, so " Security " matches the key "security"; a missing, non-text or unknown category
// gets the fallback label. The returned view may point into CATEGORY_MAP, so the loop must bind
// rows by reference and not copy them.
std::string_view label_of(const Json& finding) {
  const std::string raw = utf8::strip(utf8::lower(text_member(finding, "category").value_or("")));
  for (const CategoryRow& row : CATEGORY_MAP) {
    if (row.key == raw) return row.label;
  }
  return FALLBACK_LABEL;
}

// Picks one of three forms for a category row. Findings take precedence over the reviewed flag, so
// a category with findings shows its counts even when it is not in the reviewed set; the flag only
// decides whether an empty row reads as passed or as not reviewed.
std::string breakdown_line(const CategoryRow& row, const std::vector<Json>& findings,
                           bool reviewed) {
  if (findings.empty() && !reviewed) {
    return "- \u2796 **" + std::string(row.label) + ":** " + std::string(NOT_REVIEWED_TEXT);
  }
  if (findings.empty()) {
    return "- \u2705 **" + std::string(row.label) + ":** " + std::string(row.clean_text);
  }
  std::map<std::string, int64_t> by_severity;
  for (const Json& finding : findings) {
    // A finding without a text severity is counted as low.
    ++by_severity[utf8::lower(text_member(finding, "severity").value_or("low"))];
  }
  std::vector<std::string> parts;
  // Walking SEVERITY_ORDER instead of the map fixes the print order, since the map would give
  // alphabetical order. Severities with no findings are skipped.
  for (const std::string& severity : display::SEVERITY_ORDER) {
    const int64_t count = count_of(by_severity, severity);
    if (count > 0) {
      parts.push_back(composer::severity_emoji(severity) + " " + std::to_string(count) + " " +
                      severity);
    }
  }
  return "- \u26A0\uFE0F **" + std::string(row.label) + ":** " + join(parts, " ");
}

// A result counts as reviewed only if it has no error and a non-empty reply. The breakdown and the
// reviewed files list share this test, so they agree on which results to use.
bool was_reviewed(const ReviewedFile& result) {
  return result.error.empty() && !result.response.empty();
}

void append_breakdown(std::vector<std::string>& lines, const std::vector<ReviewedFile>& results,
                      const std::set<std::string, std::less<>>& reviewed) {
  // Runs parallel to CATEGORY_MAP: index i holds the findings of row i, which is how the printing
  // loop below pairs them.
  std::vector<std::vector<Json>> per_label(CATEGORY_MAP.size());
  for (const ReviewedFile& result : results) {
    if (!was_reviewed(result)) continue;
    std::vector<Json> findings;
    try {
      findings = read_findings(result.response).findings;
    } catch (const std::exception&) {
      continue;  // an unreadable reply still counts as reviewed, it just adds nothing here
    }
    for (const Json& finding : findings) {
      const std::string_view label = label_of(finding);
      for (std::size_t i = 0; i < CATEGORY_MAP.size(); ++i) {
        if (CATEGORY_MAP[i].label == label) per_label[i].push_back(finding);
      }
    }
  }
  lines.emplace_back("### Quality Breakdown");
  for (std::size_t i = 0; i < CATEGORY_MAP.size(); ++i) {
    lines.push_back(
        breakdown_line(CATEGORY_MAP[i], per_label[i], reviewed.contains(CATEGORY_MAP[i].key)));
  }
  lines.emplace_back("");
}

void append_reviewed_files(std::vector<std::string>& lines,
                           const std::vector<ReviewedFile>& results) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const ReviewedFile& result : results) {
    // The reviewed test runs before the insert, so a failed result does not claim its path. A file
    // with several results is listed once, at the place of its first reviewed one, and the heading
    // counts distinct paths.
    if (was_reviewed(result) && seen.insert(result.file_path).second) {
      paths.push_back(result.file_path);
    }
  }
  lines.push_back("### Files Reviewed (" + std::to_string(paths.size()) + ")");
  for (const std::string& path : paths) lines.push_back("- " + composer::code_span(path));
  lines.emplace_back("");
}

void append_left_out(std::vector<std::string>& lines, const std::vector<LeftOutFile>& left_out,
                     std::optional<std::size_t> shown) {
  if (left_out.empty()) return;
  lines.push_back("### Files Not Reviewed (" + std::to_string(left_out.size()) + ")");
  // No value in shown means name every file, and a value above the list size is clamped to it.
  // With 10 files and shown at 3, the heading still says 10, three are named and the last line
  // reads "and 7 more".
  const std::size_t named = std::min(shown.value_or(left_out.size()), left_out.size());
  for (std::size_t i = 0; i < named; ++i) {
    // The reasons are this system's own words; only the path came from outside.
    lines.push_back("- " + composer::code_span(left_out[i].file_path) + " \u2014 " +
                    left_out[i].reason);
  }
  if (named < left_out.size()) {
    lines.push_back("- \u2026 and " + std::to_string(left_out.size() - named) +
                    " more, left out of this comment to fit the platform's size limit");
  }
  lines.emplace_back("");
}

void append_unresolved(std::vector<std::string>& lines,
                       const std::vector<UnresolvedThread>& unresolved) {
  if (unresolved.empty()) return;
  lines.push_back("### Fixed Findings Left Open (" + std::to_string(unresolved.size()) + ")");
  for (const UnresolvedThread& thread : unresolved) {
    // A line number of zero or below is treated as unknown and left out of the text.
    const std::string where = thread.line > 0 ? " line " + std::to_string(thread.line) : "";
    lines.push_back("- " + composer::code_span(thread.file_path) + where + " \u2014 " +
                    thread.reason);
  }
  lines.emplace_back("");
}

// Figures worked out once in build_enhanced_summary and handed to append_findings_block, so the
// headline and the verdict use the same total, icon and wording.
struct Totals {
  int64_t total = 0;
  int64_t high = 0;
  std::string icon;
  std::string issue_word;
};

void append_findings_block(std::vector<std::string>& lines, const SummaryArgs& args,
                           const Totals& t) {
  const std::string total = std::to_string(t.total);
  const std::string tracked = std::to_string(args.previously_tracked);
  // The three early returns cover a total of zero and depend on their order. This one must precede
  // the next, whose condition also holds when no category was reviewed and would then report a
  // clean result for files nobody read.
  if (t.total == 0 && args.previously_tracked == 0 && args.reviewed_categories.empty()) {
    lines.insert(lines.end(), {"### Findings: 0 issues", "",
                               "**Verdict:** No file was reviewed, so nothing could be found."});
    return;
  }
  if (t.total == 0 && args.previously_tracked == 0) {
    lines.insert(lines.end(), {"### Findings: 0 issues", "",
                               "**Verdict:** Clean implementation following project standards. "
                               "No issues detected across all reviewed files."});
    return;
  }
  // Nothing new was found, but earlier findings are on record, so the text mentions them instead
  // of claiming there were never any.
  if (t.total == 0 && args.previously_tracked > 0) {
    lines.insert(lines.end(), {"### Findings: 0 issues",
                               "*(" + tracked + " " + plural("finding", args.previously_tracked) +
                                   " previously tracked \u2014 already decided)*",
                               "", "**Verdict:** \u2705 All findings have been addressed."});
    return;
  }
  std::vector<std::string> counts;
  for (const std::string& severity : display::SEVERITY_ORDER) {
    const int64_t count = count_of(args.total_findings, severity);
    if (count > 0) {
      counts.push_back(composer::severity_emoji(severity) + " " + std::to_string(count) + " " +
                       severity);
    }
  }
  lines.push_back("### Findings: " + total + " " + t.issue_word);
  lines.push_back(join(counts, " \u00B7 "));
  if (args.previously_tracked > 0) {
    lines.push_back("*(" + tracked +
                    " previously tracked \u2014 won't-fix decisions already recorded)*");
  }
  lines.emplace_back("");
  // Only what went inline is under "see inline comments": a finding that could not be placed
  // on the diff is in the list below this block.
  const int64_t below = std::min<int64_t>(t.total, static_cast<int64_t>(args.summary_sink.size()));
  std::string where = "See inline comments for details.";
  // With 5 findings and 2 in the sink, the text says 2 could not be placed inline and are listed
  // below. When the sink holds at least as many entries as the total, inline comments are not
  // mentioned at all.
  if (below == t.total) {
    where = "See the findings listed below.";
  } else if (below > 0) {
    where = "See inline comments for details; " + std::to_string(below) +
            " could not be placed inline and " + (below == 1 ? "is" : "are") + " listed below.";
  }
  lines.push_back("**Verdict:** " + t.icon + " " + total + " " + t.issue_word +
                  " require attention. " + where);
}

}  // namespace

// The order here is the order of the breakdown rows. Keys must be lowercase and free of outer
// spaces, because label_of normalises the category that way before comparing.
const std::vector<CategoryRow> CATEGORY_MAP = {
    {"architecture", "Architecture", "SOLID compliant, no structural issues"},
    {"security", "Security", "No vulnerabilities detected"},
    {"performance", "Performance", "No blocking issues"},
    {"code-quality", "Code Quality", "All patterns followed"},
};

// Accepts a bare array of findings, an object with "findings", or such an object nested under
// "review", each with or without a code fence. An absent "findings" member gives an empty list,
// but one that is present and not an array, null included, throws std::invalid_argument, as does a
// top level that is neither object nor array. append_breakdown catches this and skips the reply.
FindingsText read_findings(std::string_view response) {
  std::string text = utf8::strip(response);
  // Dropping the whole first line also removes a language tag after the fence: "```json", a body
  // line and "```" come down to the body line alone.
  if (text.rfind(FENCE, 0) == 0) text = drop_first_line(text);
  if (ends_with(text, FENCE)) text = drop_last_line(text);
  // The support reader, not nlohmann's: a model reply with a stray invalid byte inside a string
  // keeps its findings (the byte becomes U+FFFD) instead of losing the whole reply.
  Json value = sup::parse_json(utf8::strip(text));
  if (value.is_object()) {
    if (const auto review = value.find("review"); review != value.end() && review->is_object()) {
      // The nested object is copied out first because review points into value, which the next
      // assignment replaces.
      Json inner = *review;
      value = std::move(inner);
    }
  }
  if (value.is_array()) return {value.get<std::vector<Json>>(), ""};
  if (!value.is_object()) {
    throw std::invalid_argument("response is JSON " + sup::type_name(value) +
                                ", not an object or array");
  }
  FindingsText out;
  if (const auto it = value.find("findings"); it != value.end()) {
    if (!it->is_array()) {
      throw std::invalid_argument("\"findings\" is " + sup::type_name(*it) + ", not a list");
    }
    out.findings = it->get<std::vector<Json>>();
  }
  // "summary" is tried before "message", and a value that is not truthy falls through to the next
  // key. Values that are not strings are turned into text.
  for (const char* key : {"summary", "message"}) {
    const auto it = value.find(key);
    if (it != value.end() && sup::truthy(*it)) {
      out.summary = it->is_string() ? it->get<std::string>() : sup::str_of(*it);
      break;
    }
  }
  return out;
}

std::string build_enhanced_summary(const SummaryArgs& args) {
  Totals t;
  for (const auto& [severity, count] : args.total_findings) {
    // The sum covers every severity in the map, including ones SEVERITY_ORDER may not name, and
    // saturates instead of overflowing.
    t.total = sup::saturating_add(t.total, count);
  }
  t.high = count_of(args.total_findings, "high");
  std::string verdict_text = "Approved";
  t.icon = "\u2705";
  // Findings outrank an incomplete review in the verdict: with 3 findings and a non-empty
  // incomplete text the headline says "3 issues found", and the incomplete notice still appears
  // further down.
  if (t.total != 0) {
    t.icon = t.high > 0 ? "\u274C" : "\u26A0\uFE0F";
    verdict_text = std::to_string(t.total) + " " + plural("issue", t.total) + " found";
  } else if (!args.incomplete.empty()) {
    t.icon = "\u26A0\uFE0F";
    verdict_text = "Incomplete review";
  }
  // A review that read no file neither approves nor rates what it did not read.
  const bool nothing_reviewed = t.total == 0 && args.reviewed_categories.empty();
  // Runs after the choice above so that it overrides both "Approved" and "Incomplete review". It
  // also leaves out the star rating.
  if (nothing_reviewed) {
    t.icon = "\u26A0\uFE0F";
    verdict_text = "No files reviewed";
  }
  t.issue_word = plural("issue", t.total);
  const std::string stars =
      nothing_reviewed ? std::string()
                       : _star_rating(t.total, t.high, count_of(args.total_findings, "medium"),
                                      count_of(args.total_findings, "low"),
                                      count_of(args.total_findings, "info"), args.rating_cfg) +
                             " \u00B7 ";

  // The two spaces ending the "Overall" line are a Markdown hard line break; without them "Last
  // updated" would run on in the same line.
  std::vector<std::string> lines = {
      "## \U0001F916 Praxo \u2014 Code Review (Review #" + std::to_string(args.revision) + ")",
      "",
      "**Overall:** " + stars + t.icon + " " + verdict_text + "  ",
      "**Last updated:** " + args.last_updated_at,
      "",
  };
  // An empty mode and "normal" both mean full context, so neither prints the notice.
  if (!args.fallback_mode.empty() && args.fallback_mode != "normal") {
    std::string mode = args.fallback_mode;
    for (char& c : mode) {
      if (c == '_') c = '-';
    }
    lines.push_back("> \u26A0\uFE0F **Reduced context mode active (" + mode +
                    "):** This review used a smaller diff context to avoid API rate limits. Some "
                    "findings may be missing. To restore full-context reviews, upgrade your API "
                    "tier, keep PRs smaller, or set `retry_on_rate_limit: true` in `.praxo.yml`.");
    lines.emplace_back("");
  }
  if (!args.incomplete.empty()) {
    lines.push_back("> \u26A0\uFE0F **Incomplete review:** " + args.incomplete + ".");
    lines.emplace_back("");
  }
  const std::vector<std::string> drift = _render_drift_block(args.drift_result);
  lines.insert(lines.end(), drift.begin(), drift.end());
  append_breakdown(lines, args.review_results, args.reviewed_categories);
  if (args.show_reviewed_files) append_reviewed_files(lines, args.review_results);
  append_left_out(lines, args.left_out, args.left_out_shown);
  append_unresolved(lines, args.unresolved);
  append_findings_block(lines, args, t);

  std::string body = join(lines, "\n");
  // Has to stay at the very end, since append_findings_block tells the reader that these findings
  // are listed below.
  if (!args.summary_sink.empty()) {
    body += "\n\n" + composer::Composer::build_summary({}, args.summary_sink);
  }
  return body;
}

}  // namespace praxo::comments::recap
