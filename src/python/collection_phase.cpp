#include "python/collection_phase.hpp"

#include <string>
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
  PyObject* callbacks = nullptr;  // the collector's own list, kept
  PyObject* listener = nullptr;   // our function in it, kept
  bool given_up = false;          // that list cannot be found: nothing is followed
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

// The list of callbacks that the collector made at start-up and calls, whatever the gc module's
// `callbacks` attribute names by now. The interpreter hands that list to every instance of the gc
// module it makes, so a fresh one, made from its spec as the import system makes modules, shows
// it; the user's module is left as it is. Null where no fresh instance can be had (an import
// system that hands back the module in use, whose attribute may have been rebound) or it shows
// no list.
PyResult<PyRef> collectors_own_list() {
  PyRef util = SOLV_TRY(new_ref(PyImport_ImportModule("importlib.util")));
  PyRef spec = SOLV_TRY(new_ref(PyObject_CallMethod(util.get(), "find_spec", "s", "gc")));
  if (spec.get() == Py_None) return PyRef();
  PyRef fresh = SOLV_TRY(new_ref(PyObject_CallMethod(util.get(), "module_from_spec", "O", spec.get())));
  PyRef loader = SOLV_TRY(new_ref(PyObject_GetAttrString(spec.get(), "loader")));
  SOLV_TRY(new_ref(PyObject_CallMethod(loader.get(), "exec_module", "O", fresh.get())));
  PyRef in_use = SOLV_TRY(new_ref(PyImport_ImportModule("gc")));
  if (fresh.get() == in_use.get()) return PyRef();
  PyRef callbacks = SOLV_TRY(new_ref(PyObject_GetAttrString(fresh.get(), "callbacks")));
  if (!PyList_Check(callbacks.get())) return PyRef();
  return callbacks;
}

constexpr const char* kNotFollowed =
    "brevanto_solvane cannot find the cycle collector's own callback list: a reply that arrives while "
    "a collection may be freeing its task is no longer held back until the collection is over";

// The first call: finds the collector's list and makes our function. Where the list cannot be
// found, says so once and follows nothing.
PyUnit start_listening(Phase& p) {
  PyRef callbacks;
  std::string why;
  if (auto found = collectors_own_list(); found.ok()) {
    callbacks = std::move(found).value();
  } else {
    PyErr failure = std::move(found).error();
    if (is_interrupt(failure)) return Err{std::move(failure)};
    why = " (" + failure.display() + ")";
  }
  PyRef fn = SOLV_TRY(new_ref(PyCFunction_New(&g_phase_changed_def, nullptr)));
  // Finding it ran Python code, which may have got here meanwhile.
  if (p.callbacks != nullptr || p.given_up) return {};
  if (!callbacks) {
    p.given_up = true;  // first: the warning may be raised as an error, once
    const std::string text = kNotFollowed + why;
    return status(PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1));
  }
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
  if (p.callbacks == nullptr && !p.given_up) SOLV_PY_CHECK(start_listening(p));
  if (p.callbacks == nullptr || listening(p)) return {};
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
