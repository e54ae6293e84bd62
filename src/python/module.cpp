// Module entry of brevanto_solvane. Classes and functions are registered as they land.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "brevanto_solvane", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};
}  // namespace

PyMODINIT_FUNC PyInit_brevanto_solvane() { return PyModule_Create(&module_def); }
