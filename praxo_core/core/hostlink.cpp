/*
 * Supplies the parts that code hosts share: sealing comment bodies, settling which account is the
 * system's own, and turning file lines into the positions GitHub and GitLab expect. A seal is a
 * keyed tag appended to a body before it is sent, then checked and cut off when comments are read
 * back. The account lookup and the seal check meet in SEALED_ACTIONS_LOGIN: the lookup answers
 * that name for the shared Actions account when a key is set, and unseal_listing writes it on
 * comments of that account whose seal holds. The diff helpers keep no state and work from the diff
 * text or answer they are given.
 */
#include "praxo_core/core/hostlink.hpp"

#include <map>
#include <stdexcept>

#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/unified_diff.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::hostlink {

namespace {

// Exact for any two line numbers: unsigned arithmetic cannot overflow here.
uint64_t distance(int64_t a, int64_t b) {
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

std::string line_code(const std::string& hash, int64_t old_line, int64_t new_line) {
  return hash + "_" + std::to_string(old_line) + "_" + std::to_string(new_line);
}

}  // namespace

namespace {

// Written as a Markdown link reference definition, which renders as nothing, so readers of the
// comment do not see the seal.
constexpr std::string_view kSealOpen = "[//]: # (praxo:seal:";
constexpr std::size_t kSealDigits = 32;

std::string seal_of(std::string_view key, std::string_view body) {
  // The fixed first line ties the tag to this use of the key. Changing it, or the number of digits
  // kept, makes seals on comments already posted fail.
  std::string data = "praxo comment seal\n";
  data.append(body);
  return support::hmac_sha256_hex(key, data).substr(0, kSealDigits);
}

}  // namespace

std::string seal_body(std::string_view key, std::string_view body) {
  std::string out(body);
  if (key.empty()) return out;
  // The tag covers the body without the blank line added here; unseal_body demands that blank line
  // and removes it again.
  out.append("\n\n").append(kSealOpen).append(seal_of(key, body)).append(")");
  return out;
}

std::optional<std::string> unseal_body(std::string_view key, std::string_view body) {
  if (key.empty()) return std::nullopt;
  std::string_view text = body;
  // Line ends and spaces after the seal are not covered by it, so they may be added or lost
  // without breaking it.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  // The last marker counts, so a body that itself quotes a seal still reads back whole. The test
  // for at < 2 must come first, or at - 2 would wrap around.
  const std::size_t at = text.rfind(kSealOpen);
  if (at == std::string_view::npos || at < 2 || text.substr(at - 2, 2) != "\n\n") {
    return std::nullopt;
  }
  const std::string_view seal = text.substr(at);
  // The exact length means that nothing may stand between the digits and the closing bracket, or
  // after it.
  if (seal.size() != kSealOpen.size() + kSealDigits + 1 || !seal.ends_with(")")) {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(0, at - 2);
  if (!support::constant_time_equals(seal.substr(kSealOpen.size(), kSealDigits),
                                     seal_of(key, rest))) {
    return std::nullopt;
  }
  return std::string(rest);
}

// Seals in place the text of a payload, in "body" or "content.raw", and of each entry in
// "comments". Call it once per payload: a second call adds a second seal, and unseal_body takes
// off only one.
void seal_payload(std::string_view key, support::Json& payload) {
  if (key.empty() || !payload.is_object()) return;
  if (auto it = payload.find("body"); it != payload.end() && it->is_string()) {
    *it = seal_body(key, it->get_ref<const std::string&>());
  }
  if (auto it = payload.find("comments"); it != payload.end() && it->is_array()) {
    for (support::Json& comment : *it) seal_payload(key, comment);
  }
  if (auto it = payload.find("content"); it != payload.end() && it->is_object()) {
    if (auto raw = it->find("raw"); raw != it->end() && raw->is_string()) {
      *raw = seal_body(key, raw->get_ref<const std::string&>());
    }
  }
}

// Walks an answer of any nesting and strips each seal that verifies, marking the object that held
// it. Text without a valid seal stays as it was and gets no mark.
void unseal_comments(std::string_view key, support::Json& answer) {
  if (key.empty()) return;
  if (answer.is_array()) {
    for (support::Json& item : answer) unseal_comments(key, item);
    return;
  }
  if (!answer.is_object()) return;
  support::Json* text = nullptr;
  if (auto body = answer.find("body"); body != answer.end() && body->is_string()) {
    text = &*body;
  } else if (auto content = answer.find("content");
             content != answer.end() && content->is_object()) {
    if (auto raw = content->find("raw"); raw != content->end() && raw->is_string()) text = &*raw;
  }
  if (text != nullptr) {
    if (auto rest = unseal_body(key, text->get_ref<const std::string&>())) {
      *text = std::move(*rest);
      // Set after the text is replaced, because inserting a member can move the others and leave
      // the text pointer dangling.
      answer[SEALED_MEMBER] = true;
    }
  }
  // A discussion's notes, a page's values.
  for (auto& [name, value] : answer.items()) {
    // A "content" object holds the text handled above, not a nested comment, so it is not entered.
    if (value.is_array() || (value.is_object() && name != "content")) unseal_comments(key, value);
  }
}

// A login of its own, say "my-bot", comes back unchanged and not shared. An empty login is treated
// like the Actions account, and without a key the shared account gets an empty name.
SystemAccount system_account(std::string_view login, std::string_view seal_key) {
  if (!login.empty() && login != ACTIONS_BOT_LOGIN) return {std::string(login), false};
  // Every workflow of the repository posts as the Actions account: the system's comments are
  // those that carry its seal.
  return {seal_key.empty() ? std::string() : std::string(SEALED_ACTIONS_LOGIN), true};
}

AccountSession::Answer github_account_lookup(const std::function<support::Json()>& user,
                                             const std::function<support::Json()>& viewer,
                                             std::string_view seal_key) {
  using Found = AccountSession::Found;
  auto login_of = [](const support::Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  std::string login;
  try {
    login = login_of(support::member(user(), "login"));
  } catch (const HttpError& e) {
    // Only a 403 leads on to the viewer query; any other error status ends the lookup as failed.
    if (e.status() != 403) return {.found = Found::FAILED, .problem = e.what()};
    // Needs its own try: the handler below does not catch what is thrown inside this one.
    try {
      login = login_of(
          support::member(support::member(support::member(viewer(), "data"), "viewer"), "login"));
    } catch (const std::exception& inner) {
      return {.found = Found::FAILED, .problem = inner.what()};
    }
  } catch (const std::exception& e) {
    return {.found = Found::FAILED, .problem = e.what()};
  }
  if (login.empty()) return {.found = Found::FAILED, .problem = "the answer names no login"};
  const SystemAccount own = system_account(login, seal_key);
  // The lookup itself worked here, but without a key no comment of the shared account can be told
  // apart, hence NONE_YET and not FAILED.
  if (own.account.empty()) {
    return {.found = Found::NONE_YET,
            .shared = own.shared,
            .problem = std::string(UNSEALED_SHARED_ACCOUNT)};
  }
  return {.found = Found::ACCOUNT, .account = own.account, .shared = own.shared};
}

AccountSession::Answer gitlab_account_lookup(const std::function<support::Json()>& user) {
  try {
    // Kept in a local because the name read below may refer into it.
    const support::Json answer = user();
    const support::Json& name = support::member(answer, "username");
    if (name.is_string() && !name.get_ref<const std::string&>().empty()) {
      return {.found = AccountSession::Found::ACCOUNT, .account = name.get<std::string>()};
    }
    return {.problem = "the answer names no username"};
  } catch (const std::exception& e) {
    return {.problem = e.what()};
  }
}

// Unlike unseal_comments, this looks only at the top level of a page and records a valid seal in
// the author's login instead of a separate member.
void unseal_listing(std::string_view key, support::Json& page) {
  if (key.empty() || !page.is_array()) return;
  for (support::Json& comment : page) {
    if (!comment.is_object()) continue;
    auto body = comment.find("body");
    if (body == comment.end() || !body->is_string()) continue;
    auto rest = unseal_body(key, body->get_ref<const std::string&>());
    if (!rest) continue;
    *body = std::move(*rest);
    // Only the Actions login is renamed. A sealed comment by another account loses its seal text
    // but keeps its author.
    auto user = comment.find("user");
    if (user != comment.end() && user->is_object() &&
        support::member(*user, "login") == support::Json(ACTIONS_BOT_LOGIN)) {
      (*user)["login"] = std::string(SEALED_ACTIONS_LOGIN);
    }
  }
}

namespace detail {

std::string path_hash(const std::string& file_path) {
  return support::sha1_hex(file_path).substr(0, 8);
}

// Pairs the old and new number of each line present in the new file; an added line has old number
// 0 and a removed one gives no pair. After "@@ -10,2 +10,3 @@", the lines " a", "+b", " c" give
// (10,10), (0,11), (11,12).
std::vector<std::pair<int64_t, int64_t>> map_diff_lines(const std::string& diff_content) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  int64_t old_counter = 0;
  int64_t new_counter = 0;
  for (const std::string& line : support::utf8::splitlines(diff_content)) {
    if (auto header = support::parse_hunk_header(line)) {
      old_counter = header->old_start;
      new_counter = header->new_start;
      continue;
    }
    if (line.starts_with("+++") || line.starts_with("---")) continue;
    // Both counters are still zero before the first hunk header, so the lines ahead of it are
    // passed over.
    if (old_counter == 0 && new_counter == 0) continue;
    if (line.starts_with("+")) {
      pairs.emplace_back(0, new_counter++);
    } else if (line.starts_with("-")) {
      ++old_counter;
    } else {
      pairs.emplace_back(old_counter++, new_counter++);
    }
  }
  return pairs;
}

}  // namespace detail

DiffPosition translate_github_position(const std::string& file_path, int64_t line_number,
                                       const std::string& diff_hunk) {
  DiffPosition result{.file_path = file_path, .line_number = line_number};
  std::optional<int64_t> current;
  int64_t position = 0;
  std::size_t start = 0;
  // Split at every line feed: a final line feed yields an empty last line that counts.
  while (start <= diff_hunk.size()) {
    std::size_t end = diff_hunk.find('\n', start);
    if (end == std::string::npos) end = diff_hunk.size();
    const std::string_view line(diff_hunk.data() + start, end - start);
    start = end + 1;
    if (auto header = support::parse_hunk_header(line)) {
      // The first header is position 0 and is not counted; each later one takes up a position.
      if (current) ++position;
      current = header->new_start;
      continue;
    }
    if (!current) continue;
    ++position;
    if (line.starts_with("-")) continue;
    if (*current == line_number) {
      result.diff_hunk = diff_hunk;
      result.position = position;
      return result;
    }
    ++*current;
  }
  // No match: the hunk is still handed back, but position keeps its default.
  result.diff_hunk = diff_hunk;
  return result;
}

std::vector<support::Json> gitlab_discussions_of(const std::vector<support::Json>& notes) {
  std::vector<support::Json> discussions;
  // Holds indexes, not pointers, since the vector may reallocate as it grows. Discussions stay in
  // the order of their first note, and notes without an id each get a discussion of their own.
  std::map<std::string, std::size_t> by_id;
  for (const support::Json& kept : notes) {
    const support::Json& id = support::member(kept, "_discussion_id");
    const std::string key = id.is_string() ? id.get<std::string>() : "";
    support::Json note = kept;
    if (note.is_object()) {
      note.erase("_discussion_id");
      note.erase("_discussion_resolved");
    }
    if (const auto it = by_id.find(key); !key.empty() && it != by_id.end()) {
      discussions[it->second]["notes"].push_back(std::move(note));
      continue;
    }
    if (!key.empty()) by_id.emplace(key, discussions.size());
    discussions.push_back(
        support::Json{{"id", key}, {"notes", support::Json::array({std::move(note)})}});
  }
  return discussions;
}

VersionShas extract_gitlab_version_shas(const support::Json& versions) {
  if (!versions.is_array() || versions.empty()) {
    throw std::invalid_argument("No MR versions found — cannot determine diff SHAs");
  }
  // Relies on the list being ordered newest first; the order is not checked.
  const support::Json& newest = versions.front();
  auto sha = [&](const char* key) {
    if (!newest.is_object() || !newest.contains(key) || !newest[key].is_string()) {
      throw std::invalid_argument(std::string("MR version response missing expected SHA field: '") +
                                  key + "'");
    }
    return newest[key].get<std::string>();
  };
  VersionShas shas;
  shas.base_sha = sha("base_commit_sha");
  shas.start_sha = sha("start_commit_sha");
  shas.head_sha = sha("head_commit_sha");
  return shas;
}

std::tuple<std::string, int64_t, int64_t> compute_gitlab_line_code(const std::string& file_path,
                                                                   const std::string& diff_content,
                                                                   int64_t new_line) {
  const std::string hash = detail::path_hash(file_path);
  const auto pairs = detail::map_diff_lines(diff_content);
  // With no lines to match, the requested line is kept and treated as added, with old number 0.
  if (pairs.empty()) return {line_code(hash, 0, new_line), new_line, 0};
  const std::pair<int64_t, int64_t>* best = &pairs.front();
  for (const auto& pair : pairs) {
    if (pair.second == new_line) {
      best = &pair;
      break;
    }
    if (distance(pair.second, new_line) < distance(best->second, new_line)) best = &pair;
  }
  return {line_code(hash, best->first, best->second), best->second, best->first};
}

std::string translate_gitlab_line_code(const std::string& /*base_commit_sha*/,
                                       const std::string& /*head_commit_sha*/,
                                       const std::string& file_path, int64_t line_number,
                                       const std::string& /*line_type*/) {
  return detail::path_hash(file_path) + "_0_" + std::to_string(line_number);
}

}  // namespace praxo::core::hostlink
