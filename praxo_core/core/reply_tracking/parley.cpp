// The won't-fix reply service: classification of the reply threads, the state updates it
// chooses, and the answers it posts.
#include "praxo_core/core/reply_tracking/parley.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

#include "praxo_core/comments/ledger.hpp"
#include "praxo_core/comments/models.hpp"
#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/setfile.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/core/winnow.hpp"
#include "praxo_core/support/markdown.hpp"
#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"
#include "praxo_core/support/yaml.hpp"

namespace praxo::core::reply_tracking::parley {

namespace {

namespace st = praxo::core::reply_tracking::strategies;
namespace winnow = praxo::core::winnow;
namespace setfile = praxo::core::setfile;
namespace cm = praxo::comments::models;
namespace support = praxo::support;
using praxo::core::switchboard::Log;

// How much of the finding's text the model sees.
constexpr std::ptrdiff_t kSummaryChars = 600;
// What stands in the reply when the lessons pull request could not be opened.
constexpr std::string_view kNoLessonsPr = "(the lessons pull request could not be opened)";

using praxo::support::member;

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

using support::replace_all;

// The replies that count, the last one's position, and the last acknowledgement of the system.
struct ReplyIndex {
  std::optional<std::size_t> last_counting;
  std::optional<std::size_t> last_ack;
};

ReplyIndex index_replies(const FindingThread& thread) {
  ReplyIndex index;
  for (std::size_t i = 0; i < thread.replies.size(); ++i) {
    const ThreadReply& r = thread.replies[i];
    if (r.counts) index.last_counting = i;
    if (r.own && r.body.find(winnow::ACK_MARKER) != std::string::npos) index.last_ack = i;
  }
  return index;
}

// The finding's own text without the system's hidden lines.
std::string finding_summary(std::string_view body) {
  std::string kept;
  for (const auto& line : support::utf8::splitlines(body)) {
    if (line.find("[//]: # (praxo:") != std::string::npos) continue;
    kept += line + "\n";
  }
  return support::utf8::slice(support::utf8::strip(kept), 0, kSummaryChars);
}

// The model's reply draft as prose that acts on nothing, with the lessons pull request's
// address, the system's own, where the draft holds the placeholder for it.
std::string safe_reply(std::string_view draft, std::string_view lessons_url) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t at = draft.find(winnow::LESSONS_PR_PLACEHOLDER, start);
    out += support::markdown::safe_text(draft.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    out += lessons_url;
    start = at + winnow::LESSONS_PR_PLACEHOLDER.size();
  }
}

std::string repo_root(const std::string& repo_path) { return repo_path.empty() ? "." : repo_path; }

// The state a settled decision leaves, none for the others.
std::optional<cm::CommentState> settled_state(std::string_view decision) {
  if (decision == winnow::ALLOWED_PATTERN) return cm::CommentState::WONT_FIX;
  if (decision == winnow::ACKNOWLEDGED_DEFERRED) return cm::CommentState::DISMISSED_WITH_REASON;
  return std::nullopt;
}

Json pattern_entry(const Json& decision) {
  return Json{{"pattern", text_of(member(decision, "pattern"))},
              {"rationale", text_of(member(decision, "rationale"))}};
}

// ---- lessons configuration text ----------------------------------------------------------
//
// The lessons file is the maintainers' own: the taught entries are written into its text as YAML
// the system emits itself, so their comments and layout stay, and every taught text is a
// double-quoted scalar with escapes, since YAML forbids control characters (U+007F and the C1
// range included) raw anywhere in a file. What is written must load back as the file's document
// with the entries added; where the text cannot be edited so (flow style, a file the system once
// wrote as JSON), the whole document is written as YAML instead.

// A character a YAML file may not hold raw, or one a reader would not see.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFEFF ||
         c == 0xFFFE || c == 0xFFFF || c == 0x2028 || c == 0x2029;
}

std::string double_quoted(std::string_view text) {
  const std::string valid = support::utf8::repair(text);
  std::string out = "\"";
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t start = pos;
    const char32_t c = support::utf8::next_code_point(valid, pos);
    if (c == U'"' || c == U'\\') {
      out.append("\\").push_back(static_cast<char>(c));
    } else if (needs_escape(c)) {
      char code[16];
      if (c <= 0xFF) {
        std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(c));
      } else {
        std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
      }
      out += code;
    } else {
      out.append(valid, start, pos - start);
    }
  }
  return out + "\"";
}

