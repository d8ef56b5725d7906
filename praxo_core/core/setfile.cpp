/*
 * Builds a Tuning from a YAML project file, the process environment and the caller's overrides,
 * and checks the result. Both public loaders end in load_from, or in load_without_file when there
 * is no file. load_from starts with the environment's values, lets the section readers write over
 * them, then applies the operator's variables and the overrides again on top. The steps that
 * depend on the final provider, model and addresses come last, so the order of calls matters.
 * Malformed input throws std::invalid_argument at the first problem, whereas validate_config is a
 * separate call that gathers range problems into a list.
 */
#include "praxo_core/core/setfile.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "praxo_core/core/catalog.hpp"
#include "praxo_core/core/venues.hpp"
#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"
#include "praxo_core/support/yaml.hpp"

namespace praxo::core::setfile {

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
namespace cat = praxo::core::catalog;
namespace tn = praxo::core::tuning;
namespace vn = praxo::core::venues;

// One load: the file's path as the caller named it, for messages.
struct Reader {
  // Also the path that gets opened when `text` is unset. Reader is built by position (path, then
  // text), so the order of these two fields matters.
  std::string config_path;
  // The file's text when the caller read it elsewhere (config_path then only names it).
  std::optional<std::string> text{};

  // Being noreturn, it lets the converters below end in a call to fail() without a return value.
  [[noreturn]] void fail(const std::string& rest) const {
    throw std::invalid_argument(config_path + ": " + rest);
  }

  // A section of `parent`: absent, null or false-like values are an empty mapping.
  Json section(const Json& parent, const std::string& key, const std::string& where) const {
    // The truth test comes before the type test, so a false-like value of the wrong type passes as
    // an empty section instead of failing.
    if (!parent.contains(key) || !sup::truthy(parent.at(key))) return Json::object();
    const Json& value = parent.at(key);
    if (!value.is_object()) {
      fail(where + " must be a mapping, got " + sup::type_name(value) + ".");
    }
    // Returned as a copy, so the caller's section does not depend on the lifetime of `parent`.
    return value;
  }

  // The converters share one contract: return the converted value or throw, with `where` being the
  // dotted key path shown in the message. They do not check ranges.
  int64_t integer(const Json& value, const std::string& where) const;
  bool flag(const Json& value, const std::string& where) const;
  double number(const Json& value, const std::string& where) const;
  std::vector<std::string> text_list(const Json& value, const std::string& where) const;
};

// False for anything that is not a mapping, so callers can probe without a type test. A key
// present with a null value still counts as there; callers that treat null as unset must test for
// it themselves.
bool has(const Json& mapping, const std::string& key) {
  return mapping.is_object() && mapping.contains(key);
}

// Takes the whole text or nothing: " +1.5 " gives 1.5, "-1e3" gives -1000, and "1.5x" or an empty
// text gives nullopt.
std::optional<double> parse_decimal_number(std::string_view raw) {
  std::string text = sup::utf8::strip(raw);
  bool negative = false;
  // from_chars accepts no leading plus, so the sign is cut off here and applied again at the
  // return.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  // One sign only: from_chars would take a second minus ("--1") as part of the number.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return std::nullopt;
  const std::string lowered = sup::utf8::lower(text);
  double value = 0.0;
  // The words for infinity and NaN are matched before the character filter below, which would
  // refuse their letters.
  if (lowered == "inf" || lowered == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (lowered == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Restricts what from_chars may see, since on its own it would also accept forms such as
    // "nan(1)".
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
      return std::nullopt;
    }
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping early means trailing text: "1.2.3" is read as 1.2 with ".3" left over, and is
    // refused. A value too large for a double, such as "1e999", sets ec and is refused too.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  }
  return negative ? -value : value;
}

// Booleans become 1 or 0, floats lose their fraction toward zero (2.9 gives 2, -2.9 gives -2), and
// text must parse as a decimal integer. Whatever matches none of these, null included, reaches the
// failure at the end.
int64_t Reader::integer(const Json& value, const std::string& where) const {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // An unsigned number counts as an integer too; above 2^63-1 it would wrap negative.
  if (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX) {
    fail(where + " must be an integer within 64 bits, got " + sup::repr_of(value) + ".");
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    // The upper bound is strict because 2^63 itself does not fit in int64_t, while -2^63 does. The
    // test must precede the cast, which is undefined for a value out of range.
    if (truncated >= -0x1p63 && truncated < 0x1p63) return static_cast<int64_t>(truncated);
    // NaN and infinity skip this message and fall through to the general one, as they are not
    // integers of any size.
    if (std::isfinite(truncated)) {
      fail(where + " must be an integer within 64 bits, got " + sup::repr_of(value) + ".");
    }
  }
  if (value.is_string()) {
    if (auto parsed = tn::detail::parse_decimal_int(value.get<std::string>())) return *parsed;
  }
  fail(where + " must be an integer, got " + sup::repr_of(value) + ".");
}

// A switch is true or false: the text "false" is true to a truth test, and a number or a
// list says nothing a reader can trust. Null (the key written without a value) is off.
bool Reader::flag(const Json& value, const std::string& where) const {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  fail(where + " must be true or false, got " + sup::repr_of(value) + ".");
}

// Integers are widened to double, booleans count as 1 or 0, and text may also spell infinity or
// NaN, so a caller must not assume a finite result.
double Reader::number(const Json& value, const std::string& where) const {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto parsed = parse_decimal_number(value.get<std::string>())) return *parsed;
  }
  fail(where + " must be a number, got " + sup::repr_of(value) + ".");
}

