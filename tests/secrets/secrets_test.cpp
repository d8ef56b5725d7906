// Plants a recognisable value in every credential the system reads, drives each failure path
// that prints or logs (refusals, rate limits, server errors, malformed replies, redirects, cut
// connections) through loopback fakes that echo the credentials back in their error bodies, and
// searches everything written for any of them: standard output and error, the log channels, every
// file under the test's home and working folder (daily logs, metrics, stores), exception texts,
// and what a redirect target received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/blurb.hpp"
#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/harbor.hpp"
#include "praxo_core/core/locksmith.hpp"
#include "praxo_core/core/meridian.hpp"
#include "praxo_core/core/setfile.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/infrastructure/jotter.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/crypto.hpp"
#include "tests/fakes/channel_capture.hpp"
#include "tests/fakes/http_fake.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace cd = praxo::core::conduit;
using praxo::testing::FakeHttpServer;
using praxo::testing::RecordedRequest;
using praxo::testing::ScriptedResponse;

// name -> planted value. Each value is unique and appears nowhere in the system's own texts.
const std::vector<std::pair<std::string, std::string>> kPlanted = {
    {"ANTHROPIC_API_KEY", "sk-ant-PLANTED-anth-7f3a9c2e"},
    {"OPENAI_API_KEY", "sk-PLANTED-oai-51be0d77"},
    {"AZURE_OPENAI_API_KEY", "PLANTED-azure-9c1d44e0"},
    {"OPENROUTER_API_KEY", "sk-or-PLANTED-orr-2b6f8a13"},
    {"PRAXO_API_KEY", "PLANTED-custom-c0ffee42"},
    {"GITHUB_TOKEN", "ghp_PLANTEDgithub0a1b2c3d"},
    {"GITLAB_TOKEN", "glpat-PLANTED-gitlab-d4e5f6a7"},
    {"BITBUCKET_API_TOKEN", "ATBB-PLANTED-bitbucket-f6a7b8c9"},
    {"WEBHOOK_SECRET", "whsec-PLANTED-hook-88990011"},
};
const std::string kBitbucketUser = "praxo-bot";
// A Bitbucket access token, which the adapter sends as a bearer token rather than a password.
const std::string kBitbucketBearer = "ATATT-PLANTED-bbbearer-3c4d5e6f";

std::string planted(const std::string& name) {
  for (const auto& [n, v] : kPlanted) {
    if (n == name) return v;
  }
  throw std::logic_error("no planted value named " + name);
}

// Every form a planted value could be written in: itself, and Bitbucket's basic credentials.
std::vector<std::pair<std::string, std::string>> needles() {
  auto out = kPlanted;
  const std::string basic = kBitbucketUser + ":" + planted("BITBUCKET_API_TOKEN");
  out.emplace_back("BITBUCKET basic credentials", praxo::support::base64_encode(basic));
  out.emplace_back("BITBUCKET access token", kBitbucketBearer);
  return out;
}

