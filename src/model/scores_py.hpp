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
  static constexpr const char* kName = "serialize_thread";
  static constexpr const char* kDoc = "serialize_thread($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

struct SerializeTokenizedThread {
  static constexpr const char* kName = "serialize_tokenized_thread";
  static constexpr const char* kDoc = "serialize_tokenized_thread($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread);
};

struct Logprobs {
  static constexpr const char* kName = "logprobs";
  static constexpr const char* kDoc = "logprobs($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

struct LogprobsPerToken {
  static constexpr const char* kName = "logprobs_per_token";
  static constexpr const char* kDoc = "logprobs_per_token($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread);
};

struct Score {
  static constexpr const char* kName = "score";
  static constexpr const char* kDoc = "score($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread);
};

struct ScoreLastToken {
  static constexpr const char* kName = "score_last_token";
  static constexpr const char* kDoc = "score_last_token($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(InferenceHandle self, threads::StringThreadWithMetadata thread);
};

struct RawLogprobs {
  static constexpr const char* kName = "raw_logprobs";
  static constexpr const char* kDoc = "raw_logprobs($self, tokens)\n--\n\n";
  static constexpr py::Param kParams[] = {{"tokens", true}};
  static py::PyOp run(InferenceHandle self, std::vector<std::uint32_t> tokens);
};

}  // namespace solvane::model