// A mapping key as written: plain where it reads back as the same text, quoted otherwise.
std::string yaml_key(const std::string& key) {
  static const support::Regex plain(R"(\A[A-Za-z_][A-Za-z0-9_.-]*\z)");
  const bool is_plain = plain.search(key).has_value() && support::resolve_plain_scalar(key) == key;
  return is_plain ? key : double_quoted(key);
}

std::string yaml_scalar(const Json& value) {
  if (value.is_string()) return double_quoted(value.get_ref<const std::string&>());
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  }
  return support::dumps(value);
}

// `value` as block YAML lines at `indent`, each ending with a line feed; a mapping or list that
// is empty stays on its key's line.
void emit_yaml(std::string& out, const Json& value, std::size_t indent);

std::string inline_or_block(const Json& value, std::size_t indent) {
  if ((value.is_object() || value.is_array()) && !value.empty()) {
    std::string block = "\n";
    emit_yaml(block, value, indent);
    return block;
  }
  if (value.is_object()) return " {}\n";
  if (value.is_array()) return " []\n";
  return " " + yaml_scalar(value) + "\n";
}

void emit_yaml(std::string& out, const Json& value, std::size_t indent) {
  const std::string pad(indent, ' ');
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      out += pad + yaml_key(key) + ":" + inline_or_block(member, indent + 2);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) {
      if ((item.is_object() || item.is_array()) && !item.empty()) {
        // The item's first line goes after its dash; the rest line up under it.
        std::string block;
        emit_yaml(block, item, indent + 2);
        out += pad + "- " + block.substr(indent + 2);
      } else {
        out += pad + "-" + inline_or_block(item, indent + 2);
      }
    }
  } else {
    out += pad + yaml_scalar(value) + "\n";
  }
}

std::string entry_lines(const std::vector<Json>& entries, std::size_t indent) {
  Json list = Json::array();
  for (const Json& e : entries) {
    list.push_back(Json{{"pattern", text_of(member(e, "pattern"))},
                        {"rationale", text_of(member(e, "rationale"))}});
  }
  std::string out;
  emit_yaml(out, list, indent);
  return out;
}

constexpr std::string_view kTaughtComment =
    "# Patterns taught by developer replies to review findings.";

// The new entries as a YAML block of their own, appended to a file without a sieve section.
std::string sieve_block(const std::vector<Json>& allow, const std::vector<Json>& disallow) {
  std::string block = "\n" + std::string(kTaughtComment) + "\nsieve:\n";
  if (!allow.empty()) block += "  allowed_patterns:\n" + entry_lines(allow, 4);
  if (!disallow.empty()) block += "  disallowed_patterns:\n" + entry_lines(disallow, 4);
  return block;
}

// The file's text as lines, each with its line feed (the last one given one).
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    lines.emplace_back(text.substr(start, stop - start));
    lines.back() += '\n';
    start = stop + 1;
  }
  return lines;
}

std::size_t indent_of(const std::string& line) { return line.find_first_not_of(' '); }

// A line that holds no content: blank, or only a comment.
bool is_filler(const std::string& line) {
  const std::size_t at = line.find_first_not_of(" \t\r\n");
  return at == std::string::npos || line[at] == '#';
}

// Whether `line` is `key:` at `indent` with no value on the line (a comment may follow).
bool opens_block(const std::string& line, std::size_t indent, std::string_view key) {
  static const support::Regex rest(R"(\A[ \t]*:[ \t]*(#.*)?\r?\n\z)");
  return indent_of(line) == indent && line.compare(indent, key.size(), key) == 0 &&
         rest.search(std::string_view(line).substr(indent + key.size())).has_value();
}

