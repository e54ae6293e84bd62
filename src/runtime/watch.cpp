#include "runtime/watch.hpp"

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "runtime/fork.hpp"

namespace solvane::runtime {

namespace {

struct WatchState {
  std::mutex mutex;
  std::condition_variable period;  // never notified: a sleep that lets go of the mutex
  std::vector<std::weak_ptr<Watched>> watched;
  bool running = false;  // this process has its thread

  // The parent's thread is not in a forked child, and what it watched belongs to the parent:
  // kept untouched, and the child's first registration makes a thread of its own.
  void forked_child() {
    running = false;
    if (!watched.empty()) abandon(std::exchange(watched, {}));
  }
};

WatchState& state() { return process_static<WatchState>(); }

// Looks at every object of one round, without the watch's lock; gives back those that are
// still to be watched. Each share goes right after its look: the last one may free an object
// whose release takes other locks.
std::vector<std::weak_ptr<Watched>> look_at(std::vector<std::weak_ptr<Watched>> round) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::weak_ptr<Watched>> kept;
  for (auto& w : round) {
    if (auto held = w.lock(); held && held->look(now)) kept.push_back(std::move(w));
  }
  return kept;
}

// Runs while anything is watched. A thread that lingered with nothing to do would keep alive a
// process whose other threads have all ended (a child forked from a thread other than the
// main one ends that way): the thread leaves once a round leaves nothing, and the next
// registration makes another.
void run() {
  pthread_setname_np(pthread_self(), "solvane-watch");
  WatchState& s = state();
  std::unique_lock lk(s.mutex);
  for (;;) {
    if (s.watched.empty()) {
      s.running = false;
      return;
    }
    s.period.wait_for(lk, kWatchPeriod);
    // Taken out for the round: what registers meanwhile (again, perhaps, after a look that
    // dropped it) joins the list and is kept.
    std::vector<std::weak_ptr<Watched>> round = std::exchange(s.watched, {});
    lk.unlock();
    std::vector<std::weak_ptr<Watched>> kept = look_at(std::move(round));
    lk.lock();
    s.watched.insert(s.watched.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
}

}  // namespace

void watch(std::weak_ptr<Watched> watched) noexcept {
  WatchState& s = state();
  std::lock_guard lk(s.mutex);
  s.watched.push_back(std::move(watched));
  if (!s.running) {
    try {
      std::thread(run).detach();
      s.running = true;
    } catch (const std::system_error&) {
      s.watched.clear();
      return;
    }
  }
}

}  // namespace solvane::runtime
