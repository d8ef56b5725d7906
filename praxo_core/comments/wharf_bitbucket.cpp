#include <algorithm>
#include <map>
#include <set>

#include "praxo_core/comments/models_marks.hpp"
#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/patchreader.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/redact.hpp"
#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::wharf {

namespace hl = praxo::core::hostlink;
using core::switchboard::Log;

namespace {

using praxo::support::member;
using praxo::support::object_member;

std::string raw_text(const Json& comment) {
  const Json& raw = member(object_member(comment, "content"), "raw");
  if (raw.is_null()) return "";
  if (!raw.is_string()) throw std::invalid_argument("raw is not text");
  return raw.get<std::string>();
}

int64_t decimal_id(const std::string& text) {
  const auto value = support::int_of(Json(text));
  if (!value || support::utf8::strip(text) != text || text.empty()) {
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                support::repr_of(text));
  }
  return *value;
}

// The start of a response body for a log line, without the credentials a server may quote back:
// the password or token itself, or the basic-auth value built from it.
std::string excerpt(std::string body, const std::string& username, const std::string& password) {
  if (body.empty()) return "(empty)";
  support::redact(body, password);
  support::redact(body, support::base64_encode(username + ":" + password));
  return support::utf8::slice(body, 0, 300);
}

// The fingerprint of the system's footer in a top comment, empty when there is none.
std::string thread_fingerprint(const std::string& text) {
  return models::footer_fingerprint(text).value_or("");
}

// A reply the system wrote for this thread: it carries a state marker for the thread's
// fingerprint. Only such replies may go with their thread.
std::optional<std::string> own_reply_state(const std::string& text, const std::string& fp) {
  const auto mark = models::footer_state(text);
  if (mark && (fp.starts_with(mark->fp) || mark->fp == fp)) return mark->state;
  return std::nullopt;
}

}  // namespace

BitbucketAdapter::BitbucketAdapter(std::string username_, std::string app_password_,
                                   std::string workspace_, std::string repo_slug_,
                                   std::string webhook_secret_, std::string base_url_)
    : username(std::move(username_)),
      app_password(std::move(app_password_)),
      base_url(std::move(base_url_)),
      workspace(std::move(workspace_)),
      repo_slug(std::move(repo_slug_)),
      webhook_secret(std::move(webhook_secret_)),
      is_bearer_(hl::is_bitbucket_bearer(app_password)) {}

support::HttpRequest BitbucketAdapter::auth_request(std::string method, std::string url,
                                                    std::chrono::milliseconds timeout) const {
  // A write to a comment makes the run's kept listings stale; other writes (the build status)
  // change no comment.
  if (method != "GET" && url.find("/comments") != std::string::npos) account_->comments_changed();
  return signed_request(std::move(method), std::move(url), timeout);
}

support::HttpRequest BitbucketAdapter::signed_request(std::string method, std::string url,
                                                      std::chrono::milliseconds timeout) const {
  auto req = hl::platform_request(std::move(method), std::move(url), {}, std::nullopt, timeout);
  hl::add_bitbucket_auth(req, username, app_password);
  return req;
}

std::string BitbucketAdapter::credential_problem(std::string_view user, std::string_view secret) {
  return hl::bitbucket_credential_problem(user, secret);
}

std::string BitbucketAdapter::pr_root(const std::string& owner, const std::string& repo,
                                      int64_t pr) const {
  return base_url + "/repositories/" + hl::path_segment(owner) + "/" + hl::path_segment(repo) +
         "/pullrequests/" + std::to_string(pr);
}

namespace {

// `seal_key` seals the comment a write sends (hostlink::seal_payload); empty for other writes.
support::HttpResponse send_json(support::HttpRequest req, Json body,
                                const support::RunBudget& budget, std::string_view seal_key = {}) {
  hl::seal_payload(seal_key, body);
  req.body = support::dumps(body);
  req.content_type = "application/json";
  return hl::platform_send(req, budget);
}

Json json_object(const support::HttpResponse& res) {
  Json reply = support::parse_json(res.body);
  if (!reply.is_object()) throw std::invalid_argument("reply is not a JSON object");
  return reply;
}

}  // namespace

// ---- review side --------------------------------------------------------------------------

std::vector<core::models::FileChange> BitbucketAdapter::get_diff(int64_t pr_id) {
  try {
    const std::string url = pr_root(workspace, repo_slug, pr_id) + "/diff";
    auto req = auth_request("GET", url);
    req.headers.emplace_back("Accept", "text/plain");
    const auto res = hl::platform_send(req, run_budget());
    hl::require_success(res, url);
    return core::patchreader::parse_diff(res.body);
  } catch (const std::exception& e) {
    // A failed fetch is a failure, not an empty pull request that reviews nothing.
    Log::cli().warning("get_diff failed for PR %s: %s", pr_id, e.what());
    throw;
  }
}

