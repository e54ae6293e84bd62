#include "python/loop_wakeups.hpp"

#include <algorithm>
#include <iterator>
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

// An ask tells the loop's call which ask it is by its number modulo this: a small int, which
// the interpreter keeps made (a burst makes an ask at every turn of the loop). An earlier ask
// taken for the latest (some multiple of this many asks apart) only looks again once more
// than it needed to.
constexpr std::uint64_t kAskTags = 256;

// How many times an ask calls the loop, at most, to get its two calls queued: an interrupt out
// of one call is a reason to try again, any other failure is not.
constexpr int kAskTries = 4;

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
  if (SOLV_TRY(call_predicate(future, names().done))) return {};
  SOLV_TRY(new_ref(PyObject_CallMethodOneArg(future, names().set_result, Py_None)));
  return {};
}

// A Ctrl-C's KeyboardInterrupt or a SystemExit: what asyncio lets out of a loop's callbacks.
bool is_interrupt(PyErr& error) {
  PyRef exc = error.value();
  return PyErr_GivenExceptionMatches(exc.get(), PyExc_KeyboardInterrupt) ||
         PyErr_GivenExceptionMatches(exc.get(), PyExc_SystemExit);
}

// An interrupt that came out of an ask made where nothing can raise it (a wake-up delivered
// on the main thread, from a destructor, say) goes on in the main thread at its next step, as
// the signal's own would have (interpreter lock held). A second one before then is dropped.
PyObject* g_interrupt = nullptr;

int raise_interrupt(void*) {
  PyObject* exc = std::exchange(g_interrupt, nullptr);
  if (exc == nullptr) return 0;
  PyErr::from_instance(PyRef::steal(exc)).restore();
  return -1;
}

