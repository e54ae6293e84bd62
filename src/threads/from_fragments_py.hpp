// StringThread.from_fragments: the awaitable that builds a thread from turns of content parts.
#pragma once

#include "python/args.hpp"

namespace solvane::threads {

// The static method: converts the arguments at once (argument errors are raised by the call)
// and returns the awaitable.
py::PyResult<py::PyRef> from_fragments(PyObject* unused, const py::FastArgs& args);

}  // namespace solvane::threads
