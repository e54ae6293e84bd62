// The module's one exception class, brevanto_solvane.SolvaneError (a subclass of Exception).
#pragma once

#include "python/py_err.hpp"

namespace solvane::py {

// The class object, made once per process (by import or by the first raise) and kept for the
// life of the process. A failure to make it is an internal fault.
PyObject* solvane_error_class();

// As an ExceptionClassFn: a new reference to the class.
PyRef solvane_error_class_ref();

}  // namespace solvane::py
