/*
 * Registers the job-reporting Python classes on a module under each class's kName, adding them one
 * by one and stopping at the first failure, so the classes before a failing one stay on the
 * module.
 */
#include "job/job_classes_py.hpp"

#include "job/artifact_py.hpp"
#include "job/eval_sample_py.hpp"
#include "job/notifier_py.hpp"
#include "python/module_init.hpp"

namespace solvane::job {
namespace {

template <class C>
py::PyUnit add_class(PyObject* module) {
  // Building the type can fail; C is then never added, and neither is any class after it.
  PyTypeObject* type = SOLV_TRY(py::PyClass<C>::type());
  return py::add_to_module(module, C::kName, reinterpret_cast<PyObject*>(type));
}

}  // namespace

py::PyUnit register_job_classes(PyObject* module) {
  SOLV_PY_CHECK(add_class<JobNotifierClass>(module));
  SOLV_PY_CHECK(add_class<SolvaneJobNotifierClass>(module));
  SOLV_PY_CHECK(add_class<StageNotifierClass>(module));
  SOLV_PY_CHECK(add_class<JobArtifactClass>(module));
  SOLV_PY_CHECK(add_class<EvalSampleClass>(module));
  SOLV_PY_CHECK(add_class<EvalSampleInteractionClass>(module));
  SOLV_PY_CHECK(add_class<GradeClass>(module));
  SOLV_PY_CHECK(add_class<EvaluationArtifactBaseClass>(module));
  return {};
}

}  // namespace solvane::job
