// Wake-ups of awaitables, gathered per event loop. A reply completes its awaitable's future
// on the loop's own thread, through the loop's call_soon_threadsafe; when replies arrive
// faster than the loop runs, the ones that arrive while a completion is already scheduled
// join it, so a burst of replies costs one thread-safe call and one hand-over of the
// interpreter lock instead of one per reply. While replies keep coming, the loop looks again
// at its next turns (a plain call_soon from its own thread), so that replies arriving
// between turns need no thread-safe call either; a few quiet looks end the burst.
//
// A forked child never uses its parent's wake-ups: one of them may have been on its way when
// the process forked (its batch marked scheduled, its mutex perhaps held by a thread the child
// does not have). Each is stamped with the process generation that made it; the child makes
// fresh ones, for the loops it inherited too, and keeps the parent's untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "python/py_err.hpp"
#include "python/ref.hpp"
#include "runtime/fork.hpp"

namespace solvane::py {

class WakeRecord;

class LoopWakeups : public std::enable_shared_from_this<LoopWakeups> {
 public:
  // The wake-ups of `loop` (interpreter lock held): made at the first awaitable that waits
  // on the loop and kept while the loop lives.
  static PyResult<std::shared_ptr<LoopWakeups>> of(PyObject* loop);

  ~LoopWakeups();
  LoopWakeups(const LoopWakeups&) = delete;
  LoopWakeups& operator=(const LoopWakeups&) = delete;

  // These are the wake-ups of `loop` (interpreter lock held).
  bool is_for(PyObject* loop) const;

  // Made by a parent process: never used, nor destroyed, in this one.
  bool inherited() const { return runtime::inherited(generation_); }

  // From any thread, interpreter lock held or not: `record`'s future is completed on the
  // loop's thread soon. Only the first record of a batch asks the loop to run the batch,
  // which takes the interpreter lock: on a runtime's I/O worker (the connection's reader,
  // say) that part is handed to the runtime's blocking-work threads, so that the reader
  // never stalls behind Python.
  void post(std::shared_ptr<WakeRecord> record) noexcept;

  // Asks the loop (interpreter lock taken here) to run complete_posted soon.
  void schedule() noexcept;

  // On the loop's thread (interpreter lock held): completes the futures of every record
  // posted so far, and looks again at the loop's next turn while records keep coming.
  void complete_posted();

 private:
  LoopWakeups() = default;
  // The loop (a strong reference), or null once a weakly referenced loop has gone.
  PyRef loop() const;
  bool is_gone() const;
  void look_again();
  // Takes every posted record out and ends the batch (its schedule is lost or failed).
  std::vector<std::shared_ptr<WakeRecord>> take_posted();
  // The interpreter's exit turned the schedule away: lets go of what was posted.
  void abandon_posted() noexcept;

  const std::uint64_t generation_ = runtime::process_generation();
  PyRef loop_ref_;     // a weak reference to the loop, or the loop itself when it has none
  bool weak_ = false;
  PyRef complete_fn_;  // what the loop is asked to call: complete_posted on this object
  std::mutex m_;
  std::vector<std::shared_ptr<WakeRecord>> posted_;
  bool scheduled_ = false;
  unsigned quiet_looks_ = 0;  // looks in a row that found nothing
};

}  // namespace solvane::py
