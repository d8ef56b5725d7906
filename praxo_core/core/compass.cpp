/*
 * Judges a diff against declared acceptance criteria with one model call and turns the free-form
 * reply into a DriftResult. Control runs from analyze through the two prompt builders to the
 * client, then into parse, which finds a JSON object in the text and reads its members leniently.
 * Unknown words fall back to the least favourable value, and a reply that grades the intent as
 * missing ends in the same not-applicable result as blank criteria. A Compass holds only its
 * client and settings, so analyze leaves no state behind in it.
 */
#include "praxo_core/core/compass.hpp"

#include <set>
#include <utility>

#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::compass {
namespace {

namespace sup = praxo::support;
namespace utf8 = praxo::support::utf8;
using sup::Json;

// closed_word lower-cases and trims the model's word before looking it up, so entries here must be
// lower-case without surrounding blanks or they could not match.
const std::set<std::string, std::less<>> ALLOWED_VERDICTS = {"aligned", "partial", "contradicts",
                                                             "unaddressed"};
const std::set<std::string, std::less<>> ALLOWED_GRADES = {"strong", "weak", "missing"};

// Serves two callers: analyze passes empty strings and gets the stock texts, while parse passes
// the model's own coaching and summary, which are kept when not empty. The grade is fixed to
// "missing" and per_ac left empty whatever the reply said, so no verdict can come with an na
// result.
DriftResult not_applicable(std::string coaching, std::string summary) {
  return DriftResult{
      .intent_present = false,
      .intent_quality = "missing",
      .intent_quality_coaching =
          coaching.empty() ? std::string(detail::NA_COACHING) : std::move(coaching),
      .per_ac = {},
      .summary = summary.empty() ? std::string(detail::NA_SUMMARY) : std::move(summary),
      .na = true,
  };
}

// na keeps its default of false here, which lets a caller tell an unreadable reply from absent
// intent; the error text is what marks this result.
DriftResult parse_error() {
  return DriftResult{.intent_present = false,
                     .intent_quality = "missing",
                     .summary = std::string(detail::PARSE_ERROR_SUMMARY),
                     .error = std::string(detail::PARSE_ERROR)};
}

// Free-text fields meant to hold strings: a string as it is, null as nothing, anything else as
// its JSON text.
std::string text_form(const Json* value) {
  // A null pointer is what member() gives for an absent key, so absent and JSON null read alike.
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return sup::dumps(*value);
}

// The pointer refers into the object itself, so it is valid only while that object lives and is
// not changed. The callers here pass values already checked to be objects.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A closed-set word: trimmed and lower-cased, or the fallback when it is not one of the set
// (a value that is not a string never is).
std::string closed_word(const Json* value, const std::set<std::string, std::less<>>& allowed,
                        const std::string& fallback) {
  if (value == nullptr || !value->is_string()) return fallback;
  // " Aligned " becomes "aligned" and is accepted; "mostly aligned" is not in the set and yields
  // the fallback.
  std::string word = utf8::lower(utf8::strip(value->get<std::string>()));
  return allowed.contains(word) ? word : fallback;
}

// The first truthy value among the members, in text form and trimmed; empty when none is.
std::string first_truthy_text(const Json& object, std::string_view first, std::string_view second) {
  for (auto key : {first, second}) {
    const Json* value = member(object, key);
    // The first truthy member decides, even if its text trims to nothing; the second key is not
    // looked at after that.
    if (value != nullptr && sup::truthy(*value)) return utf8::strip(text_form(value));
  }
  return {};
}

// Reads the verdict list without requiring it to be well formed: a missing verdict becomes
// "unaddressed", and a missing id or evidence an empty string. The order of the reply is kept.
std::vector<ACVerdict> read_per_ac(const Json* source) {
  std::vector<ACVerdict> out;
  // This test comes before the type check, so a falsy value gives an empty list and just a truthy
  // number or boolean reaches the throw.
  if (source == nullptr || !sup::truthy(*source)) return out;
  if (source->is_number() || source->is_boolean()) {
    throw std::invalid_argument("per_ac must be a list, got " + sup::type_name(*source));
  }
  if (!source->is_array()) return out;  // a string or an object holds no object elements
  for (const Json& item : *source) {
    // Elements that are not objects are dropped, so the result can be shorter than the list in the
    // reply.
    if (!item.is_object()) continue;
    out.push_back(ACVerdict{
        .ac_id = first_truthy_text(item, "ac_id", "id"),
        .verdict = closed_word(member(item, "verdict"), ALLOWED_VERDICTS, "unaddressed"),
        .evidence = utf8::strip(text_form(member(item, "evidence"))),
    });
  }
  return out;
}

// Turns a parse failure into "no object", which parse() reports as the parse-error result.
// Exceptions other than JsonError pass through.
std::optional<Json> decode_object(std::string_view candidate) {
  Json value;
  try {
    value = sup::parse_json(candidate);
  } catch (const sup::JsonError&) {
    return std::nullopt;
  }
  // Valid JSON that is an array or a scalar is refused too, because the readers look members up by
  // key.
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

// The key names and the closed words in this contract are the ones parse() and the two ALLOWED
// sets read. Change them together: a verdict added here alone would be read as "unaddressed", and
// a renamed grade as "missing".
const std::string_view DRIFT_SYSTEM_PROMPT =
    R"(You are an Intent-Drift auditor. You judge whether a code change does what its declared intent says it should do, and you grade the quality of that declared intent. These are two coupled outputs from a single read of the diff and the declared acceptance criteria ("ACs").

You are language-agnostic. The diff carries its own language: do not assume one, and do not invent language-specific expectations that the diff does not show.

## What you are given

- A set of declared acceptance criteria: the intent. It may be strong and testable, vague, or entirely absent.
- A unified diff: the actual change.

## Step 1: grade the Intent Quality

Grade the declared intent on whether it is present, specific and testable:

- "strong": intent is present and every criterion is concrete and testable; a reviewer could decide objectively whether the code meets it.
- "weak": intent is present but vague, unmeasurable or open to interpretation.
- "missing": there is no usable declared intent, or none that states a verifiable expectation about the change.

For "weak" or "missing", give short, specific coaching on what a testable criterion would have looked like for this change, based on what the diff actually does. Do not invent unrelated requirements.

## Step 2: per-AC Drift verdicts (only when intent clears the bar)

Assess drift only when the grade is "strong" or "weak". For each declared criterion decide one verdict, from evidence visible in the diff only:

- "aligned": the change implements what the criterion asks for.
- "partial": the change addresses the criterion but leaves a meaningful gap.
- "contradicts": the change does the opposite of the criterion or violates it.
- "unaddressed": the change does not touch the criterion at all.

Cite file and line evidence from the diff for every verdict. When the diff shows no evidence, the verdict is "unaddressed", never a guess.

## The honesty rule (do not fabricate a pass)

When the grade is "missing", emit no "aligned" verdict and do not claim that the change satisfies any criterion. Set "intent_present" to false, grade "missing", return an empty "per_ac" list, and say plainly in "summary" that alignment cannot be assessed without declared intent. Reporting this honest not-applicable answer is correct; inventing a pass is the worst possible failure.

Do not inflate a "weak" intent into a confident "aligned" because the code looks reasonable. A criterion too vague to verify gets "partial", with a word on what evidence a stronger criterion would have allowed you to check.

## Output contract (return ONLY this JSON object, no prose outside it)

```json
{
  "intent_present": true,
  "intent_quality": "strong | weak | missing",
  "intent_quality_coaching": "specific coaching when weak/missing, else empty string",
  "per_ac": [
    {
      "ac_id": "AC1",
      "verdict": "aligned | partial | contradicts | unaddressed",
      "evidence": "file and line evidence from the diff"
    }
  ],
  "summary": "one or two sentences on overall drift and intent quality"
}
```

Rules for the JSON:
- Return exactly one JSON object and nothing else.
- "per_ac" has one entry per declared criterion, in order, keyed by the criterion identifier you were given; it is an empty list when the intent is "missing".
- "verdict" is one of "aligned", "partial", "contradicts" or "unaddressed" only.
- Do not add keys beyond the contract.
)";

std::optional<Json> detail::extract_json(std::string_view raw_text) {
  if (utf8::strip(raw_text).empty()) return std::nullopt;
  // The lazy match still takes nested objects whole, since the closing brace must be followed by
  // the closing fence. For a fenced {"a":{"b":1}} the first brace after 1 is followed by another
  // brace, so the match grows to the outer one.
  static const sup::Regex kFence(R"(```(?:json)?\s*(\{.*?\})\s*```)", {.dotall = true});
  // Once a fenced block matches, it alone decides: if its content does not parse, the outermost
  // braces are not tried.
  if (auto fenced = kFence.search(raw_text)) return decode_object(fenced->group(1));
  // Without a fence, prose around the object is cut away. In 'Result: {"a":1} done' first is 8 and
  // last is 14, so the 7 characters from index 8 are parsed.
  const auto first = raw_text.find('{');
  const auto last = raw_text.rfind('}');
  // The order test catches text such as "} {", where the length computed below would otherwise
  // wrap around as an unsigned value.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return std::nullopt;
  }
  return decode_object(raw_text.substr(first, last - first + 1));
}

