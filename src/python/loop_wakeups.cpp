#include "python/loop_wakeups.hpp"

#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "python/awaitable.hpp"
#include "python/collection_phase.hpp"
#include "python/completion_call.hpp"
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

// How many times an ask calls the loop, at most, to get its two calls queued: an interrupt out
// of one call is a reason to try again, any other failure is not. An ask that queued nothing
// leaves the batch unscheduled, for the next reply to ask again.
constexpr int kAskTries = 4;

struct Names {
  PyObject* call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  PyObject* call_soon = PyUnicode_InternFromString("call_soon");
  PyObject* is_closed = PyUnicode_InternFromString("is_closed");
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* threading = PyUnicode_InternFromString("threading");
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

// The main thread of this process (interpreter lock held): where a Ctrl-C's KeyboardInterrupt
// comes out, and where the interpreter runs its pending calls. threading's record of it says
// (after a fork on another thread too, which makes the forking thread the main one); it is read
// without running Python code, where a signal's handler could raise and be lost. A process that
// never loaded threading is taken to be on its main thread.
bool on_main_thread() {
  if (runtime::on_runtime_thread()) return false;
  PyRef threading = PyRef::steal(PyImport_GetModule(names().threading));
  if (!threading) {
    PyErr_Clear();
    return true;
  }
  PyRef main = PyRef::steal(PyObject_GetAttrString(threading.get(), "_main_thread"));
  PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "_ident")) : PyRef();
  if (!ident || !PyLong_Check(ident.get())) {
    PyErr_Clear();
    return false;
  }
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return false;
  }
  return id == PyThread_get_thread_ident();
}

// An interrupt that came out of an ask made on the main thread where nothing can raise it (a
// wake-up delivered from a destructor, say) goes on at the main thread's next step, as the
// signal's own would have (interpreter lock held). A second one before then is dropped, and so
// is one a forked child finds waiting: it was raised in its parent.
struct HandedBack {
  PyObject* interrupt = nullptr;
  std::uint64_t generation = 0;
};
HandedBack g_handed_back;

int raise_handed_back(void*) {
  PyObject* exc = std::exchange(g_handed_back.interrupt, nullptr);
  if (exc == nullptr) return 0;
  PyRef kept = PyRef::steal(exc);
  if (runtime::inherited(g_handed_back.generation)) return 0;
  PyErr::from_instance(std::move(kept)).restore();
  return -1;
}

void hand_back(PyErr interrupt) {
  if (g_handed_back.interrupt != nullptr && !runtime::inherited(g_handed_back.generation)) return;
  Py_CLEAR(g_handed_back.interrupt);  // a parent's, never raised here
  g_handed_back = {interrupt.value().release(), runtime::process_generation()};
  if (Py_AddPendingCall(raise_handed_back, nullptr) != 0) Py_CLEAR(g_handed_back.interrupt);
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

PyResult<PyRef> complete_future_entry(PyObject*, PyObject* future) {
  SOLV_PY_CHECK(complete_future(future));
  return PyRef::borrow(Py_None);
}

PyMethodDef g_complete_future_def = {"_complete_future", onearg_entry<complete_future_entry>, METH_O, nullptr};

// What queue_twice got done: how many calls the loop took, and the first interrupt that came out
// (or, when nothing was queued, the failure).
struct Queued {
  int calls = 0;
  std::optional<PyErr> error;
};

// Queues `fn(arg)` (`fn()` without `arg`) on `loop` twice through its `method` (see
// loop_wakeups.hpp), each handle let go at once: nothing here keeps the loop alive. An interrupt
// out of one call (a Ctrl-C landing in a loop's Python code) does not stop the next; a few tries
// at most, so that a loop whose call keeps raising cannot hold us here.
Queued queue_twice(PyObject* loop, PyObject* method, PyObject* fn, PyObject* arg) {
  Queued done;
  for (int tries = 0; done.calls < 2 && tries < kAskTries; ++tries) {
    PyRef handle = PyRef::steal(PyObject_CallMethodObjArgs(loop, method, fn, arg, nullptr));
    if (handle) {
      ++done.calls;
      continue;
    }
    PyErr failure = PyErr::fetch();
    if (!is_interrupt(failure)) {
      if (done.calls == 0 && !done.error) done.error = std::move(failure);
      break;  // one is queued, or an interrupt is to be told: the loop's fault shows again later
    }
    if (!done.error) done.error = std::move(failure);  // a second one is dropped
  }
  return done;
}

// The function that completes one future, made once and kept (interpreter lock held).
PyResult<PyObject*> complete_future_fn() {
  static PyObject* made = nullptr;
  if (made == nullptr) made = SOLV_TRY(new_ref(PyCFunction_New(&g_complete_future_def, nullptr))).release();
  return made;
}

}  // namespace

