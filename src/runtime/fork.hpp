// Forked children. A child made by fork() gets a copy of the parent's memory but only the
// thread that forked: the runtimes' threads, and every lock one of them held at that instant,
// are copies with nobody behind them. What the child inherited from a runtime must therefore
// never be used there (nothing would answer), stopped (its threads cannot be joined) or even
// destroyed (a destructor may take one of those locks, or join): objects are stamped with the
// process generation when they are made, and one whose stamp is older than the process's came
// from a parent. Such an object is abandoned instead: kept, untouched, for the life of the
// process.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <pthread.h>

namespace solvane::runtime {

// Counts the forks between the first process and this one: every fork adds one in the child.
// The counting starts as the library loads, before any object is stamped, so none is missed.
std::uint64_t process_generation();

// True in a process that nothing ends but the end of its last thread. A process ends when its
// initial thread returns from main() (and the program's exit code runs then) or when its last
// thread ends. A child made by a fork on a thread other than its parent's initial one has only
// that thread, which returns into no main(): it ends with its last thread, as does every
// descendant of it, whatever thread forks there. A fork made before this library loaded goes
// unseen here: see note_ends_with_its_threads.
bool ends_with_its_threads();

// Records that this process ends with its threads, which a caller learnt otherwise (a fork on
// another thread before this library loaded); its children inherit that as any other.
void note_ends_with_its_threads();

// True for a stamp made in a parent process (before a fork that made this one).
inline bool inherited(std::uint64_t generation) { return generation != process_generation(); }

// The one process-wide T, made on first use and never destroyed (threads left behind at the
// process's exit may still use it). Its `mutex` is held while the process forks, so that the
// child's copy is whole; in the child `forked_child()` then drops what stood for the parent's
// threads, before the mutex is let go.
template <class T>
T& process_static() {
  static T& instance = *new T();
  static const bool fork_safe =
      pthread_atfork([] { process_static<T>().mutex.lock(); }, [] { process_static<T>().mutex.unlock(); },
                     [] {
                       T& copy = process_static<T>();
                       copy.forked_child();
                       copy.mutex.unlock();
                     }) == 0;
  (void)fork_safe;
  return instance;
}

namespace detail {
struct Abandoned {
  Abandoned() = default;
  Abandoned(const Abandoned&) = delete;
  Abandoned& operator=(const Abandoned&) = delete;
  virtual ~Abandoned() = default;
  Abandoned* next = nullptr;
};
// Keeps `kept` for the life of the process, reachable (leak checkers see it), never destroyed.
// Lock-free: a forked child may not take locks that its parent's threads may have held.
void keep_forever(std::unique_ptr<Abandoned> kept);
}  // namespace detail

// Keeps `value` for the life of the process without ever destroying it: for what a forked child
// inherited and must not release (see above).
template <class T>
void abandon(T value) {
  struct Kept final : detail::Abandoned {
    explicit Kept(T v) : value(std::move(v)) {}
    T value;
  };
  detail::keep_forever(std::make_unique<Kept>(std::move(value)));
}

}  // namespace solvane::runtime
