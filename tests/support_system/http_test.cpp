#include "praxo_core/support/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "praxo_core/support/crypto.hpp"
#include "tests/fakes/http_fake.hpp"

namespace sup = praxo::support;
using praxo::testing::FakeHttpServer;
using praxo::testing::RecordedRequest;
using praxo::testing::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace std::chrono_literals;

sup::HttpRequest request(const std::string& method, const std::string& url) {
  sup::HttpRequest r;
  r.method = method;
  r.url = url;
  r.connect_timeout = 5s;
  r.total_timeout = 20s;
  return r;
}

sup::TransportError send_expecting_error(const sup::HttpRequest& r) {
  try {
    (void)sup::http_send(r);
  } catch (const sup::TransportError& e) {
    return e;
  }
  ADD_FAILURE() << "no TransportError";
  return sup::TransportError(sup::TransportError::Kind::other, "");
}

TEST(Http, SendsMethodPathQueryHeadersAndBody) {
  FakeHttpServer server;
  server.on("POST", "/v1/messages", ScriptedResponse{.status = 201, .body = R"({"id":"x"})"});
  server.on("GET", "/repos/o/r/pulls", ScriptedResponse{.body = "[]"});
  server.on("PUT", "/form", ScriptedResponse{.status = 204, .content_type = ""});
  server.on("DELETE", "/items/7", ScriptedResponse{.status = 204, .content_type = ""});
  server.on("PATCH", "/items/7", ScriptedResponse{.body = "{}"});

  auto post = request("POST", server.base_url() + "/v1/messages");
  post.headers = {{"x-api-key", "k-123"}, {"anthropic-version", "2023-06-01"}};
  post.body = R"({"model": "m"})";
  post.content_type = "application/json";
  const auto res = sup::http_send(post);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"id":"x"})");
  EXPECT_EQ(res.header("content-type"), "application/json");

  (void)sup::http_send(
      request("GET", server.base_url() + "/repos/o/r/pulls?state=open&per_page=100"));
  auto put = request("PUT", server.base_url() + "/form");
  put.body = sup::form_encode({{"a b", "c&d"}, {"e", "é"}});
  put.content_type = "application/x-www-form-urlencoded";
  EXPECT_EQ(sup::http_send(put).status, 204);
  EXPECT_EQ(sup::http_send(request("DELETE", server.base_url() + "/items/7")).status, 204);
  auto patch = request("PATCH", server.base_url() + "/items/7");
  patch.body = R"({"state": "closed"})";
  patch.content_type = "application/json";
  (void)sup::http_send(patch);

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"model": "m"})");
  EXPECT_EQ(got[0].header("X-Api-Key"), "k-123");
  EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("user-agent"), std::string("praxo/") + PRAXO_VERSION);
  EXPECT_FALSE(got[0].has_header("expect"));
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].path, "/repos/o/r/pulls");
  EXPECT_EQ(got[1].query, "state=open&per_page=100");
  EXPECT_EQ(got[1].param("per_page"), "100");
  EXPECT_EQ(got[1].param("page"), std::nullopt);
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[2].body, "a+b=c%26d&e=%C3%A9");
  EXPECT_EQ(got[2].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[3].method, "DELETE");
  EXPECT_FALSE(got[3].has_header("content-type"));
  EXPECT_EQ(got[4].method, "PATCH");
  EXPECT_EQ(got[4].body, R"({"state": "closed"})");
  EXPECT_EQ(server.count("DELETE", "/items/7"), 1u);
}

TEST(Http, BodylessPostSendsAZeroLengthAndNoMadeUpType) {
  FakeHttpServer server;
  server.on("POST", "/merge", ScriptedResponse{.body = "{}"});
  (void)sup::http_send(request("POST", server.base_url() + "/merge"));
  const auto got = server.requests().at(0);
  EXPECT_EQ(got.header("content-length"), "0");
  EXPECT_FALSE(got.has_header("content-type"));
}