std::optional<std::string> BitbucketAdapter::post_review_comment(int64_t pr_id,
                                                                 const hl::DiffPosition& position,
                                                                 const std::string& body, int64_t) {
  const Json payload = {{"content", {{"raw", body}}},
                        {"inline", {{"path", position.file_path}, {"to", position.line_number}}}};
  try {
    const std::string url = pr_root(workspace, repo_slug, pr_id) + "/comments";
    const auto res = send_json(auth_request("POST", url), payload, run_budget(), seal_key());
    if (!hl::is_success(res.status)) {
      if (res.status == 403 && res.body.find("200 comments") != std::string::npos) {
        comment_limit_reached = true;
        Log::cli().warning("❌ post_review_comment: PR %s has reached Bitbucket's 200-comment limit",
                           pr_id);
      } else {
        Log::cli().warning("❌ post_review_comment failed for PR %s: %s — response: %s", pr_id,
                           hl::status_error(res, url).what(),
                           excerpt(res.body, username, app_password));
      }
      return std::nullopt;
    }
    const Json posted = json_object(res);
    note_own_post(posted);
    return hl::id_text(member(posted, "id"));
  } catch (const std::exception& e) {
    Log::cli().warning("❌ post_review_comment failed for PR %s: %s", pr_id, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> BitbucketAdapter::post_review_comment_with_params(
    int64_t pr_id, const Json& api_params, const std::string& body, int64_t) {
  if (!api_params.is_object()) throw std::invalid_argument("api_params must be a mapping");
  Json payload = {{"content", {{"raw", body}}}};
  for (const auto& [key, value] : api_params.items()) payload[key] = value;
  try {
    const std::string url = pr_root(workspace, repo_slug, pr_id) + "/comments";
    const auto res = send_json(auth_request("POST", url), payload, run_budget(), seal_key());
    if (!hl::is_success(res.status)) {
      if (res.status == 403 && res.body.find("200 comments") != std::string::npos) {
        comment_limit_reached = true;
        Log::cli().warning("❌ post_review_comment_with_params: PR %s reached 200-comment limit",
                           pr_id);
      } else {
        Log::cli().warning("❌ post_review_comment_with_params failed for PR %s: %s — %s", pr_id,
                           hl::status_error(res, url).what(),
                           excerpt(res.body, username, app_password));
      }
      return std::nullopt;
    }
    const Json posted = json_object(res);
    note_own_post(posted);
    auto id = hl::id_text(member(posted, "id"));
    core::switchboard::log_comment_posted(
        {.platform = "bitbucket", .pr_id = pr_id, .comment_id = id, .api_params = api_params});
    return id;
  } catch (const std::exception& e) {
    Log::cli().warning("❌ post_review_comment_with_params failed for PR %s: %s", pr_id, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> BitbucketAdapter::post_summary_comment(int64_t pr_id,
                                                                  const std::string& body) {
  try {
    const std::string url = pr_root(workspace, repo_slug, pr_id) + "/comments";
    const auto res = send_json(auth_request("POST", url), Json{{"content", {{"raw", body}}}},
                               run_budget(), seal_key());
    hl::require_success(res, url);
    const Json posted = json_object(res);
    note_own_post(posted);
    return hl::id_text(member(posted, "id"));
  } catch (const std::exception& e) {
    Log::cli().warning("post_summary_comment failed for PR %s: %s", pr_id, e.what());
    return std::nullopt;
  }
}

namespace {
using Found = hl::AccountSession::Found;
using Answer = hl::AccountSession::Answer;
}  // namespace

std::optional<Answer> BitbucketAdapter::user_answer() {
  if (account_->lookup_refused) return std::nullopt;
  try {
    const std::string url = base_url + "/user";
    const auto res = hl::platform_send(auth_request("GET", url), run_budget());
    // Access tokens are refused, and API tokens without the account scope the set-up does not
    // ask for: the account is then learnt on the pull request.
    if (res.status == 401 || res.status == 403) {
      account_->lookup_refused = true;
      return std::nullopt;
    }
    hl::require_success(res, url);
    const Json user = json_object(res);
    const Json& uuid = member(user, "uuid");
    if (uuid.is_string() && !uuid.get_ref<const std::string&>().empty()) {
      return Answer{.found = Found::ACCOUNT, .account = uuid.get<std::string>()};
    }
    return Answer{.problem = "GET /user named no uuid"};
  } catch (const std::exception& e) {
    return Answer{.problem = e.what()};
  }
}

std::string BitbucketAdapter::own_account() {
  if (account_->decided()) return account_->decide([] { return Answer{}; }).value_or("");
  auto answer = user_answer();
  if (!answer || answer->found != Found::ACCOUNT) return "";
  return account_->decide([&] { return *answer; }).value_or("");
}

std::string BitbucketAdapter::own_account_on(int64_t pr_id) {
  return own_account_on(workspace, repo_slug, pr_id);
}

std::string BitbucketAdapter::own_account_on(const std::string& repo_owner,
                                             const std::string& repo_name, int64_t pr_number) {
  listing_unread_ = false;
  const auto account = account_->decide([&] {
    if (auto answer = user_answer()) return *answer;
    return probe_account(repo_owner, repo_name, pr_number);
  });
  if (account) return *account;
  // Not learnt is not "none of these comments is the system's": nothing that depends on it
  // may be posted, and the next reader asks again. A listing that could not be read is named
  // by its own reader.
  Log::cli().warning("Could not learn the account these credentials post as: %s",
                     account_->last_problem());
  if (!listing_unread_) failed_listings.push_back("user");
  return "";
}

Answer BitbucketAdapter::probe_account(const std::string& repo_owner, const std::string& repo_name,
                                       int64_t pr_number) {
  const std::string root = pr_root(repo_owner, repo_name, pr_number);
  std::vector<Json> comments;
  listing_unread_ = false;
  try {
    comments = read_comments(repo_owner, repo_name, pr_number);
  } catch (const std::exception& e) {
    listing_unread_ = true;
    return Answer{.problem = std::string("listing the comments: ") + e.what()};
  }
  // Newest first: the system's summary is rewritten by every run. Each author is tried once a
  // run, however many comments look like the system's; only the run's budget bounds the tries,
  // so no number or order of other people's look-alikes hides the system's own comments.
  for (auto it = comments.rbegin(); it != comments.rend(); ++it) {
    const Json& comment = *it;
    if (support::truthy(member(comment, "parent")) || member(comment, "deleted") == Json(true)) {
      continue;
    }
    const Json& uuid = member(member(comment, "user"), "uuid");
    std::string raw;
    try {
      raw = raw_text(comment);
    } catch (const std::exception&) {
      continue;
    }
    const bool marked = support::utf8::lstrip(raw).starts_with(models::SUMMARY_HEADING) ||
                        models::footer_fingerprint(raw).has_value();
    if (!marked || !uuid.is_string() || raw.empty()) continue;
    const std::string author = uuid.get<std::string>();
    if (account_->refused_authors.contains(author)) continue;
    const auto id = hl::id_text(member(comment, "id"));
    if (!id || id->empty()) continue;
    // Bitbucket lets only a comment's author edit it (bitbucket.org/site/master/issues/8725):
    // writing the comment's own text back changes nothing a reader sees, and an accepted write
    // proves the credentials wrote it.
    const std::string url = root + "/comments/" + hl::path_segment(*id);
    support::HttpResponse res;
    try {
      // The comment's own text written back changes no comment: the kept listing stays. A
      // sealed comment was read without its seal, which goes back with it.
      const bool sealed = member(comment, hl::SEALED_MEMBER) == Json(true);
      res = send_json(signed_request("PUT", url), Json{{"content", {{"raw", raw}}}}, run_budget(),
                      sealed ? seal_key() : std::string());
    } catch (const std::exception& e) {
      return Answer{.problem = std::string("the edit probe of comment ") + *id + ": " + e.what()};
    }
    if (hl::is_success(res.status)) {
      Log::cli().info("The account these credentials post as is the author of comment %s", *id);
      return Answer{.found = Found::ACCOUNT, .account = author};
    }
    if (res.status == 403 || res.status == 404) {
      account_->refused_authors.insert(author);
      continue;
    }
    // A 5xx, a rate limit: the platform said nothing of the author.
    return Answer{.problem = std::string("the edit probe of comment ") + *id + ": " +
                             hl::status_error(res, url).what()};
  }
  return Answer{.found = Found::NONE_YET};
}

void BitbucketAdapter::note_own_post(const Json& posted) {
  const Json& uuid = member(member(posted, "user"), "uuid");
  if (uuid.is_string()) account_->learn_from_write(uuid.get<std::string>());
}

void BitbucketAdapter::share_account(std::shared_ptr<hl::AccountSession> session) {
  if (session) account_ = std::move(session);
}

void BitbucketAdapter::forget_listings(int64_t /*pr_id*/) {
  account_->comments_changed();
  account_->reopen_while_unknown();
}

bool BitbucketAdapter::update_comment(int64_t pr_id, const std::string& comment_id,
                                      const std::string& body) {
  try {
    const std::string url =
        pr_root(workspace, repo_slug, pr_id) + "/comments/" + hl::path_segment(comment_id);
    const auto res = send_json(auth_request("PUT", url), Json{{"content", {{"raw", body}}}},
                               run_budget(), seal_key());
    hl::require_success(res, url);
    return true;
  } catch (const std::exception& e) {
    const bool http = dynamic_cast<const hl::HttpError*>(&e) != nullptr;
    Log::cli().error(
        "update_comment failed for PR %s comment %s — will post new comment instead. Error: %s "
        "(type: %s)",
        pr_id, comment_id, e.what(), http ? "HTTPError" : "Exception");
    return false;
  }
}

// Every page of a comment listing, each read with `timeout`.
std::vector<Json> BitbucketAdapter::list_pages(const std::string& url,
                                               std::chrono::milliseconds timeout,
                                               const char* what) const {
  return hl::read_listing(
      hl::Paging::BITBUCKET, url,
      [&](const std::string& page_url) {
        hl::Page page{.response =
                          hl::platform_send(auth_request("GET", page_url, timeout), run_budget())};
        hl::require_success(page.response, page_url);
        page.body = json_object(page.response);
        hl::unseal_comments(seal_key(), page.body);
        return page;
      },
      what,
      [what](std::size_t pages) {
        Log::cli().warning("%s: stopped after %d pages", what, static_cast<int64_t>(pages));
      });
}

std::vector<Json> BitbucketAdapter::read_comments(const std::string& repo_owner,
                                                  const std::string& repo_name, int64_t pr_id) {
  // Kept under the pull request's own address, whichever repository the adapter was made for:
  // the account lookup of a resolve run reads the listing its findings are then taken from.
  const std::string root = pr_root(repo_owner, repo_name, pr_id);
  if (auto kept = account_->kept_listing(root + "/comments")) return std::move(*kept);
  auto listing =
      list_pages(root + "/comments?pagelen=100", hl::PLATFORM_TIMEOUT, "get_existing_comments");
  account_->keep_listing(root + "/comments", listing);
  return listing;
}

std::vector<Json> BitbucketAdapter::get_existing_comments(int64_t pr_id) {
  try {
    return read_comments(workspace, repo_slug, pr_id);
  } catch (const std::exception& e) {
    Log::cli().warning("get_existing_comments failed for PR %s: %s", pr_id, e.what());
    failed_listings.push_back("pullrequests/" + std::to_string(pr_id) + "/comments");
    return {};
  }
}

hl::DiffPosition BitbucketAdapter::resolve_position(const std::string& file_path,
                                                    int64_t line_number, const std::string& diff) {
  hl::DiffPosition pos{.file_path = file_path, .line_number = line_number};
  pos.position = line_in_diff(line_number, file_path, diff) ? 1 : 0;
  return pos;
}

bool BitbucketAdapter::verify_webhook_signature(std::string_view payload,
                                                std::string_view signature) {
  if (webhook_secret.empty()) return false;
  const std::string expected = "sha256=" + support::hmac_sha256_hex(webhook_secret, payload);
  return support::constant_time_equals(expected, signature);
}

support::Read<std::vector<Json>> BitbucketAdapter::get_thread_replies(
    int64_t pr_id, const std::string& comment_id) {
  try {
    std::vector<Json> replies;
    // The listing itself, not get_existing_comments: a listing that failed is no thread without
    // replies.
    for (const Json& comment : read_comments(workspace, repo_slug, pr_id)) {
      const Json& parent = object_member(comment, "parent");
      if (hl::id_text(member(parent, "id")).value_or("") != comment_id) continue;
      const Json& created = member(comment, "created_on");
      replies.push_back(Json{{"id", hl::id_text(member(comment, "id")).value_or("")},
                             {"body", raw_text(comment)},
                             {"created_at", created.is_null() ? Json("") : created},
                             {"user", member(comment, "user")}});
      if (member(comment, hl::SEALED_MEMBER) == Json(true)) {
        replies.back()[hl::SEALED_MEMBER] = true;
      }
    }
    return support::Read<std::vector<Json>>::of(std::move(replies));
  } catch (const std::exception& e) {
    Log::cli().warning("get_thread_replies failed for PR %s comment %s: %s", pr_id, comment_id,
                       e.what());
    return support::Read<std::vector<Json>>::failed(e.what());
  }
}

std::optional<std::string> BitbucketAdapter::reply_to_comment(int64_t pr_id,
                                                              const std::string& comment_id,
                                                              const std::string& body) {
  try {
    const Json payload = {{"content", {{"raw", body}}},
                          {"parent", {{"id", decimal_id(comment_id)}}}};
    const std::string url = pr_root(workspace, repo_slug, pr_id) + "/comments";
    const auto res = send_json(auth_request("POST", url), payload, run_budget(), seal_key());
    hl::require_success(res, url);
    return hl::id_text(member(json_object(res), "id")).value_or("");
  } catch (const std::exception& e) {
    Log::cli().warning("reply_to_comment failed for PR %s comment %s: %s", pr_id, comment_id,
                       e.what());
    return std::nullopt;
  }
}

bool BitbucketAdapter::resolve_inline_comment(int64_t pr_id, const std::string& comment_id,
                                              const std::string& reply_body) {
  const std::string root = pr_root(workspace, repo_slug, pr_id);
  if (!reply_body.empty()) {
    const Json payload = {{"content", {{"raw", reply_body}}},
                          {"parent", {{"id", decimal_id(comment_id)}}}};
    try {
      const auto res =
          send_json(auth_request("POST", root + "/comments"), payload, run_budget(), seal_key());
      if (!hl::is_success(res.status)) {
        Log::cli().warning(
            "❌ resolve_inline_comment: reply failed for PR %s comment %s: %s — "
            "response: %s",
            pr_id, comment_id, hl::status_error(res, root + "/comments").what(),
            excerpt(res.body, username, app_password));
        return false;
      }
    } catch (const std::exception& e) {
      Log::cli().warning("❌ resolve_inline_comment: reply failed for PR %s comment %s: %s", pr_id,
                         comment_id, e.what());
      return false;
    }
    Log::cli().info("Posted resolution reply to comment %s on PR %s", comment_id, pr_id);
  }
  try {
    const auto res = hl::platform_send(
        auth_request("POST", root + "/comments/" + hl::path_segment(comment_id) + "/resolve"),
        run_budget());
    if (hl::is_success(res.status) || res.status == 409) return true;
    Log::cli().warning("❌ resolve_inline_comment: resolve failed for PR %s comment %s: HTTP %s",
                       pr_id, comment_id, res.status);
  } catch (const std::exception& e) {
    Log::cli().warning("❌ resolve_inline_comment: resolve failed for PR %s comment %s: %s", pr_id,
                       comment_id, e.what());
  }
  return false;
}

bool BitbucketAdapter::delete_comment(int64_t pr_id, const std::string& comment_id) {
  try {
    const auto res =
        hl::platform_send(auth_request("DELETE", pr_root(workspace, repo_slug, pr_id) +
                                                     "/comments/" + hl::path_segment(comment_id)),
                          run_budget());
    if (res.status == 404 || hl::is_success(res.status)) return true;
    if (res.status == 403) {
      Log::cli().debug("delete_comment: skipping comment %s on PR %s — not owned by current token",
                       comment_id, pr_id);
      return false;
    }
    Log::cli().warning("delete_comment failed for PR %s comment %s: HTTP %s", pr_id, comment_id,
                       res.status);
  } catch (const std::exception& e) {
    Log::cli().warning("delete_comment failed for PR %s comment %s: %s", pr_id, comment_id,
                       e.what());
  }
  return false;
}

// Only threads the system opened and closed itself go: the top comment carries the
// fingerprint marker, some reply is the system's resolution reply for that fingerprint, and
// every reply is one the system wrote for it. A thread a person answered is never deleted.
int64_t BitbucketAdapter::evict_resolved_praxo_comments(int64_t pr_id) {
  // Threads that cannot be read are not known to be the system's alone: none goes.
  const auto listing = hl::read_comments(*this, pr_id);
  if (!listing.ok()) {
    Log::cli().warning("No resolved thread removed from PR %s: %s", pr_id, listing.why());
    return 0;
  }
  const std::vector<Json>& comments = listing.value();
  if (comments.empty()) return 0;
  // Only threads the system opened, closed and alone spoke in may go.
  const std::string account = own_account_on(pr_id);
  if (account.empty()) return 0;
  std::map<int64_t, std::vector<const Json*>> children;
  std::vector<const Json*> parents;
  for (const Json& comment : comments) {
    const Json& parent = member(comment, "parent");
    if (support::truthy(parent)) {
      const auto id = support::int_of(member(parent, "id"));
      if (id) children[*id].push_back(&comment);
    } else if (hl::written_by(comment, account) && support::truthy(member(comment, "resolution")) &&
               raw_text(comment).find(PRAXO_FP_SENTINEL) != std::string::npos) {
      parents.push_back(&comment);
    }
  }
  std::vector<const Json*> resolved;
  for (const Json* parent : parents) {
    const std::string fp = thread_fingerprint(raw_text(*parent));
    const auto id = support::int_of(member(*parent, "id"));
    if (fp.empty() || !id) continue;
    bool closed = false;
    bool foreign = false;
    for (const Json* reply : children[*id]) {
      const std::string text = raw_text(*reply);
      const auto state = hl::written_by(*reply, account) ? own_reply_state(text, fp)
                                                         : std::optional<std::string>();
      if (!state) {
        foreign = true;
        break;
      }
      closed = closed || (*state == models::AUTO_RESOLVED_STATE &&
                          text.starts_with(models::RESOLUTION_REPLY_OPENING));
    }
    if (closed && !foreign) resolved.push_back(parent);
  }
  if (resolved.empty()) return 0;
  std::stable_sort(resolved.begin(), resolved.end(), [](const Json* a, const Json* b) {
    const Json& ca = member(*a, "created_on");
    const Json& cb = member(*b, "created_on");
    return (ca.is_string() ? ca.get<std::string>() : "") <
           (cb.is_string() ? cb.get<std::string>() : "");
  });
  int64_t count = 0;
  for (const Json* parent : resolved) {
    const int64_t id = *support::int_of(member(*parent, "id"));
    for (const Json* reply : children[id]) {
      (void)delete_comment(pr_id, hl::id_text(member(*reply, "id")).value_or(""));
    }
    if (delete_comment(pr_id, std::to_string(id))) {
      ++count;
      Log::cli().info("evict: deleted resolved thread %s on PR %s", id, pr_id);
    }
  }
  Log::cli().info("evict: removed %d resolved Praxo thread(s) from PR %s", count, pr_id);
  account_->comments_changed();  // the kept listing still shows what went
  return count;
}

bool BitbucketAdapter::set_pr_status(const std::string& commit_sha, const std::string& state,
                                     const std::string& description) {
  try {
    const Json payload = {
        {"key", BUILD_STATUS_KEY},
        {"state", state},
        {"name", BUILD_STATUS_NAME},
        {"description",
         description.empty() ? "Praxo review " + support::ascii_lower(state) : description},
        {"url", PRODUCT_URL}};
    const std::string url = base_url + "/repositories/" + hl::path_segment(workspace) + "/" +
                            hl::path_segment(repo_slug) + "/commit/" +
                            hl::path_segment(commit_sha) + "/statuses/build";
    const auto res = send_json(auth_request("POST", url), payload, run_budget(), seal_key());
    hl::require_success(res, url);
    return true;
  } catch (const std::exception& e) {
    Log::cli().warning("set_pr_status failed for commit %s: %s", commit_sha, e.what());
    return false;
  }
}

std::optional<Json> BitbucketAdapter::parse_webhook_event(const support::Headers& headers,
                                                          const Json& payload) {
  const std::string key = hl::find_header(headers, "X-Event-Key");
  if (!key.starts_with("pullrequest:")) return std::nullopt;
  const std::string action = key.substr(key.find(':') + 1);
  if (action != "created" && action != "updated") return std::nullopt;
  const Json& pr = object_member(payload, "pullrequest");
  const Json& id = member(pr, "id");
  if (!support::truthy(id)) return std::nullopt;
  const Json& full = member(object_member(payload, "repository"), "full_name");
  if (!full.is_null() && !full.is_string()) throw std::invalid_argument("full_name is not text");
  const std::string name = full.is_string() ? full.get<std::string>() : "/";
  const std::size_t slash = name.find('/');
  const Json& hash = member(object_member(object_member(pr, "source"), "commit"), "hash");
  Json event = Json::object();
  event["event_type"] = "pull_request";
  event["pr_id"] = id;
  event["workspace"] = name.substr(0, slash);
  event["repo_slug"] = slash == std::string::npos ? "" : name.substr(slash + 1);
  event["action"] = action;
  event["commit_sha"] = hash.is_null() ? Json("") : hash;
  return event;
}

// ---- Wharf thread operations -----------------------------------------------------------

std::pair<std::string, std::optional<Json>> BitbucketAdapter::post_comment(
    const std::string& repo_owner, const std::string& repo_name, int64_t pr_number,
    const std::string& file_path, int64_t line_number, const std::string& body,
    const std::string& /*commit_sha*/) {
  const std::string url = pr_root(repo_owner, repo_name, pr_number) + "/comments";
  const auto res = send_json(
      auth_request("POST", url),
      Json{{"content", {{"raw", body}}}, {"inline", {{"path", file_path}, {"to", line_number}}}},
      run_budget(), seal_key());
  hl::require_success(res, url);
  const auto id = hl::id_text(member(json_object(res), "id"));
  if (!id) throw std::invalid_argument("comment reply without id");
  return {*id, std::nullopt};
}

std::string BitbucketAdapter::post_reply(const std::string& repo_owner,
                                         const std::string& repo_name, int64_t pr_number,
                                         const std::string& comment_id,
                                         const std::optional<std::string>&,
                                         const std::string& body) {
  const Json payload = {{"content", {{"raw", body}}}, {"parent", {{"id", decimal_id(comment_id)}}}};
  const std::string url = pr_root(repo_owner, repo_name, pr_number) + "/comments";
  const auto res = send_json(auth_request("POST", url, hl::BITBUCKET_THREAD_TIMEOUT), payload,
                             run_budget(), seal_key());
  hl::require_success(res, url);
  const auto id = hl::id_text(member(json_object(res), "id"));
  // An empty id would read as success although nothing can be addressed afterwards.
  if (!id || id->empty()) throw std::invalid_argument("reply answer without id");
  return *id;
}

bool BitbucketAdapter::resolve_comment(const std::string& repo_owner, const std::string& repo_name,
                                       int64_t pr_number, const std::string& comment_id,
                                       const std::optional<std::string>&) {
  const auto req = auth_request("POST",
                                pr_root(repo_owner, repo_name, pr_number) + "/comments/" +
                                    hl::path_segment(comment_id) + "/resolve",
                                hl::BITBUCKET_THREAD_TIMEOUT);
  support::HttpResponse res;
  try {
    res = hl::platform_send(req, run_budget());
  } catch (const support::TransportError& e) {
    Log::cli().warning("Failed to resolve comment %s: %s", comment_id, e.what());
    return false;
  }
  if (res.status == 400) {
    Log::cli().warning("Cannot resolve comment %s — Bitbucket only resolves inline comments",
                       comment_id);
    return false;
  }
  return res.status == 200;
}

void BitbucketAdapter::resolve_conversation(const std::string& repo_owner,
                                            const std::string& repo_name, int64_t pr_number,
                                            const std::string& comment_id) {
  try {
    const auto res =
        hl::platform_send(auth_request("POST",
                                       pr_root(repo_owner, repo_name, pr_number) + "/comments/" +
                                           hl::path_segment(comment_id) + "/resolve",
                                       hl::BITBUCKET_THREAD_TIMEOUT),
                          run_budget());
    if (res.status == 200 || res.status == 409) return;
    Log::cli().error("Failed to resolve conversation %s on PR %s/%s/%s: HTTP %s", comment_id,
                     repo_owner, repo_name, pr_number, res.status);
  } catch (const std::exception& e) {
    Log::cli().error("Failed to resolve conversation %s on PR %s/%s/%s: %s", comment_id, repo_owner,
                     repo_name, pr_number, e.what());
  }
}

// Every page is read (replies on later pages included), not only the first.
std::vector<Json> BitbucketAdapter::get_comment_replies(const std::string& repo_owner,
                                                        const std::string& repo_name,
                                                        int64_t pr_number,
                                                        const std::string& comment_id) {
  const std::vector<Json> all = get_all_pr_comments(repo_owner, repo_name, pr_number);
  int64_t target = 0;
  try {
    target = decimal_id(comment_id);
  } catch (const std::invalid_argument&) {
    Log::cli().warning("get_comment_replies: non-integer comment_id %r — returning []", comment_id);
    return {};
  }
  std::vector<Json> replies;
  for (const Json& comment : all) {
    if (support::int_of(member(object_member(comment, "parent"), "id")) == target &&
        member(object_member(comment, "parent"), "id").is_number_integer()) {
      replies.push_back(comment);
    }
  }
  return replies;
}

std::vector<Json> BitbucketAdapter::get_all_pr_comments(const std::string& repo_owner,
                                                        const std::string& repo_name,
                                                        int64_t pr_number) {
  // The same listing, when a client of the run read it whole and nobody wrote a comment since.
  const std::string root = pr_root(repo_owner, repo_name, pr_number);
  if (auto kept = account_->kept_listing(root + "/comments")) return std::move(*kept);
  return list_pages(root + "/comments?pagelen=100", hl::BITBUCKET_THREAD_TIMEOUT,
                    "get_all_pr_comments");
}

bool BitbucketAdapter::is_comment_resolved(const std::string& repo_owner,
                                           const std::string& repo_name,
                                           const std::string& comment_id) {
  const std::string url = base_url + "/repositories/" + hl::path_segment(repo_owner) + "/" +
                          hl::path_segment(repo_name) + "/pullrequests/comments/" +
                          hl::path_segment(comment_id);
  const auto res = hl::platform_send(auth_request("GET", url), run_budget());
  hl::require_success(res, url);
  const Json reply = json_object(res);
  // The platform marks a resolved comment with a "resolution" object; a "resolved" member,
  // where a server sends one, wins.
  if (support::has_member(reply, "resolved")) return support::truthy(reply["resolved"]);
  return support::truthy(member(reply, "resolution"));
}

std::optional<std::string> BitbucketAdapter::get_pr_template(const std::string& repo_owner,
                                                             const std::string& repo_name) {
  try {
    const auto res = hl::platform_send(
        auth_request("GET", base_url + "/repositories/" + hl::path_segment(repo_owner) + "/" +
                                hl::path_segment(repo_name) + "/src/HEAD/" +
                                std::string(BB_PR_TEMPLATE_PATH)),
        run_budget());
    if (res.status == 200) return res.body;
    if (res.status == 404 || hl::is_success(res.status)) return std::nullopt;
  } catch (const std::exception&) {
  }
  Log::cli().debug("get_pr_template: could not fetch Bitbucket PR template for %s/%s", repo_owner,
                   repo_name);
  return std::nullopt;
}

namespace {

// The branch name is quoted and escaped inside the search filter, so it cannot rewrite it.
std::string quoted_filter_value(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string html_link(const Json& pr) {
  const Json& href = member(member(member(pr, "links"), "html"), "href");
  return href.is_string() ? href.get<std::string>() : "";
}

}  // namespace

std::optional<std::string> BitbucketAdapter::default_branch_file(const std::string& repo_owner,
                                                                 const std::string& repo_name,
                                                                 const std::string& path) {
  return branch_file(repo_owner, repo_name, "", path);
}

std::string BitbucketAdapter::branch_head(const std::string& repo,
                                          const std::string& branch) const {
  std::string ref = branch;
  if (ref.empty()) {
    const auto described = hl::platform_send(auth_request("GET", repo), run_budget());
    hl::require_success(described, repo);
    const Json main_branch = member(member(json_object(described), "mainbranch"), "name");
    if (!main_branch.is_string() || main_branch.get<std::string>().empty()) {
      throw std::invalid_argument("the repository names no main branch");
    }
    ref = main_branch.get<std::string>();
  }
  const std::string ref_url = repo + "/refs/branches/" + hl::path_segment(ref);
  const auto found = hl::platform_send(auth_request("GET", ref_url), run_budget());
  hl::require_success(found, ref_url);
  const Json head = member(member(json_object(found), "target"), "hash");
  if (!head.is_string() || head.get<std::string>().empty()) {
    throw std::invalid_argument("the branch names no head commit: " + ref);
  }
  return head.get<std::string>();
}

std::optional<std::string> BitbucketAdapter::branch_file(const std::string& repo_owner,
                                                         const std::string& repo_name,
                                                         const std::string& branch,
                                                         const std::string& path) {
  const std::string repo = base_url + "/repositories/" + hl::path_segment(repo_owner) + "/" +
                           hl::path_segment(repo_name);
  // A file under /src answers with its raw bytes; the path keeps its folders as segments.
  const std::string url = repo + "/src/" + hl::path_segment(branch_head(repo, branch)) + "/" +
                          hl::file_path_segments(path);
  const auto res = hl::platform_send(auth_request("GET", url), run_budget());
  if (res.status == 404) return std::nullopt;
  hl::require_success(res, url);
  return res.body;
}

// A folder under /src, named with a closing slash, answers with a paged listing: "values" of
// "commit_file" and "commit_directory" entries, 100 at most a page, the next page's address in
// "next" (developer.atlassian.com/cloud/bitbucket/rest/api-group-source/; jira.atlassian.com/
// browse/BCLOUD-21039). A link is a "commit_file" whose "attributes" hold "link", a submodule
// one holding "subrepository".
std::optional<std::vector<FolderEntry>> BitbucketAdapter::branch_folder(
    const std::string& repo_owner, const std::string& repo_name, const std::string& branch,
    const std::string& path) {
  const std::string repo = base_url + "/repositories/" + hl::path_segment(repo_owner) + "/" +
                           hl::path_segment(repo_name);
  const std::string url = repo + "/src/" + hl::path_segment(branch_head(repo, branch)) + "/" +
                          hl::file_path_segments(path) + "/?pagelen=100";
  std::vector<Json> items;
  bool capped = false;
  try {
    items = hl::read_listing(
        hl::Paging::BITBUCKET, url,
        [&](const std::string& page_url) {
          hl::Page page{.response = hl::platform_send(auth_request("GET", page_url), run_budget())};
          hl::require_success(page.response, page_url);
          page.body = json_object(page.response);
          return page;
        },
        "source listing", [&capped](std::size_t) { capped = true; });
  } catch (const hl::HttpError& e) {
    if (e.status() == 404) return std::nullopt;
    throw;
  }
  if (capped) throw std::invalid_argument("the folder " + path + " lists too many entries");
  std::vector<FolderEntry> entries;
  for (const Json& item : items) {
    const Json& type = member(item, "type");
    const Json& at = member(item, "path");
    if (!type.is_string() || !at.is_string()) {
      throw std::invalid_argument("Bitbucket source entry without its type or path: " + path);
    }
    const std::string full = at.get<std::string>();
    const std::string name = full.substr(full.rfind('/') + 1);
    const Json& attributes = member(item, "attributes");
    auto has = [&attributes](const char* attribute) {
      return attributes.is_array() &&
             std::find(attributes.begin(), attributes.end(), Json(attribute)) != attributes.end();
    };
    const std::string& t = type.get_ref<const std::string&>();
    const std::string kind = t == "commit_directory" ? "folder"
                             : t != "commit_file"    ? "other"
                             : has("link")           ? "link"
                             : has("subrepository")  ? "submodule"
                                                     : "file";
    entries.push_back({name, full, kind});
  }
  return entries;
}

std::string BitbucketAdapter::ensure_lessons_pr(const std::string& repo_owner,
                                                const std::string& repo_name, int64_t pr_number,
                                                const std::string& branch,
                                                const std::string& praxo_yml_content,
                                                const std::string& commit_message,
                                                const std::string& pr_title,
                                                const std::string& pr_description) {
  const std::string repo = base_url + "/repositories/" + hl::path_segment(repo_owner) + "/" +
                           hl::path_segment(repo_name);
  // The proposal goes into the branch the repository names as its main one, whatever its name.
  const auto described = hl::platform_send(auth_request("GET", repo), run_budget());
  hl::require_success(described, repo);
  const Json repository = json_object(described);
  const Json main_branch = member(member(repository, "mainbranch"), "name");
  if (!main_branch.is_string() || main_branch.get<std::string>().empty()) {
    throw std::invalid_argument("the repository names no main branch");
  }
  const std::string main_url =
      repo + "/refs/branches/" + hl::path_segment(main_branch.get<std::string>());
  const auto main_ref = hl::platform_send(auth_request("GET", main_url), run_budget());
  hl::require_success(main_ref, main_url);
  const Json head = member(member(json_object(main_ref), "target"), "hash");
  if (!head.is_string() || head.get<std::string>().empty()) {
    throw std::invalid_argument("the main branch names no head commit");
  }
  // A commit to an existing branch lands on top of whatever it holds, so a branch of this name
  // is deleted and made again as one commit on the main branch's head: commits someone else
  // pushed to it never ride along in the proposal.
  const std::string branch_url = repo + "/refs/branches/" + hl::path_segment(branch);
  const auto found = hl::platform_send(auth_request("GET", branch_url), run_budget());
  if (found.status != 404) {
    hl::require_success(found, branch_url);
    const auto deleted = hl::platform_send(auth_request("DELETE", branch_url), run_budget());
    hl::require_success(deleted, branch_url);
  }
  auto commit = auth_request("POST", repo + "/src");
  commit.body = support::form_encode({{"message", commit_message},
                                      {"branch", branch},
                                      {"parents", head.get<std::string>()},
                                      {".praxo.yml", praxo_yml_content}});
  commit.content_type = "application/x-www-form-urlencoded";
  const auto committed = hl::platform_send(commit, run_budget());
  hl::require_success(committed, repo + "/src");
  // Searched only now: a pull request whose branch was deleted may not be open any more. A
  // search that failed throws: it is no proof that no proposal is open.
  const std::vector<Json> open =
      list_pages(repo + "/pullrequests?q=" +
                     support::url_encode("source.branch.name=" + quoted_filter_value(branch) +
                                         " AND state=\"OPEN\"") +
                     "&pagelen=50",
                 hl::PLATFORM_TIMEOUT, "lessons pull request search");
  // The listing holds pull requests from forks too, whose branch may bear the lessons name: only
  // one from this repository, opened by the system's account, into the main branch is the
  // system's proposal.
  const Json& full_name = member(repository, "full_name");
  const std::string account = own_account_on(repo_owner, repo_name, pr_number);
  for (const Json& pr : open) {
    const Json& source = member(member(member(pr, "source"), "repository"), "full_name");
    const Json& into = member(member(member(pr, "destination"), "branch"), "name");
    const Json& author = member(member(pr, "author"), "uuid");
    if (full_name.is_string() && source == full_name && into == main_branch && !account.empty() &&
        author == Json(account)) {
      return html_link(pr);
    }
  }
  const auto created = send_json(auth_request("POST", repo + "/pullrequests"),
                                 Json{{"title", pr_title},
                                      {"description", pr_description},
                                      {"source", {{"branch", {{"name", branch}}}}},
                                      {"destination", {{"branch", {{"name", main_branch}}}}},
                                      {"close_source_branch", true}},
                                 run_budget());
  hl::require_success(created, repo + "/pullrequests");
  return html_link(json_object(created));
}

}  // namespace praxo::comments::wharf
