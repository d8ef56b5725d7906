// Reading the finding threads of a pull request per platform, and who may teach there: the pull
// request's author, or an account with write access as far as the platform tells (GitHub's
// author association on each comment; a membership or permission lookup on GitLab and Bitbucket).
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

#include "praxo_core/comments/trawl.hpp"
#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/reply_tracking/parley.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::core::reply_tracking::parley {

namespace {

namespace hl = praxo::core::hostlink;
namespace wharf = praxo::comments::wharf;
namespace trawl = praxo::comments::trawl;
namespace support = praxo::support;
using praxo::core::switchboard::Log;

// Every hidden marker the system writes begins so.
constexpr std::string_view kMarkerOpening = "[//]: # (praxo:";

using praxo::support::member;

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

std::string id_of(const Json& value) { return hl::id_text(value).value_or(""); }

// The answer of one lookup when it is a success; other statuses and transport failures count
// as no answer.
std::optional<Json> lookup(const support::HttpRequest& request, const support::RunBudget& budget) {
  try {
    const auto res = hl::platform_send(request, budget);
    if (!hl::is_success(res.status)) return std::nullopt;
    return support::parse_json(res.body);
  } catch (const std::exception& e) {
    Log::pipeline().warning("Write-access lookup failed (%s); the reply teaches nothing.",
                            e.what());
    return std::nullopt;
  }
}

// Write access per account, asked once per account and review.
class AccessCache {
 public:
  explicit AccessCache(std::function<bool(const std::string&)> ask) : ask_(std::move(ask)) {}
  bool operator()(const std::string& account) {
    if (account.empty()) return false;
    const auto it = known_.find(account);
    if (it != known_.end()) return it->second;
    return known_[account] = ask_(account);
  }

 private:
  std::function<bool(const std::string&)> ask_;
  std::map<std::string, bool> known_;
};

// A root comment with a fingerprint marker becomes a thread; replies are judged afterwards.
std::optional<FindingThread> finding_thread(std::string id, std::string author, std::string body,
                                            std::string path, int64_t line) {
  const auto fp = trawl::find_fp_marker(body);
  if (!fp) return std::nullopt;
  FindingThread thread;
  thread.comment_id = std::move(id);
  thread.fingerprint = *fp;
  thread.file_path = std::move(path);
  thread.line = line;
  thread.author = std::move(author);
  thread.body = std::move(body);
  return thread;
}

// The system writes with the account that posted the finding and always leaves a marker; a reply
// lacking either is a person's, whoever's account it is.
void add_reply(FindingThread& thread, ThreadReply reply,
               const std::function<bool(const std::string&)>& may_teach) {
  reply.own = reply.author == thread.author && reply.body.find(kMarkerOpening) != std::string::npos;
  reply.counts = !reply.own && may_teach(reply.author);
  thread.replies.push_back(std::move(reply));
}

int64_t line_of(const Json& value) { return support::int_of(value).value_or(0); }

// ---- GitHub ---------------------------------------------------------------------------------

// Associations that come with write access to the repository.
constexpr std::array<std::string_view, 3> kWriteAssociations = {"OWNER", "MEMBER", "COLLABORATOR"};

class GitHubReader : public ThreadReader {
 public:
  GitHubReader(std::shared_ptr<wharf::Harbor> harbor, std::string owner, std::string name)
      : harbor_(std::move(harbor)), owner_(std::move(owner)), name_(std::move(name)) {}

