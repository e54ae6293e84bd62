// The losses a training model is trained with: for each one, how its arguments and the
// serialized thread (or pair of threads) become the inputs of one training request.
//
// Every builder is a pure function of the service's serialization and the caller's
// converted arguments; sending the serialization and training requests is the caller's.
#pragma once

#include <string_view>
#include <vector>

#include "codec/result.hpp"
#include "model/thread_tokens.hpp"
#include "model/train_request.hpp"
#include "protocol/turns.hpp"

namespace solvane::model {

// The losses' names as the service knows them.
namespace loss_qualifier {
inline constexpr std::string_view kCrossEntropy = "brevanto.loss/cross_entropy_loss";
inline constexpr std::string_view kMse = "brevanto.saltbrek.utils.loss/mse_loss";
inline constexpr std::string_view kMseNoMask = "brevanto.loss/mse_loss_no_mask";
inline constexpr std::string_view kTrustRegionMse = "brevanto.loss/tr_mse_loss";
inline constexpr std::string_view kPpo = "brevanto.loss/ppo_loss";
inline constexpr std::string_view kGrpo = "brevanto.loss/grpo_loss";
inline constexpr std::string_view kGspo = "brevanto.loss/gspo_loss";
inline constexpr std::string_view kDpo = "brevanto.loss/dpo_loss";
inline constexpr std::string_view kRanking = "brevanto.loss/ranking_loss";
}  // namespace loss_qualifier

// Why a loss's inputs cannot be built; nothing is sent for the training step then.
enum class LossInputError {
  EmptyThread,         // the serialization has no weights, so no shifted target
  MaskMismatch,        // a list is shorter than the weighted positions (kMaskMismatchText)
  ImagesNotSupported,  // a pairwise loss met image tokens
};
inline constexpr std::string_view kImagesNotSupportedText = "not yet implemented";

template <class T>
using LossInputs = Result<T, LossInputError>;

// The value losses (mse, ranking) train on the thread's last turn alone, as one value:
// its weight becomes LastToken 1.0 whatever it was. Earlier turns keep theirs; no turns, no
// change.
void weight_last_turn_as_value(std::vector<protocol::WeightedTurn>& turns);

// --- supervised losses -------------------------------------------------------------------

// Cross entropy on the next token: shifted target, no arguments.
LossInputs<TrainInputs> language_modelling_inputs(ThreadTokens serialized);
// One target value at the single weighted position (the thread's last turn, weighted as
// above before serialization); unshifted target.
LossInputs<TrainInputs> mse_inputs(ThreadTokens serialized, float target);
// One target per weighted position; unshifted target.
LossInputs<TrainInputs> mse_per_token_inputs(ThreadTokens serialized, std::vector<float> targets);

struct TrustRegionMseArgs {
  std::vector<float> targets;
  std::vector<float> clip_center;
  float clip_range = 0;
};
LossInputs<TrainInputs> trust_region_mse_inputs(ThreadTokens serialized, TrustRegionMseArgs args);

// --- policy-gradient losses (shifted target; per-token lists spread and shifted) ---------

struct PpoArgs {
  std::vector<float> trajectory_logprobs;
  std::vector<float> advantages;
  float clip_range = 0;
};
LossInputs<TrainInputs> ppo_inputs(ThreadTokens serialized, PpoArgs args);

struct GrpoArgs {
  std::vector<float> trajectory_logprobs;
  std::vector<float> reference_logprobs;
  std::vector<float> advantages;
  float clip_range = 0;
  float kl_beta = 0;
};
LossInputs<TrainInputs> grpo_inputs(ThreadTokens serialized, GrpoArgs args);

struct GspoArgs {
  std::vector<float> trajectory_logprobs;
  std::vector<float> reference_logprobs;
  std::vector<float> advantage;  // one per sequence: sent as given
  float left_clip = 0;
  float right_clip = 0;
  float kl_beta = 0;
};
LossInputs<TrainInputs> gspo_inputs(ThreadTokens serialized, GspoArgs args);

// --- pairwise losses (negative sequence first in the request) ----------------------------

struct DpoArgs {
  float ref_logprobs_pos = 0;
  float ref_logprobs_neg = 0;
  float beta = 0;
};
LossInputs<PairwiseTrainInputs> dpo_inputs(ThreadTokens pos, ThreadTokens neg, DpoArgs args);
// Both threads' last turns weighted as values before serialization; their weights are the
// target, whole and unshifted.
LossInputs<PairwiseTrainInputs> ranking_inputs(ThreadTokens pos, ThreadTokens neg);

}  // namespace solvane::model
