// Method-table entries made from declarations, as the module makes them. Built as it is with
// the C++ tests; each SOLVANE_COMPILE_FAIL_* case makes an entry's binding disagree with the
// declaration its text signature is made from, and the compile-fail tests check that the
// build then stops.
#include <string>

#include "model/model_frame_py.hpp"
#include "python/trampoline.hpp"

namespace solvane::compile_fail {

inline constexpr auto kProbe = py::method("InferenceModel", "probe", {"text"});
#if defined(SOLVANE_COMPILE_FAIL_WRONG_CLASS)
inline constexpr auto kProbeOfTraining = py::method("TrainingModel", "probe", {"text"});
#endif

// A model method: the frame binds the declared parameters and converts one per argument of run.
struct Probe {
#if defined(SOLVANE_COMPILE_FAIL_WRONG_CLASS)
  static constexpr const auto& kDecl = kProbeOfTraining;
#else
  static constexpr const auto& kDecl = kProbe;
#endif
#if defined(SOLVANE_COMPILE_FAIL_RUN_ARITY)
  static py::PyOp run(model::InferenceHandle self, std::string text, std::string extra);
#else
  static py::PyOp run(model::InferenceHandle self, std::string text);
#endif
};

// An entry without arguments: the interpreter refuses every argument, so it cannot stand for a
// declaration with parameters.
py::PyResult<py::PyRef> no_arguments(PyObject* self);

PyMethodDef probe_entries[] = {
    model::model_method<Probe>(),
#if defined(SOLVANE_COMPILE_FAIL_NOARGS_ENTRY)
    py::method_def<kProbe, no_arguments>(),
#else
    py::method_def<model::decl::kIsScalar, no_arguments>(),
#endif
    py::kMethodsEnd,
};

}  // namespace solvane::compile_fail