  std::vector<FindingThread> read(int64_t pr) override {
    const std::string root = harbor_->base_url + "/repos/" + hl::path_segment(owner_) + "/" +
                             hl::path_segment(name_) + "/pulls/" + std::to_string(pr);
    const std::string pr_author =
        text_of(member(member(harbor_->send("GET", root, std::nullopt), "user"), "login"));
    std::vector<FindingThread> threads;
    std::map<std::string, std::size_t> by_id;
    std::vector<Json> replies;
    const std::string me = harbor_->own_account_on(owner_, name_, pr);
    for (const Json& c : harbor_->review_comments(owner_, name_, pr)) {
      if (!member(c, "in_reply_to_id").is_null()) {
        replies.push_back(c);
        continue;
      }
      // Only the system's own comments are finding threads, whatever markers others copy.
      if (!hl::written_by(c, me)) continue;
      const Json& line = member(c, "line");
      auto thread = finding_thread(id_of(member(c, "id")), login(c), text_of(member(c, "body")),
                                   text_of(member(c, "path")),
                                   line_of(line.is_null() ? member(c, "original_line") : line));
      if (!thread) continue;
      by_id[thread->comment_id] = threads.size();
      threads.push_back(std::move(*thread));
    }
    for (const Json& c : replies) {
      const auto it = by_id.find(id_of(member(c, "in_reply_to_id")));
      if (it == by_id.end()) continue;
      const std::string association = text_of(member(c, "author_association"));
      const bool writer = std::find(kWriteAssociations.begin(), kWriteAssociations.end(),
                                    association) != kWriteAssociations.end();
      add_reply(
          threads[it->second],
          {.id = id_of(member(c, "id")), .author = login(c), .body = text_of(member(c, "body"))},
          [&](const std::string& account) {
            return writer || (!pr_author.empty() && account == pr_author);
          });
    }
    return threads;
  }

 private:
  static std::string login(const Json& c) { return text_of(member(member(c, "user"), "login")); }

  std::shared_ptr<wharf::Harbor> harbor_;
  std::string owner_, name_;
};

// ---- GitLab ---------------------------------------------------------------------------------

// Developer (30) and above may push to the project.
constexpr int64_t kGitLabDeveloperAccess = 30;

class GitLabReader : public ThreadReader {
 public:
  GitLabReader(std::shared_ptr<wharf::Meridian> lab, std::string owner, std::string name)
      : lab_(std::move(lab)), owner_(std::move(owner)), name_(std::move(name)) {}

  std::vector<FindingThread> read(int64_t pr) override {
    const std::string project =
        lab_->base_url + "/projects/" + hl::path_segment(owner_ + "/" + name_);
    const Json mr =
        lab_->send("GET", project + "/merge_requests/" + std::to_string(pr), std::nullopt);
    const std::string mr_author = id_of(member(member(mr, "author"), "id"));
    AccessCache writer([&](const std::string& user) {
      const auto answer =
          lookup(hl::platform_request("GET", project + "/members/all/" + hl::path_segment(user),
                                      lab_->headers),
                 lab_->run_budget());
      return answer &&
             support::int_of(member(*answer, "access_level")).value_or(0) >= kGitLabDeveloperAccess;
    });
    auto may_teach = [&](const std::string& user) {
      return (!mr_author.empty() && user == mr_author) || writer(user);
    };
    std::vector<FindingThread> threads;
    const std::string me = lab_->own_account_on(owner_, name_, pr);
    for (const Json& d : lab_->fetch_discussions(owner_, name_, pr)) {
      const Json& notes = member(d, "notes");
      std::optional<FindingThread> thread;
      for (const Json& note : notes.is_array() ? notes : Json::array()) {
        if (member(note, "system") == Json(true)) continue;
        const std::string author = id_of(member(member(note, "author"), "id"));
        if (!thread) {
          // A discussion is the system's only when its first note is.
          if (!hl::written_by(note, me)) break;
          const Json& pos = member(note, "position");
          thread =
              finding_thread(id_of(member(note, "id")), author, text_of(member(note, "body")),
                             text_of(member(pos, "new_path")), line_of(member(pos, "new_line")));
          if (!thread) break;
          thread->thread_id = id_of(member(d, "id"));
          continue;
        }
        add_reply(*thread,
                  {.id = id_of(member(note, "id")),
                   .author = author,
                   .body = text_of(member(note, "body"))},
                  may_teach);
      }
      if (thread) threads.push_back(std::move(*thread));
    }
    return threads;
  }

 private:
  std::shared_ptr<wharf::Meridian> lab_;
  std::string owner_, name_;
};

// ---- Bitbucket ------------------------------------------------------------------------------

class BitbucketReader : public ThreadReader {
 public:
  BitbucketReader(std::shared_ptr<wharf::BitbucketAdapter> bb, std::string owner, std::string name)
      : bb_(std::move(bb)), owner_(std::move(owner)), name_(std::move(name)) {}

