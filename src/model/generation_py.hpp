// The generation methods of InferenceModel (TrainingModel inherits them): a thread, a text
// prompt or a token prompt goes in, the model's answer comes back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/method_args_py.hpp"

namespace solvane::model {

struct Generate {
  static constexpr const auto& kDecl = decl::kGenerate;
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

struct RawStringCreate {
  static constexpr const auto& kDecl = decl::kRawStringCreate;
  static py::PyOp run(InferenceHandle self, std::string prompt);
};

struct RawTokenCreate {
  static constexpr const auto& kDecl = decl::kRawTokenCreate;
  static py::PyOp run(InferenceHandle self, std::vector<std::uint32_t> prompt);
};

struct ThreadWithTools {
  static constexpr const auto& kDecl = decl::kThreadWithTools;
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread,
                      std::vector<std::string> tool_uris);
};

}  // namespace solvane::model
