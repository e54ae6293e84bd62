#include "python/module_init.hpp"

#include "job/job_classes_py.hpp"
#include "model/model_builder_py.hpp"
#include "model/model_handle_py.hpp"
#include "python/class_support.hpp"
#include "python/collection_phase.hpp"
#include "python/get_client.hpp"
#include "python/last_thread.hpp"
#include "python/solvane_client.hpp"
#include "python/solvane_error.hpp"
#include "python/wake_fence.hpp"
#include "threads/thread_objects_py.hpp"

namespace solvane::py {
namespace {

// Adds a class of the module under its own name, creating its type object on first use.
template <class C>
PyUnit register_class(PyObject* module) {
  PyTypeObject* type = SOLV_TRY(PyClass<C>::type());
  return add_to_module(module, C::kName, reinterpret_cast<PyObject*>(type));
}

// Adds a function under its own __name__, which must be a str.
PyUnit register_function(PyObject* module, PyObject* function) {
  PyRef name = SOLV_TRY(new_ref(PyObject_GetAttrString(function, "__name__")));
  if (!PyUnicode_Check(name.get())) throw InternalFault("a function's __name__ is not a str");
  return add_to_module(module, name.get(), function);
}

}  // namespace

PyUnit add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Err{PyErr::fetch()};
    PyErr_Clear();
    all = SOLV_TRY(new_ref(PyList_New(0)));
    SOLV_PY_CHECK(status(PyObject_SetAttrString(module, "__all__", all.get())));
  }
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    throw InternalFault("could not append __name__ to __all__");
  }
  return status(PyObject_SetAttr(module, name, value));
}

PyUnit add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyRef n = SOLV_TRY(new_ref(PyUnicode_FromString(name)));
  return add_to_module(module, n.get(), value);
}

PyUnit init_module(PyObject* module) {
  SOLV_PY_CHECK(add_to_module(module, "SolvaneError", solvane_error_class()));
  SOLV_PY_CHECK(register_class<model::InferenceModelClass>(module));
  SOLV_PY_CHECK(register_class<model::TrainingModelClass>(module));
  SOLV_PY_CHECK(register_class<SolvaneClientClass>(module));
  SOLV_PY_CHECK(register_class<model::ModelBuilderClass>(module));
  SOLV_PY_CHECK(register_class<threads::StringThreadClass>(module));
  SOLV_PY_CHECK(register_class<threads::TokenizedThreadClass>(module));
  PyRef get_client = SOLV_TRY(new_get_client_function(module));
  SOLV_PY_CHECK(register_function(module, get_client.get()));
  SOLV_PY_CHECK(job::register_job_classes(module));
  SOLV_PY_CHECK(note_a_fork_before_the_import());
  // Exit functions run last-registered first: registered now, the closing of the wake-up fence
  // runs after those a recipe registers later, which may still await the module's calls.
  SOLV_PY_CHECK(install_wake_fence());
  // Found here, on the importer's stack, rather than at a first wait that may come at the bottom
  // of a deep await chain.
  SOLV_PY_CHECK(find_collectors_list());
  return {};
}

}  // namespace solvane::py
