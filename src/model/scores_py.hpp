// The token-level methods of InferenceModel (TrainingModel inherits them): how the service
// lays a thread out in tokens, and per-token log-probabilities and scores. The two
// serialization operations are also the first step of every training call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/method_args_py.hpp"
#include "model/model_shared.hpp"
#include "model/thread_tokens.hpp"
#include "python/op.hpp"

namespace solvane::model {

py::Op<py::PyResult<ThreadTokens>> request_serialize_string_thread(std::shared_ptr<ModelShared> model,
                                                                   std::vector<protocol::WeightedTurn> turns);
py::Op<py::PyResult<ThreadTokens>> request_serialize_tokenized_thread(
    std::shared_ptr<ModelShared> model, std::vector<threads::TokenizedThreadTurn> turns);

// A forward pass over the tokens giving one value per token (the reply as it came).
py::Op<py::PyResult<std::vector<float>>> request_forward(std::shared_ptr<ModelShared> model,
                                                         std::vector<std::uint32_t> tokens,
                                                         std::vector<protocol::ImageToken> image_tokens,
                                                         protocol::PostProcessor post_processor);

struct SerializeThread {
  static constexpr const auto& kDecl = decl::kSerializeThread;
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

struct SerializeTokenizedThread {
  static constexpr const auto& kDecl = decl::kSerializeTokenizedThread;
  static py::PyOp run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread);
};

struct Logprobs {
  static constexpr const auto& kDecl = decl::kLogprobs;
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

struct LogprobsPerToken {
  static constexpr const auto& kDecl = decl::kLogprobsPerToken;
  static py::PyOp run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread);
};

struct Score {
  static constexpr const auto& kDecl = decl::kScore;
  static py::PyOp run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread);
};

struct ScoreLastToken {
  static constexpr const auto& kDecl = decl::kScoreLastToken;
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

struct RawLogprobs {
  static constexpr const auto& kDecl = decl::kRawLogprobs;
  static py::PyOp run(InferenceHandle self, std::vector<std::uint32_t> tokens);
};

}  // namespace solvane::model
