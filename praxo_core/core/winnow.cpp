// The reply-thread analysis: prompt, batching, the completion of each batch and the defensive
// reading of the model's reply.
#include "praxo_core/core/winnow.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::winnow {

namespace {

namespace sb = praxo::core::switchboard;
namespace support = praxo::support;

// The synthesis agent's name, recorded with each completion's usage.
constexpr std::string_view AGENT_NAME = "ilbra";

constexpr std::string_view USER_TEXT_HEAD =
    "Analyse the following developer reply threads and return a JSON array of decisions, one per "
    "thread.\n\n";

// Every comma before a closing bracket, white space between included.
const support::Regex& trailing_comma() {
  static const support::Regex re(R"(,\s*([}\]]))");
  return re;
}

// Lines split at LF, CR LF or CR only: other Unicode breaks stay inside a line of the reply.
std::vector<std::string> split_fence_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(current));
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current.push_back(c);
    }
  }
  lines.push_back(std::move(current));
  return lines;
}

// The content of a fenced block that opens the reply (to its closing fence, or to the end).
std::string unfence(const std::string& stripped) {
  if (!stripped.starts_with("```")) return stripped;
  const std::vector<std::string> lines = split_fence_lines(stripped);
  std::string kept;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (support::utf8::strip(lines[i]) == "```") break;
    if (i > 1) kept += '\n';
    kept += lines[i];
  }
  return support::utf8::strip(kept);
}

// The batch's fingerprints in batch order; an absent one shows as None.
Json fingerprints_of(const Json& batch) {
  Json out = Json::array();
  for (const auto& thread : batch) {
    const bool has = thread.is_object() && thread.contains("fingerprint");
    out.push_back(has ? thread["fingerprint"] : Json());
  }
  return out;
}

Json slice_batch(const Json& threads, std::size_t start) {
  Json batch = Json::array();
  const std::size_t end = std::min(threads.size(), start + THREAD_BATCH_SIZE);
  for (std::size_t i = start; i < end; ++i) batch.push_back(threads[i]);
  return batch;
}

}  // namespace

namespace detail {

const std::string& reply_thread_system_prompt() {
  static const std::string prompt =
      "You are Ilbra, the Praxo code-review consolidator. Your task is to analyse developer "
      "replies to findings that Praxo posted in earlier reviews and to determine the developer's "
      "intent in each thread.\n"
      "\n"
      "For each thread, determine ONE of these decisions:\n"
      "- **allowed_pattern**: the developer acknowledges the finding and gives a clear, specific "
      "and convincing reason why the approach is an acceptable choice, made knowingly for this "
      "codebase or context.\n"
      "- **disallowed_pattern**: the developer acknowledges the finding and gives a clear reason "
      "why the approach is categorically wrong or forbidden in this codebase, and wants to "
      "prevent it from appearing again.\n"
      "- **reason_missing**: the developer shows intent to dismiss the finding without a "
      "sufficient reason. A reply counts only with both an acknowledgement and a stated reason; "
      "missing either one gives this value.\n"
      "- **not_acknowledged**: the developer has not addressed the finding at all, or the reply "
      "is unrelated to it.\n"
      "- **acknowledged_deferred**: the developer acknowledges a real issue, gives a clear, "
      "stated reason for deferring the fix (for example an overhead acceptable under current "
      "conditions, or a fix tracked for a later sprint) and commits to fixing it later. There is "
      "no permanent suppression: Praxo thanks the developer and closes the thread, and no "
      "lessons pull request is created.\n"
      "- **acknowledged_fixed**: the developer states that the code was fixed (replies such as "
      "\"Fixed in commit X\", \"Done\", \"Addressed\"). The finding is resolved by a code change "
      "rather than a policy decision.\n"
      "- **already_handled**: the thread already holds an acknowledgement reply of Praxo from an "
      "earlier review cycle: a reply contains \"[//]: # (praxo:ack)\", mentions \"Lessons PR\", "
      "\"reaffirming this finding\" or \"could you explain\", or otherwise reads as an automated "
      "response rather than a developer's reply. Nothing further is needed.\n"
      "\n"
      "Intent is determined semantically — no specific keywords are required.\n"
      "\n"
      "Tone of reply_draft:\n"
      "- Collaborative, not accusatory; direct and brief.\n"
      "- Do not use the words \"testament\", \"pivotal\", \"ensure\", \"seamless\", "
      "\"highlight\", \"underscore\" or \"delve\". Do not overuse em dashes.\n"
      "- For allowed_pattern and disallowed_pattern, say that a lessons pull request will be "
      "opened so that the project's developers can learn from this decision, and write "
      "[LESSONS_PR_URL] where its URL goes (it is filled in later).\n"
      "- For acknowledged_fixed, briefly acknowledge that the fix is confirmed.\n"
      "- For acknowledged_deferred, briefly thank the developer and acknowledge the "
      "justification for the deferral.\n"
      "\n"
      "Pattern and rationale (allowed_pattern and disallowed_pattern only):\n"
      "- The pattern is a self-contained sentence or short paragraph that describes the design "
      "invariant: the rule or guarantee that makes the approach safe or forbidden. Say both what "
      "the pattern is and why it is safe or forbidden.\n"
      "- Name no file paths, line numbers, function names or variable names: they go stale when "
      "code is refactored or moved.\n"
      "- Good: \"Retries of idempotent read requests may skip the back-off because the upstream "
      "cache absorbs repeated reads, so no extra load reaches the origin.\"\n"
      "- Bad: \"The retry loop on line 42 is fine.\"\n"
      "- Specificity: the pattern applies only to the described design choice. It must not be so "
      "broad that it would suppress similar-looking findings in unrelated code; a pattern that "
      "could match guard logic anywhere is too generic.\n"
      "- The rationale follows the same rules: invariant prose, no specifics, no line-number "
      "references. It explains the design rule in prose that stays valid after a refactor, "
      "expands on the invariant and notes any tradeoffs or constraints.\n"
      "\n"
      "Output ONLY a JSON array. Each element has these fields:\n"
      "- \"fingerprint\": text, copied from the input thread\n"
      "- \"decision\": one of allowed_pattern, disallowed_pattern, reason_missing, "
      "not_acknowledged, acknowledged_deferred, acknowledged_fixed, already_handled\n"
      "- \"reply_draft\": the reply to post; the empty string for already_handled\n"
      "- \"pattern\": text, only for allowed_pattern and disallowed_pattern\n"
      "- \"rationale\": text, only for allowed_pattern and disallowed_pattern\n"
      "Leave out pattern and rationale for reason_missing, not_acknowledged, "
      "acknowledged_deferred, acknowledged_fixed and already_handled.";
  return prompt;
}

std::string batch_user_text(const Json& batch) {
  return std::string(USER_TEXT_HEAD) + support::dumps(batch, {.indent = 2, .ensure_ascii = false});
}

Json parse_thread_decisions(std::string_view raw) {
  std::string text = unfence(support::utf8::strip(raw));
  text = trailing_comma().sub("\\1", text);
  Json value;
  try {
    value = support::parse_json(text);
  } catch (const support::JsonError&) {
    std::throw_with_nested(
        std::invalid_argument("IlbraConsolidator: AI returned malformed JSON (first 500 chars): " +
                              support::utf8::slice(raw, 0, 500)));
  }
  if (!value.is_array()) {
    throw std::invalid_argument(
        "IlbraConsolidator: AI returned non-list JSON (type=" + support::type_name(value) +
        "): " + support::utf8::slice(support::str_of(value), 0, 200));
  }
  return value;
}

}  // namespace detail

