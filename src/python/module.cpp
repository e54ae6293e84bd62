// Module entry of brevanto_solvane: builds the module object once per process and fills it
// with the exception, the classes and get_client, in the order scripts see in __all__.
#include <atomic>

#include "python/gil_once.hpp"
#include "python/module_init.hpp"
#include "python/trampoline.hpp"

namespace solvane::py {
namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "brevanto_solvane",
    "",  // an empty docstring, not None
    0,   // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that imported the module first; the module holds process-wide state (type
// objects, sessions), so it cannot be shared with another interpreter.
std::atomic<std::int64_t> g_interpreter_id{-1};

// The built module, kept for the rest of the process so a later import returns the same
// object even after it was dropped from sys.modules.
GilOnce<PyObject*> g_module;

PyUnit check_interpreter() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return Err{PyErr::fetch()};
  std::int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    return Err{PyErr::import_error(
        "brevanto_solvane cannot be imported in more than one interpreter of a process; "
        "it was first imported by another interpreter")};
  }
  return {};
}

PyResult<PyObject*> build_module() {
  PyRef module = SOLV_TRY(new_ref(PyModule_Create2(&g_module_def, PYTHON_API_VERSION)));
  SOLV_PY_CHECK(init_module(module.get()));
  return module.release();
}

PyResult<PyRef> entry() {
  SOLV_PY_CHECK(check_interpreter());
  PyObject* module = SOLV_TRY(g_module.get_or_init(build_module));
  return PyRef::borrow(module);
}

}  // namespace

}  // namespace solvane::py

PyMODINIT_FUNC PyInit_brevanto_solvane() {
  return solvane::py::guard_object(solvane::py::entry);
}
