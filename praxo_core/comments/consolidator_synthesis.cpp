// Pass B: one conversation with the ilbra agent per group, and the deterministic merge it falls
// back to.
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>

#include "praxo_core/comments/consolidator.hpp"
#include "praxo_core/core/roster.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::consolidator {

namespace {

namespace conduit = praxo::core::conduit;
namespace utf8 = praxo::support::utf8;
using models::Attribution;
using praxo::core::switchboard::Log;

// Leads the user turn, ahead of the JSON payload. The payload carries one group per conversation,
// so a fitting reply is an array with one entry.
constexpr std::string_view kUserPreamble =
    "Synthesise the following finding groups and return a JSON array, one entry per group.";

// Without a given root the working directory is read here, once, at construction; a later change
// of directory does not move the strategy's root.
std::filesystem::path root_or_cwd(const std::optional<std::filesystem::path>& repo_root) {
  return repo_root ? *repo_root : std::filesystem::current_path();
}

// Only the paths are kept, not the diff texts: the peek tool is constructed with this set and the
// repository root.
std::set<std::string> keys_of(const IlbraSingleShotStrategy::DiffByFile& diffs) {
  std::set<std::string> keys;
  for (const auto& [path, diff] : diffs) keys.insert(path);
  return keys;
}

// The value under `key` of a reply object, or nullptr when absent.
const Json* reply_value(const Json& syn, const char* key) {
  // A reply that is no object holds no fields, so callers may ask for a key without checking the
  // shape first.
  if (!syn.is_object()) return nullptr;
  auto it = syn.find(key);
  return it == syn.end() ? nullptr : &*it;
}

// Reply prose as text: a text as it is, null as nothing, anything else as its JSON text.
std::string prose(const Json* value) {
  // An absent key and an explicit null both give empty text, so a missing issue or suggestion
  // never makes the merge throw.
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return praxo::support::dumps(*value, {.ensure_ascii = false});
}

// Turns whatever the model sent as severity into a known one. "HIGH" becomes "high"; an absent,
// misspelt or non-text value such as 3 ends as "medium", so no unknown severity leaves this
// function.
std::string reply_severity(const Json* value) {
  std::string text = "medium";
  if (value != nullptr)
    text = value->is_string() ? value->get<std::string>() : praxo::support::str_of(*value);
  // Lower-casing comes before the rank lookup, so the text that is ranked is also the text that is
  // returned.
  text = utf8::lower(text);
  return severity_rank(text) == UNKNOWN_SEVERITY_RANK ? "medium" : text;
}

// The merged confidence comes from the agents and is never asked of the model: members at 0.6 and
// 0.9 give 0.9. The group must hold at least one finding, since front() on an empty vector is
// undefined.
double highest_confidence(const SynthesisGroup& group) {
  double best = group.findings.front().confidence;
  for (const auto& f : group.findings) best = std::max(best, f.confidence);
  return best;
}

// The most confident finding anchored on `line` that offers a replacement (the first of
// equals), or nullptr. A member's replacement was written for the lines from its own line on, so
// it may only travel with a merged finding that sits there.
const AgentFinding* best_replacement_source(const SynthesisGroup& group, int64_t line) {
  const AgentFinding* best = nullptr;
  for (const auto& f : group.findings) {
    // An empty replacement counts as none, so it cannot win over a less confident member that
    // offers real lines.
    if (f.line_number != line || !f.code_replacement || f.code_replacement->empty()) continue;
    if (best == nullptr || f.confidence > best->confidence) best = &f;
  }
  return best;
}

// The model's line for the merged finding: the group's first line when it named none (the line
// it was shown); nullopt for a line outside the group, which no agent flagged.
std::optional<int64_t> reply_line(const SynthesisGroup& group, const Json* line) {
  const int64_t first = group.line_range.first;
  // A missing line is passed on as null, which coerce_positive_int turns into the fallback. The
  // same goes for "12" as a text, 0 or 12.5: they count as the group's first line, not as a
  // refused one.
  const int64_t named = coerce_positive_int(line ? *line : Json(), first);
  if (named >= first && named <= group.line_range.second) return named;
  Log::ilbra().warning("[ilbra-line-refused] %s:%s line=%d lies outside the group", group.file_path,
                       models::line_range_text(group.line_range), named);
  return std::nullopt;
}

// Joins one text field of every member, in group order, each headed by its agent. The member
// pointer lets the issue and the suggestion share this code; two findings give "[a] first" and
// "[b] second" on separate lines, with no newline at the end.
std::string headed_lines(const SynthesisGroup& group, std::string AgentFinding::*field) {
  std::string out;
  for (std::size_t i = 0; i < group.findings.size(); ++i) {
    const auto& f = group.findings[i];
    if (i > 0) out += '\n';
    out += "[" + f.agent_name + "] " + f.*field;
  }
  return out;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The content of a fenced block: the lines after the opening fence up to the closing one.
std::string unfence(const std::string& text) {
  // Splitting first lets the opening fence go as a whole line, along with a language tag such as
  // "json" behind it.
  const std::vector<std::string> lines = utf8::splitlines(text);
  std::string out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The first bare fence ends the block and anything the model wrote after it is ignored.
    // Without a closing fence the text runs to the end; a reply that is only one line gives an
    // empty text.
    if (utf8::strip(lines[i]) == "```") break;
    if (i > 1) out += '\n';
    out += lines[i];
  }
  return utf8::strip(out);
}

}  // namespace