void hand_back(PyErr interrupt) {
  if (g_interrupt != nullptr) return;
  g_interrupt = interrupt.value().release();
  if (Py_AddPendingCall(raise_interrupt, nullptr) != 0) Py_CLEAR(g_interrupt);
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

PyResult<PyRef> complete_posted_entry(PyObject* capsule, PyObject* ask) {
  auto* weak = static_cast<std::weak_ptr<LoopWakeups>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (weak == nullptr) return Err{PyErr::fetch()};
  const long tag = PyLong_AsLong(ask);
  if (tag == -1 && PyErr_Occurred() != nullptr) return Err{PyErr::fetch()};
  // In a forked child, a batch that the parent had asked the loop for may still wait in the
  // queue of the loop the child inherited: it is the parent's, and stays untouched.
  if (auto wakeups = weak->lock(); wakeups && !wakeups->inherited()) SOLV_PY_CHECK(wakeups->complete_posted(tag));
  return PyRef::borrow(Py_None);
}

PyMethodDef g_complete_posted_def = {"_complete_futures", onearg_entry<complete_posted_entry>, METH_O, nullptr};

PyResult<PyRef> complete_future_entry(PyObject*, PyObject* future) {
  SOLV_PY_CHECK(complete_future(future));
  return PyRef::borrow(Py_None);
}

PyMethodDef g_complete_future_def = {"_complete_future", onearg_entry<complete_future_entry>, METH_O, nullptr};

// Queues `fn(arg)` on `loop` twice through its `method` (see loop_wakeups.hpp), each handle let
// go at once: nothing here keeps the loop alive. An interrupt out of one call (a Ctrl-C landing
// in a loop's Python code) does not stop the next; a few tries at most, so that a loop whose
// call keeps raising cannot hold us here. Fails with the first interrupt that came out, or with
// the failure of a call when none was queued.
PyUnit queue_twice(PyObject* loop, PyObject* method, PyObject* fn, PyObject* arg) {
  std::optional<PyErr> interrupt;
  int queued = 0;
  for (int tries = 0; queued < 2 && tries < kAskTries; ++tries) {
    PyRef handle = PyRef::steal(PyObject_CallMethodObjArgs(loop, method, fn, arg, nullptr));
    if (handle) {
      ++queued;
      continue;
    }
    PyErr failure = PyErr::fetch();
    if (!is_interrupt(failure)) {
      if (queued == 0 && !interrupt) return Err{std::move(failure)};
      break;  // one is queued, or an interrupt is to be told: the loop's fault shows again later
    }
    if (!interrupt) interrupt = std::move(failure);  // a second one is dropped
  }
  if (interrupt) return Err{std::move(*interrupt)};
  return {};
}

// The function that completes one future, made once and kept (interpreter lock held).
PyResult<PyObject*> complete_future_fn() {
  static PyObject* made = nullptr;
  if (made == nullptr) made = SOLV_TRY(new_ref(PyCFunction_New(&g_complete_future_def, nullptr))).release();
  return made;
}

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

PyUnit complete_soon(PyObject* loop, PyObject* future) {
  PyObject* complete = SOLV_TRY(complete_future_fn());
  auto queued = queue_twice(loop, names().call_soon_threadsafe, complete, future);
  if (queued.ok()) return {};
  PyErr failure = std::move(queued).error();
  if (is_interrupt(failure)) return Err{std::move(failure)};
  // A closed loop runs nothing any more, its tasks included: nobody is left to wake.
  auto closed = call_predicate(loop, names().is_closed);
  if (!closed.ok()) return Err{std::move(closed).error()};
  if (!closed.value()) report_wake_failure(std::move(failure));
  return {};
}

PyResult<std::shared_ptr<LoopWakeups>> LoopWakeups::of(PyObject* loop) {
  SOLV_PY_CHECK(install_wake_fence());
  Registry& loops = registry();
  set_aside_inherited(loops);
  for (const auto& w : loops)
    if (w->is_for(loop)) return w;
  // A loop seen for the first time: forget the ones that have gone or closed meanwhile.
  for (auto it = loops.begin(); it != loops.end();) {
    it = SOLV_TRY((*it)->is_gone()) ? loops.erase(it) : it + 1;
  }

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

PyResult<bool> LoopWakeups::is_gone() const {
  PyRef loop = this->loop();
  if (!loop) return true;
  auto closed = call_predicate(loop.get(), names().is_closed);
  if (closed.ok()) return closed.value();
  PyErr failure = std::move(closed).error();
  if (is_interrupt(failure)) return Err{std::move(failure)};
  return false;  // cannot tell: kept
}

void LoopWakeups::post(std::shared_ptr<WakeRecord> record) noexcept {
  if (inherited()) return;  // the parent's loop's call, which this process never completes
  bool to_ask = false;
  {
    std::lock_guard lk(m_);
    posted_.push_back(std::move(record));
    to_ask = !std::exchange(scheduled_, true);  // else it joins the completion on its way
  }
  if (!to_ask) return;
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
  try {
    PyRef loop = this->loop();
    if (!loop) {
      take_posted();  // nothing will complete these futures now; let go here, lock held
      return;
    }
    auto asked = ask(loop.get(), true);
    if (!asked.ok()) ask_failed(loop.get(), std::move(asked).error());
  } catch (...) {
    PyErr_Clear();
    take_posted();
    report_wake_failure(std::nullopt);
  }
}

PyUnit LoopWakeups::ask(PyObject* loop, bool from_another_thread) {
  std::uint64_t number = 0;
  {
    std::lock_guard lk(m_);
    number = ++asks_;
    ask_ = number;
  }
  PyRef argument = SOLV_TRY(new_ref(PyLong_FromLong(static_cast<long>(number % kAskTags))));
  PyObject* method = from_another_thread ? names().call_soon_threadsafe : names().call_soon;
  return queue_twice(loop, method, complete_fn_.get(), argument.get());
}

void LoopWakeups::ask_failed(PyObject* loop, PyErr failure) {
  // An interrupt came out of one of the ask's calls, which queued what they could.
  if (is_interrupt(failure)) {
    hand_back(std::move(failure));
    return;
  }
  auto closed = call_predicate(loop, names().is_closed);
  if (!closed.ok()) {
    PyErr error = std::move(closed).error();
    if (is_interrupt(error)) hand_back(std::move(error));
  }
  // Nothing will complete these futures now; their records are let go here, lock held.
  take_posted();
  if (!closed.ok() || !closed.value()) report_wake_failure(std::move(failure));
}

std::vector<std::shared_ptr<WakeRecord>> LoopWakeups::take_posted() {
  std::vector<std::shared_ptr<WakeRecord>> taken;
  std::lock_guard lk(m_);
  taken.swap(posted_);
  scheduled_ = false;
  quiet_looks_ = 0;
  ask_ = 0;
  return taken;
}

void LoopWakeups::abandon_posted() noexcept {
  // Not left posted behind a schedule that never comes: a later wake-up asks the loop again.
  // Refused only once every exit function has run, when the exit is stopping every session's
  // runtime: the calls woken belong to threads that the interpreter ends before they are
  // answered, and are dropped without a word (nothing is logged at the exit).
  (void)take_posted();
}

PyUnit LoopWakeups::complete_posted(long tag) {
  std::vector<std::shared_ptr<WakeRecord>> batch;
  bool latest = false;
  {
    std::lock_guard lk(m_);
    latest = ask_ != 0 && static_cast<std::uint64_t>(tag) == ask_ % kAskTags;
    if (latest) ask_ = 0;
    batch.swap(posted_);
    // The second call of an ask that has run (or an earlier ask's): nothing came since.
    if (!latest && batch.empty()) return {};
    // Nothing came for a few looks: the burst is over, and the next wake-up asks the loop
    // again.
    if (latest && batch.empty() && ++quiet_looks_ > kQuietLooks) {
      scheduled_ = false;
      quiet_looks_ = 0;
      return {};
    }
    if (!batch.empty()) quiet_looks_ = 0;
  }
  PyRef loop = this->loop();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    WakeRecord& record = *batch[i];
    if (!record.future) continue;  // the awaitable has moved on (closed, cancelled)
    // Held here: the call runs Python code, during which another thread may end the awaitable
    // and let go of the record's future.
    const PyRef future = record.future;
    auto done = complete_future(future.get());
    if (done.ok()) {
      record.completed = true;
      continue;
    }
    PyErr failure = std::move(done).error();
    if (!is_interrupt(failure)) {
      report_wake_failure(std::move(failure));
      continue;
    }
    // It leaves as it leaves asyncio's own callbacks; the rest waits for the next turn.
    repost(batch, i, loop.get());
    return Err{std::move(failure)};
  }
  // The second call of an ask, or an earlier ask's call that runs late, completes what it
  // finds; only the first call of the latest ask goes on looking.
  if (latest && loop) return look_again(loop.get());
  return {};
}

void LoopWakeups::repost(std::vector<std::shared_ptr<WakeRecord>>& batch, std::size_t first, PyObject* loop) {
  bool ask_now = false;
  {
    std::lock_guard lk(m_);
    posted_.insert(posted_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(first)),
                   std::make_move_iterator(batch.end()));
    ask_now = ask_ == 0 || !scheduled_;
    scheduled_ = true;
  }
  // Another interrupt on the way is dropped: the first one is already leaving, and what the
  // ask queued runs at the loop's next turn.
  if (ask_now && loop != nullptr) (void)look_again(loop);
}

PyUnit LoopWakeups::look_again(PyObject* loop) {
  // While replies keep coming (a burst of calls), more arrive while the loop runs the tasks
  // just woken: looking again at the loop's next turn, from its own thread, lets them join
  // without a thread-safe call (and a hand-over of the interpreter lock) each.
  auto asked = ask(loop, false);
  if (asked.ok()) return {};
  PyErr failure = std::move(asked).error();
  // An interrupt goes out of the loop's callback; what the ask queued runs at the next turn.
  if (is_interrupt(failure)) return Err{std::move(failure)};
  schedule();  // the loop refused (closing): the usual way, which lets go of what waits if it fails too
  return {};
}

}  // namespace solvane::py