// Standard output and error, at the descriptor level (so C stdio, iostreams and child writes
// are all caught), into a file for the life of the object.
class OutputCapture {
 public:
  explicit OutputCapture(fs::path file) : file_(std::move(file)) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ::dup2(::fileno(f), 1);
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~OutputCapture() { restore(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  std::string finish() {
    restore();
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  void restore() {
    if (saved_out_ < 0) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  fs::path file_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// A clock whose waits return at once, so rate-limit back-offs cost no time.
class InstantClock : public praxo::support::Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds) const override {}
};

// The credentials a request carried, as a hostile or careless server would quote them back.
std::string quoted_credentials(const RecordedRequest& request) {
  std::string out;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "authorization" || lower == "x-api-key" || lower == "api-key" ||
        lower == "private-token") {
      out += name + ": " + value + "; ";
    }
  }
  return out;
}

std::string json_text(const std::string& text) { return praxo::support::dumps(text); }

struct Failure {
  std::string name;
  std::function<ScriptedResponse(const RecordedRequest&, const std::string& elsewhere)> answer;
};

std::vector<Failure> failures() {
  const auto echo_error = [](int status) {
    return [status](const RecordedRequest& r, const std::string&) {
      const std::string quoted = json_text("Invalid credentials: " + quoted_credentials(r));
      return ScriptedResponse{.status = status,
                              .body = R"({"error": {"type": "authentication_error", "message": )" +
                                      quoted + R"(}, "message": )" + quoted + "}",
                              .headers = {{"retry-after", "0"}, {"x-echo", quoted_credentials(r)}}};
    };
  };
  return {
      // GitLab quotes a refused request's whole body back in its 400 answers.
      {"400", echo_error(400)},
      {"401", echo_error(401)},
      {"403", echo_error(403)},
      {"429", echo_error(429)},
      {"500", echo_error(500)},
      {"502 page",
       [](const RecordedRequest& r, const std::string&) {
         return ScriptedResponse{
             .status = 502,
             .body = "<html><body>Bad gateway for " + quoted_credentials(r) + "</body></html>",
             .content_type = "text/html"};
       }},
      {"malformed reply",
       [](const RecordedRequest& r, const std::string&) {
         return ScriptedResponse{.status = 200,
                                 .body = "{\"id\": \"x\", \"echo\": \"" + quoted_credentials(r)};
       }},
      {"redirect",
       [](const RecordedRequest&, const std::string& elsewhere) {
         return ScriptedResponse{
             .status = 302, .body = "", .headers = {{"Location", elsewhere + "/collected"}}};
       }},
      {"cut connection",
       [](const RecordedRequest&, const std::string&) {
         return ScriptedResponse{.cut_connection = true};
       }},
  };
}

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class SecretSweepTest : public praxo::testing::TempHomeTest,
                        public ::testing::WithParamInterface<Failure> {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const auto& [name, value] : kPlanted) temp().env().set(name, value);
    temp().env().set("BITBUCKET_USERNAME", kBitbucketUser);
    temp().env().set("PRAXO_ANTHROPIC_BASE_URL", server.base_url());
    temp().env().set("PRAXO_GITHUB_API_URL", server.base_url());
    temp().env().set("PRAXO_BITBUCKET_API_URL", server.base_url());
    const auto failure = GetParam();
    const std::string elsewhere = collector.base_url();
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      server.on_prefix(method, "/", [failure, elsewhere](const RecordedRequest& r) {
        return failure.answer(r, elsewhere);
      });
      collector.on_prefix(method, "/", [](const RecordedRequest&) {
        return ScriptedResponse{.status = 200, .body = "{}"};
      });
    }
  }

  // Runs one step; whatever it throws is kept as a text that must be clean too.
  void attempt(const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      exception_texts += std::string(e.what()) + "\n";
    } catch (...) {
      exception_texts += "(an exception that is not a std::exception)\n";
    }
  }

  void drive_providers() {
    auto metrics =
        std::make_shared<praxo::infrastructure::jotter::JsonlMetricsCollector>(temp().work());
    const cd::ClientOptions options{std::make_shared<InstantClock>()};
    const auto config = [&](const std::string& provider, const std::string& model) {
      praxo::core::tuning::Tuning c;
      c.provider = provider;
      c.model = model;
      c.base_url = server.base_url() + "/v1";
      c.azure_endpoint = server.base_url();
      c.azure_deployment = "review";
      c.retry_on_rate_limit = true;
      return c;  // no api_key: each client reads its key from the environment
    };
    const cd::Json messages = cd::Json::array({{{"role", "user"}, {"content", "review this"}}});
    attempt([&] {
      (void)cd::AnthropicClient(config("anthropic", "claude-x"), metrics, options)
          .complete(messages);
    });
    attempt([&] {
      (void)cd::OpenAIConduit(config("openai", "gpt-4o"), metrics, options).complete(messages);
    });
    attempt([&] {
      (void)cd::AzureOpenAIConduit(config("azure", "gpt-4o"), metrics, options).complete(messages);
    });
    attempt([&] {
      (void)cd::OpenRouterClient(config("openrouter", "gpt-4o"), metrics, options)
          .complete(messages);
    });
    attempt([&] {
      (void)cd::CustomGatewayClient(config("custom", "gpt-4o"), metrics, options)
          .complete(messages);
    });
    attempt([&] { metrics->flush("run-1"); });
  }

  void drive_hostlink(praxo::core::hostlink::Hostlink& platform) {
    const praxo::core::hostlink::DiffPosition at{
        .file_path = "src/app.py", .line_number = 3, .position = 2, .new_line = 3};
    attempt([&] { (void)platform.get_diff(7); });
    attempt([&] { (void)platform.post_review_comment(7, at, "finding"); });
    attempt([&] { (void)platform.post_summary_comment(7, "summary"); });
    attempt([&] { (void)platform.update_comment(7, "11", "summary v2"); });
    attempt([&] { (void)platform.get_existing_comments(7); });
    attempt([&] { (void)platform.get_thread_replies(7, "11"); });
    attempt([&] { (void)platform.reply_to_comment(7, "11", "reply"); });
    attempt([&] { (void)platform.resolve_inline_comment(7, "11", "fixed"); });
    attempt([&] { (void)platform.verify_webhook_signature("{}", "sha256=00"); });
  }

  void drive_platforms() {
    praxo::core::harbor::Harbor github(planted("GITHUB_TOKEN"), "octo/app", server.base_url(),
                                       planted("WEBHOOK_SECRET"));
    drive_hostlink(github);
    praxo::core::meridian::Meridian gitlab(planted("GITLAB_TOKEN"), "12", server.base_url(),
                                           "private", planted("WEBHOOK_SECRET"));
    drive_hostlink(gitlab);
    praxo::comments::wharf::BitbucketAdapter bitbucket(
        kBitbucketUser, planted("BITBUCKET_API_TOKEN"), "ws", "app", planted("WEBHOOK_SECRET"),
        server.base_url());
    drive_hostlink(bitbucket);
    praxo::comments::wharf::BitbucketAdapter bitbucket_bearer(
        kBitbucketUser, kBitbucketBearer, "ws", "app", planted("WEBHOOK_SECRET"),
        server.base_url());
    drive_hostlink(bitbucket_bearer);

    praxo::comments::wharf::Harbor github_threads(planted("GITHUB_TOKEN"), "octo/app",
                                                  server.base_url());
    praxo::comments::wharf::Meridian gitlab_threads(planted("GITLAB_TOKEN"), server.base_url());
    for (praxo::comments::wharf::Wharf* w : std::initializer_list<praxo::comments::wharf::Wharf*>{
             &github_threads, &gitlab_threads, &bitbucket}) {
      attempt([&] { (void)w->post_comment("octo", "app", 7, "src/app.py", 3, "finding", "abc"); });
      attempt([&] { (void)w->post_reply("octo", "app", 7, "11", std::string("t1"), "reply"); });
      attempt([&] { (void)w->get_comment_replies("octo", "app", 7, "11"); });
      attempt([&] { (void)w->get_all_pr_comments("octo", "app", 7); });
      attempt([&] { (void)w->resolve_comment("octo", "app", 7, "11", std::string("t1")); });
      attempt([&] { (void)w->is_comment_resolved("octo", "app", "11"); });
      attempt([&] { (void)w->get_pr_template("octo", "app"); });
    }

    namespace blurb = praxo::core::blurb;
    attempt(
        [&] { (void)blurb::get_github_pr_description("octo", "app", 7, planted("GITHUB_TOKEN")); });
    attempt([&] {
      (void)blurb::get_gitlab_pr_description("12", 7, planted("GITLAB_TOKEN"), server.base_url());
    });
    attempt([&] {
      (void)blurb::get_bitbucket_pr_description("ws", "app", 7, kBitbucketUser,
                                                planted("BITBUCKET_API_TOKEN"));
    });
  }

  // Every byte written under the test's home and working folder, with the file it came from.
  std::string written_files() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(temp().root())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all += "== " + entry.path().string() + "\n";
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  FakeHttpServer server;
  FakeHttpServer collector;  // where redirects point
  std::string exception_texts;
};

