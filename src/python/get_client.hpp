// get_client: the module's one function, which opens a session.
#pragma once

#include "python/py_err.hpp"

namespace solvane::py {

// The built-in function object, bound to `module`.
PyResult<PyRef> new_get_client_function(PyObject* module);

}  // namespace solvane::py
