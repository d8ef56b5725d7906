// The description fetchers: one authenticated GET per pull request, best effort.
#include <stdexcept>

#include "praxo_core/core/blurb.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/venues.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/redact.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::core::blurb {

namespace sup = praxo::support;
using sup::Json;

namespace {

// A fetch that did not work is worth a warning on standard error, never a line in the report.
void print_line(const std::string& line) { sup::logger("praxo_core.core.blurb").warning(line); }

// The run's one root for the platform (the given one when there is one), as the fetchers join
// paths onto it: Bitbucket's without its version folder, which the fetcher adds itself.
std::string api_root(std::string_view platform, std::string_view given) {
  std::string root = venues::platform_api_root(platform, given);
  if (platform == "bitbucket" && root.ends_with("/2.0")) root.resize(root.size() - 4);
  return root;
}

struct Fetch {
  std::string platform;  // "Bitbucket", "GitHub", "GitLab"
  std::string what;      // "PR", "MR"
  std::string url;
  std::string token;       // for redaction and the plain-http check
  std::string body_field;  // "description" or "body"
  bool null_body_is_empty = true;
  std::string refusal{};  // why the credentials cannot be sent; the fetch then fails unsent
};

// A member read as text: missing (or null where allowed) gives empty text.
std::string text_member(const Json& data, const char* name, bool null_is_empty) {
  const auto it = data.find(name);
  if (it == data.end() || (null_is_empty && it->is_null())) return {};
  if (!it->is_string()) {
    throw std::invalid_argument("'" + std::string(name) + "' is " + sup::type_name(*it) +
                                ", not text");
  }
  return it->get<std::string>();
}

PRDescription read_reply(const sup::HttpResponse& response, const Fetch& fetch) {
  if (!hostlink::is_success(response.status)) {
    throw std::runtime_error("HTTP " + std::to_string(response.status) + " from " +
                             sup::display_url(fetch.url));
  }
  const Json data = sup::parse_json(response.body);
  if (!data.is_object()) {
    throw std::invalid_argument("the reply is a JSON " + sup::type_name(data) + ", not an object");
  }
  return PRDescription::parse(
      text_member(data, "title", true),
      text_member(data, fetch.body_field.c_str(), fetch.null_body_is_empty));
}

// One GET of the description, bounded by the fetch time-out.
sup::HttpRequest fetch_request(const Fetch& fetch, sup::Headers headers = {}) {
  return hostlink::platform_request("GET", fetch.url, std::move(headers), std::nullopt,
                                    std::chrono::seconds(FETCH_TIMEOUT_SECONDS));
}

// Sends the request (credentials only where they may go) under `budget` and parses the reply;
// every failure prints the platform's error line and answers none.
std::optional<PRDescription> fetch_description(const Fetch& fetch, int64_t number,
                                               sup::HttpRequest request,
                                               const sup::RunBudget& budget) {
  auto fail = [&](const std::string& why) {
    print_line(sup::redacted("[blurb] Error fetching " + fetch.platform + " " + fetch.what + " #" +
                                 std::to_string(number) + ": " + why,
                             fetch.token));
    return std::nullopt;
  };
  if (!fetch.refusal.empty()) return fail(fetch.refusal);
  if (!detail::may_carry_token(fetch.url)) {
    print_line("[blurb] Warning: " + fetch.platform +
               " token withheld: " + sup::display_url(fetch.url) + " is not https");
    std::erase_if(request.headers, [](const auto& header) {
      return sup::ascii_iequals(header.first, "Authorization") ||
             sup::ascii_iequals(header.first, "PRIVATE-TOKEN");
    });
    request.basic_auth.reset();
    request.bearer_token.reset();
  }
  try {
    return read_reply(hostlink::platform_send(request, budget), fetch);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// A dotted IPv4 literal in 127.0.0.0/8; a name such as "127.0.0.1.example.com" is not one.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

namespace detail {

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || c == '-' || c == '_' || c == '~' ||
                            (c == '.' && !only_dots);
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

bool may_carry_token(std::string_view url) {
  const std::string lowered = sup::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  if (lowered.starts_with("https://")) return true;
  if (!lowered.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  // The host without its port; an IPv6 literal keeps its brackets.
  std::string_view host = rest;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const std::string h = sup::ascii_lower(host);
  return h == "localhost" || h == "[::1]" || is_loopback_ipv4(h);
}

}  // namespace detail

std::optional<PRDescription> get_bitbucket_pr_description(std::string_view workspace,
                                                          std::string_view repo_slug, int64_t pr_id,
                                                          std::string_view username,
                                                          std::string_view token,
                                                          std::string_view root,
                                                          const sup::RunBudget& budget) {
  const Fetch fetch{.platform = "Bitbucket",
                    .what = "PR",
                    .url = api_root("bitbucket", root) + "/2.0/repositories/" +
                           detail::path_segment(workspace) + "/" + detail::path_segment(repo_slug) +
                           "/pullrequests/" + std::to_string(pr_id),
                    .token = std::string(token),
                    .body_field = "description",
                    .null_body_is_empty = true,
                    .refusal = hostlink::bitbucket_credential_problem(username, token)};
  sup::HttpRequest request = fetch_request(fetch);
  if (fetch.refusal.empty()) {
    hostlink::add_bitbucket_auth(request, std::string(username), std::string(token));
  }
  return fetch_description(fetch, pr_id, std::move(request), budget);
}

std::optional<PRDescription> get_github_pr_description(std::string_view owner,
                                                       std::string_view repo, int64_t pr_id,
                                                       std::string_view token,
                                                       std::string_view root,
                                                       const sup::RunBudget& budget) {
  const Fetch fetch{.platform = "GitHub",
                    .what = "PR",
                    .url = api_root("github", root) + "/repos/" + detail::path_segment(owner) +
                           "/" + detail::path_segment(repo) + "/pulls/" + std::to_string(pr_id),
                    .token = std::string(token),
                    .body_field = "body"};
  return fetch_description(fetch, pr_id,
                           fetch_request(fetch, {{"Authorization", "Bearer " + std::string(token)},
                                                 {"Accept", "application/vnd.github.v3+json"}}),
                           budget);
}

std::optional<PRDescription> get_gitlab_pr_description(std::string_view project_id, int64_t mr_id,
                                                       std::string_view token,
                                                       std::string_view base_url,
                                                       const sup::RunBudget& budget) {
  const Fetch fetch{.platform = "GitLab",
                    .what = "MR",
                    .url = std::string(base_url) + "/api/v4/projects/" +
                           detail::path_segment(project_id) + "/merge_requests/" +
                           std::to_string(mr_id),
                    .token = std::string(token),
                    .body_field = "description"};
  return fetch_description(fetch, mr_id,
                           fetch_request(fetch, {{"PRIVATE-TOKEN", std::string(token)}}), budget);
}

std::optional<std::string> detect_platform_from_env() {
  std::string platform = venues::detect_ci_job().platform;
  return platform.empty() ? std::nullopt : std::optional<std::string>(std::move(platform));
}

std::optional<PRDescription> get_pr_description(const venues::CiJob& job,
                                                const sup::RunBudget& budget) {
  const std::string& token = job.credentials.token;
  if (!job.pr_number || token.empty()) return std::nullopt;
  const std::size_t slash = job.repository.find('/');
  const bool split = slash != std::string::npos && slash > 0 && slash + 1 < job.repository.size();
  const std::string owner = split ? job.repository.substr(0, slash) : "";
  const std::string name = split ? job.repository.substr(slash + 1) : "";
  if (job.platform == "bitbucket") {
    if (!split) return std::nullopt;
    // An access token needs no user; for the other kinds the fetch names the missing variable.
    return get_bitbucket_pr_description(owner, name, *job.pr_number, job.credentials.username,
                                        token, api_root("bitbucket", job.api_url), budget);
  }
  if (job.platform == "github") {
    if (slash == std::string::npos) return std::nullopt;
    return get_github_pr_description(job.repository.substr(0, slash),
                                     job.repository.substr(slash + 1), *job.pr_number, token,
                                     job.api_url, budget);
  }
  if (job.platform == "gitlab") {
    if (job.project.empty()) return std::nullopt;
    return get_gitlab_pr_description(job.project, *job.pr_number, token, job.api_url, budget);
  }
  return std::nullopt;
}

std::optional<PRDescription> get_pr_description_from_env(int64_t pr_id) {
  // The number is the caller's; the job's own variables are not consulted for it.
  return get_pr_description(venues::detect_ci_job({.pr_number = pr_id}));
}

}  // namespace praxo::core::blurb
