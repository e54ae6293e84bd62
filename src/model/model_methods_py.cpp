// The methods of InferenceModel and TrainingModel, declared in one place, in the order the
// classes list them, with the synchronous methods that only read or copy the handle.
// The operations that talk to the service describe themselves with the frame of
// model_frame_py.hpp and take their place in the tables below.
#include "model/model_builder_py.hpp"
#include "model/generation_py.hpp"
#include "model/model_frame_py.hpp"
#include "model/release_py.hpp"
#include "model/optimizer_py.hpp"
#include "model/scores_py.hpp"
#include "model/tokenization_py.hpp"
#include "model/training_py.hpp"
#include "python/py_values.hpp"

namespace solvane::model {
namespace {

using py::PyRef;
using py::PyResult;

// A new handle of the receiver's class on the same model, with `change` applied to the copy
// of its state; a TrainingModel copy shares the step counter.
template <class Change>
PyResult<PyRef> derived_handle(const InferenceHandle& h, Change&& change) {
  InferenceModelState s = clone_model_state(state(h));
  change(s.create_params);
  return new_inference_model_object(std::move(s));
}
template <class Change>
PyResult<PyRef> derived_handle(const TrainingHandle& h, Change&& change) {
  TrainingModelState s = clone_model_state(h);
  change(s.inference.create_params);
  return new_training_model_object(std::move(s));
}

struct IsScalar {
  static constexpr const auto& kDecl = decl::kIsScalar;
  static PyResult<PyRef> run(const InferenceHandle& self) { return py::to_py_bool(state(self).is_scalar); }
};

// The settings the model was spawned with; later top_p, temperature or max_gen_len calls on
// a handle do not show here.
template <class Handle>
struct GetBuilderArgs {
  static constexpr const auto& kDecl =
      std::is_same_v<Handle, InferenceHandle> ? decl::kInferenceGetBuilderArgs : decl::kTrainingGetBuilderArgs;
  static PyResult<PyRef> run(const Handle& self) { return builder_args_dict(state(self).model->builder); }
};

// The settings setters store what they are given, unchecked; the next generation sends it.
template <class Handle>
struct TopP {
  static constexpr const auto& kDecl =
      std::is_same_v<Handle, InferenceHandle> ? decl::kInferenceTopP : decl::kTrainingTopP;
  static PyResult<PyRef> run(const Handle& self, float top_p) {
    return derived_handle(self, [&](protocol::GenerateParameters& p) { p.top_p = top_p; });
  }
};

template <class Handle>
struct Temperature {
  static constexpr const auto& kDecl =
      std::is_same_v<Handle, InferenceHandle> ? decl::kInferenceTemperature : decl::kTrainingTemperature;
  static PyResult<PyRef> run(const Handle& self, float temperature) {
    return derived_handle(self, [&](protocol::GenerateParameters& p) { p.temperature = temperature; });
  }
};

template <class Handle>
struct MaxGenLen {
  static constexpr const auto& kDecl =
      std::is_same_v<Handle, InferenceHandle> ? decl::kInferenceMaxGenLen : decl::kTrainingMaxGenLen;
  static PyResult<PyRef> run(const Handle& self, std::uint32_t max_num_tokens) {
    return derived_handle(self, [&](protocol::GenerateParameters& p) { p.max_num_tokens = max_num_tokens; });
  }
};

// An inference-only handle on the same model with the training handle's current settings;
// the step counter stays behind.
struct Inf {
  static constexpr const auto& kDecl = decl::kInf;
  static PyResult<PyRef> run(const TrainingHandle& self) {
    return new_inference_model_object(clone_model_state(state(self)));
  }
};

PyMethodDef g_inference_methods[] = {
    model_method<Generate>(),
    model_method<IsScalar>(),
    model_method<Dealloc>(),
    model_method<GenerateTokens>(),
    model_method<TokenizeThread>(),
    model_method<DetokenizeThread>(),
    model_method<SerializeThread>(),
    model_method<SerializeTokenizedThread>(),
    model_method<Logprobs>(),
    model_method<LogprobsPerToken>(),
    model_method<Score>(),
    model_method<ScoreLastToken>(),
    model_method<RawStringCreate>(),
    model_method<RawTokenCreate>(),
    model_method<ThreadWithTools>(),
    model_method<Tokenize>(),
    model_method<Detokenize>(),
    model_method<CharToTokenRewards>(),
    model_method<RawLogprobs>(),
    model_method<GetBuilderArgs<InferenceHandle>>(),
    model_method<TopP<InferenceHandle>>(),
    model_method<Temperature<InferenceHandle>>(),
    model_method<MaxGenLen<InferenceHandle>>(),
    py::kMethodsEnd,
};

PyMethodDef g_training_methods[] = {
    model_method<CloneInf>(),
    model_method<GetBuilderArgs<TrainingHandle>>(),
    model_method<OptimStepCall>(),
    model_method<SaveCall>(),
    model_method<Inf>(),
    model_method<TrainLanguageModelling>(),
    model_method<TrainPpo>(),
    model_method<TrainGrpo>(),
    model_method<TrainGspo>(),
    model_method<TrainTrustRegionMse>(),
    model_method<TrainMsePerToken>(),
    model_method<TrainMse>(),
    model_method<TrainRanking>(),
    model_method<TrainDpo>(),
    model_method<TopP<TrainingHandle>>(),
    model_method<Temperature<TrainingHandle>>(),
    model_method<MaxGenLen<TrainingHandle>>(),
    py::kMethodsEnd,
};

}  // namespace

py::ClassSpec InferenceModelClass::spec() {
  py::ClassSpec s;
  s.methods = g_inference_methods;
  s.subclassable = true;  // TrainingModel derives from it
  return s;
}

py::ClassSpec TrainingModelClass::spec() {
  py::ClassSpec s;
  s.methods = g_training_methods;
  return s;
}

}  // namespace solvane::model