// A list of texts: false-like values are empty, elements take their text form.
std::vector<std::string> Reader::text_list(const Json& value, const std::string& where) const {
  if (!sup::truthy(value)) return {};
  // A lone text such as "*.md" is refused here rather than taken as a list of one.
  if (!value.is_array()) fail(where + " must be a list, got " + sup::type_name(value) + ".");
  std::vector<std::string> out;
  for (const Json& element : value) out.push_back(sup::str_of(element));
  return out;
}

// A project file comes from the pull request under review: the variable it names is sent as a
// credential, so it may only name a key variable, never any other secret of the job.
void check_key_variable(const Reader& r, const Tuning& config) {
  // Reads the name from `config`, so it must run after read_ai has copied it there. An empty name
  // leaves nothing to check.
  if (config.api_key_env.empty() || tn::is_key_variable_name(config.api_key_env)) return;
  r.fail("ai.api_key_env names " + sup::repr_of(Json(config.api_key_env)) +
         ", which is not an API-key variable. A project file may name only ANTHROPIC_API_KEY, "
         "AZURE_OPENAI_API_KEY, OPENAI_API_KEY, OPENROUTER_API_KEY, PRAXO_API_KEY or a variable "
         "whose name ends in _API_KEY; set PRAXO_API_KEY_ENV to use another one.");
}

void read_ai(const Reader& r, const Json& doc, Tuning& config) {
  const Json ai = r.section(doc, "ai", "ai");
  // For these keys the YAML name and the Tuning field name are the same text, which is why `key`
  // is passed twice. A key whose two names differ needs its own set_if call, like the azure ones
  // below.
  for (const char* key : {"provider", "model", "synthesis_model", "api_key_env", "base_url"}) {
    detail::set_if(config, key, ai, key);
  }
  // set_if ignores a null, which leaves the earlier name in place. That name did not come from the
  // file, so the check is skipped for it.
  if (has(ai, "api_key_env") && !ai.at("api_key_env").is_null()) check_key_variable(r, config);
  // There is no null test for the numeric keys: `temperature:` written without a value reaches
  // number() and fails, whereas the text keys above ignore it.
  if (has(ai, "temperature")) config.ai_temp = r.number(ai.at("temperature"), "ai.temperature");
  if (has(ai, "max_tokens")) config.ai_max_tokens = r.integer(ai.at("max_tokens"), "ai.max_tokens");
  const Json azure = r.section(ai, "azure", "ai.azure");
  detail::set_if(config, "azure_endpoint", azure, "endpoint");
  detail::set_if(config, "azure_deployment", azure, "deployment");
  detail::set_if(config, "azure_api_version", azure, "api_version");
}

// Returns whether the section names agent_timeout_seconds.
bool read_review(const Reader& r, const Json& doc, Tuning& config) {
  const Json review = r.section(doc, "review", "review");
  // A key that is absent keeps the value `config` came with. Limits such as the hard caps are not
  // applied here but in validate_config.
  if (has(review, "max_diff_lines")) {
    config.max_diff_lines = r.integer(review.at("max_diff_lines"), "review.max_diff_lines");
  }
  if (has(review, "max_file_bytes")) {
    config.max_file_bytes = r.integer(review.at("max_file_bytes"), "review.max_file_bytes");
  }
  if (has(review, "max_diff_bytes")) {
    config.max_diff_bytes = r.integer(review.at("max_diff_bytes"), "review.max_diff_bytes");
  }
  if (has(review, "min_confidence")) {
    config.min_confidence = r.integer(review.at("min_confidence"), "review.min_confidence");
    // One YAML key feeds both fields, so they agree whenever the file sets it.
    config.ai_confidence = config.min_confidence;
  }
  // The number alone cannot show whether the file chose it, so its presence is reported to
  // load_from, which otherwise puts the surface's timeout in its place.
  const bool has_timeout = has(review, "agent_timeout_seconds");
  if (has_timeout) {
    config.agent_timeout_seconds =
        r.integer(review.at("agent_timeout_seconds"), "review.agent_timeout_seconds");
  }
  if (has(review, "max_parallel_agents")) {
    config.max_parallel_agents =
        r.integer(review.at("max_parallel_agents"), "review.max_parallel_agents");
  }
  if (has(review, "retry_on_rate_limit")) {
    config.retry_on_rate_limit =
        r.flag(review.at("retry_on_rate_limit"), "review.retry_on_rate_limit");
  }
  if (has(review, "retry_on_schema_fail")) {
    config.retry_on_schema_fail =
        r.flag(review.at("retry_on_schema_fail"), "review.retry_on_schema_fail");
  }
  if (has(review, "ignore_patterns")) {
    config.ignore_patterns = r.text_list(review.at("ignore_patterns"), "review.ignore_patterns");
  }
  // Unlike a section read through Reader::section, a value that is not a mapping is passed over
  // here without an error.
  if (has(review, "venues") && review.at("venues").is_object()) {
    // The new list replaces the earlier one instead of merging with it: a file that names only
    // `ci` leaves `ci` as the sole entry.
    tn::SurfaceTimeouts venues;
    for (const auto& [surface, seconds] : review.at("venues").items()) {
      // A surface name that known_keys() does not list is still stored; collect_unknown merely
      // reports it.
      venues.emplace_back(surface, r.integer(seconds, "review.venues." + surface));
    }
    config.venues = std::move(venues);
  }
  return has_timeout;
}