// The taught entries written into the existing sieve section of a block-style file: after the
// last item of each list, or as a new list at the section's end. nullopt where the section is
// not laid out so (the caller then writes the document whole).
std::optional<std::string> into_sieve_section(std::string_view current,
                                              const std::vector<Json>& allow,
                                              const std::vector<Json>& disallow) {
  std::vector<std::string> lines = text_lines(current);
  std::size_t open = lines.size();
  for (std::size_t i = 0; i < lines.size() && open == lines.size(); ++i) {
    if (opens_block(lines[i], 0, "sieve")) open = i;
  }
  if (open == lines.size()) return std::nullopt;
  // The section runs to the next line at the left margin that holds content.
  std::size_t end = open + 1;
  while (end < lines.size() && (is_filler(lines[end]) || indent_of(lines[end]) > 0)) ++end;
  std::size_t last = open, child = 2;  // its last line of content, the indent of its keys
  for (std::size_t i = end; i > open + 1; --i) {
    if (!is_filler(lines[i - 1])) {
      last = std::max(last, i - 1);
      child = indent_of(lines[i - 1]);
    }
  }
  // Insertions from the bottom up, so the earlier positions stay where they are.
  std::vector<std::pair<std::size_t, std::string>> inserts;
  std::string at_end;
  for (const auto& [key, entries] :
       {std::pair{std::string_view("allowed_patterns"), &allow},
        std::pair{std::string_view("disallowed_patterns"), &disallow}}) {
    if (entries->empty()) continue;
    std::size_t key_line = end;
    for (std::size_t i = open + 1; i < end && key_line == end; ++i) {
      if (opens_block(lines[i], child, key)) key_line = i;
    }
    if (key_line == end) {
      const bool named =
          std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(open) + 1,
                      lines.begin() + static_cast<std::ptrdiff_t>(end), [&](const std::string& l) {
                        return indent_of(l) == child && l.compare(child, key.size(), key) == 0;
                      });
      if (!named) {
        at_end +=
            std::string(child, ' ') + std::string(key) + ":\n" + entry_lines(*entries, child + 2);
        continue;
      }
      // An empty flow list on the key's line becomes the block list; any other value on the
      // line is not edited in place.
      static const support::Regex empty_list(R"(\A[ \t]*:[ \t]*\[[ \t]*\][ \t]*(#.*)?\r?\n\z)");
      for (std::size_t i = open + 1; i < end; ++i) {
        if (indent_of(lines[i]) != child || lines[i].compare(child, key.size(), key) != 0) continue;
        const auto empty = empty_list.search(std::string_view(lines[i]).substr(child + key.size()));
        if (!empty) return std::nullopt;
        const std::string comment = empty->group(1);
        lines[i] = std::string(child, ' ') + std::string(key) + ":" +
                   (comment.empty() ? "" : "  " + comment) + "\n";
        inserts.emplace_back(i + 1, entry_lines(*entries, child + 2));
        break;
      }
      continue;
    }
    // The list's items: the lines below the key indented deeper, or dashes at the key's own
    // indent (both are block sequences of that key).
    std::size_t item_indent = child + 2, after = key_line;
    for (std::size_t i = key_line + 1; i < end; ++i) {
      if (is_filler(lines[i])) continue;
      const std::size_t at = indent_of(lines[i]);
      const bool dash =
          lines.at(i).compare(at, 2, "- ") == 0 || lines[i].compare(at, 2, "-\n") == 0;
      if (at < child || (at == child && !dash)) break;
      if (after == key_line) item_indent = at;
      after = i;
    }
    inserts.emplace_back(after + 1, entry_lines(*entries, item_indent));
  }
  // A new list at the section's end goes below the items of a list that ends there.
  if (!at_end.empty()) inserts.emplace(inserts.begin(), last + 1, at_end);
  std::stable_sort(inserts.begin(), inserts.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, text] : inserts) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), text);
  }
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

// The entries not yet in `list` (compared by pattern text).
std::vector<Json> missing_from(const Json& list, const std::vector<Json>& entries) {
  std::set<std::string> present;
  for (const Json& e : list.is_array() ? list : Json::array()) {
    present.insert(text_of(member(e, "pattern")));
  }
  std::vector<Json> out;
  for (const Json& e : entries) {
    if (present.insert(text_of(member(e, "pattern"))).second) out.push_back(e);
  }
  return out;
}

}  // namespace

