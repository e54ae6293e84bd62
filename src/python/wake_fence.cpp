#include "python/wake_fence.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "python/trampoline.hpp"
#include "runtime/fork.hpp"
#include "runtime/runtime.hpp"

namespace solvane::py {
namespace {

// Process-wide and never destroyed before the threads that use them: a runtime thread may wake
// after static destruction has begun, and must find the fence closed, not gone.
struct Fence {
  std::mutex mutex;
  std::condition_variable emptied;
  int inside = 0;
  bool closed = false;
  // The rest changes under the interpreter lock only.
  bool installed = false;      // once armed, for good
  bool armed = false;          // an exit function and its sentinel are registered
  bool rearm_queued = false;   // a pending call will arm the fence again
  bool for_the_exit = false;   // armed, or its exit function run, once the interpreter's exit began

  // The parent's threads are not in a forked child: they never leave, and the child's exit
  // must not wait for them.
  void forked_child() { inside = 0; }
};

Fence& fence() { return runtime::process_static<Fence>(); }

// How long the exit waits for the runtimes' threads to leave once stopped: the I/O workers,
// which only finish the handler under way, for as long as a starved machine may need; the
// threads of blocking calls for a second.
constexpr std::chrono::milliseconds kRuntimeGrace{1000};
constexpr std::chrono::milliseconds kIoWorkerLimit{10000};

bool fence_empty(Fence& f) {
  std::lock_guard lock(f.mutex);
  return f.inside == 0;
}

}  // namespace

// Closes the fence and waits, without the interpreter lock, until the threads inside have left.
// Then, holding the lock again, stops every session runtime still running (sessions held by
// threads the interpreter is about to freeze are never released): their threads must not
// outlive the interpreter into the process's exit handlers, which tear down what they use.
// Runs on the thread that finalises, before finalisation, or on the last Python thread of a
// process that never finalises, as that thread ends: taking the lock back is safe. Runs no
// Python code.
void close_wake_fence() {
  Fence& f = fence();
  {
    std::lock_guard lock(f.mutex);
    f.closed = true;
  }
  // The lock is given up only when a thread is inside (waiting for it, usually): meanwhile the
  // process's daemon threads may run too, and see their new sessions refused.
  if (!fence_empty(f)) {
    GilRelease no_gil;
    std::unique_lock lock(f.mutex);
    f.emptied.wait(lock, [&] { return f.inside == 0; });
  }
  // With the lock held again: no runtime thread takes it any more (the fence turns them
  // away), and daemon threads cannot run meanwhile, so none of them sees its calls fail as
  // the runtimes stop; finalisation freezes them next, without their running again.
  runtime::stop_all_for_exit(kRuntimeGrace, kIoWorkerLimit);
}

namespace {

// True once the interpreter has begun to shut down: before running the exit functions it has
// stopped the main thread's record in `threading`. False when a script runs the exit functions
// itself and goes on. Runs Python code.
bool main_thread_stopped() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
  PyRef alive = main ? PyRef::steal(PyObject_CallMethod(main.get(), "is_alive", nullptr)) : PyRef();
  if (!alive) {
    PyErr_Clear();
    return true;  // cannot tell: closing is the safe side
  }
  return PyObject_IsTrue(alive.get()) == 0;
}

// The exit function registered at import. Exit functions run last-registered first, so this
// one may run before others that still await the module's calls: it only notes that the exit
// functions are running, and whether for the interpreter's exit or at a script's request.
PyResult<PyRef> note_exit_functions(PyObject*, PyObject*) {
  if (main_thread_stopped()) fence().for_the_exit = true;
  return PyRef::borrow(Py_None);
}

PyMethodDef g_note_exit_def = onearg_method<note_exit_functions>("_wake_fence_exit", nullptr);

constexpr const char* kSentinelName = "brevanto_solvane.wake_fence";

// A pending call: arms the fence again, once the interpreter is back in Python code.
int rearm(void*) {
  Fence& f = fence();
  f.rearm_queued = false;
  if (!interpreter_running()) return 0;
  if (!install_wake_fence().ok()) PyErr_WriteUnraisable(nullptr);
  return 0;
}

// The exit function's argument goes when the atexit machinery lets go of its callbacks: after
// the last exit function, just before finalisation. Then the fence closes. A sentinel that
// goes at another time (the exit functions run or cleared by a script) leaves the fence to be
// armed again, but not from here: the machinery lets go of its callbacks in a loop that also
// lets go of every callback registered meanwhile, so a sentinel registered here would be let go
// at once, and register another, without end. Nor may anything here run Python code, which
// could run the re-arming before that loop is over.
void sentinel_released(PyObject*) {
  Fence& f = fence();
  f.armed = false;
  if (f.for_the_exit) {
    // A destructor: whatever exception is being raised around it stays as it was.
    std::optional<PyErr> raised;
    if (PyErr_Occurred() != nullptr) raised.emplace(PyErr::fetch());
    close_wake_fence();
    if (raised) std::move(*raised).restore();
    return;
  }
  if (f.rearm_queued) return;
  // Refused only when the interpreter's queue of pending calls is full: the next awaitable to
  // wait arms the fence then (see LoopWakeups::of).
  f.rearm_queued = Py_AddPendingCall(rearm, nullptr) == 0;
}

}  // namespace

bool interpreter_running() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

PyUnit install_wake_fence() {
  Fence& f = fence();
  if (f.armed || f.closed) return {};
  // Armed during the interpreter's exit (the first import inside an exit function, say): the
  // machinery never calls an exit function registered while it runs them, but lets it go with
  // the others once they have all run, and the fence closes then.
  if (main_thread_stopped()) f.for_the_exit = true;
  // The interpreter stops the main thread's record only when `threading` is loaded.
  PyRef threading = SOLV_TRY(new_ref(PyImport_ImportModule("threading")));
  PyRef atexit = SOLV_TRY(new_ref(PyImport_ImportModule("atexit")));
  PyRef note = SOLV_TRY(new_ref(PyCFunction_New(&g_note_exit_def, nullptr)));
  PyRef sentinel = SOLV_TRY(new_ref(PyCapsule_New(&f, kSentinelName, sentinel_released)));
  SOLV_TRY(new_ref(PyObject_CallMethod(atexit.get(), "register", "OO", note.get(), sentinel.get())));
  f.armed = true;
  f.installed = true;
  return {};
}

WakePass::WakePass() {
  Fence& f = fence();
  std::lock_guard lock(f.mutex);
  admitted_ = f.installed && !f.closed && interpreter_running();
  if (admitted_) ++f.inside;
}

WakePass::~WakePass() {
  if (!admitted_) return;
  Fence& f = fence();
  std::lock_guard lock(f.mutex);
  if (--f.inside == 0 && f.closed) f.emptied.notify_all();
}

}  // namespace solvane::py
