// Adds the job-reporting classes to the module, in the order scripts see them in __all__.
#pragma once

#include "python/py_err.hpp"

namespace solvane::job {

py::PyUnit register_job_classes(PyObject* module);

}  // namespace solvane::job