namespace detail {

std::pair<std::string, std::string> finding_heading(std::string_view body) {
  static const support::Regex re(R"(\[(HIGH|MEDIUM|LOW|INFO)\]\s*([^*\n]*))");
  const auto m = re.search(body);
  if (!m) return {"", ""};
  return {support::utf8::lower(m->group(1)), support::utf8::strip(m->group(2))};
}

bool already_acknowledged(const FindingThread& thread) {
  const ReplyIndex index = index_replies(thread);
  return index.last_counting && index.last_ack && *index.last_ack > *index.last_counting;
}

std::optional<Json> thread_record(const FindingThread& thread) {
  if (!index_replies(thread).last_counting) return std::nullopt;
  Json replies = Json::array();
  for (const ThreadReply& r : thread.replies) {
    if (r.own) {
      replies.push_back(r.body);
    } else if (r.counts) {
      // Only the system's replies may carry its acknowledgement: a person's copy says nothing.
      std::string body = r.body;
      replace_all(body, winnow::ACK_MARKER, "");
      replies.push_back(std::move(body));
    }
  }
  const auto [severity, issue] = finding_heading(thread.body);
  return Json{{"fingerprint", thread.fingerprint},
              {"file_path", thread.file_path},
              {"line", thread.line},
              {"issue_type", issue},
              {"severity", severity},
              {"original_finding_summary", finding_summary(thread.body)},
              {"replies", std::move(replies)}};
}

std::string lessons_config(std::string_view current, const std::vector<Json>& allow,
                           const std::vector<Json>& disallow) {
  Json doc = support::utf8::strip(current).empty() ? Json(nullptr) : support::load_yaml(current);
  if (!doc.is_object() && !doc.is_null()) {
    throw std::invalid_argument("the project configuration is not a mapping");
  }
  const Json& sieve = member(doc, "sieve");
  const auto new_allow = missing_from(member(sieve, "allowed_patterns"), allow);
  const auto new_disallow = missing_from(member(sieve, "disallowed_patterns"), disallow);
  if (new_allow.empty() && new_disallow.empty()) return std::string(current);
  // The document the written text must load as.
  Json expected = doc.is_null() ? Json{{"version", "1"}} : doc;
  Json& target = expected["sieve"];
  if (!target.is_object()) target = Json::object();
  for (const auto& [key, entries] : {std::pair{"allowed_patterns", &new_allow},
                                     std::pair{"disallowed_patterns", &new_disallow}}) {
    if (entries->empty()) continue;
    if (!target[key].is_array()) target[key] = Json::array();
    // As the file will hold them: a text that is not UTF-8 is written repaired.
    for (const Json& e : *entries) {
      target[key].push_back(
          Json{{"pattern", support::utf8::repair(text_of(member(e, "pattern")))},
               {"rationale", support::utf8::repair(text_of(member(e, "rationale")))}});
    }
  }
  std::vector<std::string> candidates;
  if (doc.is_null()) {
    candidates.push_back("version: \"1\"\n" + sieve_block(new_allow, new_disallow));
  } else if (!doc.contains("sieve")) {
    std::string text(current);
    if (text.back() != '\n') text += "\n";
    candidates.push_back(text + sieve_block(new_allow, new_disallow));
  } else if (auto edited = into_sieve_section(current, new_allow, new_disallow)) {
    candidates.push_back(std::move(*edited));
  }
  // The whole document as YAML: its content kept, its comments not.
  std::string whole;
  emit_yaml(whole, expected, 0);
  candidates.push_back(std::move(whole));
  for (const std::string& text : candidates) {
    try {
      if (support::load_yaml(text) == expected) return text;
    } catch (const support::YamlError&) {
      // the next form is tried
    }
  }
  throw std::runtime_error("the lessons file would not read back as written");
}

}  // namespace detail

PlatformWontFixReplyService::PlatformWontFixReplyService(st::WontFixServiceArgs args)
    : args_(std::move(args)),
      reader_(thread_reader(args_.platform, args_.adapter, args_.repo_owner, args_.repo_name)) {}

