// A value built at most once per process by a thread that holds the interpreter lock. A thread
// that finds another thread building it waits with the lock given up, so that the builder,
// whose work may let other threads run, can take the lock again and finish (unless the
// interpreter is exiting: see wake_fence.hpp). A failed build leaves the cell empty for the
// next caller to try again.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "python/py_err.hpp"
#include "python/wake_fence.hpp"

namespace solvane::py {

// T must be trivially destructible: cells are process-wide statics that outlive the
// interpreter, so they hold plain pointers to objects that are never released.
template <class T>
class GilOnce {
 public:
  template <class Build>
  PyResult<T> get_or_init(Build&& build) {
    std::unique_lock lock(mutex_);
    while (state_ == State::Building) {
      if (builder_ == std::this_thread::get_id()) throw InternalFault("re-entrant one-time initialisation");
      lock.unlock();
      const bool waited = run_without_gil([&] {
        std::unique_lock wait_lock(mutex_);
        done_.wait(wait_lock, [&] { return state_ != State::Building; });
      });
      // On the interpreter's way out the lock cannot be given up safely, and waiting with it
      // could deadlock the builder.
      if (!waited) throw InternalFault("one-time initialisation interrupted by the interpreter's exit");
      lock.lock();
    }
    if (state_ == State::Ready) return value_;
    state_ = State::Building;
    builder_ = std::this_thread::get_id();
    lock.unlock();

    PyResult<T> result = Err{PyErr::runtime_error("initialisation did not run")};
    try {
      result = build();
    } catch (...) {
      settle(false, T{});
      throw;
    }
    settle(result.ok(), result.ok() ? result.value() : T{});
    return result;
  }

  // The value when it has been built, else T{}.
  T peek() {
    std::lock_guard lock(mutex_);
    return state_ == State::Ready ? value_ : T{};
  }

 private:
  enum class State { Empty, Building, Ready };

  void settle(bool ok, T value) {
    std::lock_guard lock(mutex_);
    state_ = ok ? State::Ready : State::Empty;
    if (ok) value_ = value;
    builder_ = {};
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  State state_ = State::Empty;
  std::thread::id builder_;
  T value_{};
};

}  // namespace solvane::py
