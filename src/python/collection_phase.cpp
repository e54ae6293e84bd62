#include "python/collection_phase.hpp"

#include <utility>
#include <vector>

#include "python/trampoline.hpp"
#include "runtime/fork.hpp"

namespace solvane::py {
namespace {

// Changed only with the interpreter lock held, by the collector's callbacks, which run on the
// collecting thread before it starts and after it is done.
struct Phase {
  std::uint64_t generation = runtime::process_generation();
  PyObject* callbacks = nullptr;  // gc.callbacks as first found (the collector's own list), kept
  PyObject* listener = nullptr;   // our function in it, kept
  bool underway = false;
  std::vector<std::function<void()>> after;
};

Phase& phase() {
  static Phase& p = *new Phase();  // never destroyed: a callback may come during the exit
  // A child forked while another thread was collecting: that thread is not in the child, and
  // its collection never ends there. What waited for it was the parent's.
  if (p.generation != runtime::process_generation()) {
    p.generation = runtime::process_generation();
    p.underway = false;
    runtime::abandon(std::exchange(p.after, {}));
  }
  return p;
}

bool is_phase(PyObject* name, const char* expected) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, expected) == 0;
}

// The collector calls this with the phase ("start" or "stop") and a dict of details.
PyResult<PyRef> phase_changed(PyObject*, const FastArgs& args) {
  if (args.nargs < 1) return PyRef::borrow(Py_None);
  Phase& p = phase();
  if (is_phase(args.args[0], "start")) {
    p.underway = true;
  } else if (is_phase(args.args[0], "stop")) {
    p.underway = false;
    // Each may run Python code. No collection starts meanwhile (the collector counts itself at
    // work until its callbacks have returned), and what they ask to run after one runs at once.
    for (auto& then : std::exchange(p.after, {})) then();
  }
  return PyRef::borrow(Py_None);
}

PyMethodDef g_phase_changed_def = {"_collection_phase", as_cfunction(fastcall_entry<phase_changed>),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

bool listening(const Phase& p) {
  const Py_ssize_t n = PyList_GET_SIZE(p.callbacks);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GET_ITEM(p.callbacks, i) == p.listener) return true;
  }
  return false;
}

// The first call: finds the collector's list and makes our function.
PyUnit start_listening(Phase& p) {
  PyRef gc = SOLV_TRY(new_ref(PyImport_ImportModule("gc")));
  PyRef callbacks = SOLV_TRY(new_ref(PyObject_GetAttrString(gc.get(), "callbacks")));
  if (!PyList_Check(callbacks.get())) return Err{PyErr::type_error("gc.callbacks is not a list")};
  PyRef fn = SOLV_TRY(new_ref(PyCFunction_New(&g_phase_changed_def, nullptr)));
  // Importing may have run Python code, which may have got here meanwhile.
  if (p.callbacks != nullptr) return {};
  p.callbacks = callbacks.release();
  p.listener = fn.release();
  return {};
}

// A stop that we missed, once none is under way: a young collection, which does nothing while
// one is (that one's stop then reaches us, now that we listen again).
PyUnit close_missed_collection() {
  PyRef gc = SOLV_TRY(new_ref(PyImport_ImportModule("gc")));
  SOLV_TRY(new_ref(PyObject_CallMethod(gc.get(), "collect", "i", 0)));
  return {};
}

}  // namespace

PyUnit follow_collections() {
  Phase& p = phase();
  if (p.callbacks == nullptr) SOLV_PY_CHECK(start_listening(p));
  if (listening(p)) return {};
  SOLV_PY_CHECK(status(PyList_Append(p.callbacks, p.listener)));
  if (p.underway) SOLV_PY_CHECK(close_missed_collection());
  return {};
}

bool held_by_collection(PyObject* obj) {
  return phase().underway && PyObject_IS_GC(obj) && PyObject_GC_IsFinalized(obj);
}

void after_collection(std::function<void()> then) {
  Phase& p = phase();
  if (p.underway) {
    p.after.push_back(std::move(then));
  } else {
    then();
  }
}

}  // namespace solvane::py