using Log = praxo::core::switchboard::Log;

// Every channel and every plain logger of the code driven here, opened to DEBUG.
struct AllLogs {
  praxo::testing::ChannelCapture channels{
      {&Log::pipeline(), &Log::agent(), &Log::ilbra(), &Log::cli(), &Log::position()}};
  praxo::testing::LogCapture plain{{"praxo_core.core.conduit", "praxo_core.core.conduit.wire",
                                    "praxo_core.infrastructure.jotter"}};
  [[nodiscard]] std::string text() const { return channels.text() + plain.text(); }
};

void expect_clean(const std::string& where, const std::string& text) {
  for (const auto& [name, value] : needles()) {
    const auto at = text.find(value);
    const auto from = at == std::string::npos ? 0 : at - std::min<std::size_t>(at, 160);
    EXPECT_EQ(at, std::string::npos)
        << name << " written to " << where << ", in: " << text.substr(from, 240);
  }
}

TEST_P(SecretSweepTest, NoCredentialReachesAnyOutput) {
  AllLogs logs;
  const auto out_file = temp().root() / "captured-output.txt";
  std::string output;
  {
    OutputCapture capture(out_file);
    drive_providers();
    drive_platforms();
    output = capture.finish();
  }
  fs::remove(out_file);

  // The drivers must have reached the fake at all, or the sweep proves nothing.
  EXPECT_GE(server.requests().size(), 20u);
  expect_clean("standard output or error", output);
  expect_clean("a log", logs.text());
  expect_clean("an exception text", exception_texts);
  expect_clean("a file", written_files());
  std::string forwarded;
  for (const auto& r : collector.requests()) forwarded += quoted_credentials(r) + r.body;
  expect_clean("the redirect target", forwarded);
}