void read_sieve(const Reader& r, const Json& doc, Tuning& config) {
  const Json sieve = r.section(doc, "sieve", "sieve");
  // A key written with a false-like value is not the same as an absent one: it replaces the
  // earlier list with an empty one. The two pattern lists below behave alike.
  if (has(sieve, "disable"))
    config.disabled_sieve = r.text_list(sieve.at("disable"), "sieve.disable");
  if (has(sieve, "low_confidence_threshold")) {
    config.noise_filter_confidence_threshold =
        r.number(sieve.at("low_confidence_threshold"), "sieve.low_confidence_threshold");
  }
  if (has(sieve, "allowed_patterns")) {
    // validate_patterns does not see the Reader, so the path is handed over for its messages.
    config.allowed_patterns =
        detail::validate_patterns(sieve.at("allowed_patterns"), "allowed_patterns", r.config_path);
  }
  if (has(sieve, "disallowed_patterns")) {
    config.disallowed_patterns = detail::validate_patterns(sieve.at("disallowed_patterns"),
                                                           "disallowed_patterns", r.config_path);
  }
}

void read_rating(const Reader& r, const Json& doc, Tuning& config) {
  const Json rating = r.section(doc, "rating", "rating");
  if (rating.empty()) return;
  const Json weights = r.section(rating, "weights", "rating.weights");
  // Starting from a copy keeps the weights the file does not name: a file with only `high: 5`
  // changes that entry and leaves the others as they were.
  auto updated = config.rating_weights;
  for (const char* severity : {"high", "medium", "low", "info"}) {
    if (has(weights, severity)) {
      updated[severity] = r.number(weights.at(severity), std::string("rating.weights.") + severity);
    }
  }
  // The floor lives in the same map as the severity weights, under its own key.
  if (has(rating, "floor")) updated["floor"] = r.number(rating.at("floor"), "rating.floor");
  config.rating_weights = std::move(updated);
}

void read_consolidation(const Reader& r, const Json& doc, Tuning& config) {
  const Json section = r.section(doc, "consolidation", "consolidation");
  if (has(section, "proximity_lines")) {
    const int64_t lines = r.integer(section.at("proximity_lines"), "consolidation.proximity_lines");
    // Both bounds in this function are enforced on the spot because validate_config does not look
    // at these two fields. Zero lines is allowed; a group needs room for at least one.
    if (lines < 0)
      r.fail("consolidation.proximity_lines must be ≥ 0, got " + std::to_string(lines));
    config.consolidation_proximity_lines = lines;
  }
  if (has(section, "max_group_size")) {
    const int64_t size = r.integer(section.at("max_group_size"), "consolidation.max_group_size");
    if (size < 1) r.fail("consolidation.max_group_size must be ≥ 1, got " + std::to_string(size));
    config.consolidation_max_group_size = size;
  }
}

// A level that is absent or not a mapping ends the walk without an error, so the earlier gate
// value stays. It needs no Reader because it reports nothing.
void read_signals(const Json& doc, Tuning& config) {
  if (!has(doc, "signals") || !doc.at("signals").is_object()) return;
  const Json& signals = doc.at("signals");
  if (!has(signals, "drift") || !signals.at("drift").is_object()) return;
  const Json& drift = signals.at("drift");
  if (!has(drift, "gate") || !drift.at("gate").is_object()) return;
  const Json& gate = drift.at("gate");
  // The raw value is stored whatever its type, null included. validate_config is where text,
  // booleans and numbers outside 0.0 to 1.0 are reported.
  if (has(gate, "max_drift_score")) config.turnstile_max_score = gate.at("max_drift_score");
}

void read_agents_and_features(const Reader& r, const Json& doc, Tuning& config) {
  const Json agents = r.section(doc, "agents", "agents");
  detail::set_if(config, "agents_team", agents, "team");
  detail::set_if(config, "custom_agents_dir", agents, "custom_agents_dir");
  const Json features = r.section(doc, "features", "features");
  // A feature key written without a value turns the feature off, because flag() reads null as
  // false; the set_if calls above would leave their field unchanged.
  if (has(features, "preserve_comment_threads")) {
    config.preserve_comment_threads =
        r.flag(features.at("preserve_comment_threads"), "features.preserve_comment_threads");
  }
  if (has(features, "show_reviewed_files")) {
    config.show_reviewed_files =
        r.flag(features.at("show_reviewed_files"), "features.show_reviewed_files");
  }
}

void read_file_type_routing(const Reader& r, const Json& doc, Tuning& config) {
  const Json section = r.section(doc, "file_type_routing", "file_type_routing");
  // An empty section keeps the earlier routing, but a section with other content and no `rules`,
  // or with false-like `rules`, goes on with an empty list and clears it.
  if (section.empty()) return;
  Json rules = has(section, "rules") ? section.at("rules") : Json::array();
  if (!sup::truthy(rules)) rules = Json::array();
  // A non-empty value that is not a list is passed over, and the earlier routing stays.
  if (!rules.is_array()) return;
  std::vector<tn::FileTypeRule> parsed;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string where = "file_type_routing.rules[" + std::to_string(i) + "]";
    const Json& rule = rules[i];
    if (!rule.is_object()) r.fail(where + " must be a mapping.");
    // A rule may leave out either list, which then counts as empty. Writing the key with a null
    // value is an error, since null is not a list.
    const Json extensions = rule.contains("extensions") ? rule.at("extensions") : Json::array();
    const Json reviewers = rule.contains("reviewers") ? rule.at("reviewers") : Json::array();
    if (!extensions.is_array()) r.fail(where + ".extensions must be a list.");
    if (!reviewers.is_array()) r.fail(where + ".reviewers must be a list.");
    tn::FileTypeRule out;
    for (const Json& e : extensions) out.extensions.push_back(sup::str_of(e));
    for (const Json& name : reviewers) out.reviewers.push_back(sup::str_of(name));
    parsed.push_back(std::move(out));
  }
  config.file_type_routing = std::move(parsed);
}