Compass::Compass(std::shared_ptr<conduit::Conduit> client, CompassOptions options)
    : client_(std::move(client)),
      prompt_(options.prompt && !options.prompt->empty() ? *options.prompt
                                                         : std::string(DRIFT_SYSTEM_PROMPT)),
      max_tokens_(options.max_tokens),
      temperature_(options.temperature) {}

DriftResult Compass::analyze(const std::vector<models::FileChange>& changes,
                             std::string_view acceptance_criteria) const {
  const std::string criteria = utf8::strip(acceptance_criteria);
  // Blank criteria end the pass before any prompt is built, so no tokens are spent and the client
  // is not touched.
  if (criteria.empty()) return not_applicable({}, {});
  const std::string prompt = build_user_prompt(assemble_diff(changes), criteria);
  const Json messages = Json::array({Json{{"role", "user"}, {"content", prompt}}});
  const conduit::CompletionResult result =
      client_->complete(messages, {.max_tokens = max_tokens_,
                                   .temperature = temperature_,
                                   .system = Json(prompt_),
                                   .agent_name = std::string(detail::DRIFT_AGENT_NAME)});
  return parse(result.text);
}

// Joins the diffs in the order given, with a blank line between files and none at the end. Diffs
// "X" and "Y" of a.py and b.py give "--- File: a.py ---\nX\n\n--- File: b.py ---\nY"; an empty
// list gives an empty string.
std::string Compass::assemble_diff(const std::vector<models::FileChange>& changes) {
  std::string out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) out += "\n\n";
    const auto& change = changes[i];
    out += "--- File: ";
    out += change.file_path.empty() ? "(unknown file)" : change.file_path;
    out += " ---\n";
    out += change.diff;
  }
  return out;
}