// The default system prompt, used when the constructor gets none or an empty one. Of the fields it
// asks for, build_consolidated reads line, issue, suggestion and severity; the file path is taken
// from the group, so the model cannot move a finding to another file.
const std::string& synthesis_system_prompt() {
  static const std::string prompt =
      "You are Ilbra, the Praxo code-review consolidator.\n"
      "\n"
      "For each group below, produce ONE unified finding that synthesises all agent "
      "perspectives.\n"
      "Groups may contain findings on the same line (conflict groups) or on nearby lines "
      "(proximity groups).\n"
      "\n"
      "For same-line conflicts: synthesise into a single coherent finding that captures the "
      "highest-severity concern.\n"
      "For proximity groups: produce a unified finding summarising all concerns.\n"
      "\n"
      "Line selection rule:\n"
      "  • For N=1 (singleton): use that agent's line.\n"
      "  • For N=2: use the line only when BOTH agents agree; otherwise use the first\n"
      "    line of the group.\n"
      "  • For N≥3: use the line when ≥ N-1 agents agree on it; otherwise use the\n"
      "    first line of the group.\n"
      "  The consolidator deterministically enforces this rule after your output —\n"
      "  pick the line that matches it. A 1-1 tie at N=2 is not a majority.\n"
      "\n"
      "Return ONLY a JSON array. Each element must have these fields:\n"
      "  file        (string — copy from group)\n"
      "  line        (integer — the majority agent line, or the first line of the group if no "
      "majority)\n"
      "  issue       (string — synthesised issue prose, no agent names, no line references)\n"
      "  suggestion  (string — unified recommendation)\n"
      "  severity    (string — highest severity among group members: high/medium/low/info)\n"
      "\n"
      "No markdown, no explanation, just JSON array.\n";
  // The function-local static is built once, on first use, and the returned reference stays valid
  // until the program ends.
  return prompt;
}

// Reads a whole number of at least 1 from untyped JSON and gives the fallback for everything else,
// texts included. It serves both line numbers and counts of replaced lines, and it does not throw
// on a wrong type.
int64_t coerce_positive_int(const Json& value, int64_t fallback) {
  if (value.is_boolean()) return fallback;
  // The unsigned case must come before the integer one: is_number_integer is also true for
  // unsigned values, and reading one above INT64_MAX as int64_t would turn it negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u < 1) return fallback;
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) {
    const auto i = value.get<int64_t>();
    return i >= 1 ? i : fallback;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // A model may write a line as 12.0, which is taken as 12; 12.5, 0.0 and non-finite values give
    // the fallback.
    if (!std::isfinite(d) || d < 1 || std::trunc(d) != d) return fallback;
    // A line beyond 64 bits is no line of any file; it saturates rather than overflowing.
    return d >= 9.2233720368547758e18 ? INT64_MAX : static_cast<int64_t>(d);
  }
  return fallback;
}