void read_output(const Reader& r, const Json& doc, Tuning& config) {
  const Json output = r.section(doc, "output", "output");
  detail::set_if(config, "output_format", output, "format");
  if (has(output, "comment_style") && !output.at("comment_style").is_null()) {
    const Json& style = output.at("comment_style");
    // The comparison is made on the Json value, so a number or a list fails it as well. That
    // guarantees the get<std::string>() below meets a string.
    if (style != "per-issue" && style != "summary") {
      throw std::invalid_argument("output.comment_style must be 'per-issue' or 'summary', got " +
                                  sup::repr_of(style) + ".");
    }
    config.comment_style = style.get<std::string>();
  }
  detail::set_if(config, "output_file", output, "file");
}

void check_version(const Json& doc) {
  // A file whose content is false-like arrives as an empty mapping from read_document and is
  // refused here, because the version is mandatory.
  if (!has(doc, "version") || doc.at("version").is_null()) {
    throw std::invalid_argument(
        ".praxo.yml: missing required field 'version'. Add  version: \"1\"  at the top of the "
        "file.");
  }
  const Json& version = doc.at("version");
  // Comparing text forms lets an unquoted 1 pass as well as the quoted "1".
  if (sup::str_of(version) != "1") {
    throw std::invalid_argument(".praxo.yml: unsupported version " + sup::repr_of(version) +
                                ". Only version \"1\" is supported.");
  }
}

// Text supplied by the caller and a file read from disk obey the same size limit; a text of
// exactly that size passes. `key_kinds` is filled beside the document and is needed again when the
// model registry is merged.
Json read_document(const Reader& r, sup::YamlKeyKinds& key_kinds) {
  // The file comes with the pull request: a link to /dev/zero or a FIFO must fail, not hang.
  if (r.text && r.text->size() > MAX_CONFIG_FILE_BYTES) {
    r.fail("larger than " + std::to_string(MAX_CONFIG_FILE_BYTES) + " bytes");
  }
  Json doc = sup::load_yaml(
      r.text ? *r.text : sup::read_regular_file(r.config_path, MAX_CONFIG_FILE_BYTES), &key_kinds);
  // Must come before the mapping test, or a document with no content would be refused for its
  // type.
  if (!sup::truthy(doc)) return Json::object();
  if (!doc.is_object()) r.fail("the top level must be a mapping, got " + sup::type_name(doc) + ".");
  return doc;
}

// The keys the system reads, by section path ("" is the top level); a section's own key is
// listed in its parent. `models` holds model ids, which the catalog gate checks.
const std::map<std::string, std::vector<std::string>>& known_keys() {
  // A key that a read_* function learns to read must also be added here, or users are told it is
  // ignored while it takes effect. The table is built once, so iterators from separate calls of
  // known_keys() can be compared. The map's sorted order puts the top level first.
  static const std::map<std::string, std::vector<std::string>> table{
      {"",
       {"version", "language", "ai", "models", "review", "agents", "file_type_routing", "sieve",
        "consolidation", "rating", "features", "output", "signals"}},
      {"ai",
       {"provider", "model", "synthesis_model", "api_key_env", "base_url", "temperature",
        "max_tokens", "azure"}},
      {"ai.azure", {"endpoint", "deployment", "api_version"}},
      {"review",
       {"max_diff_lines", "max_file_bytes", "max_diff_bytes", "min_confidence",
        "agent_timeout_seconds", "max_parallel_agents", "retry_on_rate_limit",
        "retry_on_schema_fail", "ignore_patterns", "venues"}},
      {"review.venues", {"cli", "ci", "/praxo-local"}},
      {"agents", {"team", "custom_agents_dir"}},
      {"file_type_routing", {"rules"}},
      {"sieve", {"disable", "low_confidence_threshold", "allowed_patterns", "disallowed_patterns"}},
      {"consolidation", {"proximity_lines", "max_group_size"}},
      {"rating", {"weights", "floor"}},
      {"rating.weights", {"high", "medium", "low", "info"}},
      {"features", {"preserve_comment_threads", "show_reviewed_files"}},
      {"output", {"comment_style", "format", "file"}},
      {"signals", {"drift"}},
      {"signals.drift", {"gate"}},
      {"signals.drift.gate", {"max_drift_score"}},
  };
  return table;
}

// Levenshtein distance over bytes, keeping a single row of the table: "agnt" to "agent" is 1,
// "modle" to "model" is 2. A character of several bytes can count as more than one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // After pass i, row[j] is the distance between the first i bytes of `a` and the first j bytes of
  // `b`. The starting row is for an empty `a`, where j insertions are needed.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j - 1, which the update of row[j - 1] has already
    // overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of a deletion, an insertion, and a substitution that costs nothing when the
      // bytes are equal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Yields the same dotted form that known_keys() uses for its sections, "ai" and "azure" giving
