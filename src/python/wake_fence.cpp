#include "python/wake_fence.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "python/trampoline.hpp"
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
  bool installed = false;     // once armed, for good; changes under the interpreter lock only
  bool armed = false;         // an exit function and its sentinel are registered (interpreter lock)
  bool exit_ran = false;      // that exit function has run (interpreter lock)
};

Fence& fence() {
  static Fence& f = *new Fence();  // deliberately never released, see above
  return f;
}

// How long the exit waits for the runtimes' threads to leave once stopped.
constexpr std::chrono::milliseconds kRuntimeGrace{1000};

// Closes the fence and waits, without the interpreter lock, until the threads inside have left.
// Then stops every session runtime still running (sessions held by threads the interpreter is
// about to freeze are never released): their threads must not outlive the interpreter into the
// process's exit handlers, which tear down what they use. Runs on the thread that finalises,
// before finalisation: taking the lock back is safe.
void close_fence() {
  Fence& f = fence();
  {
    std::lock_guard lock(f.mutex);
    f.closed = true;
  }
  GilRelease no_gil;
  {
    std::unique_lock lock(f.mutex);
    f.emptied.wait(lock, [&] { return f.inside == 0; });
  }
  runtime::stop_all_for_exit(kRuntimeGrace);
}

// True once the interpreter has begun to shut down: before running the exit functions it has
// stopped the main thread's record in `threading`. False when a script ran the exit functions
// itself and goes on.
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
// functions are running.
PyResult<PyRef> note_exit_functions(PyObject*, PyObject*) {
  fence().exit_ran = true;
  return PyRef::borrow(Py_None);
}

PyMethodDef g_note_exit_def = onearg_method<note_exit_functions>("_wake_fence_exit", nullptr);

constexpr const char* kSentinelName = "brevanto_solvane.wake_fence";

// The exit function's argument goes when the atexit machinery lets go of its callbacks: after
// the last exit function, just before finalisation. Then the fence closes; a sentinel that goes
// at another time (the exit functions run or cleared by a script) arms the fence again.
void sentinel_released(PyObject*) {
  Fence& f = fence();
  f.armed = false;
  // A destructor: whatever exception is being raised around it stays as it was.
  std::optional<PyErr> raised;
  if (PyErr_Occurred() != nullptr) raised.emplace(PyErr::fetch());
  if (f.exit_ran && main_thread_stopped()) {
    close_fence();
  } else {
    f.exit_ran = false;
    if (!install_wake_fence().ok()) PyErr_WriteUnraisable(nullptr);
  }
  if (raised) std::move(*raised).restore();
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
