// The module's one exception class, brevanto_solvane.SolvaneError (a subclass of Exception).
#pragma once

#include "python/py_err.hpp"

namespace solvane::py {

// The class object, made once per process (by import or by the first raise) and kept for the
// life of the process. A failure to make it is an internal fault.
PyObject* solvane_error_class();

// As an ExceptionClassFn: a new reference to the class.
PyRef solvane_error_class_ref();

// What a forked child gets from anything it inherited from a session of its parent (a client,
// a builder, a model handle, a spawn future, an awaitable).
PyErr inherited_session_error();

// What get_client gives once the interpreter's exit has stopped every session runtime.
PyErr process_exiting_error();

}  // namespace solvane::py