// Makes near-JSON parseable by removing a comma that stands before a closing bracket: "[1, ]"
// becomes "[1]". Text inside strings is copied untouched, so prose that contains ",]" survives.
std::string drop_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // An escape is copied together with the character after it, so an escaped quote does not end
      // the string and an escaped backslash does not hide the quote that follows.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      // Looks past blanks without consuming them: if no closing bracket follows, the comma is kept
      // and the loop goes on with the blanks as usual.
      std::size_t j = i + 1;
      while (j < text.size() && is_json_space(text[j])) ++j;
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
        // The loop's own increment then lands on the bracket itself. In "[1, ]" the comma is at 2
        // and the bracket at 4, so i becomes 3 and the next round copies index 4.
        i = j - 1;  // drop the comma and the blanks; the bracket comes next
        continue;
      }
    }
    out += c;
  }
  return out;
}

// ---- the strategy
// --------------------------------------------------------------------------------

IlbraSingleShotStrategy::IlbraSingleShotStrategy(std::shared_ptr<conduit::Conduit> conduit,
                                                 std::optional<std::string> system_prompt,
                                                 std::optional<DiffByFile> diff_by_file,
                                                 std::optional<std::filesystem::path> repo_root,
                                                 std::optional<double> timeout_seconds)
    : client_(std::move(conduit)),
      system_prompt_(system_prompt && !system_prompt->empty() ? std::move(*system_prompt)
                                                              : synthesis_system_prompt()),
      diff_by_file_(diff_by_file ? std::move(*diff_by_file) : DiffByFile{}),
      repo_root_(root_or_cwd(repo_root)),
      timeout_seconds_(timeout_seconds && *timeout_seconds > 0 ? timeout_seconds : std::nullopt),
      peek_tool_(repo_root_, keys_of(diff_by_file_)),
      tools_(Json::array({praxo::core::tools::peek::PeekTool::tool_definition()})) {
  // The handler keeps a pointer to this object's own peek_tool_, so it is valid only while the
  // strategy stays alive at the same address. peek_tool_ is built from repo_root_ and
  // diff_by_file_, which therefore have to be declared before it in the class.
  const praxo::core::tools::peek::PeekTool* peek = &peek_tool_;
  tool_handlers_["peek"] = [peek](const Json& input) { return peek->call(input); };
}

// A failed conversation costs the model's wording, not the finding: whatever is thrown on the way
// is logged and the group is merged by rule.
ConsolidatedFinding IlbraSingleShotStrategy::synthesise(const SynthesisGroup& group) {
  try {
    return synthesise_via_ilbra(group);
  } catch (...) {
    Log::ilbra().exception(
        "IlbraSingleShotStrategy: Ilbra call failed for group at %s:%s — falling back to "
        "deterministic",
        group.file_path, models::line_range_text(group.line_range));
  }
  return deterministic_fallback(group);
}

