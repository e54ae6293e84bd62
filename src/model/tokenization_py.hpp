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
  static constexpr const auto& kDecl = decl::kTokenize;
  static py::PyOp run(InferenceHandle self, std::string data);
};

struct Detokenize {
  static constexpr const auto& kDecl = decl::kDetokenize;
  static py::PyOp run(InferenceHandle self, std::vector<std::uint32_t> data);
};

struct CharToTokenRewards {
  static constexpr const auto& kDecl = decl::kCharToTokenRewards;
  static py::PyOp run(InferenceHandle self, std::string text, std::vector<float> char_rewards);
};

struct TokenizeThread {
  static constexpr const auto& kDecl = decl::kTokenizeThread;
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

struct DetokenizeThread {
  static constexpr const auto& kDecl = decl::kDetokenizeThread;
  static py::PyOp run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread);
};

struct GenerateTokens {
  static constexpr const auto& kDecl = decl::kGenerateTokens;
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

}  // namespace solvane::model