PlatformWontFixReplyService::PlatformWontFixReplyService(st::WontFixServiceArgs args,
                                                         std::unique_ptr<ThreadReader> reader)
    : args_(std::move(args)), reader_(std::move(reader)) {}

void PlatformWontFixReplyService::set_run_budget(const support::RunBudget& budget) {
  if (args_.adapter) args_.adapter->set_run_budget(budget);
}

st::WontFixClassification PlatformWontFixReplyService::classify(int64_t pr_number) {
  st::WontFixClassification found;
  threads_.clear();
  Json records = Json::array();
  std::size_t ignored = 0;
  for (FindingThread& thread : reader_->read(pr_number)) {
    for (const ThreadReply& r : thread.replies) ignored += (!r.own && !r.counts) ? 1 : 0;
    if (threads_.count(thread.fingerprint) != 0) continue;  // one thread per finding
    const std::string fp = thread.fingerprint;
    auto record = detail::thread_record(thread);
    const bool acknowledged = detail::already_acknowledged(thread);
    threads_.emplace(fp, std::move(thread));
    if (!record) continue;
    if (acknowledged) {
      found.decisions.push_back(
          Json{{"fingerprint", fp}, {"decision", winnow::ALREADY_HANDLED}, {"reply_draft", ""}});
    } else {
      records.push_back(std::move(*record));
    }
  }
  if (ignored > 0) {
    Log::pipeline().info(
        "Reply tracking: %d repl(ies) from accounts without write access read and ignored",
        static_cast<int64_t>(ignored));
  }
  const winnow::ReplyAnalysis analysis = winnow::IlbraConsolidator(args_.conduit).analyse(records);
  std::set<std::string> sent, answered;
  for (const Json& r : records) sent.insert(r["fingerprint"].get<std::string>());
  for (const Json& d : analysis.decisions) {
    const std::string fp = text_of(member(d, "fingerprint"));
    // Only one answer per thread that was asked about; anything else the model made up.
    if (!d.is_object() || sent.count(fp) == 0 || !answered.insert(fp).second) continue;
    found.decisions.push_back(d);
    const std::string decision = text_of(member(d, "decision"));
    const bool has_pattern = !text_of(member(d, "pattern")).empty();
    if (decision == winnow::ALLOWED_PATTERN && has_pattern) {
      found.patterns_to_allow.push_back(pattern_entry(d));
    } else if (decision == winnow::DISALLOWED_PATTERN && has_pattern) {
      found.patterns_to_disallow.push_back(pattern_entry(d));
    }
    if (const auto state = settled_state(decision)) {
      const FindingThread& t = threads_.at(fp);
      const auto& last = t.replies.at(*index_replies(t).last_counting);
      std::string reason = text_of(member(d, "rationale"));
      if (reason.empty()) reason = last.body;
      found.state_updates.push_back(
          Json{{"fingerprint", fp},
               {"comment_id", t.comment_id},
               {"thread_id", t.thread_id ? Json(*t.thread_id) : Json(nullptr)},
               {"file_path", t.file_path},
               {"line", t.line},
               {"state", cm::value_of(*state)},
               {"reason", reason},
               {"developer_reply", last.body}});
    }
  }
  if (analysis.failed_batches > 0) {
    // Threads left unanswered by a failed batch still hold replies: counted, never decided.
    for (const std::string& fp : sent) {
      if (answered.count(fp) == 0) found.decisions.push_back(Json{{"fingerprint", fp}});
    }
  }
  return found;
}

void PlatformWontFixReplyService::apply_state_updates(const st::WontFixClassification& found,
                                                      int64_t pr_number) {
  // The checkout is the pull request's own tree: its stores are written, never read back.
  praxo::comments::ledger::CheckoutLedger ledger(repo_root(args_.repo_path));
  const std::string full_name = args_.repo_owner + "/" + args_.repo_name;
  for (const Json& update : found.state_updates) {
    ledger.record_state(
        args_.platform, full_name, pr_number, text_of(member(update, "fingerprint")),
        text_of(member(update, "comment_id")), text_of(member(update, "file_path")),
        support::int_of(member(update, "line")).value_or(0),
        cm::comment_state_from(text_of(member(update, "state"))), text_of(member(update, "reason")),
        text_of(member(update, "developer_reply")));
  }
}

