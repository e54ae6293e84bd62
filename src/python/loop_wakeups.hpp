// Wake-ups of awaitables, gathered per event loop. A reply completes its awaitable's future
// on the loop's own thread, through the loop's call_soon_threadsafe; when replies arrive
// faster than the loop runs, the ones that arrive while a completion is already asked for
// join it, so a burst of replies costs one thread-safe call and one hand-over of the
// interpreter lock instead of one per reply. While replies keep coming, the loop looks again
// at its next turns (a plain call_soon from its own thread), so that replies arriving
// between turns need no thread-safe call either; a few quiet looks end the burst.
//
// What the loop is asked to call is a small object made for each ask (completion_call.hpp).
// Its life says whether the ask can still run: the loop's queue holds it until its calls have
// run, so when it goes with its calls unrun (taken by interrupts, cleared by the loop's close,
// freed with the loop) the ask is lost, and is made again at once; a closed or freed loop lets
// go of what waits instead, so nothing of an ended loop stays behind.
//
// The cycle collector. An awaitable shows the collector the future its step waits on as its
// own, so that tasks and loops dropped with calls waiting are freed. A reply may still reach
// that future here, by a way the collector does not see: while a collection that found it
// garbage is under way (it may give the interpreter lock up part-way, and this loop's thread
// then runs), completing it would wake, on a loop that lives on, a task the collection goes on
// to clear. Such a future is held back until the collection is over; by then the collection
// has let go of it, or, brought back to life by a finaliser, it is completed as usual.
//
// Interrupts. Any Python call can raise KeyboardInterrupt (a Ctrl-C) or SystemExit. One that
// comes out while futures are completed leaves the loop's callback as it leaves asyncio's own
// callbacks, and the futures not completed yet stay posted for the loop's next turn. One that
// comes out after the loop took the asked-for completion from its queue and before it ran
// loses that call. So each ask puts two calls of its object in the loop's queue, one right
// behind the other: an interrupt that takes the first leaves the second for the loop's next
// run, and one that takes both drops the object unrun, which asks again. A completion that runs
// twice completes nothing twice, and only the first call of the latest ask goes on to look
// again at the next turns. Nothing else looks after lost asks: the module has no thread of its
// own. An interrupt belongs to the thread whose code raised it. One out of an ask is raised there
// when that thread can raise (the loop's own callback, a close); where nothing can (a runtime
// thread delivering replies, a destructor), it goes on at the next step of the main thread only
// if it came out on the main thread, as the signal's own would have, and is dropped on any
// other, the completion then asked for again. None is ever handed to another thread, nor to a
// forked child.
//
// An ask whose calls return with the loop holding no reference to its object, which has not run
// either, kept nothing. The loop's own thread may have dropped them meanwhile (it runs whenever
// the loop's Python code gives the interpreter lock up), so that ask is made once more, at once,
// from inside itself; when that keeps nothing either, the loop has refused the ask, which fails as
// any refused ask does. A loop that keeps nothing costs two tries, never more.
//
// A forked child never uses its parent's wake-ups: one of them may have been on its way when
// the process forked (its batch marked scheduled, its mutex perhaps held by a thread the child
// does not have). Each is stamped with the process generation that made it; the child makes
// fresh ones, for the loops it inherited too, and keeps the parent's untouched.
//
// Who holds what. A WakeRecord (awaitable.hpp) is shared by its awaitable, the wakers of the
// operation's step, and these wake-ups while it is posted or held back; it holds the loop and
// the future of the step (strong), and the address of the awaitable itself (borrowed: the
// awaitable empties the record before it goes). The awaitable also holds the loop and task of
// the step that left it waiting (its driver); it shows the collector all four as its own.
// These wake-ups are held, in C++ and unseen by the collector, by the registry of known loops
// while their loop lives and by the objects of their asks while the loop's queue holds those;
// records know them only weakly. They know their loop by a weak reference, or hold it (unseen)
// when its type takes none, until it is found closed. An ask's object (completion_call.hpp) is
// held by the loop's queue alone, and holds these wake-ups: while the queue holds it, it keeps
// alive, unseen by the collector, what they hold, the loops and futures of the records posted or
// held back and a loop without weak references. complete_soon's calls hold their future in the
// loop's queue, where a collection sees it. An interrupt waiting to go on in the main thread is
// held until it does. The collection listener is held for good by the module, and by the
// collector's own list of callbacks while it is there: code outside may take it out, and the next
// wait puts it back (collection_phase.hpp).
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
struct CompletionCall;

