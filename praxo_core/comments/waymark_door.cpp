// The one door every close of a thread and every reply in it passes, the review's and the
// `resolve` command's alike: a write whose answer was lost is looked for before it is sent again,
// so that nothing lands twice and nothing is said that the platform did not do.
#include <exception>

#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/core/switchboard.hpp"

namespace praxo::comments::waymark {

namespace {

using praxo::core::switchboard::Log;

bool send(const std::function<bool()>& write, const char* what, const std::string& thread) {
  try {
    return write();
  } catch (const std::exception& e) {
    Log::pipeline().warning("[Waymark] %s thread %s failed: %s", what, thread, e.what());
  } catch (...) {
    Log::pipeline().warning("[Waymark] %s thread %s failed", what, thread);
  }
  return false;
}

praxo::support::Read<ThreadNow> look(const ThreadHands& hands) {
  try {
    auto now = hands.look();
    if (!now.ok()) {
      Log::pipeline().warning("[Waymark] thread %s could not be read again: %s", hands.thread,
                              now.why());
    }
    return now;
  } catch (const std::exception& e) {
    Log::pipeline().warning("[Waymark] thread %s could not be read again: %s", hands.thread,
                            e.what());
    return praxo::support::Read<ThreadNow>::failed(e.what());
  }
}

bool out_of_time(const ThreadHands& hands) { return hands.out_of_time && hands.out_of_time(); }

}  // namespace

ThreadDone close_then_answer(const ThreadHands& hands) {
  ThreadDone done;
  for (int attempt = 0; attempt < THREAD_WRITE_TRIES; ++attempt) {
    if (send(hands.close, "closing", hands.thread)) {
      done.closed = true;
      break;
    }
    const auto now = look(hands);
    if (!now.ok()) break;
    if (now.value().closed) {
      done.closed = true;
      break;
    }
    if (out_of_time(hands)) break;
  }
  Log::pipeline().debug("[Waymark] thread %s closed: %s", hands.thread, done.closed);
  if (!done.closed) return done;
  done.answered = answer_in_thread(hands);
  return done;
}

bool answer_in_thread(const ThreadHands& hands) {
  for (int attempt = 0; attempt < THREAD_WRITE_TRIES; ++attempt) {
    if (send(hands.reply, "replying in", hands.thread)) return true;
    const auto now = look(hands);
    if (!now.ok()) return false;
    if (now.value().answered) return true;
    if (out_of_time(hands)) return false;
  }
  return false;
}

}  // namespace praxo::comments::waymark
