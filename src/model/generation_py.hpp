// The generation methods of InferenceModel (TrainingModel inherits them): a thread, a text
// prompt or a token prompt goes in, the model's answer comes back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/method_args_py.hpp"

namespace solvane::model {

struct Generate {
  static constexpr const char* kName = "generate";
  static constexpr const char* kDoc = "generate($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

struct RawStringCreate {
  static constexpr const char* kName = "raw_string_create";
  static constexpr const char* kDoc = "raw_string_create($self, prompt)\n--\n\n";
  static constexpr py::Param kParams[] = {{"prompt", true}};
  static py::PyOp run(InferenceHandle self, std::string prompt);
};

struct RawTokenCreate {
  static constexpr const char* kName = "raw_token_create";
  static constexpr const char* kDoc = "raw_token_create($self, prompt)\n--\n\n";
  static constexpr py::Param kParams[] = {{"prompt", true}};
  static py::PyOp run(InferenceHandle self, std::vector<std::uint32_t> prompt);
};

struct ThreadWithTools {
  static constexpr const char* kName = "thread_with_tools";
  static constexpr const char* kDoc = "thread_with_tools($self, thread, tool_uris)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}, {"tool_uris", true}};
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread,
                      std::vector<std::string> tool_uris);
};

}  // namespace solvane::model
