/*
 * Checks that each loss builder turns a serialized thread and its loss parameters into the
 * expected training request, and reports the expected error when they don't fit. Builders return
 * LossInputs, a result that the local helpers single and pair unwrap before calling train_request
 * or pairwise_train_request with the tag "m1". Per-token values are spread over the thread's
 * weight mask, and the policy and language-modelling losses then shift the target by one position.
 * Pairwise losses place the negative thread first and refuse images. A final test pins the JSON
 * encoding of a request whose loss arguments are written in name order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/losses.hpp"
#include "model/train_request.hpp"

using namespace solvane;
using namespace solvane::model;
using protocol::LossArg;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ThreadTokens holds tokens, images and weights in that field order, so the helper moves weights
// last when it builds one.
ThreadTokens serialized(std::vector<std::uint32_t> tokens, std::vector<float> weights,
                        std::vector<protocol::ImageToken> images = {}) {
  return ThreadTokens{std::move(tokens), std::move(images), std::move(weights)};
}

// These wrap a vector or a scalar in the LossArg variants that requests carry, so expected
// argument maps can be written inline.
LossArg floats(std::vector<float> v) { return LossArg{LossArg::Floats{protocol::FloatArray{std::move(v)}}}; }
LossArg ints(std::vector<std::uint32_t> v) { return LossArg{LossArg::Ints{protocol::IntArray{std::move(v)}}}; }
LossArg one_float(float v) { return LossArg{LossArg::Float{v}}; }

// Collects argument names in the map's iteration order, which lets a test assert how the arguments
// are stored.
std::vector<std::string> names(const protocol::TrainRequest& r) {
  std::vector<std::string> out;
  for (const auto& [name, arg] : r.loss_args) out.push_back(name);
  return out;
}

// A failed build is recorded as a test failure before the request is built with the tag m1.
protocol::TrainRequest single(LossInputs<TrainInputs> inputs) {
  EXPECT_TRUE(inputs.ok());
  return train_request("m1", std::move(inputs).value());
}

protocol::TrainRequest pair(LossInputs<PairwiseTrainInputs> inputs) {
  EXPECT_TRUE(inputs.ok());
  return pairwise_train_request("m1", std::move(inputs).value());
}

// On success this records a failure and returns a default LossInputError, so the caller's
// comparison fails too.
template <class T>
LossInputError error_of(LossInputs<T> r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? LossInputError{} : r.error();
}

}  // namespace

// --- supervised losses -----------------------------------------------------------------------

TEST(SupervisedLosses, MsePerTokenRequest) {
  // Values {0.5,0.25} fill the two weighted positions, giving target_value {0,0.5,0.25}. This loss
  // sends the weights unshifted as loss_target, and cum_lens {0,3} marks one thread of three
  // tokens.
  auto r = single(mse_per_token_inputs(serialized({10, 11, 12}, {0, 1, 1}), {0.5f, 0.25f}));
  protocol::TrainRequest want;
  want.model_tag = "m1";
  want.tokens = {10, 11, 12};
  want.loss_target = {0, 1, 1};
  want.loss_qualifier = "brevanto.loss/mse_loss_no_mask";
  want.loss_args = {{"target_value", floats({0, 0.5f, 0.25f})}};
  want.cum_lens = {0, 3};
  EXPECT_EQ(r, want);
  EXPECT_FALSE(r.adapter_idx.has_value());
}

TEST(SupervisedLosses, TrustRegionMseRequest) {
  // Both returns and initial_values are spread over the mask {0,1,1}, and clip_range goes as a
  // single float.
  auto r = single(trust_region_mse_inputs(serialized({10, 11, 12}, {0, 1, 1}), {{1, 2}, {0.5f, 0.75f}, 0.2f}));
  EXPECT_EQ(r.loss_qualifier, "brevanto.loss/tr_mse_loss");
  EXPECT_EQ(r.loss_target, (std::vector<float>{0, 1, 1}));
  EXPECT_EQ(r.loss_args, (protocol::LossArgs{{"returns", floats({0, 1, 2})},
                                             {"initial_values", floats({0, 0.5f, 0.75f})},
                                             {"clip_range", one_float(0.2f)}}));
  // The argument map iterates by name, not by the order the loss inserted them.
  EXPECT_EQ(names(r), (std::vector<std::string>{"clip_range", "initial_values", "returns"}));  // sorted
  EXPECT_EQ(r.cum_lens, (std::vector<std::uint32_t>{0, 3}));

  // Lists of different lengths, each long enough: the surplus of either is ignored.
  auto longer = single(trust_region_mse_inputs(serialized({1, 2}, {1, 0}), {{7, 8, 9}, {3}, 1}));
  EXPECT_EQ(*longer.loss_args.find("returns"), floats({7, 0}));
  EXPECT_EQ(*longer.loss_args.find("initial_values"), floats({3, 0}));
  // Too short: the same failure, whichever list it is.
  EXPECT_EQ(error_of(trust_region_mse_inputs(serialized({1, 2}, {1, 1}), {{1}, {1, 2}, 0})),
            LossInputError::MaskMismatch);
  EXPECT_EQ(error_of(trust_region_mse_inputs(serialized({1, 2}, {1, 1}), {{1, 2}, {1}, 0})),
            LossInputError::MaskMismatch);
}

TEST(SupervisedLosses, NoWeightsIsNoErrorForUnshiftedTargets) {
  // With no weights the mask is empty, so spreading succeeds with an empty list, and the unshifted
  // target needs no first weight; cum_lens is {0,0}.
  auto r = single(mse_per_token_inputs(serialized({}, {}), {1, 2}));
  EXPECT_EQ(r.loss_args, (protocol::LossArgs{{"target_value", floats({})}}));
  EXPECT_TRUE(r.loss_target.empty());
  EXPECT_EQ(r.cum_lens, (std::vector<std::uint32_t>{0, 0}));
}

TEST(SupervisedLosses, LanguageModelling) {
  // Language modelling sends no arguments and shifts the weights, so {0,0,1,1} becomes {0,1,1};
  // image tokens pass through as given.
  auto r = single(language_modelling_inputs(serialized({4, 5, 6, 7}, {0, 0, 1, 1}, {{2, {0.5f}}})));
  EXPECT_EQ(r.loss_qualifier, "brevanto.loss/cross_entropy_loss");
  EXPECT_EQ(r.tokens, (std::vector<std::uint32_t>{4, 5, 6, 7}));
  EXPECT_EQ(r.image_tokens, (std::vector<protocol::ImageToken>{{2, {0.5f}}}));
  EXPECT_EQ(r.loss_target, (std::vector<float>{0, 1, 1}));
  EXPECT_TRUE(r.loss_args.empty());
  EXPECT_EQ(r.cum_lens, (std::vector<std::uint32_t>{0, 4}));
  // Empty weights leave nothing to shift, which is reported as EmptyThread even though a token is
  // present.
  EXPECT_EQ(error_of(language_modelling_inputs(serialized({1}, {}))), LossInputError::EmptyThread);
}

TEST(SupervisedLosses, MseSpreadsOneTarget) {
  struct Case {
    std::vector<float> weights;
    std::vector<float> target_value;  // empty: "Vector doesn't match mask"
  };
  // The scalar 3.5 fills the single weighted position. A mask with no weighted position gives all
  // zeros, and a negative weight counts as weighted. Two weighted positions would need two values,
  // so that case fails.
  const Case cases[] = {
      {{0, 0, 1}, {0, 0, 3.5f}},
      {{0, 0, 0}, {0, 0, 0}},
      {{-1, 0, 0}, {3.5f, 0, 0}},
      {{0, 1, 1}, {}},
  };
  for (const auto& c : cases) {
    auto inputs = mse_inputs(serialized({1, 2, 3}, c.weights), 3.5f);
    if (c.target_value.empty()) {
      EXPECT_EQ(error_of(std::move(inputs)), LossInputError::MaskMismatch);
      continue;
    }
    auto r = single(std::move(inputs));
    EXPECT_EQ(r.loss_qualifier, "brevanto.saltbrek.utils.loss/mse_loss");
    EXPECT_EQ(r.loss_args, (protocol::LossArgs{{"target_value", floats(c.target_value)}}));
    // This loss keeps its target unshifted, unlike the policy losses.
    EXPECT_EQ(r.loss_target, c.weights);  // unshifted
  }
}

TEST(SupervisedLosses, ValueLossesWeightTheLastTurn) {
  using protocol::TurnWeight;
  using protocol::TurnWeightEnum;
  std::vector<protocol::WeightedTurn> turns{
      {protocol::user_turn("q"), TurnWeight{TurnWeightEnum::Normalized, 0.5f}},
      {protocol::assistant_turn("a"), TurnWeight{TurnWeightEnum::PerToken, 0.0f}},
  };
  // Only the last turn changes, to LastToken with mult 1; earlier turns keep their weights, and an
  // empty list is left alone.
  weight_last_turn_as_value(turns);
  EXPECT_EQ(turns[0].second, (TurnWeight{TurnWeightEnum::Normalized, 0.5f}));
  EXPECT_EQ(turns[1].second, (TurnWeight{TurnWeightEnum::LastToken, 1.0f}));
  std::vector<protocol::WeightedTurn> none;
  weight_last_turn_as_value(none);
  EXPECT_TRUE(none.empty());
}

// --- policy-gradient losses ------------------------------------------------------------------

TEST(PolicyLosses, PpoSpreadsAndShifts) {
  // Logprobs {-1,-2,-3} and advantages {10,20} fill positions 1 and 2 of {0,1,1,0}, and the
  // surplus -3 is ignored. The shift then drops position 0, giving logprobs {-1,-2,0}, advantages
  // {10,20,0} and target {1,1,0}.
  auto r = single(ppo_inputs(serialized({1, 2, 3, 4}, {0, 1, 1, 0}), {{-1, -2, -3}, {10, 20}, 0.2f}));
  EXPECT_EQ(r.loss_qualifier, "brevanto.loss/ppo_loss");
  EXPECT_EQ(r.loss_target, (std::vector<float>{1, 1, 0}));
  EXPECT_EQ(r.loss_args, (protocol::LossArgs{{"trajectory_logprobs", floats({-1, -2, 0})},
                                             {"advantages", floats({10, 20, 0})},
                                             {"clip_range", one_float(0.2f)}}));
  EXPECT_EQ(r.cum_lens, (std::vector<std::uint32_t>{0, 4}));

  // A weighted first position takes the first value, which the shift then drops.
  auto first = single(ppo_inputs(serialized({1, 2, 3}, {1, 0, 1}), {{5, 6}, {7, 8}, 0}));
  EXPECT_EQ(*first.loss_args.find("trajectory_logprobs"), floats({0, 6}));
  EXPECT_EQ(*first.loss_args.find("advantages"), floats({0, 8}));
}

TEST(PolicyLosses, GrpoSendsFiveKeys) {
  // Mask {0,1,-1} has two weighted positions, which the two-value lists fill exactly; after the
  // shift the target is {1,-1} and each list starts at position 1.
  auto r = single(grpo_inputs(serialized({1, 2, 3}, {0, 1, -1}), {{1, 2}, {3, 4}, {5, 6}, 0.1f, 0.05f}));
  EXPECT_EQ(r.loss_qualifier, "brevanto.loss/grpo_loss");
  EXPECT_EQ(r.loss_target, (std::vector<float>{1, -1}));
  EXPECT_EQ(r.loss_args, (protocol::LossArgs{{"trajectory_logprobs", floats({1, 2})},
                                             {"reference_logprobs", floats({3, 4})},
                                             {"advantages", floats({5, 6})},
                                             {"clip_range", one_float(0.1f)},
                                             {"kl_beta", one_float(0.05f)}}));
  EXPECT_EQ(names(r), (std::vector<std::string>{"advantages", "clip_range", "kl_beta", "reference_logprobs",
                                                "trajectory_logprobs"}));
}

TEST(PolicyLosses, GspoCountsPositiveWeightsAndSendsAdvantageAsGiven) {
  // Mask {1,0,1,-1}: completion_lens counts the two positive weights before the shift. The spread
  // and shifted lists are {0,2,3} and {0,5,6}, and the advantage list is sent unspread, here
  // empty.
  auto r = single(gspo_inputs(serialized({1, 2, 3, 4}, {1, 0, 1, -1}, {{0, {1.0f}}}),
                              {{1, 2, 3}, {4, 5, 6}, {}, 0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(r.loss_qualifier, "brevanto.loss/gspo_loss");
  EXPECT_EQ(r.loss_target, (std::vector<float>{0, 1, -1}));
  EXPECT_EQ(r.image_tokens, (std::vector<protocol::ImageToken>{{0, {1.0f}}}));
  EXPECT_EQ(r.loss_args, (protocol::LossArgs{{"trajectory_logprobs", floats({0, 2, 3})},
                                             {"reference_logprobs", floats({0, 5, 6})},
                                             {"completion_lens", ints({2})},
                                             {"advantage", floats({})},
                                             {"left_clip", one_float(0.1f)},
                                             {"right_clip", one_float(0.2f)},
                                             {"kl_beta", one_float(0.3f)}}));

  // With mask {0,-1,NaN} no weight is positive, so completion_lens is {0}, yet -1 and NaN still
  // take a logprob each; the five advantages go out unchanged.
  auto nan = single(gspo_inputs(serialized({1, 2, 3}, {0, -1, kNaN}), {{1, 2}, {1, 2}, {9, 8, 7, 6, 5}, 0, 0, 0}));
  EXPECT_EQ(*nan.loss_args.find("completion_lens"), ints({0}));
  EXPECT_EQ(*nan.loss_args.find("advantage"), floats({9, 8, 7, 6, 5}));
  // -1 and NaN are weighted positions, so each list needs two values here.
  EXPECT_EQ(error_of(gspo_inputs(serialized({1, 2, 3}, {0, -1, kNaN}), {{1}, {1, 2}, {}, 0, 0, 0})),
            LossInputError::MaskMismatch);
}

TEST(PolicyLosses, ShortListsAndEmptyWeights) {
  // One value fewer than the weighted positions.
  EXPECT_EQ(error_of(ppo_inputs(serialized({1, 2, 3}, {1, 1, 1}), {{1, 2, 3}, {1, 2}, 0})),
            LossInputError::MaskMismatch);
  // A short list fails as MaskMismatch whichever of the lists it is.
  EXPECT_EQ(error_of(grpo_inputs(serialized({1, 2, 3}, {1, 1, 1}), {{1, 2, 3}, {1, 2}, {1, 2, 3}, 0, 0})),
            LossInputError::MaskMismatch);
  // No weights: every spread succeeds, then the shifted target is missing.
  EXPECT_EQ(error_of(ppo_inputs(serialized({}, {}), {{1}, {}, 0})), LossInputError::EmptyThread);
  // With empty weights every spread succeeds even with surplus values, and the missing shifted
  // target then becomes EmptyThread.
  EXPECT_EQ(error_of(grpo_inputs(serialized({}, {}), {{}, {}, {}, 0, 0})), LossInputError::EmptyThread);
  EXPECT_EQ(error_of(gspo_inputs(serialized({}, {}), {{}, {}, {1}, 0, 0, 0})), LossInputError::EmptyThread);
}

// --- pairwise losses -------------------------------------------------------------------------

TEST(PairwiseLosses, DpoRequest) {
  // completion_lens counts weights above zero per thread, negative first: {0,1,0.5,-1,NaN} gives 2
  // and {0,0,1,1,1} gives 3. Tokens are joined negative then positive, so cum_lens is {0,5,8}, and
  // the target is a single 1. The positive thread's five weights against three tokens are not
  // checked.
  auto r = pair(dpo_inputs(serialized({1, 2, 3}, {0, 0, 1, 1, 1}), serialized({9, 8, 7, 6, 5}, {0, 1, 0.5f, -1, kNaN}),
                           {-12.5f, -20.0f, 0.1f}));
  EXPECT_EQ(r.loss_qualifier, "brevanto.loss/dpo_loss");
  EXPECT_EQ(r.tokens, (std::vector<std::uint32_t>{9, 8, 7, 6, 5, 1, 2, 3}));  // negative first
  EXPECT_EQ(r.cum_lens, (std::vector<std::uint32_t>{0, 5, 8}));
  EXPECT_EQ(r.loss_target, std::vector<float>{1.0f});
  EXPECT_TRUE(r.image_tokens.empty());
  EXPECT_FALSE(r.adapter_idx.has_value());
  EXPECT_EQ(r.loss_args, (protocol::LossArgs{{"ref_good_logprobs", floats({-12.5f})},
                                             {"ref_bad_logprobs", floats({-20.0f})},
                                             {"completion_lens", ints({2, 3})},
                                             {"beta", one_float(0.1f)}}));
}

TEST(PairwiseLosses, RankingRequest) {
  // Ranking keeps both weight lists whole and joins them negative first, {0,0,1} then {0,1}, and
  // sends no arguments.
  auto r = pair(ranking_inputs(serialized({1, 2}, {0, 1}), serialized({3, 4, 5}, {0, 0, 1})));
  EXPECT_EQ(r.loss_qualifier, "brevanto.loss/ranking_loss");
  EXPECT_EQ(r.tokens, (std::vector<std::uint32_t>{3, 4, 5, 1, 2}));
  EXPECT_EQ(r.loss_target, (std::vector<float>{0, 0, 1, 0, 1}));
  EXPECT_EQ(r.cum_lens, (std::vector<std::uint32_t>{0, 3, 5}));
  EXPECT_TRUE(r.loss_args.empty());

  // Lengths are not compared: the target takes the weights as the service gave them.
  auto odd = pair(ranking_inputs(serialized({}, {}), serialized({1}, {1, 1})));
  EXPECT_EQ(odd.loss_target, (std::vector<float>{1, 1}));
  EXPECT_EQ(odd.cum_lens, (std::vector<std::uint32_t>{0, 1, 1}));
}

TEST(PairwiseLosses, ImagesAreRefused) {
  const protocol::ImageToken image{0, {0.5f}};
  // An image on either side, positive or negative, is refused by both pairwise losses.
  for (bool in_pos : {true, false}) {
    auto pos = serialized({1}, {1}, in_pos ? std::vector{image} : std::vector<protocol::ImageToken>{});
    auto neg = serialized({2}, {1}, in_pos ? std::vector<protocol::ImageToken>{} : std::vector{image});
    EXPECT_EQ(error_of(dpo_inputs(pos, neg, {})), LossInputError::ImagesNotSupported);
    EXPECT_EQ(error_of(ranking_inputs(pos, neg)), LossInputError::ImagesNotSupported);
  }
}

// The loss arguments go out sorted by name, so a request's bytes do not depend on the order
// a loss builds them in.
TEST(TrainRequestWire, LossArgumentsAreWrittenInNameOrder) {
  // The mask {0,1} shifts to the target {1.0}, and the single thread of two tokens gives cum_lens
  // {0,2}.
  auto r = single(grpo_inputs(serialized({7, 8}, {0, 1}), {{-1}, {-2}, {3}, 0.5f, 0.25f}));
  std::string json;
  // The encoder's result is falsy when encoding succeeds, and the JSON is written into the string.
  ASSERT_FALSE(protocol::encode_request_json(protocol::Request{protocol::Request::TrainRequest{std::move(r)}}, json));
  EXPECT_EQ(json,
            R"({"TrainRequest":{"model_tag":"m1","tokens":[7,8],"image_tokens":[],"loss_target":[1.0],)"
            R"("loss_qualifier":"brevanto.loss/grpo_loss","adapter_idx":null,"loss_args":{)"
            R"("advantages":{"Floats":{"data":[3.0]}},"clip_range":{"Float":0.5},"kl_beta":{"Float":0.25},)"
            R"("reference_logprobs":{"Floats":{"data":[-2.0]}},"trajectory_logprobs":{"Floats":{"data":[-1.0]}}},)"
            R"("cum_lens":[0,2]}})");
}
