// A pull request where reply tracking has many threads to read and answer, as the platform tests
// share it: THREADS earlier findings of the system, each on a line of a file the new diff does not
// touch and each with a reply from someone whose replies count; the model asks every thread for
// the missing reason, so a run posts one reply per thread. The faults it runs under, and the line
// each case prints for the table of wall times.
#pragma once

#include <chrono>
#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/platform_fake.hpp"
#include "tests/fakes/review_script.hpp"

namespace praxo::testing::reply_threads {

inline constexpr int THREADS = 20;
// The file the earlier findings stand on; the diff under review leaves it alone, so they are
// neither reported again nor judged gone.
inline constexpr const char* THREADS_FILE = "src/legacy.c";
inline constexpr const char* DEVELOPER_REPLY = "Leaving it as it is.";
inline constexpr const char* ANSWER = "Could you say why it can stay?";

// The body of the system's earlier finding on line `line` of THREADS_FILE, footer and marker
// included.
[[nodiscard]] inline std::string finding_body(int line) {
  return "**\U0001F7E1 [MEDIUM] Unchecked result " + std::to_string(line) +
         "**\n\nThe call's result is ignored.\n\n\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:" +
         comments::fingerprint::fingerprint(THREADS_FILE, line) + ")";
}

// The model's answer to the reply analysis (one "reason_missing" per thread it was asked about);
// nullopt for any other request.
[[nodiscard]] inline std::optional<std::string> analysis_reply(const support::Json& body) {
  if (review_script::system_text(body).find("analyse developer replies") == std::string::npos) {
    return std::nullopt;
  }
  support::Json decisions = support::Json::array();
  for (const support::Json& m : body["messages"]) {
    if (m.value("role", "") != "user") continue;
    const std::string text = m["content"].get<std::string>();
    for (const support::Json& t : support::parse_json(text.substr(text.find('[')))) {
      decisions.push_back({{"fingerprint", t["fingerprint"]},
                           {"decision", "reason_missing"},
                           {"reply_draft", ANSWER}});
    }
  }
  return decisions.dump();
}

// Where a case's fault strikes: reply tracking's read of the threads (the request at that index
// of an undisturbed run), or every one of its answers.
enum class Target { THREADS_READ, EVERY_ANSWER };

struct Case {
  Target target;
  RequestFault fault;
};

// Each fault on every answer, and the rate limit on the read, after which the run may write
// nothing more there.
[[nodiscard]] inline std::vector<Case> cases() {
  std::vector<Case> out = {{Target::THREADS_READ, RequestFault::rate_limited}};
  for (const RequestFault fault : REQUEST_FAULTS) out.push_back({Target::EVERY_ANSWER, fault});
  return out;
}

// How many requests a fault on every answer is set for: a hang or a trickle holds the answers
// up until their share ends, and a rate limit holds every later write, so only the first answer
// meets those; the same count for the others would strike posting's writes too where their
// paths end alike.
[[nodiscard]] inline int answers_failing(RequestFault fault) {
  return fault == RequestFault::server_error ? THREADS : 1;
}

[[nodiscard]] inline std::string name(const Case& c) {
  return std::string(c.target == Target::THREADS_READ ? "the threads read" : "every answer") +
         ", " + fault_name(c.fault);
}

// The index of reply tracking's read of the threads in an undisturbed run's `requests`: the last
// read of the comment listing (its path ends with `listing`) before the first answer (a write
// whose path contains `answer`, or whose body does).
[[nodiscard]] inline std::optional<std::size_t> threads_read(
    const std::vector<RecordedRequest>& requests, const std::string& listing,
    const std::string& answer) {
  std::optional<std::size_t> read;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RecordedRequest& r = requests[i];
    if (r.method != "GET" &&
        (r.path.find(answer) != std::string::npos || r.body.find(answer) != std::string::npos)) {
      return read;
    }
    if (r.method == "GET" && r.path.ends_with(listing)) read = i;
  }
  return std::nullopt;
}

// One row of the table: platform, case, wall time, exit status, answers on the pull request.
inline void print(const std::string& platform, const std::string& what,
                  std::chrono::steady_clock::duration took, int status, std::size_t answers) {
  std::cerr << "[run budget] " << platform << " | " << THREADS << " threads with replies, " << what
            << " | " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms | exit " << status << " | " << answers << " answer(s)\n";
}

}  // namespace praxo::testing::reply_threads
