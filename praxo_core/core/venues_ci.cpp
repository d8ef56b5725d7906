// The CI job of a run, read once: every platform client takes its root and credentials from here,
// so a token only ever travels to the server the run was pointed at.
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "praxo_core/core/venues.hpp"
#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/revision.hpp"

namespace praxo::core::venues {

namespace {

namespace sup = praxo::support;
using sup::Json;

constexpr std::size_t kMaxEventBytes = std::size_t{16} << 20;
constexpr std::string_view kGitLabApiSuffix = "/api/v4";
constexpr std::string_view kBitbucketVersion = "/2.0";

std::string env(std::string_view name) { return sup::env_nonempty(name).value_or(""); }

bool any_set(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (!env(name).empty()) return true;
  }
  return false;
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string strip_suffix(std::string url, std::string_view suffix) {
  if (url.ends_with(suffix)) url.resize(url.size() - suffix.size());
  return url;
}

// The form each adapter takes its root in, whichever form the user wrote it in.
std::string normalised_root(std::string_view platform, std::string url) {
  url = without_trailing_slashes(std::move(url));
  if (platform == "gitlab") return without_trailing_slashes(strip_suffix(url, kGitLabApiSuffix));
  if (platform == "bitbucket" && !url.ends_with(kBitbucketVersion)) url += kBitbucketVersion;
  return url;
}

std::string detect_platform() {
  if (any_set({"BITBUCKET_PR_ID", "BITBUCKET_WORKSPACE"})) return "bitbucket";
  if (any_set({"GITHUB_ACTIONS", "GITHUB_PR_NUMBER", "GITHUB_REPOSITORY"})) return "github";
  if (any_set({"GITLAB_CI", "CI_MERGE_REQUEST_IID", "GITLAB_MR_IID"})) return "gitlab";
  return "";
}

struct Number {
  std::optional<int64_t> value;
  std::string problem;
};

Number refused(const std::string& what, const Json& value) {
  return {std::nullopt,
          what + " is not a pull-request number: " +
              (value.is_string() ? "'" + value.get<std::string>() + "'" : sup::dumps(value))};
}

// A number of the event file or a variable: JSON integers as they are, text by its digits.
Number number_of(const Json& value, const std::string& what) {
  if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX}) {
    return refused(what, value);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<int64_t>();
    return number > 0 ? Number{number, ""} : refused(what, value);
  }
  if (value.is_string()) {
    if (auto number = parse_pr_number(value.get_ref<const std::string&>())) return {number, ""};
  }
  return refused(what, value);
}

// The event that started a GitHub job; null when the job names none.
Json github_event() {
  const std::string path = env("GITHUB_EVENT_PATH");
  if (path.empty()) return nullptr;
  return sup::parse_json(sup::read_regular_file(path, kMaxEventBytes));
}

// The pull request of the GitHub event that started the job.
Number github_event_number() {
  Json event;
  try {
    event = github_event();
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("cannot read the GitHub event file: ") + e.what()};
  }
  if (!event.is_object()) return {};
  if (auto pr = event.find("pull_request"); pr != event.end() && pr->is_object()) {
    if (auto n = pr->find("number"); n != pr->end()) {
      return number_of(*n, "pull_request.number of the GitHub event file");
    }
  }
  if (auto n = event.find("number"); n != event.end()) {
    return number_of(*n, "number of the GitHub event file");
  }
  return {};
}

// The first of `names` that is set decides, also when its value is no number.
Number variable_number(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (const std::string value = env(name); !value.empty()) {
      return number_of(Json(value), std::string(name));
    }
  }
  return {};
}

Number job_number(const std::string& platform) {
  if (platform == "bitbucket") return variable_number({"BITBUCKET_PR_ID"});
  if (platform == "gitlab") return variable_number({"CI_MERGE_REQUEST_IID", "GITLAB_MR_IID"});
  if (platform != "github") return {};
  // A step's own GITHUB_PR_NUMBER, else the event of a pull-request workflow.
  if (Number explicit_number = variable_number({"GITHUB_PR_NUMBER"});
      explicit_number.value || !explicit_number.problem.empty()) {
    return explicit_number;
  }
  return github_event_number();
}

// Only a value that is a commit id: the text comes from outside and may reach git.
std::string commit_or_empty(std::string value) {
  return sup::is_commit_id(value) ? value : std::string();
}