// "ai.azure", so collect_unknown can look up its result directly.
std::string joined(const std::string& section, const std::string& key) {
  return section.empty() ? key : section + "." + key;
}

// The known key whose name is nearest `key` (a misspelling, or a key put in the wrong
// section); the one in `section` wins a tie. None when every known name is far from it.
std::optional<std::string> nearest_known_key(const std::string& section, const std::string& key) {
  std::optional<std::string> best;
  // The tolerance grows with the key's length. For 5 bytes this is max(2, 1) + 1 = 3, so a name
  // from another section must be within 2 edits; for 12 bytes it is max(2, 4) + 1 = 5, so within
  // 4.
  std::size_t best_distance = std::max<std::size_t>(2, key.size() / 3) + 1;
  bool best_here = false;
  for (const auto& [where, names] : known_keys()) {
    for (const std::string& name : names) {
      const std::size_t distance = edit_distance(key, name);
      const bool here = where == section;
      // Example: `modle` under `ai` is 2 edits from both the top-level `models` and `ai.model`.
      // `models` is met first, then `ai.model` takes the tie because it is in the key's own
      // section.
      if (distance < best_distance || (distance == best_distance && here && !best_here)) {
        best = joined(where, name);
        best_distance = distance;
        best_here = here;
      }
    }
  }
  return best;
}

// Walks the document and the table side by side, appending one message per unknown key. It never
// throws for an unknown key and does not clear `out`.
void collect_unknown(const Json& mapping, const std::string& section,
                     std::vector<std::string>& out) {
  const auto known = known_keys().find(section);
  // Ends the descent at plain values and at sections the table does not list. `models` is such a
  // section, so model ids are not reported as unknown keys.
  if (known == known_keys().end() || !mapping.is_object()) return;
  for (const auto& [key, value] : mapping.items()) {
    const auto& names = known->second;
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      // A correctly spelled key in the wrong place has distance 0 to its proper home: `provider`
      // under `review` leads to "did you mean ai.provider?".
      const auto nearest = nearest_known_key(section, key);
      out.push_back("unknown key " + joined(section, key) + " is ignored" +
                    (nearest ? " (did you mean " + *nearest + "?)" : ""));
      // The children of an unknown key are not visited, so a whole misplaced block gives a single
      // message.
      continue;
    }
    collect_unknown(value, joined(section, key), out);
  }
}

// A field that is present with a null value counts as named.
bool names_field(const std::optional<Json>& overrides, const char* field) {
  return overrides && overrides->is_object() && overrides->contains(field);
}

// Unset, null and an empty mapping all mean there are no overrides; any other type throws. Callers
// test this before apply_overrides, which relies on getting a mapping.
bool non_empty(const std::optional<Json>& overrides) {
  if (!overrides || overrides->is_null()) return false;
  if (!overrides->is_object()) throw std::invalid_argument("overrides must be a mapping");
  return !overrides->empty();
}

// Overwrites the timeout unconditionally, so callers first make sure nobody set one explicitly. It
// reads config.venues and therefore must follow read_review when there is a file.
void apply_surface_timeout(Tuning& config) {
  config.agent_timeout_seconds = vn::resolve_surface_timeout(config.venues, vn::detect_surface());
}

// The environment's key belongs to the provider the environment named; when the file or the
// overrides chose another provider, that key must not be sent there. A key given explicitly in
// the overrides stays.
void rekey_for_final_provider(Tuning& config, const std::string& env_provider,
                              const std::optional<Json>& overrides) {
  // Needs the final provider. If the environment gave openai and the final choice is anthropic,
  // the key is looked up afresh for anthropic; with the provider unchanged the present key stays.
  if (names_field(overrides, "api_key") || config.provider == env_provider) return;
  config.api_key = tn::env_api_key_for(config.provider);
}

// The addresses a project file may name, each with the providers that send their key to it and
// the operator's own variable for it.
struct KeyedAddress {
  // Doubles as the lookup key into the map from file_addresses, so the spelling must be the same
  // in both places or the row is skipped.
  const char* where;
  // The Tuning field name, under which the overrides would replace this address.
  const char* field_name;
  // A pointer to the member, so that one loop can read the same setting from both the final and
  // the environment's Tuning.
  std::string Tuning::*field;
  std::set<std::string> providers;
  const char* operator_variable;
};

const std::vector<KeyedAddress>& keyed_addresses() {
  // A further address that receives a key needs a row here and a matching take() call in
  // file_addresses.
  static const std::vector<KeyedAddress> table{
      {"ai.base_url", "base_url", &Tuning::base_url, {"openai", "custom"}, "PRAXO_BASE_URL"},
      {"ai.azure.endpoint",
       "azure_endpoint",
       &Tuning::azure_endpoint,
       {"azure"},
       "PRAXO_AZURE_ENDPOINT"},
  };
  return table;
}

