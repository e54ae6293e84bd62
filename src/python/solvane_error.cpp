/*
 * Makes the module's exception class on first use, under GilOnce, and keeps it for the process.
 * The two errors are lazy and fetch the class through solvane_error_class_ref only when raised.
 */
#include "python/solvane_error.hpp"

#include "python/gil_once.hpp"

namespace solvane::py {
namespace {
GilOnce<PyObject*> g_solvane_error;
}  // namespace

PyObject* solvane_error_class() {
  auto cls = g_solvane_error.get_or_init([]() -> PyResult<PyObject*> {
    PyObject* made = PyErr_NewException("brevanto_solvane.SolvaneError", PyExc_Exception, nullptr);
    if (made == nullptr) {
      // The pending Python error is cleared before throwing, so InternalFault is the only error
      // reported.
      PyErr_Clear();
      throw InternalFault("Failed to initialize new exception type.");
    }
    return made;
  });
  return cls.value();
}

PyRef solvane_error_class_ref() { return PyRef::borrow(solvane_error_class()); }

PyErr inherited_session_error() {
  return PyErr::lazy(solvane_error_class_ref,
                     "this session belongs to the parent process: a forked child must open its own session "
                     "with get_client");
}

PyErr process_exiting_error() {
  return PyErr::lazy(solvane_error_class_ref, "cannot open a session: the process is exiting");
}

}  // namespace solvane::py
