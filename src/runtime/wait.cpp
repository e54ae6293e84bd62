/*
 * Draws random start indices for fair selection, and gates poll passes without a lock so one runs
 * at a time and wake-ups during it are kept.
 */
#include "runtime/wait.hpp"

#include <random>
#include <thread>

namespace solvane::runtime {

std::size_t random_below(std::size_t n) {
  // Seeded once per thread from the device and the thread id's hash, so no generator is shared
  // between threads.
  thread_local std::minstd_rand generator([] {
    std::random_device device;
    return static_cast<std::minstd_rand::result_type>(
        device() ^ std::hash<std::thread::id>{}(std::this_thread::get_id()));
  }());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

namespace detail {

bool PollGate::enter() noexcept {
  unsigned s = state_.load();
  for (;;) {
    if (s & kDone) return false;
    if (s & kRunning) {
      if (state_.compare_exchange_weak(s, s | kNotified)) return false;
      continue;
    }
    if (state_.compare_exchange_weak(s, kRunning)) return true;
  }
}

bool PollGate::leave() noexcept {
  unsigned expected = kRunning;
  // This fails only when a wake-up set the notified bit during the pass.
  if (state_.compare_exchange_strong(expected, 0)) return true;
  // A wake-up arrived during the pass: clear it and poll again.
  state_.store(kRunning);
  return false;
}

}  // namespace detail
}  // namespace solvane::runtime
