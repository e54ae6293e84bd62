#include "python/last_thread.hpp"

#include <optional>

#include "python/op.hpp"
#include "python/ref.hpp"
#include "python/wake_fence.hpp"
#include "runtime/fork.hpp"
#include "runtime/runtime.hpp"

namespace solvane::py {
namespace {

constexpr const char* kWatchName = "brevanto_solvane.last_thread_watch";

// The watches' key in the thread-state dictionaries, made once (lock held) and never released:
// it may be needed as long as a Python thread runs.
PyResult<PyObject*> watch_key() {
  static PyObject* key = nullptr;
  if (key == nullptr) key = SOLV_TRY(new_ref(PyUnicode_InternFromString(kWatchName))).release();
  return key;
}

// No automatic collection for its scope. An interpreter that collects as it allocates (3.11
// does) may start one while a dictionary or a watch is made, and the collection's finalisers
// run Python code, during which the lock may pass to a thread that ends and takes its listed
// state with it: no collection may start while that list is walked.
class NoAutomaticCollection {
 public:
  NoAutomaticCollection() : was_enabled_(PyGC_Disable() != 0) {}
  ~NoAutomaticCollection() {
    if (was_enabled_) PyGC_Enable();
  }
  NoAutomaticCollection(const NoAutomaticCollection&) = delete;
  NoAutomaticCollection& operator=(const NoAutomaticCollection&) = delete;

 private:
  bool was_enabled_;
};

void watch_released(PyObject* watch);

// Puts a watch in `thread`'s dictionary unless one is there already. A thread that has not run
// yet has no dictionary: it is made here as the interpreter would make it at the thread's first
// use of it (the interpreter lock makes this safe from any thread).
PyUnit watch(PyThreadState* thread) {
  PyObject* key = SOLV_TRY(watch_key());
  if (thread->dict == nullptr) thread->dict = SOLV_TRY(new_ref(PyDict_New())).release();
  const int present = PyDict_Contains(thread->dict, key);
  if (present < 0) return Err{PyErr::fetch()};
  if (present == 1) return {};
  // The watch knows its thread: the dictionary's release is that thread's end only when it
  // happens there (a forked child also clears the states of the threads it did not inherit).
  PyRef made = SOLV_TRY(new_ref(PyCapsule_New(thread, kWatchName, watch_released)));
  return status(PyDict_SetItem(thread->dict, key, made.get()));
}

// Watches every Python thread the interpreter lists, but `except` (null for none) and the
// runtimes' threads; says whether there was any. While this thread holds the interpreter lock,
// no listed state goes (a thread's state is taken out with the lock held) and a Python thread
// is listed by its starter, lock held; what may appear meanwhile is the state of a thread that
// then waits for the lock to run a callback, one of the runtimes' as a rule, which keeps no
// process running.
PyResult<bool> watch_threads(PyInterpreterState* interpreter, PyThreadState* except) {
  const NoAutomaticCollection no_collection;
  bool any = false;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(interpreter); t != nullptr; t = PyThreadState_Next(t)) {
    if (t == except || runtime::is_runtime_thread(static_cast<pthread_t>(t->thread_id))) continue;
    SOLV_PY_CHECK(watch(t));
    any = true;
  }
  return any;
}

// Its thread is ending: when no other Python thread is left, the runtimes stop, as at the
// interpreter's exit. The interpreter lock is held; the thread state is still listed, and still
// the thread's own.
void thread_ending(PyThreadState* self) {
  auto others = watch_threads(PyThreadState_GetInterpreter(self), self);
  // A watch that could not be passed on (no memory left) leaves the process to end as it would
  // without them: when the runtimes' threads end, if ever. Stopping them could pull them from
  // under a thread still running.
  if (others.ok() && !others.value()) close_wake_fence();
}

// The capsule's destructor: its thread's dictionary is being released, normally because the
// thread ends. A destructor: whatever exception is being raised around it stays as it was.
void watch_released(PyObject* watch) {
  auto* thread = static_cast<PyThreadState*>(PyCapsule_GetPointer(watch, kWatchName));
  if (thread != current_thread_state() || !interpreter_running()) return;
  std::optional<PyErr> raised;
  try {
    if (PyErr_Occurred() != nullptr) raised.emplace(PyErr::fetch());
    thread_ending(thread);
  } catch (...) {
    if (ending_thread()) throw;
  }
  PyErr_Clear();
  if (raised) std::move(*raised).restore();
}

}  // namespace

PyUnit note_a_fork_before_the_import() {
  PyRef name = SOLV_TRY(new_ref(PyUnicode_FromString("threading")));
  PyRef threading = PyRef::steal(PyImport_GetModule(name.get()));
  if (!threading) {
    if (PyErr_Occurred() != nullptr) return Err{PyErr::fetch()};
    return {};
  }
  PyRef main = SOLV_TRY(new_ref(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
  PyRef main_class = PyRef::steal(PyObject_GetAttrString(threading.get(), "_MainThread"));
  if (!main_class) {
    PyErr_Clear();  // a `threading` that keeps its records otherwise: nothing to tell by
    return {};
  }
  const int from_main = PyObject_IsInstance(main.get(), main_class.get());
  if (from_main < 0) return Err{PyErr::fetch()};
  if (from_main == 0) runtime::note_ends_with_its_threads();
  return {};
}

PyUnit watch_for_the_last_thread() {
  if (!runtime::ends_with_its_threads()) return {};
  PyThreadState* self = current_thread_state();
  SOLV_TRY(watch_threads(PyThreadState_GetInterpreter(self), nullptr));
  return {};
}

}  // namespace solvane::py