TEST(Http, LargeBodiesTravelWhole) {
  FakeHttpServer server;
  server.on("POST", "/echo", [](const RecordedRequest& r) {
    return ScriptedResponse{.body = r.body, .content_type = "text/plain"};
  });
  std::string big;
  for (int i = 0; big.size() < 5u * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  auto post = request("POST", server.base_url() + "/echo");
  post.body = big;
  post.content_type = "text/plain";
  EXPECT_EQ(sup::http_send(post).body, big);
}

TEST(Http, BasicAndBearerAuthentication) {
  FakeHttpServer server;
  server.on("GET", "/me", ScriptedResponse{.body = "{}"});
  auto basic = request("GET", server.base_url() + "/me");
  basic.basic_auth = std::make_pair("user@example.com", "app-password");
  (void)sup::http_send(basic);
  auto bearer = request("GET", server.base_url() + "/me");
  bearer.bearer_token = "ghp_token123";
  (void)sup::http_send(bearer);
  const auto got = server.requests();
  EXPECT_EQ(got[0].header("authorization"),
            "Basic " + sup::base64_encode("user@example.com:app-password"));
  EXPECT_EQ(got[1].header("authorization"), "Bearer ghp_token123");
}

TEST(Http, ErrorStatusesAreValuesWithTheirHeaders) {
  FakeHttpServer server;
  server.on("POST", "/v1/chat/completions",
            ScriptedResponse{.status = 429,
                             .body = R"({"error": {"type": "rate_limit"}})",
                             .headers = {{"Retry-After", "7"}, {"x-ratelimit-remaining", "0"}}});
  server.on("POST", "/v1/chat/completions", ScriptedResponse{.status = 500, .body = "oops"});
  auto r = request("POST", server.base_url() + "/v1/chat/completions");
  r.body = "{}";
  r.content_type = "application/json";
  const auto first = sup::http_send(r);
  EXPECT_EQ(first.status, 429);
  EXPECT_EQ(first.header("retry-after"), "7");
  EXPECT_EQ(first.header("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(first.header("absent"), std::nullopt);
  // The last scripted answer repeats.
  EXPECT_EQ(sup::http_send(r).status, 500);
  EXPECT_EQ(sup::http_send(r).status, 500);
  EXPECT_EQ(sup::http_send(request("GET", server.base_url() + "/nothing")).status, 404);
}

TEST(Http, ResponseHeadersKeepOrderAndLookupTakesTheLast) {
  FakeHttpServer server;
  server.on("GET", "/h",
            ScriptedResponse{.body = "{}", .headers = {{"Link", "<a>"}, {"link", "<b>"}}});
  const auto res = sup::http_send(request("GET", server.base_url() + "/h"));
  std::vector<std::string> links;
  for (const auto& [name, value] : res.headers) {
    if (name == "Link" || name == "link") links.push_back(value);
  }
  EXPECT_THAT(links, ::testing::ElementsAre("<a>", "<b>"));
  EXPECT_EQ(res.header("LINK"), "<b>");

  server.on("GET", "/typed",
            ScriptedResponse{.body = "x", .headers = {{"Content-Type", "text/x-diff"}}});
  const auto typed = sup::http_send(request("GET", server.base_url() + "/typed"));
  int types = 0;
  for (const auto& [name, value] : typed.headers) types += name == "Content-Type";
  EXPECT_EQ(types, 1);
  EXPECT_EQ(typed.header("content-type"), "text/x-diff");
}

TEST(Http, RedirectsAreFollowedOnlyWhenAsked) {
  FakeHttpServer server;
  server.on("GET", "/old", ScriptedResponse{.status = 302, .headers = {{"Location", "/new"}}});
  server.on("GET", "/new", ScriptedResponse{.body = "here"});
  auto r = request("GET", server.base_url() + "/old");
  EXPECT_EQ(sup::http_send(r).status, 302);
  r.follow_redirects = true;
  const auto res = sup::http_send(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "here");
  EXPECT_EQ(res.header("location"), std::nullopt);  // headers of the last answer only
}

// Credentials go with a redirect only to the server they were meant for; a hop elsewhere, a
// write bounced to a GET, or an endless chain comes back as the redirect itself.
TEST(Http, RedirectsStayOnTheOriginWithTheirCredentials) {
  FakeHttpServer server, elsewhere;
  server.on("GET", "/diff",
            ScriptedResponse{.status = 302, .headers = {{"Location", "/repo/diff"}}});
  server.on("GET", "/repo/diff", ScriptedResponse{.body = "diff text"});
  server.on(
      "GET", "/away",
      ScriptedResponse{.status = 302, .headers = {{"Location", elsewhere.base_url() + "/x"}}});
  server.on("GET", "/loop", ScriptedResponse{.status = 302, .headers = {{"Location", "/loop"}}});
  server.on("POST", "/write", ScriptedResponse{.status = 302, .headers = {{"Location", "/w2"}}});
  server.on("POST", "/keep", ScriptedResponse{.status = 307, .headers = {{"Location", "/w2"}}});
  server.on("POST", "/w2", ScriptedResponse{.status = 201, .body = "{}"});
  elsewhere.on("GET", "/x", ScriptedResponse{.body = "elsewhere"});

  auto r = request("GET", server.base_url() + "/diff");
  r.follow_redirects = true;
  r.bearer_token = "ATCTT-secret";
  auto res = sup::http_send(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "diff text");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer ATCTT-secret");

  r.url = server.base_url() + "/away";
  res = sup::http_send(r);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), elsewhere.base_url() + "/x");
  EXPECT_TRUE(elsewhere.requests().empty());

  server.clear_requests();
  r.url = server.base_url() + "/loop";
  EXPECT_EQ(sup::http_send(r).status, 302);
  EXPECT_EQ(server.count("GET", "/loop"), 1u + sup::MAX_REDIRECTS);

  auto post = request("POST", server.base_url() + "/write");
  post.follow_redirects = true;
  post.body = "{}";
  post.content_type = "application/json";
  EXPECT_EQ(sup::http_send(post).status, 302);
  post.url = server.base_url() + "/keep";
  EXPECT_EQ(sup::http_send(post).status, 201);
  EXPECT_EQ(server.requests().back().body, "{}");
}

TEST(Http, TotalTimeoutThrowsATimeoutError) {
  FakeHttpServer server;
  server.on("GET", "/slow", ScriptedResponse{.body = "{}", .delay = 3s});
  auto r = request("GET", server.base_url() + "/slow");
  r.total_timeout = 200ms;
  const auto started = std::chrono::steady_clock::now();
  const auto e = send_expecting_error(r);
  EXPECT_EQ(e.kind(), sup::TransportError::Kind::timeout);
  EXPECT_THAT(e.what(), ::testing::StartsWith("timeout: "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Http, RefusedAndCutConnectionsAreConnectionErrors) {
  int closed_port = 0;
  {
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  auto refused = send_expecting_error(
      request("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
  EXPECT_EQ(refused.kind(), sup::TransportError::Kind::connection);

  FakeHttpServer server;
  server.on("POST", "/cut", ScriptedResponse{.cut_connection = true});
  auto r = request("POST", server.base_url() + "/cut");
  r.body = "{}";
  r.content_type = "application/json";
  const auto cut = send_expecting_error(r);
  EXPECT_EQ(cut.kind(), sup::TransportError::Kind::connection);
  EXPECT_EQ(server.count("POST", "/cut"), 1u);  // received, never answered
}

TEST(Http, ErrorTextsNeverHoldCredentials) {
  FakeHttpServer server;
  server.on_prefix("GET", "/",
                   [](const RecordedRequest&) { return ScriptedResponse{.cut_connection = true}; });
  const std::string url_tail = ":" + std::to_string(server.port()) + "/api/v4/projects";
  auto r = request("GET", "http://alice:pa55word@127.0.0.1" + url_tail +
                              "?private_token=glpat-secret&page=2#frag");
  r.bearer_token = "bearer-secret-token";
  r.headers = {{"PRIVATE-TOKEN", "glpat-header-secret"}};
  const auto e = send_expecting_error(r);
  const std::string text = e.what();
  for (const char* secret :
       {"alice", "pa55word", "glpat-secret", "bearer-secret-token", "glpat-header-secret", "?"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(text, ::testing::StartsWith("connection: "));
  EXPECT_THAT(text, ::testing::EndsWith(" (GET http://127.0.0.1" + url_tail + ")"));
}

TEST(Http, HeaderLineBreaksAreRefused) {
  auto r = request("GET", "http://127.0.0.1:9/");
  r.headers = {{"X-Note", "a\r\nAuthorization: forged"}};
  EXPECT_THROW((void)sup::http_send(r), std::invalid_argument);
}

TEST(Http, OnlyHttpAndHttpsAreSpoken) {
  // A URL from settings must not turn the client into a file reader.
  const auto e = send_expecting_error(request("GET", "file:///etc/hostname"));
  EXPECT_EQ(e.kind(), sup::TransportError::Kind::other);
}

TEST(Http, UnscriptedRoutesAnswer404AndPrefixRoutesComeAfterExactOnes) {
  FakeHttpServer server;
  server.on("GET", "/a/exact", ScriptedResponse{.body = "exact"});
  server.on_prefix("GET", "/a/", [](const RecordedRequest& r) {
    return ScriptedResponse{.body = "prefix " + r.path};
  });
  server.on_prefix("GET", "/a/b/",
                   [](const RecordedRequest&) { return ScriptedResponse{.body = "longer"}; });
  EXPECT_EQ(sup::http_send(request("GET", server.base_url() + "/a/exact")).body, "exact");
  EXPECT_EQ(sup::http_send(request("GET", server.base_url() + "/a/x%2Fy")).body, "prefix /a/x%2Fy");
  EXPECT_EQ(sup::http_send(request("GET", server.base_url() + "/a/b/c")).body, "longer");
  const auto missing = sup::http_send(request("POST", server.base_url() + "/a/exact"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error": "no route"})");
  server.clear_requests();
  EXPECT_TRUE(server.requests().empty());
}

TEST(Http, UrlAndFormEncoding) {
  EXPECT_EQ(sup::url_encode("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(sup::url_encode("a b/c?d=e&f"), "a+b%2Fc%3Fd%3De%26f");
  EXPECT_EQ(sup::url_encode("é"), "%C3%A9");
  EXPECT_EQ(sup::form_encode({{"grant_type", "client_credentials"}, {"scope", "a b"}}),
            "grant_type=client_credentials&scope=a+b");
  EXPECT_EQ(sup::form_encode({}), "");
}

}  // namespace

namespace {

TEST(HttpClient, RequestsOfOneClientReuseTheirConnection) {
  FakeHttpServer server;
  server.on("GET", "/ping", ScriptedResponse{.body = "{}"});
  const sup::HttpClient client;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client.send(request("GET", server.base_url() + "/ping")).status, 200);
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
  EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
  EXPECT_EQ(client.idle_handles(), 1u);

  // A handle starts every request afresh: nothing of the last one's options carries over.
  auto post = request("POST", server.base_url() + "/ping");
  post.bearer_token = "first-token";
  (void)client.send(post);
  (void)client.send(request("GET", server.base_url() + "/ping"));
  EXPECT_FALSE(server.requests().back().has_header("Authorization"));
  EXPECT_EQ(server.requests().back().method, "GET");
}

TEST(HttpClient, ThreadsShareOneClientAndKeepAtMostItsIdleHandles) {
  FakeHttpServer server;
  server.on("GET", "/ping", ScriptedResponse{.body = "{}", .delay = std::chrono::milliseconds(20)});
  const sup::HttpClient client(2);
  constexpr int THREADS = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2; ++i) {
        if (client.send(request("GET", server.base_url() + "/ping")).status == 200) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 2 * THREADS);
  EXPECT_LE(client.idle_handles(), 2u);
}

TEST(HttpClient, TrimSlashLeavesOneBaseForAppendedPaths) {
  EXPECT_EQ(sup::trim_slash("https://host/v1//"), "https://host/v1");
  EXPECT_EQ(sup::trim_slash("https://host/v1"), "https://host/v1");
  EXPECT_EQ(sup::trim_slash("/"), "");
}

}  // namespace