// Both texts go in as they are. analyze() trims the criteria first, so a caller that wants the
// same bytes has to trim them as well.
std::string Compass::build_user_prompt(std::string_view diff_text,
                                       std::string_view acceptance_criteria) {
  std::string out = "Declared acceptance criteria:\n";
  out += acceptance_criteria;
  out += "\n\nUnified diff under review:\n```diff\n";
  out += diff_text;
  out += "\n```\n";
  return out;
}

DriftResult Compass::parse(std::string_view raw_text) {
  const auto reply = detail::extract_json(raw_text);
  if (!reply) return parse_error();
  const std::string grade =
      closed_word(member(*reply, "intent_quality"), ALLOWED_GRADES, "missing");
  const Json* present = member(*reply, "intent_present");
  // When the reply leaves intent_present out, the grade stands in for it: "strong" or "weak" means
  // present, while "missing", also the fallback for an unknown grade, means absent.
  const bool intent_present = present != nullptr ? sup::truthy(*present) : grade != "missing";
  std::string coaching = first_truthy_text(*reply, "intent_quality_coaching", "coaching");
  std::string summary = utf8::strip(text_form(member(*reply, "summary")));
  // Either signal is enough, so a "strong" grade beside intent_present false still ends as not
  // applicable. per_ac is not read on this path, so a malformed one cannot throw here.
  if (grade == "missing" || !intent_present) {
    return not_applicable(std::move(coaching), std::move(summary));
  }
  return DriftResult{.intent_present = true,
                     .intent_quality = grade,
                     .intent_quality_coaching = std::move(coaching),
                     .per_ac = read_per_ac(member(*reply, "per_ac")),
                     .summary = std::move(summary)};
}

}  // namespace praxo::core::compass
