#include "python/wake_fence.hpp"

#include <condition_variable>
#include <mutex>

#include "python/ref.hpp"
#include "python/trampoline.hpp"

namespace solvane::py {
namespace {

// Process-wide and never destroyed before the threads that use them: a runtime thread may wake
// after static destruction has begun, and must find the fence closed, not gone.
struct Fence {
  std::mutex mutex;
  std::condition_variable emptied;
  int inside = 0;
  bool closed = false;
  bool installed = false;  // changes under the interpreter lock only
};

Fence& fence() {
  static Fence& f = *new Fence();  // deliberately never released, see above
  return f;
}

// The exit function: closes the fence and waits, without the interpreter lock, until the
// wake-ups inside have left.
PyResult<PyRef> close_fence(PyObject*) {
  Fence& f = fence();
  {
    std::lock_guard lock(f.mutex);
    f.closed = true;
  }
  GilRelease no_gil;
  std::unique_lock lock(f.mutex);
  f.emptied.wait(lock, [&] { return f.inside == 0; });
  return PyRef::borrow(Py_None);
}

PyMethodDef g_close_fence_def = noargs_method<close_fence>("_close_wake_fence", nullptr);

// Safe without the interpreter lock: both read the runtime's own state.
bool interpreter_running() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

}  // namespace

PyUnit install_wake_fence() {
  Fence& f = fence();
  if (f.installed) return {};
  PyRef atexit = SOLV_TRY(new_ref(PyImport_ImportModule("atexit")));
  PyRef closing = SOLV_TRY(new_ref(PyCFunction_New(&g_close_fence_def, nullptr)));
  SOLV_TRY(new_ref(PyObject_CallMethod(atexit.get(), "register", "O", closing.get())));
  f.installed = true;
  return {};
}

WakePass::WakePass() {
  Fence& f = fence();
  std::lock_guard lock(f.mutex);
  admitted_ = !f.closed && interpreter_running();
  if (admitted_) ++f.inside;
}

WakePass::~WakePass() {
  if (!admitted_) return;
  Fence& f = fence();
  std::lock_guard lock(f.mutex);
  if (--f.inside == 0 && f.closed) f.emptied.notify_all();
}

}  // namespace solvane::py