Json IlbraConsolidator::analyse_batch(const Json& batch) const {
  const std::string user_text = detail::batch_user_text(batch);
  conduit::CompletionResult result;
  try {
    if (!_client) throw std::runtime_error("IlbraConsolidator: no AI client");
    const Json messages = Json::array({{{"role", "user"}, {"content", user_text}}});
    result = _client->complete(messages, {.max_tokens = 4096,
                                          .temperature = 0.2,
                                          .system = Json(detail::reply_thread_system_prompt()),
                                          .agent_name = std::string(AGENT_NAME)});
  } catch (const std::exception&) {
    sb::Log::pipeline().exception(
        "IlbraConsolidator._analyse_batch: AI call failed. Thread count=%d, fingerprints=%s",
        static_cast<int64_t>(batch.size()), support::repr_of(fingerprints_of(batch)));
    throw;
  }
  return detail::parse_thread_decisions(result.text);
}

ReplyAnalysis IlbraConsolidator::analyse(const Json& threads) const {
  ReplyAnalysis analysis;
  if (!threads.is_array() || threads.empty()) return analysis;
  analysis.batch_count = (threads.size() + THREAD_BATCH_SIZE - 1) / THREAD_BATCH_SIZE;
  for (std::size_t k = 0; k < analysis.batch_count; ++k) {
    const Json batch = slice_batch(threads, k * THREAD_BATCH_SIZE);
    try {
      for (auto& decision : analyse_batch(batch)) analysis.decisions.push_back(decision);
    } catch (const std::exception&) {
      ++analysis.failed_batches;
      sb::Log::pipeline().exception(
          "IlbraConsolidator.analyse_reply_threads: batch %d/%d failed — skipping. Thread "
          "fingerprints: %s",
          static_cast<int64_t>(k + 1), static_cast<int64_t>(analysis.batch_count),
          support::repr_of(fingerprints_of(batch)));
    }
  }
  if (analysis.all_failed()) {
    // An empty result here means no answer, not "no developer replies": say so.
    sb::Log::pipeline().error(
        "IlbraConsolidator.analyse_reply_threads: reply-thread analysis failed — all %d "
        "batch(es) failed, %d thread(s) left unanalysed.",
        static_cast<int64_t>(analysis.batch_count), static_cast<int64_t>(threads.size()));
  }
  return analysis;
}

Json IlbraConsolidator::analyse_reply_threads(const Json& threads) const {
  return analyse(threads).decisions;
}

}  // namespace praxo::core::winnow
