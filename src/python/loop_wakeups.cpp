#include "python/loop_wakeups.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "python/awaitable.hpp"
#include "python/trampoline.hpp"
#include "python/wake_fence.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace solvane::py {

namespace {

constexpr std::string_view kLogTarget = "solvane::awaitable";

// Looks at the loop's next turns that may find nothing before a burst of replies counts as
// over: a few, so that a short gap between replies does not cost a thread-safe call, and
// few, since each is a turn of the loop.
constexpr unsigned kQuietLooks = 4;

struct Names {
  PyObject* call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  PyObject* call_soon = PyUnicode_InternFromString("call_soon");
  PyObject* is_closed = PyUnicode_InternFromString("is_closed");
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
};

const Names& names() {
  static const Names n;  // built under the interpreter lock on first use
  return n;
}

// A wake-up cannot raise on the thread that delivers it (a runtime worker, say): the fault
// is logged and reported through the unraisable-exception hook instead, and the awaitables
// concerned stay waiting.
void report_wake_failure(std::optional<PyErr> failure) {
  std::string text = "unexpected error in coroutine waker";
  if (failure) text += ": " + failure->display();
  log::error(kLogTarget, text);
  PyRef context = PyRef::steal(PyUnicode_FromString("unexpected error in coroutine waker"));
  if (failure) {
    std::move(*failure).restore();
  } else {
    raise_internal_fault("unexpected error in coroutine waker");
  }
  PyErr_WriteUnraisable(context.get());
}

// Completes a future unless the loop got there first (cancellation).
PyUnit complete_future(PyObject* future) {
  PyRef done = SOLV_TRY(new_ref(PyObject_CallMethodNoArgs(future, names().done)));
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return Err{PyErr::fetch()};
  if (is_done) return {};
  SOLV_TRY(new_ref(PyObject_CallMethodOneArg(future, names().set_result, Py_None)));
  return {};
}

// The interpreter lock, held by a runtime thread that asks loops to complete batches again and
// again. It keeps its Python thread state from one hold to the next, instead of making one and
// clearing it each time (as PyGILState_Ensure and _Release do on a thread Python did not
// start): the loop's thread, woken by the thread-safe call, then waits less for the lock.
class RuntimeThreadState {
 public:
  RuntimeThreadState() = default;
  RuntimeThreadState(const RuntimeThreadState&) = delete;
  RuntimeThreadState& operator=(const RuntimeThreadState&) = delete;
  // At the thread's end the state is cleared, unless the interpreter is going away (it then
  // clears the states of all threads itself).
  ~RuntimeThreadState() {
    if (saved_ == nullptr) return;
    WakePass pass;
    if (!pass) return;
    PyEval_RestoreThread(saved_);
    PyGILState_Release(made_);
  }
  void hold() {
    if (saved_ == nullptr) {
      made_ = PyGILState_Ensure();
    } else {
      PyEval_RestoreThread(std::exchange(saved_, nullptr));
    }
  }
  void let_go() { saved_ = PyEval_SaveThread(); }

 private:
  PyGILState_STATE made_{};
  PyThreadState* saved_ = nullptr;  // the kept state while the lock is not held
};

// Holds the interpreter lock for a scope: through the thread's kept state on a runtime thread,
// as GilHold does elsewhere (a Python thread, or a runtime thread already holding the lock,
// whose state must then stay as its holder left it).
class ScheduleLock {
 public:
  ScheduleLock() {
    if (runtime::on_runtime_thread() && PyGILState_Check() == 0) {
      kept_ = &state();
      kept_->hold();
    } else {
      any_.emplace();
    }
  }
  ~ScheduleLock() {
    if (kept_ != nullptr) kept_->let_go();
  }
  ScheduleLock(const ScheduleLock&) = delete;
  ScheduleLock& operator=(const ScheduleLock&) = delete;

 private:
  static RuntimeThreadState& state() {
    static thread_local RuntimeThreadState kept;
    return kept;
  }
  RuntimeThreadState* kept_ = nullptr;
  std::optional<GilHold> any_;
};

// Schedules the batch when run, and also when dropped unrun (its runtime shut down before
// getting to it), so that posted records are never stranded behind a lost schedule.
class ScheduleGuard {
 public:
  explicit ScheduleGuard(std::shared_ptr<LoopWakeups> w) : w_(std::move(w)) {}
  ScheduleGuard(ScheduleGuard&& o) noexcept : w_(std::move(o.w_)) {}
  ScheduleGuard& operator=(ScheduleGuard&&) = delete;
  ~ScheduleGuard() { run(); }
  void run() noexcept {
    if (auto w = std::move(w_)) w->schedule();
  }