// --- the loops known to the module ---------------------------------------------------------

// Every loop that has had an awaitable wait on it, by address, while it lives: its weak
// reference's callback takes it out as it goes, before anything else can take its address.
// Touched only with the interpreter lock held, and never across Python code: finding a loop's
// wake-ups runs none, and whatever may run some (making a weak reference, letting go of a
// loop's wake-ups) happens with no iterator into the map held. Never destroyed: its wake-ups
// hold Python objects, which the process's exit handlers must not release (the interpreter, or
// in a child forked from a thread the state of that thread, is gone by then).
struct LoopRegistry {
  using Map = std::unordered_map<const PyObject*, std::shared_ptr<LoopWakeups>>;

  static Map& map() {
    static Map& loops = *new Map();
    return loops;
  }

  // The known wake-ups of `loop`, or null. A parent's (in a forked child) are set aside for
  // good and the child makes its own.
  static std::shared_ptr<LoopWakeups> known(PyObject* loop) {
    Map& loops = map();
    auto it = loops.find(loop);
    if (it == loops.end()) return nullptr;
    if (!it->second->inherited() && it->second->is_for(loop)) return it->second;
    std::shared_ptr<LoopWakeups> stale = std::move(it->second);
    loops.erase(it);
    set_aside(std::move(stale));
    return nullptr;
  }

  // Lets go of wake-ups taken out of the map: a parent's are kept, untouched.
  static void set_aside(std::shared_ptr<LoopWakeups> gone) {
    if (gone && gone->inherited()) runtime::abandon(std::move(gone));
  }

  static PyResult<std::shared_ptr<LoopWakeups>> of(PyObject* loop) {
    SOLV_PY_CHECK(install_wake_fence());
    SOLV_PY_CHECK(follow_collections());
    if (auto w = known(loop)) return w;
    SOLV_PY_CHECK(forget_closed_held_loops());
    std::shared_ptr<LoopWakeups> made = SOLV_TRY(make_for(loop));
    // Making them ran Python code, during which another thread may have brought the same loop
    // (and so may setting stale ones aside): its wake-ups stay, and these go unused.
    if (auto w = known(loop)) return w;
    return map().emplace(loop, std::move(made)).first->second;
  }

  // Loops of a type without weak references are held by their wake-ups: each new loop brought
  // here lets go of those found closed since (a closed loop runs nothing, its tasks included,
  // so nothing posted there can complete any more). So an ended loop of that kind stays held
  // only until the next new loop, or until an ask finds it closed.
  static PyUnit forget_closed_held_loops() {
    std::vector<std::shared_ptr<LoopWakeups>> held;
    for (const auto& [address, w] : map()) {
      if (!w->weak_ && !w->inherited()) held.push_back(w);
    }
    // Asking runs Python code, during which the map may change: no iterator is held.
    for (const auto& w : held) {
      PyRef loop = w->loop_ref_;
      auto closed = call_predicate(loop.get(), names().is_closed);
      if (!closed.ok()) {
        PyErr failure = std::move(closed).error();
        if (is_interrupt(failure)) return Err{std::move(failure)};
        continue;  // the loop's fault shows when it is used
      }
      if (!closed.value()) continue;
      (void)w->take_posted();
      forget(loop.get(), w->loop_ref_.get());
    }
    return {};
  }

  // New wake-ups of `loop`, which they know by a weak reference whose callback takes them out
  // of the map when the loop goes. A loop type without weak references is held instead, and
  // forgotten once it is found closed.
  static PyResult<std::shared_ptr<LoopWakeups>> make_for(PyObject* loop) {
    std::shared_ptr<LoopWakeups> made(new LoopWakeups());
    PyRef key = SOLV_TRY(new_ref(PyLong_FromVoidPtr(loop)));
    PyRef callback = SOLV_TRY(new_ref(PyCFunction_New(&loop_gone_def(), key.get())));
    if (PyObject* weak = PyWeakref_NewRef(loop, callback.get())) {
      made->loop_ref_ = PyRef::steal(weak);
      made->weak_ = true;
    } else {
      PyErr_Clear();
      made->loop_ref_ = PyRef::borrow(loop);
    }
    return made;
  }

  // The weak reference's callback: `key` is the loop's address.
  static PyResult<PyRef> loop_gone(PyObject* key, PyObject* weak) {
    const void* address = PyLong_AsVoidPtr(key);
    if (address == nullptr && PyErr_Occurred() != nullptr) return Err{PyErr::fetch()};
    forget(static_cast<const PyObject*>(address), weak);
    return PyRef::borrow(Py_None);
  }

