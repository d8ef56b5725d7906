// The whole-run failure walk every platform's posting tests share: each request of a recorded
// run fails in turn, each way a platform request fails, and each case is judged by what the pull
// request then holds. The walk tallies, per way of failing, the cases, the duplicates and the
// exit statuses that did not tell the truth, so that a test can require them all to be 0 and
// show the table.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/http_fake.hpp"
#include "tests/fakes/platform_fake.hpp"

namespace praxo::testing::walk {

// One way a request fails.
struct Fault {
  std::string name;
  bool writes_only = false;  // a read cannot land
  bool landed = false;       // the write is carried out before the answer goes wrong
  std::function<ScriptedResponse(const PlatformFake&)> answer;
};

// How long a hanging answer waits: past every posting deadline the walks configure.
inline constexpr std::chrono::milliseconds HANG{4'000};

// An error status; the write landing and then a gateway's 502; the write landing and the
// connection cut; a rate limit that asks for a second's pause; a hang (`with_hang`).
[[nodiscard]] inline std::vector<Fault> faults(bool with_hang) {
  std::vector<Fault> out = {
      {"500", false, false, [](const PlatformFake& p) { return p.error(500); }},
      {"landed, 502", true, true, [](const PlatformFake& p) { return p.error(502); }},
      {"landed, cut", true, true,
       [](const PlatformFake& p) {
         ScriptedResponse cut = p.error(502);
         cut.cut_connection = true;
         return cut;
       }},
      {"429 Retry-After", false, false,
       [](const PlatformFake& p) {
         ScriptedResponse limited = p.error(429);
         limited.headers.emplace_back("Retry-After", "1");
         return limited;
       }},
  };
  if (with_hang) {
    out.push_back({"landed, hang", false, true, [](const PlatformFake& p) {
                     ScriptedResponse slow = p.error(502);
                     slow.delay = HANG;
                     return slow;
                   }});
  }
  return out;
}

// The hang alone: the walks run it on its own, at a small T, since each case waits out its bound.
[[nodiscard]] inline std::vector<Fault> hang_only() {
  std::vector<Fault> out = faults(/*with_hang=*/true);
  std::erase_if(out, [](const Fault& fault) { return fault.name != "landed, hang"; });
  return out;
}

// What one case left: whether the pull request holds a duplicate, and whether the exit status
// or its message said something the pull request does not show.
struct Verdict {
  bool duplicate = false;
  bool lie = false;
};

struct Tally {
  int cases = 0;
  int duplicates = 0;
  int lies = 0;
};

// Every request of `requests` failing in turn, each fault that applies to it; `one_case` arranges
// the platform, injects the fault at the request's index, runs and judges. The tally per fault.
inline std::map<std::string, Tally> walk(
    const std::vector<RecordedRequest>& requests, const std::vector<Fault>& faults,
    const std::function<Verdict(std::size_t index, const RecordedRequest&, const Fault&)>&
        one_case) {
  std::map<std::string, Tally> tally;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const bool write = requests[i].method != "GET";
    for (const Fault& fault : faults) {
      if (fault.writes_only && !write) continue;
      const Verdict verdict = one_case(i, requests[i], fault);
      Tally& t = tally[fault.name];
      ++t.cases;
      t.duplicates += verdict.duplicate ? 1 : 0;
      t.lies += verdict.lie ? 1 : 0;
    }
  }
  return tally;
}

// The system's comments of a pull request as a run leaves them, each under what it is ("summary",
// "thread <fingerprint>", "reply in thread <fingerprint>") with how many there are, and the
// summary's heading or whether each thread is resolved. The summary's text is kept aside: a run
// may say less in it (a description it could not read) and still have done its work.
struct Shape {
  std::map<std::string, int> count;
  std::map<std::string, std::string> state;
  std::string summary_text;
  bool operator==(const Shape& other) const { return count == other.count && state == other.state; }