// Asks `loop` (from any thread, interpreter lock held) to complete `future` on its own thread
// unless it is done by then: for an awaitable ended while its future is out. Only the loop's
// queue holds the future meanwhile, where a collection sees it: nothing here keeps the loop
// alive. A closed loop is passed over; an interrupt out of the loop's call is returned.
PyUnit complete_soon(PyObject* loop, PyObject* future);

class LoopWakeups : public std::enable_shared_from_this<LoopWakeups> {
 public:
  // The wake-ups of `loop` (interpreter lock held): made at the first awaitable that waits
  // on the loop and kept while the loop lives. Finding them runs no Python code per known loop.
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

  // Asks the loop (interpreter lock taken here) to complete the posted records soon.
  void schedule() noexcept;

 private:
  friend struct CompletionCall;
  friend struct LoopRegistry;

  LoopWakeups() = default;
  // The loop (a strong reference), or null once a weakly referenced loop has gone.
  PyRef loop() const;
  // Asks `loop` to complete the batch, twice (see above): from another thread, or (on the
  // loop's thread) at its next turn. The ask is recorded before the calls, which the loop may
  // run at once. Fails when the loop kept neither call (the batch is then unscheduled), or
  // with an interrupt that came out of one.
  PyUnit request_completion(PyObject* loop, bool from_another_thread);
  // An ask made where nothing can raise failed (see above for interrupts, which are dropped
  // when `in_flight`: another exception is already on its way out). Anything else: a closed
  // loop lets go of what waits, an open one reports the fault.
  void ask_failed(PyObject* loop, PyErr failure, bool in_flight = false);
  // An interrupt took an ask made on a thread other than the main one where nothing can raise:
  // when the ask queued nothing, it is made once more.
  void ask_again_after_interrupt(PyObject* loop);
  PyUnit look_again(PyObject* loop);
  // Puts back, ahead of later ones, the records of a batch from `first` on, and makes sure a
  // completion is asked for.
  void repost(std::vector<std::shared_ptr<WakeRecord>>& batch, std::size_t first, PyObject* loop);
  // Takes every posted record out and ends the batch (its schedule is lost or failed).
  std::vector<std::shared_ptr<WakeRecord>> take_posted();
  // The interpreter's exit turned the schedule away: lets go of what was posted.
  void abandon_posted() noexcept;

  // --- what the object of an ask does (interpreter lock held) -----------------------------
  // On the loop's thread, run by a call of ask number `number`: completes the futures of every
  // record posted so far, and looks again at the loop's next turn while records keep coming
  // (the first call of the latest ask only). Fails with an interrupt raised on the way.
  PyUnit complete_batch(std::uint64_t number);
  // The object of ask number `number` went unrun after the loop's queue kept it. When that was
  // the ask awaited, it is made again.
  void ask_lost(std::uint64_t number);
  // Keeps a record whose future a collection under way may be clearing until it is over.
  void hold_back(std::shared_ptr<WakeRecord> record);
  // The collection is over: the records held back are posted again.
  void release_held_back() noexcept;

  const std::uint64_t generation_ = runtime::process_generation();
  PyRef loop_ref_;     // a weak reference to the loop, or the loop itself when it has none
  bool weak_ = false;
  std::mutex m_;
  std::vector<std::shared_ptr<WakeRecord>> posted_;
  bool scheduled_ = false;  // a completion is asked for, or the loop looks again at its turns
  unsigned quiet_looks_ = 0;  // looks in a row that found nothing
  // The asks: how many were made, and the number of the one whose calls the loop has yet to
  // run (0 once the first has run, or when none is on its way).
  std::uint64_t asks_made_ = 0;
  std::uint64_t awaited_ask_ = 0;
  std::vector<std::shared_ptr<WakeRecord>> held_back_;  // until the collection under way is over
  bool holding_ = false;  // the collection's end will post them again
};

}  // namespace solvane::py
