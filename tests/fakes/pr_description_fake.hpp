// The three pull-request description endpoints on a loopback server: replies shaped like the
// platforms' pull-request objects (tests/data/pr_context), at the paths each platform serves.
//
//   PrDescriptionFake fake;
//   fake.serve(PrDescriptionFake::github_path("o", "r", 7), fake.github_reply("Title", "##
//   Summary"));
//   // PRAXO_GITHUB_API_URL=fake.base_url()
#pragma once

#include <cstdint>
#include <string>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/http_fake.hpp"
#include "tests/fakes/temp_home.hpp"

namespace praxo::testing {

class PrDescriptionFake {
 public:
  [[nodiscard]] std::string base_url() const { return server.base_url(); }

  static std::string github_path(const std::string& owner, const std::string& repo, int64_t n) {
    return "/repos/" + owner + "/" + repo + "/pulls/" + std::to_string(n);
  }
  static std::string gitlab_path(const std::string& project, int64_t n) {
    return "/api/v4/projects/" + project + "/merge_requests/" + std::to_string(n);
  }
  static std::string bitbucket_path(const std::string& workspace, const std::string& slug,
                                    int64_t n) {
    return "/2.0/repositories/" + workspace + "/" + slug + "/pullrequests/" + std::to_string(n);
  }

  // A platform object with its title and description member replaced (null: JSON null).
  static ScriptedResponse github_reply(const support::Json& title, const support::Json& body) {
    return reply("github-pull.json", title, "body", body);
  }
  static ScriptedResponse gitlab_reply(const support::Json& title, const support::Json& body) {
    return reply("gitlab-merge-request.json", title, "description", body);
  }
  static ScriptedResponse bitbucket_reply(const support::Json& title, const support::Json& body) {
    return reply("bitbucket-pullrequest.json", title, "description", body);
  }

  // Answers every GET of `path` with `response`, in place of what the path served before.
  void serve(const std::string& path, ScriptedResponse response) {
    server.on("GET", path, [response](const RecordedRequest&) { return response; });
  }

  FakeHttpServer server;

 private:
  static ScriptedResponse reply(const char* file, const support::Json& title, const char* member,
                                const support::Json& body) {
    support::Json object =
        support::parse_json(support::read_file(test_data(std::string("pr_context/") + file)));
    object["title"] = title;
    object[member] = body;
    return {.status = 200, .body = support::dumps(object)};
  }
};

}  // namespace praxo::testing
