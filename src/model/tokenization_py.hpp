// The tokenization methods of InferenceModel (TrainingModel inherits them). The model's own
// tokenizer on the service does every conversion between text and token identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/method_args_py.hpp"
#include "model/model_shared.hpp"
#include "python/op.hpp"

namespace solvane::model {

// The text of `tokens`, from the model's tokenizer.
py::Op<py::PyResult<std::string>> request_detokenize(std::shared_ptr<ModelShared> model,
                                                     std::vector<std::uint32_t> tokens);

// The thread's turns tokenized by the model, beside their string forms and weights.
py::Op<py::PyResult<threads::TokenizedThread>> request_tokenize_thread(std::shared_ptr<ModelShared> model,
                                                                       std::vector<protocol::WeightedTurn> turns,
                                                                       std::optional<codec::Uuid> uuid);

struct Tokenize {
  static constexpr const char* kName = "tokenize";
  static constexpr const char* kDoc = "tokenize($self, data)\n--\n\n";
  static constexpr py::Param kParams[] = {{"data", true}};
  static py::PyOp run(InferenceHandle self, std::string data);
};

struct Detokenize {
  static constexpr const char* kName = "detokenize";
  static constexpr const char* kDoc = "detokenize($self, data)\n--\n\n";
  static constexpr py::Param kParams[] = {{"data", true}};
  static py::PyOp run(InferenceHandle self, std::vector<std::uint32_t> data);
};

struct CharToTokenRewards {
  static constexpr const char* kName = "char_to_token_rewards";
  static constexpr const char* kDoc = "char_to_token_rewards($self, text, char_rewards)\n--\n\n";
  static constexpr py::Param kParams[] = {{"text", true}, {"char_rewards", true}};
  static py::PyOp run(InferenceHandle self, std::string text, std::vector<float> char_rewards);
};

struct TokenizeThread {
  static constexpr const char* kName = "tokenize_thread";
  static constexpr const char* kDoc = "tokenize_thread($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

struct DetokenizeThread {
  static constexpr const char* kName = "detokenize_thread";
  static constexpr const char* kDoc = "detokenize_thread($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread);
};

struct GenerateTokens {
  static constexpr const char* kName = "generate_tokens";
  static constexpr const char* kDoc = "generate_tokens($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

}  // namespace solvane::model
