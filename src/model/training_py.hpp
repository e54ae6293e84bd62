// The training calls of TrainingModel: each has the service serialize its thread (or pair
// of threads), builds the loss's inputs from the serialization and its arguments, and sends
// one training request. Every call finishes with an empty tuple.
#pragma once

#include <vector>

#include "model/method_args_py.hpp"

namespace solvane::model {

struct TrainLanguageModelling {
  static constexpr const char* kName = "train_language_modelling";
  static constexpr const char* kDoc = "train_language_modelling($self, thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}};
  static py::PyOp run(TrainingHandle self, threads::StringThreadWithMetadata thread);
};

struct TrainPpo {
  static constexpr const char* kName = "train_ppo";
  static constexpr const char* kDoc = "train_ppo($self, thread, trajectory_logprobs, advantages, clip_range)\n--\n\n";
  static constexpr py::Param kParams[] = {
      {"thread", true}, {"trajectory_logprobs", true}, {"advantages", true}, {"clip_range", true}};
  static py::PyOp run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                      std::vector<float> trajectory_logprobs, std::vector<float> advantages, float clip_range);
};

struct TrainGrpo {
  static constexpr const char* kName = "train_grpo";
  static constexpr const char* kDoc =
      "train_grpo($self, thread, trajectory_logprobs, reference_logprobs, advantages, clip_range, kl_beta)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true},     {"trajectory_logprobs", true},
                                          {"reference_logprobs", true}, {"advantages", true},
                                          {"clip_range", true}, {"kl_beta", true}};
  static py::PyOp run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                      std::vector<float> trajectory_logprobs, std::vector<float> reference_logprobs,
                      std::vector<float> advantages, float clip_range, float kl_beta);
};

struct TrainGspo {
  static constexpr const char* kName = "train_gspo";
  static constexpr const char* kDoc =
      "train_gspo($self, thread, trajectory_logprobs, reference_logprobs, advantage, left_clip, right_clip, "
      "kl_beta)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true},    {"trajectory_logprobs", true},
                                          {"reference_logprobs", true}, {"advantage", true},
                                          {"left_clip", true}, {"right_clip", true},
                                          {"kl_beta", true}};
  static py::PyOp run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                      std::vector<float> trajectory_logprobs, std::vector<float> reference_logprobs,
                      std::vector<float> advantage, float left_clip, float right_clip, float kl_beta);
};

struct TrainTrustRegionMse {
  static constexpr const char* kName = "train_trust_region_mse";
  static constexpr const char* kDoc =
      "train_trust_region_mse($self, thread, targets, clip_center, clip_range)\n--\n\n";
  static constexpr py::Param kParams[] = {
      {"thread", true}, {"targets", true}, {"clip_center", true}, {"clip_range", true}};
  static py::PyOp run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread, std::vector<float> targets,
                      std::vector<float> clip_center, float clip_range);
};

struct TrainMsePerToken {
  static constexpr const char* kName = "train_mse_per_token";
  static constexpr const char* kDoc = "train_mse_per_token($self, thread, targets)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}, {"targets", true}};
  static py::PyOp run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread, std::vector<float> targets);
};

struct TrainMse {
  static constexpr const char* kName = "train_mse";
  static constexpr const char* kDoc = "train_mse($self, thread, target)\n--\n\n";
  static constexpr py::Param kParams[] = {{"thread", true}, {"target", true}};
  static py::PyOp run(TrainingHandle self, threads::StringThreadWithMetadata thread, float target);
};

struct TrainRanking {
  static constexpr const char* kName = "train_ranking";
  static constexpr const char* kDoc = "train_ranking($self, pos_thread, neg_thread)\n--\n\n";
  static constexpr py::Param kParams[] = {{"pos_thread", true}, {"neg_thread", true}};
  static py::PyOp run(TrainingHandle self, threads::StringThreadWithMetadata pos_thread,
                      threads::StringThreadWithMetadata neg_thread);
};

struct TrainDpo {
  static constexpr const char* kName = "train_dpo";
  static constexpr const char* kDoc =
      "train_dpo($self, sample_pos, sample_neg, ref_logprobs_pos, ref_logprobs_neg, beta)\n--\n\n";
  static constexpr py::Param kParams[] = {{"sample_pos", true},       {"sample_neg", true},
                                          {"ref_logprobs_pos", true}, {"ref_logprobs_neg", true},
                                          {"beta", true}};
  static py::PyOp run(TrainingHandle self, threads::StringThreadWithMetadata sample_pos,
                      threads::StringThreadWithMetadata sample_neg, float ref_logprobs_pos, float ref_logprobs_neg,
                      float beta);
};

}  // namespace solvane::model
