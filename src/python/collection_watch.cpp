#include "python/collection_watch.hpp"

#include <utility>
#include <vector>

#include "python/trampoline.hpp"
#include "runtime/fork.hpp"

namespace solvane::py {
namespace {

// Changed only with the interpreter lock held, by the collector's callbacks, which run on the
// collecting thread before it starts and after it is done.
struct Watch {
  std::uint64_t generation = runtime::process_generation();
  bool armed = false;
  bool underway = false;
  std::vector<std::function<void()>> after;
};

Watch& watch() {
  static Watch& w = *new Watch();  // never destroyed: a callback may come during the exit
  // A child forked while another thread was collecting: that thread is not in the child, and
  // its collection never ends there. What waited for it was the parent's.
  if (w.generation != runtime::process_generation()) {
    w.generation = runtime::process_generation();
    w.underway = false;
    runtime::abandon(std::exchange(w.after, {}));
  }
  return w;
}

bool is_phase(PyObject* phase, const char* name) {
  return PyUnicode_Check(phase) && PyUnicode_CompareWithASCIIString(phase, name) == 0;
}

// The collector calls this with the phase ("start" or "stop") and a dict of details.
PyResult<PyRef> phase_changed(PyObject*, const FastArgs& args) {
  if (args.nargs < 1) return PyRef::borrow(Py_None);
  Watch& w = watch();
  if (is_phase(args.args[0], "start")) {
    w.underway = true;
  } else if (is_phase(args.args[0], "stop")) {
    w.underway = false;
    // Each may run Python code, during which another collection may start and take its own.
    for (auto& then : std::exchange(w.after, {})) then();
  }
  return PyRef::borrow(Py_None);
}

PyMethodDef g_phase_changed_def = {"_collection_phase", as_cfunction(fastcall_entry<phase_changed>),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

PyUnit watch_collections() {
  Watch& w = watch();
  if (w.armed) return {};
  PyRef gc = SOLV_TRY(new_ref(PyImport_ImportModule("gc")));
  PyRef callbacks = SOLV_TRY(new_ref(PyObject_GetAttrString(gc.get(), "callbacks")));
  PyRef fn = SOLV_TRY(new_ref(PyCFunction_New(&g_phase_changed_def, nullptr)));
  // Importing may have run Python code, which may have armed it meanwhile.
  if (w.armed) return {};
  SOLV_PY_CHECK(status(PyList_Append(callbacks.get(), fn.get())));
  w.armed = true;
  return {};
}

bool held_by_collection(PyObject* obj) {
  return watch().underway && PyObject_IS_GC(obj) && PyObject_GC_IsFinalized(obj);
}

void after_collection(std::function<void()> then) {
  Watch& w = watch();
  if (w.underway) {
    w.after.push_back(std::move(then));
  } else {
    then();
  }
}

}  // namespace solvane::py
