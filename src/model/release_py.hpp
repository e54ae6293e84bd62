// The explicit release of a model (InferenceModel.dealloc, inherited by TrainingModel).
// Together with the release when the last reference to the model goes (model_shared_py.cpp)
// it sends at most one release request per model.
#pragma once

#include "model/model_frame_py.hpp"

namespace solvane::model {

struct Dealloc {
  static constexpr const auto& kDecl = decl::kDealloc;
  static py::PyOp run(InferenceHandle self);
};

}  // namespace solvane::model
