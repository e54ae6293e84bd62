// Awaitable objects: what every call that waits for the service returns. Each wraps one
// operation (a coroutine, see op.hpp) and connects it to asyncio: a step runs the operation on
// the event loop's thread until it must wait; then the awaitable yields a future of the running
// loop, and the operation's waker, fired on whichever thread ends the wait, asks the loop
// (through call_soon_threadsafe) to complete that future on the loop's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "python/class_support.hpp"
#include "python/op.hpp"

namespace solvane::py {

using PyOp = Op<PyResult<PyRef>>;

class LoopWakeups;

// Shared between an awaitable and its operation's wakers. Its Python fields change only under
// the interpreter lock. The state is atomic, so that a waker (on any thread) needs no lock to
// tell a step that is still running (Empty: it then only marks the record Woken) from one
// that waits on its future (Waiting: the record is then posted, once, to its loop).
class WakeRecord {
 public:
  enum class State { Empty, Woken, Waiting, Posted };
  WakeRecord() = default;
  WakeRecord(const WakeRecord&) = delete;
  WakeRecord& operator=(const WakeRecord&) = delete;
  ~WakeRecord();
  // From any thread, any number of times.
  static void wake(const std::shared_ptr<WakeRecord>& record) noexcept;

  std::atomic<State> state{State::Empty};
  PyRef loop;
  PyRef future;
  // The awaitable whose step waits on `future`, while it does (borrowed: the awaitable empties
  // the record before it goes). A collection that condemns the future condemns it too.
  PyObject* awaitable = nullptr;
  // The wake-up found the future done, completing it unless the loop had cancelled it
  // (interpreter lock held): nobody waits on it any more, and the next step may go on.
  bool completed = false;
  // The wake-ups of the loop of the step that waits, set before the record becomes Waiting:
  // a waker reads it only after seeing Waiting, and a record is reused (and then pointed at
  // the loop of its new step) only when no waker refers to it. Weak: a record posted there
  // must not keep the wake-ups alive once the loop has gone.
  std::weak_ptr<LoopWakeups> wakeups;

  // Drops the loop and future (interpreter lock held) and returns to Empty.
  void reset();
};

// Who ran the step that left an awaitable waiting: the running event loop and the task it was
// running then (None when the step ran outside a task, in a plain callback).
struct AwaitableDriver {
  PyRef loop;
  PyRef task;
};

struct AwaitableValue {
  std::optional<PyOp> op;  // present until the operation ends or is released
  PyRef name;
  PyRef qualname;
  std::shared_ptr<WakeRecord> record;
  // Set by a step that yields inside a running loop, until the next step is let in: only that
  // driver may step again while its loop is open and its task goes on.
  std::optional<AwaitableDriver> driver;
  bool started = false;  // a step has run the operation (an awaitable never started warns when freed)
  // The process generation that made it (runtime/fork.hpp): in a forked child it refuses to
  // step, and its operation, which may hold the parent's channels, is abandoned, not destroyed.
  std::uint64_t generation = 0;

  // What ending the call takes out of the awaitable: the operation, its record and its
  // driver. Letting go of them may run Python code (finalisers) or give up the interpreter
  // lock (a session released with its last reference waits for its threads), during which
  // another thread may step or close the awaitable: so they are taken out while the
  // awaitable is borrowed, and let go (or woken) only once the borrow has ended.
  class Taken {
   public:
    Taken() = default;
    Taken(Taken&& o) noexcept { *this = std::move(o); }
    Taken& operator=(Taken&& o) noexcept {
      release();
      op_ = std::exchange(o.op_, std::nullopt);
      record_ = std::move(o.record_);
      driver_ = std::exchange(o.driver_, std::nullopt);
      inherited_ = o.inherited_;
      return *this;
    }
    ~Taken() { release(); }
    // Completes a future still out on its loop, as a wake-up does, so that a task waiting on
    // it steps again and finds the awaitable finished instead of waiting forever; then lets
    // go of everything. Fails only with an interrupt out of the loop's call.
    PyUnit wake_and_release();
    // Lets go of everything (interpreter lock held).
    void release();

   private:
    friend struct AwaitableValue;
    std::optional<PyOp> op_;
    std::shared_ptr<WakeRecord> record_;
    std::optional<AwaitableDriver> driver_;
    bool inherited_ = false;
  };

  AwaitableValue() = default;
  AwaitableValue(AwaitableValue&&) = default;
  AwaitableValue& operator=(AwaitableValue&&) = default;
  ~AwaitableValue();

  // What can close a cycle: the loop, the future and the driver's task (future -> task ->
  // coroutine -> awaitable), and whatever the operation holds (its receiver, a thread whose metadata
  // refers back to the awaitable). Clearing releases the operation and its record.
  int traverse(visitproc visit, void* arg) const;
  void clear();
  // Takes the operation and everything it holds out: the awaitable is then finished.
  Taken take();
  // Releases the operation and everything it holds at once; the awaitable is then finished.
  void finish();
};

struct AwaitableClass {
  using Value = AwaitableValue;
  static constexpr const char* kName = "Awaitable";
  static ClassSpec spec();
};

// Wraps `op` in a new awaitable. `qualname_prefix` is the class name for methods and null for
// module functions; `name` is the method's or function's name.
PyResult<PyRef> make_awaitable(PyOp op, const char* name, const char* qualname_prefix);

}  // namespace solvane::py