 private:
  std::shared_ptr<LoopWakeups> w_;
};

// The loop calls this with a capsule holding a weak pointer to its LoopWakeups.
constexpr const char* kCapsuleName = "brevanto_solvane.loop_wakeups";

PyResult<PyRef> complete_posted_entry(PyObject* capsule) {
  auto* weak = static_cast<std::weak_ptr<LoopWakeups>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (weak == nullptr) return Err{PyErr::fetch()};
  // In a forked child, a batch that the parent had asked the loop for may still wait in the
  // queue of the loop the child inherited: it is the parent's, and stays untouched.
  if (auto wakeups = weak->lock(); wakeups && !wakeups->inherited()) wakeups->complete_posted();
  return PyRef::borrow(Py_None);
}

PyMethodDef g_complete_posted_def = {"_complete_futures", noargs_entry<complete_posted_entry>, METH_NOARGS, nullptr};

void delete_capsule(PyObject* capsule) {
  delete static_cast<std::weak_ptr<LoopWakeups>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

using Registry = std::vector<std::shared_ptr<LoopWakeups>>;

// Every loop that has had an awaitable wait on it, while it lives; touched only with the
// interpreter lock held. Never destroyed: its wake-ups hold Python objects, which the
// process's exit handlers must not release (the interpreter, or in a child forked from a
// thread the state of that thread, is gone by then).
Registry& registry() {
  static Registry& loops = *new Registry();
  return loops;
}

// In a forked child, the parent's wake-ups leave the registry, kept for good and untouched
// (see loop_wakeups.hpp); the child's loops then get fresh ones.
void set_aside_inherited(Registry& loops) {
  auto inherited = std::stable_partition(loops.begin(), loops.end(),
                                         [](const std::shared_ptr<LoopWakeups>& w) { return !w->inherited(); });
  if (inherited == loops.end()) return;
  runtime::abandon(Registry(std::make_move_iterator(inherited), std::make_move_iterator(loops.end())));
  loops.erase(inherited, loops.end());
}

}  // namespace

PyResult<std::shared_ptr<LoopWakeups>> LoopWakeups::of(PyObject* loop) {
  SOLV_PY_CHECK(install_wake_fence());
  Registry& loops = registry();
  set_aside_inherited(loops);
  for (const auto& w : loops)
    if (w->is_for(loop)) return w;
  // A loop seen for the first time: forget the ones that have gone or closed meanwhile.
  std::erase_if(loops, [](const std::shared_ptr<LoopWakeups>& w) { return w->is_gone(); });

  std::shared_ptr<LoopWakeups> made(new LoopWakeups());
  if (PyObject* weak = PyWeakref_NewRef(loop, nullptr)) {
    made->loop_ref_ = PyRef::steal(weak);
    made->weak_ = true;
  } else {
    PyErr_Clear();  // a loop type without weak references is kept alive instead
    made->loop_ref_ = PyRef::borrow(loop);
  }
  auto* cell = new std::weak_ptr<LoopWakeups>(made);
  PyRef capsule = PyRef::steal(PyCapsule_New(cell, kCapsuleName, delete_capsule));
  if (!capsule) {
    delete cell;
    return Err{PyErr::fetch()};
  }
  made->complete_fn_ = SOLV_TRY(new_ref(PyCFunction_New(&g_complete_posted_def, capsule.get())));
  loops.push_back(made);
  return made;
}

LoopWakeups::~LoopWakeups() {
  // Usually released with the lock held (when a closed loop is forgotten); a last reference
  // dropped elsewhere takes it, unless the interpreter is going away (see wake_fence.hpp).
  WakePass pass;
  if (!pass) {
    (void)loop_ref_.release();
    (void)complete_fn_.release();
    return;
  }
  GilHold gil;
  loop_ref_.reset();
  complete_fn_.reset();
}

PyRef LoopWakeups::loop() const {
  if (!weak_) return loop_ref_;
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* strong = nullptr;
  if (PyWeakref_GetRef(loop_ref_.get(), &strong) < 0) PyErr_Clear();
  return PyRef::steal(strong);
#else
  PyObject* target = PyWeakref_GetObject(loop_ref_.get());
  return target == Py_None ? PyRef() : PyRef::borrow(target);
#endif
}

bool LoopWakeups::is_for(PyObject* loop) const { return this->loop().get() == loop; }

bool LoopWakeups::is_gone() const {
  PyRef loop = this->loop();
  if (!loop) return true;
  PyRef closed = PyRef::steal(PyObject_CallMethodNoArgs(loop.get(), names().is_closed));
  if (!closed) {
    PyErr_Clear();
    return false;
  }
  return PyObject_IsTrue(closed.get()) == 1;
}

void LoopWakeups::post(std::shared_ptr<WakeRecord> record) noexcept {
  if (inherited()) return;  // the parent's loop's call, which this process never completes
  {
    std::lock_guard lk(m_);
    posted_.push_back(std::move(record));
    if (scheduled_) return;  // joins the completion already on its way
    scheduled_ = true;
  }
  if (runtime::on_io_worker()) {
    runtime::post_to_own_blocking(
        runtime::Waker([guard = ScheduleGuard(shared_from_this())]() mutable { guard.run(); }));
  } else {
    schedule();
  }
}

void LoopWakeups::schedule() noexcept {
  // A wake-up during interpreter shutdown is skipped: taking the lock then, or taking it back
  // inside the call below, would end this thread on the spot (see wake_fence.hpp). The pass
  // outlives the lock.
  WakePass pass;
  if (!pass) {
    abandon_posted();
    return;
  }
  ScheduleLock gil;
  std::optional<PyErr> failure;
  bool loop_gone = true;
  try {
    PyRef loop = this->loop();
    if (loop) {
      PyRef scheduled = PyRef::steal(
          PyObject_CallMethodObjArgs(loop.get(), names().call_soon_threadsafe, complete_fn_.get(), nullptr));
      if (scheduled) return;
      failure = PyErr::fetch();
      PyRef closed = PyRef::steal(PyObject_CallMethodNoArgs(loop.get(), names().is_closed));
      loop_gone = closed && PyObject_IsTrue(closed.get()) == 1;
      PyErr_Clear();
    }
  } catch (...) {
    PyErr_Clear();
    loop_gone = false;
  }
  // Nothing will complete these futures now; their records are let go here, lock held.
  take_posted();
  if (!loop_gone) report_wake_failure(std::move(failure));
}

std::vector<std::shared_ptr<WakeRecord>> LoopWakeups::take_posted() {
  std::vector<std::shared_ptr<WakeRecord>> taken;
  std::lock_guard lk(m_);
  taken.swap(posted_);
  scheduled_ = false;
  quiet_looks_ = 0;
  return taken;
}

void LoopWakeups::abandon_posted() noexcept {
  // Not left posted behind a schedule that never comes: a later wake-up asks the loop again.
  // Refused only once every exit function has run, when the exit is stopping every session's
  // runtime: the calls woken belong to threads that the interpreter ends before they are
  // answered, and are dropped without a word (nothing is logged at the exit).
  (void)take_posted();
}

void LoopWakeups::complete_posted() {
  std::vector<std::shared_ptr<WakeRecord>> batch;
  {
    std::lock_guard lk(m_);
    batch.swap(posted_);
    // Nothing came for a few looks: the burst is over, and the next wake-up asks the loop
    // again.
    if (batch.empty() && ++quiet_looks_ > kQuietLooks) {
      scheduled_ = false;
      quiet_looks_ = 0;
      return;
    }
    if (!batch.empty()) quiet_looks_ = 0;
  }
  for (const auto& record : batch) {
    PyObject* future = record->future.get();
    if (future == nullptr) continue;  // the awaitable has moved on (closed, cancelled)
    if (auto done = complete_future(future); !done) {
      report_wake_failure(std::move(done).error());
    } else {
      record->completed = true;
    }
  }
  look_again();
}

void LoopWakeups::look_again() {
  // While replies keep coming (a burst of calls), more arrive while the loop runs the tasks
  // just woken: looking again at the loop's next turn, from its own thread, lets them join
  // without a thread-safe call (and a hand-over of the interpreter lock) each.
  if (PyRef loop = this->loop()) {
    PyRef again = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), names().call_soon, complete_fn_.get(), nullptr));
    if (again) return;
    PyErr_Clear();
  }
  schedule();  // the loop refused (closing): the usual way, which lets go of what waits if it fails too
}

}  // namespace solvane::py
