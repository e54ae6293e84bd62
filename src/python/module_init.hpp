// The module's contents: what init_module adds, in order, and the one way of adding a name.
#pragma once

#include "python/py_err.hpp"

namespace solvane::py {

// Fills a freshly created module; stops at the first failure.
PyUnit init_module(PyObject* module);

// Appends `name` to the module's __all__ (creating the list on first use) and sets the
// attribute. A failure to append is an internal fault.
PyUnit add_to_module(PyObject* module, PyObject* name, PyObject* value);
PyUnit add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace solvane::py