std::string job_head_commit(const std::string& platform) {
  if (platform == "bitbucket") {
    return env("BITBUCKET_PR_ID").empty() ? "" : commit_or_empty(env("BITBUCKET_COMMIT"));
  }
  if (platform == "gitlab") {
    if (env("CI_MERGE_REQUEST_IID").empty()) return "";
    // A merged-results pipeline runs on a merge commit and names the source head apart.
    const std::string source = env("CI_MERGE_REQUEST_SOURCE_BRANCH_SHA");
    return commit_or_empty(source.empty() ? env("CI_COMMIT_SHA") : source);
  }
  if (platform != "github") return "";
  try {
    const Json event = github_event();
    const Json& sha = sup::member(sup::member(event, "pull_request"), "head");
    const Json& value = sup::member(sha, "sha");
    return value.is_string() ? commit_or_empty(value.get<std::string>()) : "";
  } catch (const std::exception&) {
    return "";
  }
}

std::string job_target_branch(const std::string& platform) {
  if (platform == "github") return env("GITHUB_BASE_REF");
  if (platform == "gitlab") return env("CI_MERGE_REQUEST_TARGET_BRANCH_NAME");
  if (platform == "bitbucket") return env("BITBUCKET_PR_DESTINATION_BRANCH");
  return "";
}

std::string job_repository(const std::string& platform) {
  if (platform == "github") return env("GITHUB_REPOSITORY");
  if (platform == "gitlab") {
    const std::string path = env("CI_PROJECT_PATH");
    return path.empty() ? env("GITLAB_PROJECT_PATH") : path;
  }
  if (platform != "bitbucket") return "";
  std::string workspace = env("BITBUCKET_WORKSPACE");
  if (workspace.empty()) workspace = env("BITBUCKET_REPO_OWNER");
  const std::string slug = env("BITBUCKET_REPO_SLUG");
  // Half a name stays visible, so the caller can say which half is missing.
  return workspace.empty() && slug.empty() ? "" : workspace + "/" + slug;
}

}  // namespace

std::optional<int64_t> parse_pr_number(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  constexpr std::size_t kMaxDigits = 18;  // below 2^63: no overflow to check
  if (text.size() > kMaxDigits || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t number = 0;
  for (char c : text) number = number * 10 + (c - '0');
  return number > 0 ? std::optional<int64_t>(number) : std::nullopt;
}

std::string platform_api_root(std::string_view platform, std::string_view given) {
  if (!given.empty()) return normalised_root(platform, std::string(given));
  if (platform == "github") {
    for (std::string_view name : {"PRAXO_GITHUB_API_URL", "GITHUB_API_URL"}) {
      if (std::string url = env(name); !url.empty()) return normalised_root(platform, url);
    }
    return std::string(PUBLIC_GITHUB_API_URL);
  }
  if (platform == "gitlab") {
    // The job's API address names the server the job's token belongs to.
    for (std::string_view name : {"CI_API_V4_URL", "CI_SERVER_URL"}) {
      if (std::string url = env(name); !url.empty()) return normalised_root(platform, url);
    }
    return std::string(PUBLIC_GITLAB_URL);
  }
  if (platform == "bitbucket") {
    const std::string url = env("PRAXO_BITBUCKET_API_URL");
    return normalised_root(platform, url.empty() ? std::string(PUBLIC_BITBUCKET_API_URL) : url);
  }
  return "";
}

CiCredentials ci_credentials(std::string_view platform) {
  if (platform == "github") return {"", env("GITHUB_TOKEN")};
  if (platform == "gitlab") return {"", env("GITLAB_TOKEN")};
  if (platform == "bitbucket") return {env("BITBUCKET_USERNAME"), env("BITBUCKET_API_TOKEN")};
  return {};
}

CiJob detect_ci_job(const CiGiven& given) {
  CiJob job;
  job.platform = given.platform.empty() ? detect_platform() : given.platform;
  if (job.platform.empty()) return job;
  Number number = job_number(job.platform);
  if (given.pr_number) {
    job.pr_number = given.pr_number;
  } else {
    job.pr_number = number.value;
    job.problem = std::move(number.problem);
  }
  // The job's head belongs to the job's own pull request, in the job's own repository.
  if (job.pr_number && number.value == job.pr_number &&
      (given.platform.empty() || given.platform == detect_platform()) &&
      (given.repository.empty() || given.repository == job_repository(job.platform))) {
    job.head_commit = job_head_commit(job.platform);
  }
  if (!given.pr_number && job.pr_number) job.target_branch = job_target_branch(job.platform);
  job.repository = given.repository.empty() ? job_repository(job.platform) : given.repository;
  job.project = job.repository;
  if (job.platform == "gitlab" && given.repository.empty()) {
    if (std::string id = env("CI_PROJECT_ID"); !id.empty()) job.project = std::move(id);
  }
  job.api_url = platform_api_root(job.platform, given.api_url);
  job.credentials = ci_credentials(job.platform);
  return job;
}

}  // namespace praxo::core::venues
