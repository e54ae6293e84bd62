/*
 * Each loss builder turns one serialized thread, or a pair, into request inputs. It checks the
 * weights and images, lays per-token lists over the weighted positions with spread, and picks the
 * shifted or unshifted weights as the loss target. It collects named arguments in the order they
 * are appended. Any failed step returns its LossInputError before later lists are built.
 * Single-thread results are assembled by inputs_of, which takes the tokens and image tokens from
 * the serialization; pairwise builders put the negative thread first and carry no image tokens.
 */
#include "model/losses.hpp"

#include <utility>

#include "model/loss_targets.hpp"

namespace solvane::model {

namespace {

using protocol::LossArg;

// Wrappers for the three LossArg shapes used below: a float array, an int array and a single
// float.
LossArg floats(std::vector<float> v) { return LossArg{LossArg::Floats{protocol::FloatArray{std::move(v)}}}; }
LossArg ints(std::vector<std::uint32_t> v) { return LossArg{LossArg::Ints{protocol::IntArray{std::move(v)}}}; }
LossArg one_float(float v) { return LossArg{LossArg::Float{v}}; }

// A per-token list laid over the weights: its values at the weighted positions.
Result<std::vector<float>, LossInputError> spread(std::vector<float> values, const std::vector<float>& weights) {
  auto out = expand_to_mask(std::move(values), weights);
  // The mask helper's own error becomes the loss error, so callers see only LossInputError.
  if (!out) return Err{LossInputError::MaskMismatch};
  return std::move(out).value();
}

// The same, then lined up with the shifted target.
Result<std::vector<float>, LossInputError> spread_shifted(std::vector<float> values,
                                                          const std::vector<float>& weights) {
  auto out = SOLV_TRY(spread(std::move(values), weights));
  shift_like_target(out);
  return out;
}

Result<std::vector<float>, LossInputError> shifted(std::vector<float> weights) {
  auto target = shifted_target(std::move(weights));
  if (!target) return Err{LossInputError::EmptyThread};
  return std::move(*target);
}

TrainInputs inputs_of(ThreadTokens& serialized, std::vector<float> loss_target, LossArgList args,
                      std::string_view qualifier) {
  // Only tokens and image tokens are taken from serialized; its weights are never read here, which
  // is why callers may move them into loss_target in the same call.
  return TrainInputs{std::move(serialized.tokens), std::move(serialized.image_tokens), std::move(loss_target),
                     std::move(args), qualifier};
}

bool has_images(const ThreadTokens& pos, const ThreadTokens& neg) {
  return !pos.image_tokens.empty() || !neg.image_tokens.empty();
}

}  // namespace

void weight_last_turn_as_value(std::vector<protocol::WeightedTurn>& turns) {
  if (turns.empty()) return;
  turns.back().second = protocol::TurnWeight{protocol::TurnWeightEnum::LastToken, 1.0f};
}

LossInputs<TrainInputs> language_modelling_inputs(ThreadTokens serialized) {
  auto target = SOLV_TRY(shifted(std::move(serialized.weights)));
  return inputs_of(serialized, std::move(target), {}, loss_qualifier::kCrossEntropy);
}

LossInputs<TrainInputs> mse_inputs(ThreadTokens serialized, float target) {
  // Example: weights {0, 0, 1} with target 0.7 give {0, 0, 0.7}; weights {0, 1, 1} have a second
  // weighted position with no value, so the call fails with MaskMismatch.
  auto target_value = SOLV_TRY(spread({target}, serialized.weights));
  LossArgList args;
  args.emplace_back("target_value", floats(std::move(target_value)));
  return inputs_of(serialized, std::move(serialized.weights), std::move(args), loss_qualifier::kMse);
}

LossInputs<TrainInputs> mse_per_token_inputs(ThreadTokens serialized, std::vector<float> targets) {
  auto target_value = SOLV_TRY(spread(std::move(targets), serialized.weights));
  LossArgList args;
  args.emplace_back("target_value", floats(std::move(target_value)));
  return inputs_of(serialized, std::move(serialized.weights), std::move(args), loss_qualifier::kMseNoMask);
}

LossInputs<TrainInputs> trust_region_mse_inputs(ThreadTokens serialized, TrustRegionMseArgs a) {
  // Both lists are spread unshifted over the same weights, so each must cover every weighted
  // position; the target is the weights themselves, unshifted.
  auto returns = SOLV_TRY(spread(std::move(a.targets), serialized.weights));
  auto initial_values = SOLV_TRY(spread(std::move(a.clip_center), serialized.weights));
  LossArgList args;
  args.emplace_back("returns", floats(std::move(returns)));
  args.emplace_back("initial_values", floats(std::move(initial_values)));
  args.emplace_back("clip_range", one_float(a.clip_range));
  return inputs_of(serialized, std::move(serialized.weights), std::move(args), loss_qualifier::kTrustRegionMse);
}

// The policy-gradient losses spread their lists before they look at the shifted target, so
// with no weights every spread succeeds (empty) and the call fails as an empty thread.

LossInputs<TrainInputs> ppo_inputs(ThreadTokens serialized, PpoArgs a) {
  const auto& w = serialized.weights;
  // w refers to serialized.weights, so every spread must run before the weights are moved into the
  // shifted target below.
  auto advantages = SOLV_TRY(spread_shifted(std::move(a.advantages), w));
  auto trajectory = SOLV_TRY(spread_shifted(std::move(a.trajectory_logprobs), w));
  auto target = SOLV_TRY(shifted(std::move(serialized.weights)));
  LossArgList args;
  args.emplace_back("trajectory_logprobs", floats(std::move(trajectory)));
  args.emplace_back("advantages", floats(std::move(advantages)));
  args.emplace_back("clip_range", one_float(a.clip_range));
  return inputs_of(serialized, std::move(target), std::move(args), loss_qualifier::kPpo);
}

LossInputs<TrainInputs> grpo_inputs(ThreadTokens serialized, GrpoArgs a) {
  const auto& w = serialized.weights;
  auto advantages = SOLV_TRY(spread_shifted(std::move(a.advantages), w));
  auto trajectory = SOLV_TRY(spread_shifted(std::move(a.trajectory_logprobs), w));
  auto reference = SOLV_TRY(spread_shifted(std::move(a.reference_logprobs), w));
  auto target = SOLV_TRY(shifted(std::move(serialized.weights)));
  LossArgList args;
  args.emplace_back("trajectory_logprobs", floats(std::move(trajectory)));
  args.emplace_back("reference_logprobs", floats(std::move(reference)));
  args.emplace_back("advantages", floats(std::move(advantages)));
  args.emplace_back("clip_range", one_float(a.clip_range));
  args.emplace_back("kl_beta", one_float(a.kl_beta));
  return inputs_of(serialized, std::move(target), std::move(args), loss_qualifier::kGrpo);
}

LossInputs<TrainInputs> gspo_inputs(ThreadTokens serialized, GspoArgs a) {
  const auto& w = serialized.weights;
  auto trajectory = SOLV_TRY(spread_shifted(std::move(a.trajectory_logprobs), w));
  auto reference = SOLV_TRY(spread_shifted(std::move(a.reference_logprobs), w));
  // Checked before counting, so an empty thread reports EmptyThread here, the same error shifted
  // would give.
  if (w.empty()) return Err{LossInputError::EmptyThread};
  // Counted over the whole list: the first position counts although the shift drops it.
  const std::uint32_t completion_len = count_positive(w);
  auto target = SOLV_TRY(shifted(std::move(serialized.weights)));
  LossArgList args;
  args.emplace_back("trajectory_logprobs", floats(std::move(trajectory)));
  args.emplace_back("reference_logprobs", floats(std::move(reference)));
  // Example: weights {1, 1, 0, 1} send completion_lens {3} and shift to the target {1, 0, 1}.
  args.emplace_back("completion_lens", ints({completion_len}));
  // The advantage list is neither spread nor shifted.
  args.emplace_back("advantage", floats(std::move(a.advantage)));
  args.emplace_back("left_clip", one_float(a.left_clip));
  args.emplace_back("right_clip", one_float(a.right_clip));
  args.emplace_back("kl_beta", one_float(a.kl_beta));
  return inputs_of(serialized, std::move(target), std::move(args), loss_qualifier::kGspo);
}

LossInputs<PairwiseTrainInputs> dpo_inputs(ThreadTokens pos, ThreadTokens neg, DpoArgs a) {
  // The pairwise inputs carry no image tokens, so a pair with any is refused before arguments are
  // built.
  if (has_images(pos, neg)) return Err{LossInputError::ImagesNotSupported};
  LossArgList args;
  args.emplace_back("ref_good_logprobs", floats({a.ref_logprobs_pos}));
  args.emplace_back("ref_bad_logprobs", floats({a.ref_logprobs_neg}));
  // Negative count first, matching the order of the token lists below; e.g. pos weights {0, 1, 1}
  // and neg weights {1} give {1, 2}.
  args.emplace_back("completion_lens", ints({count_positive(neg.weights), count_positive(pos.weights)}));
  args.emplace_back("beta", one_float(a.beta));
  // The two weight slots get an empty list and {1.0f}, where ranking_inputs passes the negative
  // and positive weights.
  return PairwiseTrainInputs{std::move(neg.tokens), std::move(pos.tokens), {}, {1.0f}, std::move(args),
                             loss_qualifier::kDpo};
}

LossInputs<PairwiseTrainInputs> ranking_inputs(ThreadTokens pos, ThreadTokens neg) {
  if (has_images(pos, neg)) return Err{LossInputError::ImagesNotSupported};
  // No arguments; the weights go whole and unshifted, negative first, like the tokens.
  return PairwiseTrainInputs{std::move(neg.tokens), std::move(pos.tokens), std::move(neg.weights),
                             std::move(pos.weights), {}, loss_qualifier::kRanking};
}

}  // namespace solvane::model
