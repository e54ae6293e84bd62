// TrainingModel's calls that are not losses: the optimizer step with the training logs it
// fetches afterwards, saving, and spawning an inference clone.
#pragma once

#include "model/model_frame_py.hpp"

namespace solvane::model {

struct OptimStepCall {
  static constexpr const char* kName = "optim_step";
  static constexpr const char* kDoc = "optim_step($self, lr, wd, max_grad_norm, skip_nan_gradients)\n--\n\n";
  static constexpr py::Param kParams[] = {
      {"lr", true}, {"wd", true}, {"max_grad_norm", true}, {"skip_nan_gradients", true}};
  static py::PyOp run(TrainingHandle self, float lr, float wd, float max_grad_norm, bool skip_nan_gradients);
};

struct SaveCall {
  static constexpr const char* kName = "save";
  static constexpr const char* kDoc = "save($self, model_name)\n--\n\n";
  static constexpr py::Param kParams[] = {{"model_name", true}};
  static py::PyOp run(TrainingHandle self, std::string model_name);
};

struct CloneInf {
  static constexpr const char* kName = "clone_inf";
  static constexpr const char* kDoc = "clone_inf($self)\n--\n\n";
  static py::PyOp run(TrainingHandle self);
};

}  // namespace solvane::model