  // Takes out the wake-ups of the loop at `address` if they know it by `loop_ref`.
  static void forget(const PyObject* address, const PyObject* loop_ref) {
    Map& loops = map();
    auto it = loops.find(address);
    if (it == loops.end() || it->second->loop_ref_.get() != loop_ref) return;
    std::shared_ptr<LoopWakeups> gone = std::move(it->second);
    loops.erase(it);
    set_aside(std::move(gone));  // let go here, with no iterator held
  }

  static PyMethodDef& loop_gone_def() {
    static PyMethodDef def = {"_loop_gone", onearg_entry<loop_gone>, METH_O, nullptr};
    return def;
  }
};

PyUnit complete_soon(PyObject* loop, PyObject* future) {
  PyObject* complete = SOLV_TRY(complete_future_fn());
  Queued queued = queue_twice(loop, names().call_soon_threadsafe, complete, future);
  if (!queued.error) return {};
  PyErr failure = std::move(*queued.error);
  if (is_interrupt(failure)) return Err{std::move(failure)};
  // A closed loop runs nothing any more, its tasks included: nobody is left to wake.
  auto closed = call_predicate(loop, names().is_closed);
  if (!closed.ok()) return Err{std::move(closed).error()};
  if (!closed.value()) report_wake_failure(std::move(failure));
  return {};
}

PyResult<std::shared_ptr<LoopWakeups>> LoopWakeups::of(PyObject* loop) { return LoopRegistry::of(loop); }

LoopWakeups::~LoopWakeups() {
  // Usually released with the lock held (when its loop goes); a last reference dropped
  // elsewhere takes it, unless the interpreter is going away (see wake_fence.hpp).
  WakePass pass;
  if (!pass) {
    (void)loop_ref_.release();
    return;
  }
  GilHold gil;
  loop_ref_.reset();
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
    auto asked = request_completion(loop.get(), true);
    if (!asked.ok()) ask_failed(loop.get(), std::move(asked).error());
  } catch (...) {
    PyErr_Clear();
    take_posted();
    report_wake_failure(std::nullopt);
  }
}

PyUnit LoopWakeups::request_completion(PyObject* loop, bool from_another_thread) {
  // Made before the ask is numbered: making it may run Python code (a collection), during
  // which another thread may ask too.
  PyRef call = SOLV_TRY(CompletionCall::make(shared_from_this()));
  CompletionCall& made = CompletionCall::of(call.get());
  std::uint64_t number = 0;
  {
    std::lock_guard lk(m_);
    number = ++asks_made_;
    awaited_ask_ = number;
    made.number = number;
  }
  PyObject* method = from_another_thread ? names().call_soon_threadsafe : names().call_soon;
  // The loop kept nothing when it holds no reference to the object (it is ours alone) and has
  // not run it meanwhile, on its own thread. That is read while `call` still holds it: its going
  // unrun later then tells a lost ask from one never queued. A loop may have lost the calls
  // while we were still in here (its thread can run whenever its Python code gives the lock up),
  // so what kept nothing is asked once more; the second answer stands.
  const auto kept_nothing_of = [&](const Queued& q) {
    return q.calls > 0 && !made.ran && Py_REFCNT(call.get()) == 1;
  };
  Queued queued = queue_twice(loop, method, call.get(), nullptr);
  bool kept_nothing = kept_nothing_of(queued);
  if (kept_nothing) {
    Queued again = queue_twice(loop, method, call.get(), nullptr);
    kept_nothing = kept_nothing_of(again);
    queued.calls = again.calls;
    if (!queued.error) queued.error = std::move(again.error);  // a first interrupt goes first
  }
  made.queued = queued.calls > 0 && !kept_nothing;
  if (!made.queued) {
    std::lock_guard lk(m_);
    if (awaited_ask_ == number) {
      awaited_ask_ = 0;
      scheduled_ = false;
      quiet_looks_ = 0;
    }
  }
  if (queued.error) return Err{std::move(*queued.error)};
  if (kept_nothing) return Err{PyErr::runtime_error("the event loop kept nothing of the call it was asked to make")};
  return {};
}

void LoopWakeups::ask_failed(PyObject* loop, PyErr failure, bool in_flight) {
  const auto self = shared_from_this();  // forgetting a closed loop may let go of the registry's share
  // An interrupt came out of one of the ask's calls, which queued what they could.
  if (is_interrupt(failure)) {
    if (on_main_thread()) {
      if (!in_flight) hand_back(std::move(failure));
    } else {
      ask_again_after_interrupt(loop);
    }
    return;
  }
  auto closed = call_predicate(loop, names().is_closed);
  if (!closed.ok()) {
    PyErr error = std::move(closed).error();
    if (is_interrupt(error) && !in_flight && on_main_thread()) hand_back(std::move(error));
  }
  // Nothing will complete these futures now; their records are let go here, lock held.
  take_posted();
  if (closed.ok() && closed.value() && !weak_) LoopRegistry::forget(loop, loop_ref_.get());
  if (!closed.ok() || !closed.value()) report_wake_failure(std::move(failure));
}

