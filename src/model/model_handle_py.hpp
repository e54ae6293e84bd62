// The model handles InferenceModel and TrainingModel: their state, how copies share it, the
// objects made from it and how methods take their receiver. A handle never changes after it
// is made; methods that change a setting return a new handle on the same model.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "model/model_shared.hpp"
#include "protocol/generation.hpp"
#include "python/class_support.hpp"

namespace solvane::model {

// What an InferenceModel holds (and the first part of every TrainingModel).
struct InferenceModelState {
  protocol::GenerateParameters create_params;  // the handle's own copy, sent by generations
  std::shared_ptr<ModelShared> model;           // the spawned model, shared by every copy
  bool is_scalar = false;                       // the model has a scalar head
};

// The optimizer step number of a training model, shared by every TrainingModel copy; it
// starts at 1 and only grows (one atomic fetch-and-add per optimizer step).
using StepCounter = std::atomic<std::uint64_t>;
std::shared_ptr<StepCounter> new_step_counter();

// The TrainingModel's own part, after its InferenceModel part.
struct TrainingModelPart {
  std::shared_ptr<StepCounter> step_counter;
};

struct TrainingModelState {
  InferenceModelState inference;
  std::shared_ptr<StepCounter> step_counter;
};

struct InferenceModelClass {
  using Value = InferenceModelState;
  static constexpr const char* kName = "InferenceModel";
  static py::ClassSpec spec();
};

struct TrainingModelClass {
  using Base = InferenceModelClass;
  using Value = TrainingModelPart;
  static constexpr const char* kName = "TrainingModel";
  static py::ClassSpec spec();
};

// A handle object in use by a method: a shared borrow of the receiver, class-checked against
// the class that defines the method. Awaitable methods keep an owned one (a reference too)
// for the life of their awaitable.
using InferenceHandle = py::Borrowed<InferenceModelClass>;
using TrainingHandle = py::Borrowed<TrainingModelClass>;

py::PyResult<InferenceHandle> borrow_inference_model(PyObject* self);
py::PyResult<TrainingHandle> borrow_training_model(PyObject* self);
py::PyResult<InferenceHandle> borrow_inference_model_owned(PyObject* self);
py::PyResult<TrainingHandle> borrow_training_model_owned(PyObject* self);

// The state a handle in use reads.
inline const InferenceModelState& state(const InferenceHandle& h) { return h.value(); }
inline const InferenceModelState& state(const TrainingHandle& h) { return h.object()->base.value; }
inline StepCounter& step_counter(const TrainingHandle& h) { return *h.value().step_counter; }

// A copy for a new handle: generation settings deep-copied, the model record shared.
InferenceModelState clone_model_state(const InferenceModelState& s);
TrainingModelState clone_model_state(const TrainingHandle& h);

// New handle objects owning the state (released again when the object cannot be made).
py::PyResult<py::PyRef> new_inference_model_object(InferenceModelState s);
py::PyResult<py::PyRef> new_training_model_object(TrainingModelState s);

// The type objects, made once (by module registration or first use).
py::PyResult<PyTypeObject*> inference_model_type_object();
py::PyResult<PyTypeObject*> training_model_type_object();

}  // namespace solvane::model
