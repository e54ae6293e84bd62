// TrainingModel's calls that are not losses: the optimizer step with the training logs it
// fetches afterwards, saving, and spawning an inference clone.
#pragma once

#include "model/model_frame_py.hpp"

namespace solvane::model {

struct OptimStepCall {
  static constexpr const auto& kDecl = decl::kOptimStep;
  static py::PyOp run(TrainingHandle self, float lr, float wd, float max_grad_norm, bool skip_nan_gradients);
};

struct SaveCall {
  static constexpr const auto& kDecl = decl::kSave;
  static py::PyOp run(TrainingHandle self, std::string model_name);
};

struct CloneInf {
  static constexpr const auto& kDecl = decl::kCloneInf;
  static py::PyOp run(TrainingHandle self);
};

}  // namespace solvane::model