// Runs the conversation for one group. Errors leave as exceptions for synthesise to log, while a
// reply that merely holds no usable object goes quietly to the fallback.
ConsolidatedFinding IlbraSingleShotStrategy::synthesise_via_ilbra(
    const SynthesisGroup& group) const {
  // Throwing here sends a missing client down the same logged path as a failed call.
  if (!client_) throw std::runtime_error("no synthesis client");
  const std::string user_text =
      std::string(kUserPreamble) + "\n\n" +
      praxo::support::dumps(build_group_payload(group), {.indent = 2, .ensure_ascii = false});
  // Json::array with one inner object makes a conversation of a single user message; the system
  // prompt travels in the options instead.
  const Json messages = Json::array({{{"role", "user"}, {"content", user_text}}});
  conduit::CompletionResult result;
  if (auto* tool_client = conduit::as_tool_conduit(*client_)) {
    // Each request is already bounded by the time-out; without a deadline a loop of tool turns
    // (and their retries) could still hold the review many times that long.
    std::optional<double> deadline;
    // The deadline is an absolute time on the steady clock, fixed once before the first turn, so
    // changes to the wall clock do not stretch or shorten it. The constructor has already turned a
    // time-out of zero or less into none, which leaves the loop without a deadline.
    if (timeout_seconds_) {
      deadline =
          praxo::support::steady_seconds(std::chrono::steady_clock::now()) + *timeout_seconds_;
    }
    result = tool_client->complete_with_tools(messages, tools_, tool_handlers_,
                                              {.max_tokens = 4096,
                                               .temperature = 0.2,
                                               .system = Json(system_prompt_),
                                               .agent_name = std::string(ILBRA),
                                               .deadline = deadline});
  } else {
    // A conduit without tool support gets the same messages and the same sampling options, only
    // without the peek tool.
    result = client_->complete(messages, {.max_tokens = 4096,
                                          .temperature = 0.2,
                                          .system = Json(system_prompt_),
                                          .agent_name = std::string(ILBRA)});
  }
  const std::vector<Json> parsed = parse_response(result.text);
  // Needed before front() below: malformed JSON, a reply that is no array and an array without
  // objects all arrive here as an empty vector.
  if (parsed.empty()) return deterministic_fallback(group);
  return build_consolidated(group, parsed.front());
}

// Wraps the group in an array of one, the shape the prompt speaks of. The only line sent is the
// group's first, which is why reply_line takes that one when the model names none.
Json IlbraSingleShotStrategy::build_group_payload(const SynthesisGroup& group) {
  Json findings = Json::array();
  for (const auto& f : group.findings) {
    findings.push_back({{"agent", f.agent_name},
                        {"severity", f.severity},
                        {"issue", f.issue},
                        {"suggestion", f.suggestion},
                        {"language", f.language}});
  }
  return Json::array({{{"file", group.file_path},
                       {"line", group.line_range.first},
                       {"group_type", group.group_type},
                       {"findings", std::move(findings)}}});
}

// Goes from raw reply to objects in a fixed order: strip, remove the fence, drop trailing commas,
// parse. Stripping comes first because the fence is only recognised at the very start of the text.
std::vector<Json> IlbraSingleShotStrategy::parse_response(const std::string& raw) {
  std::string text = utf8::strip(raw);
  if (text.starts_with("```")) text = unfence(text);
  Json value;
  try {
    value = praxo::support::parse_json(drop_trailing_commas(text));
  } catch (const praxo::support::JsonError&) {
    // Bad JSON is an expected kind of reply, so it is reported as no objects rather than as an
    // error.
    return {};
  }
  std::vector<Json> objects;
  if (!value.is_array()) return objects;
  for (auto& element : value) {
    // Stray elements are skipped: an array of "note" followed by an object yields just the object,
    // which then becomes the first entry.
    if (element.is_object()) objects.push_back(std::move(element));
  }
  return objects;
}

