// The training calls of TrainingModel: each has the service serialize its thread (or pair
// of threads), builds the loss's inputs from the serialization and its arguments, and sends
// one training request. Every call finishes with an empty tuple.
#pragma once

#include <vector>

#include "model/method_args_py.hpp"

namespace solvane::model {

// Takes a string thread, so the service serializes it from text. The loss inputs come from the
// serialization alone.
struct TrainLanguageModelling {
  static constexpr const auto& kDecl = decl::kTrainLanguageModelling;
  static py::PyOp run(TrainingHandle self, threads::StringThreadWithMetadata thread);
};

// Takes an already tokenized thread. The per-token vectors and clip_range are bundled into PpoArgs
// for the builder.
struct TrainPpo {
  static constexpr const auto& kDecl = decl::kTrainPpo;
  static py::PyOp run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                      std::vector<float> trajectory_logprobs, std::vector<float> advantages, float clip_range);
};

// Like TrainPpo, but also carries reference log-probabilities and kl_beta, bundled into GrpoArgs.
struct TrainGrpo {
  static constexpr const auto& kDecl = decl::kTrainGrpo;
  static py::PyOp run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                      std::vector<float> trajectory_logprobs, std::vector<float> reference_logprobs,
                      std::vector<float> advantages, float clip_range, float kl_beta);
};

// Clipping is given as separate left and right bounds, with a kl_beta, all bundled into GspoArgs.
struct TrainGspo {
  static constexpr const auto& kDecl = decl::kTrainGspo;
  static py::PyOp run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                      std::vector<float> trajectory_logprobs, std::vector<float> reference_logprobs,
                      std::vector<float> advantage, float left_clip, float right_clip, float kl_beta);
};

// Takes a tokenized thread plus per-token targets and clip centres, with one clip_range.
struct TrainTrustRegionMse {
  static constexpr const auto& kDecl = decl::kTrainTrustRegionMse;
  static py::PyOp run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread, std::vector<float> targets,
                      std::vector<float> clip_center, float clip_range);
};

// The only argument besides the tokenized thread is the vector of targets, which is moved into the
// builder.
struct TrainMsePerToken {
  static constexpr const auto& kDecl = decl::kTrainMsePerToken;
  static py::PyOp run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread, std::vector<float> targets);
};

// Takes a string thread and one scalar target. The last turn is reweighted as a value before
// serialization.
struct TrainMse {
  static constexpr const auto& kDecl = decl::kTrainMse;
  static py::PyOp run(TrainingHandle self, threads::StringThreadWithMetadata thread, float target);
};

// Both threads get their last turn reweighted. The positive thread is serialized first, and a
// failure there leaves the negative one unsent.
struct TrainRanking {
  static constexpr const auto& kDecl = decl::kTrainRanking;
  static py::PyOp run(TrainingHandle self, threads::StringThreadWithMetadata pos_thread,
                      threads::StringThreadWithMetadata neg_thread);
};

// Same pairing order as TrainRanking. The two reference log-probabilities and beta are passed as
// scalars.
struct TrainDpo {
  static constexpr const auto& kDecl = decl::kTrainDpo;
  static py::PyOp run(TrainingHandle self, threads::StringThreadWithMetadata sample_pos,
                      threads::StringThreadWithMetadata sample_neg, float ref_logprobs_pos, float ref_logprobs_neg,
                      float beta);
};

}  // namespace solvane::model