  void summary(const std::string& body) {
    ++count["summary"];
    state["summary"] = body.substr(0, body.find('\n'));
    summary_text = body;
  }
  void thread(const std::string& key, bool resolved) {
    ++count[key];
    state[key] = resolved ? "resolved" : "open";
  }
  void reply(const std::string& thread_key) { ++count["reply in " + thread_key]; }
};

// Whether a run that ended with `status` and said `out` left `now` where the run was meant to
// leave `meant`, starting from `before`: a duplicate, or an exit status or message that says
// something the pull request does not show.
[[nodiscard]] inline Verdict judge(const Shape& before, const Shape& meant, const Shape& now,
                                   int status, const std::string& out) {
  Verdict v;
  for (const auto& [key, n] : now.count) v.duplicate = v.duplicate || n > 1;
  // Whatever the run meant to leave is what the exit status answers for: the comments, the
  // summary, and each fixed finding's thread closed with its reply.
  v.lie = (status == 0) != (now == meant);
  const auto said = [&](const char* words) { return out.find(words) != std::string::npos; };
  if (status != 0 && said("they were left as they stand")) {
    // Threads whose state could not be read are left as the run found them; whether that is what
    // the run would have done is unknown, which is what the exit status says even when the pull
    // request shows what was meant. Each thread there before is as the run found it or as the
    // run meant to leave it; whatever else is missing is for the messages below to name.
    const auto of_thread = [](const std::string& key) {
      return key.starts_with("reply in ") ? key.substr(std::string("reply in ").size()) : key;
    };
    const auto only = [&](const Shape& shape, const std::string& thread) {
      Shape kept = shape;
      std::erase_if(kept.count, [&](const auto& e) { return of_thread(e.first) != thread; });
      std::erase_if(kept.state, [&](const auto& e) { return of_thread(e.first) != thread; });
      return kept;
    };
    bool left = true;
    for (const auto& [thread, n] : before.count) {
      if (!thread.starts_with("thread ")) continue;
      const Shape here = only(now, thread);
      left = left && (here == only(before, thread) || here == only(meant, thread));
    }
    v.lie = !left;
  }
  if (status != 0 && said("nothing was posted to")) v.lie = v.lie || now != before;
  const auto summary_as_meant = [&] {
    return now.count.contains("summary") && now.summary_text == meant.summary_text;
  };
  if (status != 0 && (said("the summary comment was not posted") || said("could not be updated"))) {
    v.lie = v.lie || summary_as_meant();
  }
  if (status != 0 && said("were not closed with their reply")) {
    bool unfinished = false;
    for (const auto& [key, n] : meant.count) {
      if (!key.starts_with("reply in ")) continue;
      const std::string thread = key.substr(std::string("reply in ").size());
      const auto state = now.state.find(thread);
      unfinished = unfinished || !now.count.contains(key) || state == now.state.end() ||
                   state->second != meant.state.at(thread);
    }
    v.lie = v.lie || !unfinished;
  }
  if (status != 0 && said("finding comment(s) were not posted")) {
    bool missing = false;
    for (const auto& [key, n] : meant.count) {
      missing = missing || (key.starts_with("thread ") && !now.count.contains(key));
    }
    v.lie = v.lie || !missing;
  }
  return v;
}

// How a three-run walk drives one platform's fake (`Fake` has `copy_state_from`).
template <class Fake>
struct Platform {
  // A new fake, empty; the runs talk to whichever fake `run` is given.
  std::function<std::unique_ptr<Fake>()> make;
  std::function<std::pair<int, std::string>(Fake&)> run;
  std::function<Shape(const Fake&)> shape;
  // Checks that people's and other accounts' comments are as they were; `what` names the case.
  std::function<void(const Fake&, const std::string& what)> others_untouched;
};

// One run of the walk: what changes before it (a push, the reviewers' answers), on the pull
// request as the run before left it.
template <class Fake>
struct Stage {
  std::string name;
  std::function<void(Fake&)> change;  // none when empty
};

// Each stage's run once without a fault (what the run means to leave), then each of its requests
// failing in turn with each of `faults`, each case on a fresh copy of the pull request as the
// stage found it; the next stage starts from the unfaulted run's result. The tally per fault.
template <class Fake>
[[nodiscard]] std::map<std::string, Tally> stages(const Fake& start,
                                                  const std::vector<Stage<Fake>>& runs,
                                                  const std::vector<Fault>& faults,
                                                  const Platform<Fake>& platform,
                                                  const std::string& label) {
  std::map<std::string, Tally> table;
  std::unique_ptr<Fake> state = platform.make();
  state->copy_state_from(start);
  for (const Stage<Fake>& stage : runs) {
    std::unique_ptr<Fake> base = platform.make();
    base->copy_state_from(*state);
    if (stage.change) stage.change(*base);
    const Shape before = platform.shape(*base);
    std::unique_ptr<Fake> live = platform.make();
    live->copy_state_from(*base);
    const auto [status, out] = platform.run(*live);
    EXPECT_EQ(status, 0) << label << ", " << stage.name << "\n" << out;
    if (status != 0) return table;
    const Shape meant = platform.shape(*live);
    const std::vector<RecordedRequest> requests = live->requests();
    std::cerr << label << ": requests of the " << stage.name << ": " << requests.size() << "\n";
    const auto tally =
        walk(requests, faults,
             [&](std::size_t index, const RecordedRequest& request, const Fault& fault) {
               std::unique_ptr<Fake> fake = platform.make();
               fake->copy_state_from(*base);
               fake->fail_request(index, fault.answer(*fake), fault.landed);
               const auto [status, out] = platform.run(*fake);
               const std::string what = label + ", " + stage.name + ": " + request.method + " " +
                                        request.path + " (" + fault.name + ")\n" + out;
               const Verdict verdict = judge(before, meant, platform.shape(*fake), status, out);
               EXPECT_FALSE(verdict.duplicate) << what;
               EXPECT_FALSE(verdict.lie) << what;
               platform.others_untouched(*fake, what);
               return verdict;
             });
    for (const auto& [fault, t] : tally) {
      table[fault].cases += t.cases;
      table[fault].duplicates += t.duplicates;
      table[fault].lies += t.lies;
    }
    state = std::move(live);
  }
  return table;
}

// The table's rows for one platform and credential, "platform | credential | fault | cases |
// duplicates | lies".
inline void print(std::ostream& out, const std::string& platform, const std::string& credential,
                  const std::map<std::string, Tally>& tally) {
  for (const auto& [fault, t] : tally) {
    out << "walk | " << platform << " | " << credential << " | " << fault << " | " << t.cases
        << " | " << t.duplicates << " | " << t.lies << "\n";
  }
}

}  // namespace praxo::testing::walk