void LoopWakeups::ask_again_after_interrupt(PyObject* loop) {
  {
    std::lock_guard lk(m_);
    // Something of the ask was queued (it runs at the loop's next turn), or another ask is on
    // its way, or nothing waits any more.
    if (scheduled_ || posted_.empty()) return;
    scheduled_ = true;
  }
  auto asked = request_completion(loop, true);
  if (asked.ok()) return;
  PyErr failure = std::move(asked).error();
  // Interrupted again: left to the next reply, as an ask that queued nothing is.
  if (!is_interrupt(failure)) ask_failed(loop, std::move(failure));
}

std::vector<std::shared_ptr<WakeRecord>> LoopWakeups::take_posted() {
  std::vector<std::shared_ptr<WakeRecord>> taken;
  std::lock_guard lk(m_);
  taken.swap(posted_);
  taken.insert(taken.end(), std::make_move_iterator(held_back_.begin()), std::make_move_iterator(held_back_.end()));
  held_back_.clear();
  scheduled_ = false;
  quiet_looks_ = 0;
  awaited_ask_ = 0;
  return taken;
}

void LoopWakeups::abandon_posted() noexcept {
  // Not left posted behind a schedule that never comes: a later wake-up asks the loop again.
  // Refused only once every exit function has run, when the exit is stopping every session's
  // runtime: the calls woken belong to threads that the interpreter ends before they are
  // answered, and are dropped without a word (nothing is logged at the exit).
  (void)take_posted();
}

PyUnit LoopWakeups::complete_batch(std::uint64_t number) {
  std::vector<std::shared_ptr<WakeRecord>> batch;
  bool latest = false;
  {
    std::lock_guard lk(m_);
    latest = awaited_ask_ != 0 && number == awaited_ask_;
    if (latest) awaited_ask_ = 0;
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
    // A future whose type has no finaliser is never marked finalised; its awaitable, which
    // a condemned future's task holds, always is.
    if (held_by_collection(record.future.get()) ||
        (record.awaitable != nullptr && held_by_collection(record.awaitable))) {
      hold_back(batch[i]);
      continue;
    }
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
    ask_now = awaited_ask_ == 0 || !scheduled_;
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
  auto asked = request_completion(loop, false);
  if (asked.ok()) return {};
  PyErr failure = std::move(asked).error();
  // An interrupt goes out of the loop's callback; what the ask queued runs at the next turn.
  if (is_interrupt(failure)) return Err{std::move(failure)};
  schedule();  // the loop refused (closing): the usual way, which lets go of what waits if it fails too
  return {};
}

void LoopWakeups::hold_back(std::shared_ptr<WakeRecord> record) {
  bool first = false;
  {
    std::lock_guard lk(m_);
    held_back_.push_back(std::move(record));
    first = !std::exchange(holding_, true);
  }
  if (first) after_collection([weak = weak_from_this()] {
    if (auto w = weak.lock(); w && !w->inherited()) w->release_held_back();
  });
}

void LoopWakeups::release_held_back() noexcept {
  bool to_ask = false;
  {
    std::lock_guard lk(m_);
    holding_ = false;
    if (held_back_.empty()) return;
    // Ahead of what came since: they were posted first.
    posted_.insert(posted_.begin(), std::make_move_iterator(held_back_.begin()),
                   std::make_move_iterator(held_back_.end()));
    held_back_.clear();
    to_ask = !std::exchange(scheduled_, true);  // else they join the completion on its way
  }
  if (to_ask) schedule();
}

void LoopWakeups::ask_lost(std::uint64_t number) {
  bool lost = false;
  {
    std::lock_guard lk(m_);
    if (awaited_ask_ != 0 && awaited_ask_ == number) {
      lost = true;
      awaited_ask_ = 0;
    }
  }
  if (!lost) return;
  // The loop's queue let go of the awaited ask's calls unrun: interrupts took them, the loop's
  // close cleared them, or the loop itself went. This runs wherever that happened, maybe while
  // an exception is on its way out: it is kept aside and put back.
  if (!interpreter_running()) {
    (void)take_posted();
    return;
  }
  std::optional<PyErr> raised;
  if (PyErr_Occurred() != nullptr) raised = PyErr::fetch();
  PyRef loop = this->loop();
  if (!loop) {
    (void)take_posted();  // gone with its loop: nobody is left to wake
  } else if (auto asked = request_completion(loop.get(), true); !asked.ok()) {
    ask_failed(loop.get(), std::move(asked).error(), raised.has_value());
  }
  if (raised) std::move(*raised).restore();
}

}  // namespace solvane::py