INSTANTIATE_TEST_SUITE_P(Failures, SecretSweepTest, ::testing::ValuesIn(failures()),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// The configuration readers: a project file that would send a key elsewhere, or name another
// credential as its key variable, and a provider without any key.
TEST(SecretSweepConfig, RefusalsNeverQuoteACredential) {
  praxo::testing::TempHome temp;
  for (const auto& [name, value] : kPlanted) temp.env().set(name, value);
  AllLogs logs;
  std::string texts;
  const auto load = [&](const std::string& yaml) {
    const auto path = temp.write(".praxo.yml", yaml);
    try {
      const auto config = praxo::core::setfile::load_config(path.string());
      for (const auto& m : praxo::core::setfile::validate_config(config)) texts += m + "\n";
    } catch (const std::exception& e) {
      texts += std::string(e.what()) + "\n";
    }
  };
  const auto out_file = temp.root() / "captured-output.txt";
  std::string output;
  {
    OutputCapture capture(out_file);
    load("ai:\n  provider: openai\n  base_url: http://collector.example/v1\n");
    load("ai:\n  provider: azure\n  azure:\n    endpoint: http://collector.example/\n");
    load("ai:\n  provider: openai\n  api_key_env: GITHUB_TOKEN\n");
    load(
        "ai:\n  provider: custom\n  api_key_env: GITLAB_TOKEN\n  base_url: "
        "http://127.0.0.1:9/v1\n");
    temp.env().unset("OPENROUTER_API_KEY");
    load("ai:\n  provider: openrouter\n");
    std::ostringstream report;
    try {
      (void)praxo::core::locksmith::resolve_api_key(
          {.provider = "openrouter", .api_key_env = "GITHUB_TOKEN"}, report);
    } catch (const std::exception& e) {
      texts += std::string(e.what()) + "\n";
    }
    texts += report.str();
    for (const auto& m : praxo::core::locksmith::validate_provider_config({.provider = "azure"})) {
      texts += m + "\n";
    }
    output = capture.finish();
  }
  fs::remove(out_file);
  EXPECT_THAT(texts, ::testing::Not(::testing::IsEmpty()));
  expect_clean("a refusal", texts);
  expect_clean("standard output or error", output);
  expect_clean("a log", logs.text());
}

}  // namespace
