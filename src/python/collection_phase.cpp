#include "python/collection_phase.hpp"

#include <string>
#include <string_view>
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
  PyObject* callbacks = nullptr;     // the collector's own list, once found; kept
  PyObject* listener = nullptr;      // our function for it, made with it; kept
  const char* not_found = nullptr;   // why there is no such list, once a look-up has said so
  bool warned = false;               // that has been said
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

// What a look-up that ran to its end answered: the list, or why there is none to be had.
struct LookUp {
  PyRef callbacks;
  const char* not_found = nullptr;
};

// The list of callbacks that the collector made at start-up and calls, whatever the gc module's
// `callbacks` attribute names by now. The interpreter hands that list to every instance of the gc
// module it makes, so a fresh one, made from its spec as the import system makes modules, shows
// it; the user's module is left as it is. There is none to be had where no fresh instance can be
// made (an import system that hands back the module in use, whose attribute may have been
// rebound) or it shows no list. An error says nothing either way: it runs Python code, which a
// deep stack (RecursionError), a passing MemoryError or an import hook can make fail once.
PyResult<LookUp> collectors_own_list() {
  PyRef util = SOLV_TRY(new_ref(PyImport_ImportModule("importlib.util")));
  PyRef spec = SOLV_TRY(new_ref(PyObject_CallMethod(util.get(), "find_spec", "s", "gc")));
  if (spec.get() == Py_None) return LookUp{{}, "the import system finds no spec for gc"};
  PyRef fresh = SOLV_TRY(new_ref(PyObject_CallMethod(util.get(), "module_from_spec", "O", spec.get())));
  PyRef loader = SOLV_TRY(new_ref(PyObject_GetAttrString(spec.get(), "loader")));
  SOLV_TRY(new_ref(PyObject_CallMethod(loader.get(), "exec_module", "O", fresh.get())));
  PyRef in_use = SOLV_TRY(new_ref(PyImport_ImportModule("gc")));
  if (fresh.get() == in_use.get()) return LookUp{{}, "the import system hands back the gc module in use"};
  PyRef callbacks = SOLV_TRY(new_ref(PyObject_GetAttrString(fresh.get(), "callbacks")));
  if (!PyList_Check(callbacks.get())) return LookUp{{}, "a fresh gc module shows no list of callbacks"};
  return LookUp{std::move(callbacks)};
}

// Looks for the collector's list until a look-up answers. One that fails leaves it to the next
// try, except for an interrupt, which is the caller's: following collections is given up only
// where a look-up says there is no list.
PyUnit look_for_collectors_list(Phase& p) {
  auto found = collectors_own_list();
  if (!found.ok()) {
    PyErr failure = std::move(found).error();
    if (is_interrupt(failure)) return Err{std::move(failure)};
    return {};
  }
  PyRef fn = PyRef::steal(PyCFunction_New(&g_phase_changed_def, nullptr));
  if (!fn) {
    PyErr_Clear();  // a MemoryError, passing like the look-up's own
    return {};
  }
  // Finding it ran Python code, during which another thread may have found it too.
  if (p.callbacks != nullptr || p.not_found != nullptr) return {};
  LookUp answer = std::move(found).value();
  if (!answer.callbacks) {
    p.not_found = answer.not_found;
    return {};
  }
  p.callbacks = answer.callbacks.release();
  p.listener = fn.release();
  return {};
}

// Looks again, unless a look-up has answered.
PyUnit settle(Phase& p) {
  if (p.callbacks != nullptr || p.not_found != nullptr) return {};
  return look_for_collectors_list(p);
}

// Frames of asyncio's own lie above the caller's code where it handed the call to asyncio
// (ensure_future's wrapper, the loop's turn): a warning is laid at the first frame that is not
// asyncio's, or at the top one where all are.
bool asyncio_frame(PyFrameObject* frame) {
  PyRef globals = PyRef::steal(PyFrame_GetGlobals(frame));
  if (!globals || !PyDict_Check(globals.get())) return false;
  PyObject* name = PyDict_GetItemString(globals.get(), "__name__");  // borrowed
  if (name == nullptr || !PyUnicode_Check(name)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view module(text, static_cast<std::size_t>(size));
  return module == "asyncio" || module.starts_with("asyncio.");
}

int callers_stack_level() {
  int level = 1;
  PyRef frame = PyRef::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  while (frame) {
    auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
    if (!asyncio_frame(f)) return level;
    frame = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    ++level;
  }
  return 1;
}

constexpr const char* kNotFollowed =
    "brevanto_solvane cannot find the cycle collector's own callback list, so it cannot tell when a "
    "collection is under way: a reply that arrives while a collection is freeing the task waiting "
    "for it may crash the process";

// Said once, at the wait that first finds nothing followed. The warning may be raised as an
// error, once: it is marked said first.
PyUnit say_not_followed(Phase& p) {
  if (p.warned) return {};
  p.warned = true;
  const std::string text = std::string(kNotFollowed) + " (" + p.not_found + ")";
  return status(PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), callers_stack_level()));
}

// A stop that we missed, once none is under way: a young collection, which does nothing while
// one is (that one's stop then reaches us, now that we listen again).
PyUnit close_missed_collection() {
  PyRef gc = SOLV_TRY(new_ref(PyImport_ImportModule("gc")));
  SOLV_TRY(new_ref(PyObject_CallMethod(gc.get(), "collect", "i", 0)));
  return {};
}

}  // namespace

PyUnit find_collectors_list() { return settle(phase()); }

PyUnit follow_collections() {
  Phase& p = phase();
  SOLV_PY_CHECK(settle(p));
  if (p.callbacks == nullptr) return p.not_found != nullptr ? say_not_followed(p) : PyUnit{};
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
