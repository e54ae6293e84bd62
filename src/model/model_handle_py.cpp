/*
 * Thin definitions behind the handle API: every function forwards to py::PyClass of
 * InferenceModelClass or TrainingModelClass, which does the class check, the borrowing and the
 * object creation. The clones deep-copy the generation settings while sharing the model record and
 * the step counter.
 */
#include "model/model_handle_py.hpp"

namespace solvane::model {

// Each call makes a fresh counter; copies of a TrainingModel share the existing pointer through
// clone_model_state instead.
std::shared_ptr<StepCounter> new_step_counter() { return std::make_shared<StepCounter>(1); }

py::PyResult<InferenceHandle> borrow_inference_model(PyObject* self) {
  return py::PyClass<InferenceModelClass>::borrow(self);
}
py::PyResult<TrainingHandle> borrow_training_model(PyObject* self) {
  return py::PyClass<TrainingModelClass>::borrow(self);
}
py::PyResult<InferenceHandle> borrow_inference_model_owned(PyObject* self) {
  return py::PyClass<InferenceModelClass>::borrow_owned(self);
}
py::PyResult<TrainingHandle> borrow_training_model_owned(PyObject* self) {
  return py::PyClass<TrainingModelClass>::borrow_owned(self);
}

InferenceModelState clone_model_state(const InferenceModelState& s) {
  return InferenceModelState{protocol::clone_generate_parameters(s.create_params), s.model, s.is_scalar};
}

TrainingModelState clone_model_state(const TrainingHandle& h) {
  return TrainingModelState{clone_model_state(state(h)), h.value().step_counter};
}

py::PyResult<py::PyRef> new_inference_model_object(InferenceModelState s) {
  return py::PyClass<InferenceModelClass>::create(std::move(s));
}

py::PyResult<py::PyRef> new_training_model_object(TrainingModelState s) {
  // The inference state fills the InferenceModel base and the counter fills the TrainingModel's
  // own part, following TrainingModelClass's Base and Value.
  return py::PyClass<TrainingModelClass>::create(std::move(s.inference), TrainingModelPart{std::move(s.step_counter)});
}

py::PyResult<PyTypeObject*> inference_model_type_object() { return py::PyClass<InferenceModelClass>::type(); }
py::PyResult<PyTypeObject*> training_model_type_object() { return py::PyClass<TrainingModelClass>::type(); }

}  // namespace solvane::model