// The form used for comparing addresses: surrounding blanks and trailing slashes are dropped, so
// "host/v1/" equals "host/v1". Everything else, letter case included, must match exactly.
std::string address_key(std::string_view address) {
  std::string text = sup::utf8::strip(address);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The addresses the operator allows a project file to name: the environment's own address for
// the setting, and every entry of ALLOWED_BASE_URLS_ENV (separated by commas or blanks).
bool operator_allows(const std::string& address, const std::string& env_address) {
  const std::string wanted = address_key(address);
  // The emptiness test keeps an unset environment address from matching an address that trims down
  // to nothing, such as a lone slash.
  if (!env_address.empty() && address_key(env_address) == wanted) return true;
  const std::string list = sup::env_or(ALLOWED_BASE_URLS_ENV, "");
  std::size_t pos = 0;
  while (pos < list.size()) {
    // At the last entry find_first_of returns npos, which min() turns into the end of the list.
    const std::size_t end = std::min(list.find_first_of(", \t\n", pos), list.size());
    // Adjacent separators yield empty pieces, which are skipped: in "a, b" the positions give "a",
    // then nothing between the comma and the blank, then "b".
    if (end > pos && address_key(list.substr(pos, end - pos)) == wanted) return true;
    pos = end + 1;
  }
  return false;
}

// A project file comes from the pull request under review: an address it names receives the
// operator's API key only when the operator allows that address. Addresses from the environment
// or the front end's overrides are the operator's own.
void check_keyed_addresses(const Reader& r, const Tuning& config, const Tuning& from_env,
                           const std::map<std::string, std::string>& named_by_file,
                           const std::optional<Json>& overrides) {
  for (const KeyedAddress& a : keyed_addresses()) {
    const auto named = named_by_file.find(a.where);
    // Only addresses that the file named and that the final provider uses matter: a base_url in
    // the file is not checked when the provider is azure.
    if (named == named_by_file.end() || !a.providers.count(config.provider)) continue;
    const std::string& address = config.*a.field;
    // Replaced since by the overrides or the environment: no longer the file's address.
    if (address.empty() || address != named->second || names_field(overrides, a.field_name)) {
      continue;
    }
    // The comparison takes the environment's own Tuning, not `config`, which by now holds the
    // file's address and would match itself.
    if (operator_allows(address, from_env.*a.field)) continue;
    r.fail(std::string(a.where) + " names " + sup::repr_of(Json(address)) +
           ", which would receive the API key, and the operator has not allowed it; list it in " +
           std::string(ALLOWED_BASE_URLS_ENV) + " (or set " + a.operator_variable + ") to use it.");
  }
}

// The addresses the file sets, by setting.
std::map<std::string, std::string> file_addresses(const Json& doc) {
  // Taken from the document because the fields in `config` may since have been replaced, and
  // check_keyed_addresses has to tell the two apart.
  std::map<std::string, std::string> out;
  auto take = [&out](const Json& section, const char* key, const char* where) {
    // Converts with str_of just as set_if does, since the result is later compared with the Tuning
    // field for exact equality.
    if (has(section, key) && !section.at(key).is_null()) out[where] = sup::str_of(section.at(key));
  };
  if (!has(doc, "ai") || !doc.at("ai").is_object()) return out;
  const Json& ai = doc.at("ai");
  take(ai, "base_url", "ai.base_url");
  if (has(ai, "azure") && ai.at("azure").is_object()) {
    take(ai.at("azure"), "endpoint", "ai.azure.endpoint");
  }
  return out;
}

// No file has written over the environment's values here, so apply_env_precedence is not needed.
// This path also skips the version check, the address check and the model registry.
Tuning load_without_file(const std::optional<Json>& overrides) {
  Tuning config = Tuning::from_env();
  // Must be saved before the overrides run, as they may change the provider and
  // rekey_for_final_provider compares against the original.
  const std::string env_provider = config.provider;
  if (non_empty(overrides)) detail::apply_overrides(config, *overrides);
  if (!names_field(overrides, "agent_timeout_seconds")) apply_surface_timeout(config);
  rekey_for_final_provider(config, env_provider, overrides);
  return config;
}

}  // namespace

// Being a std::set, it is iterated in alphabetical order, which is also the order validate_config
// lists the names in.
const std::set<std::string> detail::VALID_PROVIDERS{"openrouter", "custom", "anthropic", "azure",
                                                    "openai"};

namespace {
Tuning load_from(const Reader& r, const std::optional<Json>& overrides,
                 std::vector<std::string>* unknown);
}  // namespace

Tuning load_config(const std::string& config_path, const std::optional<Json>& overrides,
                   std::vector<std::string>* unknown) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // present and goes to load_from instead of quietly loading without a file.
  if (!fs::exists(fs::symlink_status(config_path, ec))) return load_without_file(overrides);
  return load_from(Reader{config_path}, overrides, unknown);
}

Tuning load_config_text(const std::optional<std::string>& text, const std::string& name,
                        const std::optional<Json>& overrides, std::vector<std::string>* unknown) {
  // Only nullopt means there is no file; an empty text still goes through load_from and its
  // version check.
  if (!text) return load_without_file(overrides);
  return load_from(Reader{name, *text}, overrides, unknown);
}