std::string PlatformWontFixReplyService::lessons_pr_url(const st::WontFixClassification& found,
                                                        int64_t pr_number) const {
  try {
    // The default branch's file, never the pull request's: the proposal may change the taught
    // lists and nothing else the pull request's author wrote.
    const std::string current = args_.adapter
                                    ->default_branch_file(args_.repo_owner, args_.repo_name,
                                                          std::string(PROJECT_CONFIG_FILE))
                                    .value_or("");
    const std::string content =
        detail::lessons_config(current, found.patterns_to_allow, found.patterns_to_disallow);
    // Every later review loads this file: one it could not load is never proposed.
    try {
      (void)setfile::load_config_text(content, std::string(PROJECT_CONFIG_FILE));
    } catch (const std::exception& e) {
      throw std::runtime_error(
          std::string("the lessons file would not load, so it is not committed: ") + e.what());
    }
    std::string description =
        "Patterns the developers settled in replies on PR #" + std::to_string(pr_number) + ":\n";
    for (const auto* list : {&found.patterns_to_allow, &found.patterns_to_disallow}) {
      for (const Json& e : *list) {
        description += "\n- " + support::markdown::safe_text(text_of(member(e, "pattern")));
      }
    }
    return args_.adapter->ensure_lessons_pr(
        args_.repo_owner, args_.repo_name, pr_number,
        std::string(LESSONS_BRANCH_PREFIX) + std::to_string(pr_number), content,
        "praxo: lessons from PR #" + std::to_string(pr_number),
        "Praxo lessons from PR #" + std::to_string(pr_number), description);
  } catch (const std::exception& e) {
    Log::pipeline().warning("Lessons PR not opened for PR #%d: %s", pr_number, e.what());
    return std::string(kNoLessonsPr);
  }
}

st::WontFixAnswers PlatformWontFixReplyService::respond(const st::WontFixClassification& found,
                                                        int64_t pr_number) {
  st::WontFixAnswers done;
  std::optional<std::string> lessons_url;
  for (const Json& d : found.decisions) {
    const std::string decision = text_of(member(d, "decision"));
    const auto it = threads_.find(text_of(member(d, "fingerprint")));
    if (decision.empty() || decision == winnow::ALREADY_HANDLED || it == threads_.end()) continue;
    const FindingThread& thread = it->second;
    const std::string draft = text_of(member(d, "reply_draft"));
    if (draft.find(winnow::LESSONS_PR_PLACEHOLDER) != std::string::npos && !lessons_url) {
      lessons_url = found.patterns_to_allow.empty() && found.patterns_to_disallow.empty()
                        ? std::string(kNoLessonsPr)
                        : lessons_pr_url(found, pr_number);
    }
    const std::string body = safe_reply(draft, lessons_url.value_or(""));
    bool whole = true;
    try {
      if (!support::utf8::strip(body).empty()) {
        (void)args_.adapter->post_reply(args_.repo_owner, args_.repo_name, pr_number,
                                        thread.comment_id, thread.thread_id,
                                        body + "\n\n" + std::string(winnow::ACK_MARKER));
        ++done.answered;
      }
      if (settled_state(decision)) {
        if (args_.adapter->resolve_comment(args_.repo_owner, args_.repo_name, pr_number,
                                           thread.comment_id, thread.thread_id)) {
          ++done.closed;
        } else {
          whole = false;
        }
      }
    } catch (const std::exception& e) {
      Log::pipeline().warning("Reply to finding %s on PR #%d failed: %s", thread.fingerprint,
                              pr_number, e.what());
      whole = false;
    }
    if (!whole) done.undone.push_back(thread.file_path + ":" + std::to_string(thread.line));
  }
  return done;
}

}  // namespace praxo::core::reply_tracking::parley

extern "C" void praxo_register_wont_fix_service() {
  namespace st = praxo::core::reply_tracking::strategies;
  st::register_wont_fix_service_factory([](st::WontFixServiceArgs args) {
    return std::make_shared<praxo::core::reply_tracking::parley::PlatformWontFixReplyService>(
        std::move(args));
  });
}