// Merges the model's reply with what the agents reported. Wording and severity come from the
// reply; path, confidence, category, snippet and attribution come from the group, whose findings
// must not be empty.
ConsolidatedFinding IlbraSingleShotStrategy::build_consolidated(const SynthesisGroup& group,
                                                                const Json& syn) {
  const AgentFinding& first = group.findings.front();
  // named stays empty for a refused line. With a group at 10 to 14 and a reply of 40, the
  // tentative line is 10, yet the check further down still knows that the model did not choose it.
  const std::optional<int64_t> named = reply_line(group, reply_value(syn, "line"));
  const int64_t tentative = named.value_or(group.line_range.first);
  const int64_t anchor = reconcile_anchor_line(group, tentative, group.file_path);
  // Each replacement keeps the anchor it was written for: the model's at the line it named, a
  // member's at its own line, each with its own count of replaced lines.
  std::optional<models::Lines> replacement;
  int64_t line_count = 1;
  if (const Json* raw = reply_value(syn, "code_replacement"); raw && !raw->is_null()) {
    replacement = praxo::core::roster::filter_code_replacement(*raw);
    // A replacement overwrites lines counted from its anchor, so it is dropped if the anchor
    // moved. If the model named 14 and the anchor is 10, its code would land four lines too early.
    if (!named || anchor != *named) replacement.reset();
    if (replacement) {
      const Json* count = reply_value(syn, "replacement_line_count");
      // Without a usable count, the replacement is taken to cover as many lines as it has itself:
      // three new lines replace three old ones.
      line_count = coerce_positive_int(count ? *count : Json(), std::ssize(*replacement));
    }
  }
  if (!replacement) {
    // Reached when the model offered no replacement or lost it above. Text and count are taken
    // from the same member, because a count from elsewhere would replace the wrong number of
    // lines.
    if (const AgentFinding* source = best_replacement_source(group, anchor)) {
      replacement = source->code_replacement;
      line_count = source->replacement_line_count;
    }
  }
  std::vector<Attribution> attribution;
  attribution.reserve(group.findings.size());
  // One entry per finding, in group order, so an agent with two findings in the group is listed
  // twice here.
  for (const auto& f : group.findings) attribution.emplace_back(f.agent_name, f.category);
  return ConsolidatedFinding({.file_path = group.file_path,
                              .line_number = anchor,
                              .severity = reply_severity(reply_value(syn, "severity")),
                              .issue = prose(reply_value(syn, "issue")),
                              .suggestion = prose(reply_value(syn, "suggestion")),
                              .confidence = highest_confidence(group),
                              .category = first.category,
                              .attribution = std::move(attribution),
                              .code_replacement = std::move(replacement),
                              .replacement_line_count = line_count,
                              .snippet = first.snippet,
                              .group_type = group.group_type});
}

// The merge without the model: it uses nothing but the group, so the same findings give the same
// result. It expects at least one finding.
ConsolidatedFinding IlbraSingleShotStrategy::deterministic_fallback(const SynthesisGroup& group) {
  const AgentFinding& first = group.findings.front();
  const AgentFinding* most_severe = &first;
  for (const auto& f : group.findings) {
    // A lower rank is more severe. The strict comparison keeps the earliest member among equals.
    if (severity_rank(f.severity) < severity_rank(most_severe->severity)) most_severe = &f;
  }
  std::vector<Attribution> attribution;
  std::set<std::string> noted;
  for (const auto& f : group.findings) {
    // insert reports whether the name is new, so each agent is credited once, with the category of
    // its first finding; unnamed findings are passed over.
    if (f.agent_name.empty() || !noted.insert(f.agent_name).second) continue;
    attribution.emplace_back(f.agent_name, f.category);
  }
  // Keeps the attribution from being empty when no member carries an agent name.
  if (attribution.empty()) attribution.emplace_back(std::string(ILBRA), first.category);
  // The group's first line is the starting point, and the replacement is looked up only after the
  // anchor is settled, since it must come from a member on that very line.
  const int64_t anchor = reconcile_anchor_line(group, group.line_range.first, group.file_path);
  const AgentFinding* source = best_replacement_source(group, anchor);
  return ConsolidatedFinding({.file_path = group.file_path,
                              .line_number = anchor,
                              .severity = most_severe->severity,
                              .issue = headed_lines(group, &AgentFinding::issue),
                              .suggestion = headed_lines(group, &AgentFinding::suggestion),
                              .confidence = highest_confidence(group),
                              .category = first.category,
                              .attribution = std::move(attribution),
                              .code_replacement = source ? source->code_replacement : std::nullopt,
                              .replacement_line_count = source ? source->replacement_line_count : 1,
                              .snippet = first.snippet,
                              .group_type = group.group_type});
}

}  // namespace praxo::comments::consolidator
