// A thread of the process that looks, every so often, at the objects registered with it: for
// things that ought to happen on their own and may not, where nobody else is left to notice (a
// completion asked of an event loop that an interrupt took from the loop's queue before it ran,
// say). Each object decides at each look whether it is still to be watched.
//
// The thread is made at a registration when there is none (a forked child makes its own), runs
// while anything is registered, and then leaves; it is never joined, and the process's exit
// leaves it where it is. Its state is never destroyed.
#pragma once

#include <chrono>
#include <memory>

namespace solvane::runtime {

// How often the watch looks while anything is registered.
inline constexpr std::chrono::milliseconds kWatchPeriod{50};

class Watched {
 public:
  virtual ~Watched() = default;
  // Called on the watch's thread, about every kWatchPeriod, with no lock of the watch held.
  // False drops the object (a later `watch` registers it again).
  virtual bool look(std::chrono::steady_clock::time_point now) noexcept = 0;
};

// Registers `watched` until its `look` returns false or it is gone. Never fails: if the thread
// cannot be made, nothing is watched.
void watch(std::weak_ptr<Watched> watched) noexcept;

}  // namespace solvane::runtime