namespace {

Tuning load_from(const Reader& r, const std::optional<Json>& overrides,
                 std::vector<std::string>* unknown) {
  sup::YamlKeyKinds key_kinds;
  const Json doc = read_document(r, key_kinds);
  check_version(doc);
  // Runs before the section readers, so the messages are already in the caller's list if one of
  // those throws. A null pointer turns the collection off.
  if (unknown != nullptr) collect_unknown(doc, "", *unknown);
  // Kept unchanged next to `config`, because check_keyed_addresses later needs the addresses as
  // the operator set them.
  const Tuning from_env = Tuning::from_env();
  Tuning config = from_env;
  const std::string env_provider = config.provider;
  // A language key that is present but false-like clears the earlier language; leaving the key out
  // keeps it.
  if (doc.contains("language")) {
    const Json& language = doc.at("language");
    config.primary_language = sup::truthy(language) ? sup::utf8::strip(sup::str_of(language)) : "";
  }
  read_ai(r, doc, config);
  const bool file_sets_timeout = read_review(r, doc, config);
  read_sieve(r, doc, config);
  read_rating(r, doc, config);
  read_consolidation(r, doc, config);
  read_signals(doc, config);
  read_agents_and_features(r, doc, config);
  read_file_type_routing(r, doc, config);
  read_output(r, doc, config);

  // Placed after read_review so that the venues from the file count. An explicit timeout in the
  // file or the overrides takes precedence over the surface's.
  if (!file_sets_timeout && !names_field(overrides, "agent_timeout_seconds")) {
    apply_surface_timeout(config);
  }
  // One order with or without the file: the operator's variables beat the project file (it
  // comes with the pull request), and the command line beats both.
  detail::apply_env_precedence(config);
  if (non_empty(overrides)) detail::apply_overrides(config, *overrides);
  // The file, the operator's variables and the overrides can each change the provider, so this and
  // the following checks have to wait until all three have been applied.
  rekey_for_final_provider(config, env_provider, overrides);
  check_keyed_addresses(r, config, from_env, file_addresses(doc), overrides);
  detail::load_and_validate_model_registry(config, doc, &key_kinds);
  return config;
}

}  // namespace

// Reports every problem found instead of stopping at the first; an empty list means none of the
// checks failed. It does not change `config`.
std::vector<std::string> validate_config(const Tuning& config) {
  std::vector<std::string> problems;
  // Both bounds are inclusive: with 1 and 10, the values 1 and 10 pass while 0 and 11 are
  // reported.
  auto range = [&](const std::string& name, int64_t value, int64_t low, int64_t high) {
    if (value < low || value > high) {
      problems.push_back(name + " must be between " + std::to_string(low) + " and " +
                         std::to_string(high) + ", got " + std::to_string(value) + ".");
    }
  };
  if (!detail::VALID_PROVIDERS.count(config.provider)) {
    std::string names;
    for (const std::string& p : detail::VALID_PROVIDERS) names += (names.empty() ? "" : ", ") + p;
    problems.push_back("Unknown provider " + sup::repr_of(Json(config.provider)) +
                       ". Must be one of: " + names + ".");
  }
  if (config.provider == "azure") {
    if (config.azure_endpoint.empty()) {
      problems.emplace_back("azure_endpoint is required when provider is 'azure'.");
    }
    if (config.azure_deployment.empty()) {
      problems.emplace_back("azure_deployment is required when provider is 'azure'.");
    }
  }
  range("max_diff_lines", config.max_diff_lines, 1, MAX_DIFF_LINES_HARD_CAP);
  // Shares its cap with max_diff_bytes below.
  range("max_file_bytes", config.max_file_bytes, 1, MAX_DIFF_BYTES_HARD_CAP);
  range("max_diff_bytes", config.max_diff_bytes, 1, MAX_DIFF_BYTES_HARD_CAP);
  if (config.ignore_patterns.size() > tn::MAX_IGNORE_PATTERNS) {
    problems.push_back("ignore_patterns (review.ignore_patterns or .aiignore) must hold at most " +
                       std::to_string(tn::MAX_IGNORE_PATTERNS) + " patterns, got " +
                       std::to_string(config.ignore_patterns.size()) + ".");
  }
  for (const std::string& pattern : config.ignore_patterns) {
    if (pattern.size() <= tn::MAX_IGNORE_PATTERN_BYTES) continue;
    problems.push_back(
        "ignore_patterns (review.ignore_patterns or .aiignore) must hold patterns "
        "of at most " +
        std::to_string(tn::MAX_IGNORE_PATTERN_BYTES) + " bytes, got one of " +
        std::to_string(pattern.size()) + ".");
    // One message is enough: only the first overlong pattern is reported, however many there are.
    break;
  }
  range("min_confidence", config.min_confidence, 0, 100);
  range("agent_timeout_seconds", config.agent_timeout_seconds, 1, 1800);
  for (const auto& [surface, seconds] : config.venues) range("venues." + surface, seconds, 1, 1800);
  range("max_parallel_agents", config.max_parallel_agents, 1, 10);
  if (config.ai_temp < 0.0 || config.ai_temp > 2.0) {
    problems.push_back("temperature must be between 0.0 and 2.0, got " +
                       sup::float_repr(config.ai_temp) + ".");
  }
  if (config.ai_max_tokens < 1) {
    problems.push_back("ai.max_tokens (or AI_MAX_TOKENS) must be at least 1, got " +
                       std::to_string(config.ai_max_tokens) + ".");
  }
  // Confidences are fractions: a threshold above 1 would suppress every finding.
  const double threshold = config.noise_filter_confidence_threshold;
  // Written as a negated range so that NaN, which fails every comparison, is reported too.
  if (!(threshold >= 0.0 && threshold <= 1.0)) {
    problems.push_back("sieve.low_confidence_threshold must be between 0.0 and 1.0, got " +
                       sup::float_repr(threshold) + ".");
  }
  for (const char* severity : {"high", "medium", "low", "info"}) {
    const auto weight = config.rating_weights.find(severity);
    // A severity missing from the map is fine and a weight of zero is allowed.
    if (weight == config.rating_weights.end() || weight->second >= 0.0) continue;
    problems.push_back(std::string("rating.weights.") + severity + " must be 0.0 or more, got " +
                       sup::float_repr(weight->second) + ".");
  }
  const Json& score = config.turnstile_max_score;
  const std::string drift =
      "signals.drift.gate.max_drift_score must be a number between 0.0 and "
      "1.0, got ";
  // Null means no score was set and is accepted. Types are tested here because read_signals stores
  // the value unconverted.
  if (!score.is_null()) {
    if (score.is_boolean() || !score.is_number()) {
      problems.push_back(drift + sup::repr_of(score) + ".");
    } else {
      const double value = score.get<double>();
      // The negated form reports NaN as well as values outside the range.
      if (!(value >= 0.0 && value <= 1.0)) problems.push_back(drift + sup::str_of(score) + ".");
    }
  }
  return problems;
}