  std::vector<FindingThread> read(int64_t pr) override {
    const std::string repo =
        bb_->base_url + "/repositories/" + hl::path_segment(owner_) + "/" + hl::path_segment(name_);
    const std::string pull_url = repo + "/pullrequests/" + std::to_string(pr);
    const Json pull = hl::json_reply(
        hl::platform_send(bb_->auth_request("GET", pull_url), bb_->run_budget()), pull_url);
    const std::string pr_author = account(member(pull, "author"));
    AccessCache writer([&](const std::string& user) {
      const auto answer = lookup(
          bb_->auth_request("GET", repo + "/permissions-config/users/" + hl::path_segment(user)),
          bb_->run_budget());
      const std::string permission = answer ? text_of(member(*answer, "permission")) : "";
      return permission == "write" || permission == "admin";
    });
    auto may_teach = [&](const std::string& user) {
      return (!pr_author.empty() && user == pr_author) || writer(user);
    };
    const std::vector<Json> all = bb_->get_all_pr_comments(owner_, name_, pr);
    const std::string me = bb_->own_account_on(owner_, name_, pr);
    std::map<std::string, std::string> parent_of;  // reply id -> parent id (replies nest)
    std::vector<FindingThread> threads;
    std::map<std::string, std::size_t> by_id;
    for (const Json& c : all) {
      const std::string id = id_of(member(c, "id"));
      const Json& parent = member(member(c, "parent"), "id");
      if (!parent.is_null()) {
        parent_of[id] = id_of(parent);
        continue;
      }
      if (member(c, "deleted") == Json(true) || !hl::written_by(c, me)) continue;
      const Json& in = member(c, "inline");
      auto thread = finding_thread(id, account(member(c, "user")),
                                   text_of(member(member(c, "content"), "raw")),
                                   text_of(member(in, "path")), line_of(member(in, "to")));
      if (!thread) continue;
      by_id[id] = threads.size();
      threads.push_back(std::move(*thread));
    }
    for (const Json& c : all) {
      const std::string id = id_of(member(c, "id"));
      if (!parent_of.count(id) || member(c, "deleted") == Json(true)) continue;
      const auto it = by_id.find(root_of(id, parent_of));
      if (it == by_id.end()) continue;
      add_reply(threads[it->second],
                {.id = id,
                 .author = account(member(c, "user")),
                 .body = text_of(member(member(c, "content"), "raw"))},
                may_teach);
    }
    return threads;
  }

 private:
  // The account's uuid where the platform sends one, else its account id.
  static std::string account(const Json& user) {
    const std::string uuid = text_of(member(user, "uuid"));
    return uuid.empty() ? text_of(member(user, "account_id")) : uuid;
  }

  // The top comment above a reply; a cycle or a missing parent ends the walk where it stands.
  static std::string root_of(std::string id, const std::map<std::string, std::string>& parent_of) {
    for (std::size_t steps = 0; steps <= parent_of.size(); ++steps) {
      const auto it = parent_of.find(id);
      if (it == parent_of.end()) return id;
      id = it->second;
    }
    return "";
  }

  std::shared_ptr<wharf::BitbucketAdapter> bb_;
  std::string owner_, name_;
};

template <class Adapter>
std::shared_ptr<Adapter> adapter_as(const std::shared_ptr<wharf::Wharf>& adapter,
                                    const std::string& platform) {
  auto typed = std::dynamic_pointer_cast<Adapter>(adapter);
  if (!typed)
    throw std::invalid_argument("the " + platform + " reply service needs its own adapter");
  return typed;
}

}  // namespace

std::unique_ptr<ThreadReader> thread_reader(const std::string& platform,
                                            std::shared_ptr<wharf::Wharf> adapter,
                                            const std::string& repo_owner,
                                            const std::string& repo_name) {
  if (platform == "github") {
    return std::make_unique<GitHubReader>(adapter_as<wharf::Harbor>(adapter, platform), repo_owner,
                                          repo_name);
  }
  if (platform == "gitlab") {
    return std::make_unique<GitLabReader>(adapter_as<wharf::Meridian>(adapter, platform),
                                          repo_owner, repo_name);
  }
  if (platform == "bitbucket") {
    return std::make_unique<BitbucketReader>(adapter_as<wharf::BitbucketAdapter>(adapter, platform),
                                             repo_owner, repo_name);
  }
  throw std::invalid_argument("no reply service for platform " + support::repr_of(Json(platform)));
}

}  // namespace praxo::core::reply_tracking::parley