namespace detail {

// Builds new entries that hold only `pattern`, `rationale` and, if given, `applies_to`; other keys
// of an entry are dropped. The first malformed entry throws, with its position in the message, as
// in "sieve.allowed_patterns[2]". The pattern text itself is not examined.
std::vector<Json> validate_patterns(const Json& entries, std::string_view field_name,
                                    std::string_view config_path) {
  if (!sup::truthy(entries)) return {};
  const std::string field = std::string(config_path) + ": sieve." + std::string(field_name);
  if (!entries.is_array()) throw std::invalid_argument(field + " must be a list.");
  std::vector<Json> checked;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string at = field + "[" + std::to_string(i) + "]";
    auto fail = [&](const std::string& rest) { throw std::invalid_argument(at + rest); };
    const Json& entry = entries[i];
    if (!entry.is_object()) fail(" must be a mapping with 'pattern' and 'rationale' keys.");
    if (!entry.contains("pattern")) fail(" is missing required 'pattern' key.");
    if (!entry.at("pattern").is_string()) {
      fail(".pattern must be a string, got " + sup::type_name(entry.at("pattern")) + ".");
    }
    if (!entry.contains("rationale")) fail(" is missing required 'rationale' key.");
    if (!entry.at("rationale").is_string()) {
      fail(".rationale must be a string, got " + sup::type_name(entry.at("rationale")) + ".");
    }
    Json out = {{"pattern", entry.at("pattern")}, {"rationale", entry.at("rationale")}};
    // When the key is absent it stays absent in the result, which keeps "not given" distinct from
    // an empty list.
    if (entry.contains("applies_to")) {
      const Json& names = entry.at("applies_to");
      if (!names.is_array()) {
        fail(".applies_to must be a list of agent name strings, got " + sup::type_name(names) +
             ".");
      }
      Json normalised = Json::array();
      for (const Json& name : names) {
        if (!name.is_string()) fail(".applies_to must contain only strings (agent names).");
        // Names are brought to one form, so " Elvy " is stored as "elvy".
        normalised.push_back(sup::utf8::strip(sup::utf8::lower(name.get<std::string>())));
      }
      out["applies_to"] = std::move(normalised);
    }
    checked.push_back(std::move(out));
  }
  return checked;
}

// `attr` is the Tuning field and `key` the YAML name. An absent or null value leaves the field as
// it was; any other value is passed on in its text form, so a number in the file becomes a string.
void set_if(Tuning& config, std::string_view attr, const Json& source, std::string_view key) {
  const std::string k(key);
  if (!has(source, k) || source.at(k).is_null()) return;
  config.set_field(attr, Json(sup::str_of(source.at(k))));
}

// The names are Tuning field names, not YAML paths. Unlike set_if, it hands over values
// unconverted and does not skip nulls.
void apply_overrides(Tuning& config, const Json& overrides) {
  for (const auto& [name, value] : overrides.items()) config.set_field(name, value);
}

// Only these four settings win back over the file; for the rest, a value from the file stands
// unless the overrides replace it. A variable that yields no value leaves the file's choice alone.
void apply_env_precedence(Tuning& config) {
  const std::pair<const char*, std::string Tuning::*> pairs[] = {
      {"PRAXO_PROVIDER", &Tuning::provider},
      {"PRAXO_MODEL", &Tuning::model},
      {"PRAXO_BASE_URL", &Tuning::base_url},
      {"PRAXO_API_KEY_ENV", &Tuning::api_key_env},
  };
  for (const auto& [variable, field] : pairs) {
    if (auto value = sup::env_nonempty(variable)) config.*field = *value;
  }
}

void load_and_validate_model_registry(const Tuning& tuning, const Json& user_yaml,
                                      const sup::YamlKeyKinds* key_kinds) {
  // A missing `models` section becomes null, which like an empty mapping leaves the built-in
  // registry as it is.
  const Json user_models = has(user_yaml, "models") ? user_yaml.at("models") : Json();
  if (!user_models.is_null() && !user_models.is_object()) {
    throw std::invalid_argument(
        ".praxo.yml: 'models' must be a mapping of model_id -> knob mapping.");
  }
  cat::Registry registry = cat::load_builtin_registry();
  if (user_models.is_object() && !user_models.empty()) {
    // The merge must come before the model checks, so that a model described only in the user's
    // file can be selected.
    registry = cat::merge_user_overrides(registry, user_models, {key_kinds, "/models"});
  }
  (void)cat::validate_selected_model(registry, tuning.model);
  // The synthesis model is optional, and when it equals the main model that one has just been
  // checked.
  if (!tuning.synthesis_model.empty() && tuning.synthesis_model != tuning.model) {
    (void)cat::validate_selected_model(registry, tuning.synthesis_model);
  }
}

}  // namespace detail

}  // namespace praxo::core::setfile
