/*
 * Covers the helpers that turn serialized threads into tokens, weights and image tokens, and that
 * build serialize and forward requests. It also checks how log-probability replies are combined
 * with per-token weights. The reply carries a leading zero slot, so n token weights need at least
 * n values. Sums stay in single precision, and values with non-positive or NaN weights are
 * dropped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/thread_tokens.hpp"

using namespace solvane;
using namespace solvane::protocol;
using namespace solvane::model;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(ThreadTokens, PatchIndicesPairWithPatchesAsFarAsBothGo) {
  // The fields are tokens, weights, image token ids and image patches; 3 ids with 2 patches give 2
  // image tokens, and id 6 is dropped.
  SerializedThread reply{{1, 2, 3}, {0.0f, 1.0f, 1.0f}, {4, 5, 6}, {{0.5f}, {1.5f, 2.5f}}};
  ThreadTokens t = thread_tokens(reply);
  EXPECT_EQ(t.tokens, reply.tokens);
  EXPECT_EQ(t.weights, reply.weights);
  ASSERT_EQ(t.image_tokens.size(), 2u);
  EXPECT_EQ(t.image_tokens[0], (ImageToken{4, {0.5f}}));
  EXPECT_EQ(t.image_tokens[1], (ImageToken{5, {1.5f, 2.5f}}));
  // Pairing stops at the shorter list, so an id with no patches, or patches with no id, yields
  // nothing.
  EXPECT_TRUE(thread_tokens(SerializedThread{{}, {}, {1}, {}}).image_tokens.empty());
  EXPECT_EQ(thread_tokens(SerializedThread{{}, {}, {}, {{1.0f}}}).image_tokens.size(), 0u);
}

TEST(ThreadTokens, TokenizedSerializationDropsTheStringTurns) {
  std::vector<threads::TokenizedThreadTurn> turns;
  turns.emplace_back(TokenizedTurn{"user", {1}, {0}, {{0.25f}}}, new_turn("user", "u"),
                     TurnWeight{TurnWeightEnum::Normalized, 0.5f});
  // Each tokenized turn keeps only its tokenized form and its weight, that is elements 0 and 2 of
  // the tuple.
  auto r = serialize_tokenized_thread_request("m", turns);
  EXPECT_EQ(r.model_tag, "m");
  ASSERT_EQ(r.tokenized_turns.size(), 1u);
  EXPECT_EQ(r.tokenized_turns[0].first, std::get<0>(turns[0]));
  EXPECT_EQ(r.tokenized_turns[0].second, std::get<2>(turns[0]));
}

TEST(ThreadTokens, ForwardRequestAsksForOneKindOfValueOnly) {
  Forward f = forward_request("m", {5, 6}, {{0, {1.0f}}}, PostProcessor::Score);
  EXPECT_EQ(f.model_tag, "m");
  EXPECT_EQ(f.tokens, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(f.image_tokens.size(), 1u);
  EXPECT_EQ(f.post_processor, PostProcessor::Score);
  EXPECT_FALSE(f.adapter_idx.has_value());
}

TEST(ThreadTokens, LeadingZeroAlignsLogprobsWithTokens) {
  // Prepending 0 shifts each log-probability one place, so value i lines up with token i.
  EXPECT_EQ(with_leading_zero({-1.5f, -0.25f}), (std::vector<float>{0.0f, -1.5f, -0.25f}));
  EXPECT_EQ(with_leading_zero({}), (std::vector<float>{0.0f}));
}

TEST(ThreadTokens, KeepsValuesOfPositiveWeightOverTheShorterList) {
  const struct {
    std::vector<float> values, weights, kept;
  } cases[] = {
      {{0.1f, 0.2f, 0.3f, 0.4f}, {0.0f, 1.0f, -1.0f, 2.0f}, {0.2f, 0.4f}},
      {{0.0f, 0.2f, 0.3f, 0.4f}, {0.0f, 1.0f, -1.0f, 2.0f}, {0.2f, 0.4f}},
      {{0.1f, 0.2f}, {1.0f, 1.0f, 1.0f, 1.0f}, {0.1f, 0.2f}},
      {{0.1f, 0.2f, 0.3f}, {1.0f}, {0.1f}},
      {{0.1f, 0.2f, 0.3f, 0.4f}, {kNaN, -0.0f, kInf, 1e-45f}, {0.3f, 0.4f}},
      {{}, {1.0f}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_weighted_values(c.values, c.weights), c.kept);
}

TEST(ThreadTokens, WeightedSumRunsInSinglePrecision) {
  // 0*1 + (-2)*1 + (-3)*0 = -2; a zero weight removes its value from the sum.
  EXPECT_EQ(*weighted_logprob_sum({0.0f, -2.0f, -3.0f}, {1.0f, 1.0f, 0.0f}), -2.0f);
  EXPECT_EQ(*weighted_logprob_sum({0.0f, -2.0f}, {}), 0.0f);
  // The first value is the leading zero, so there are 3 real log-probabilities: 0 - 1 - 2 - 3 =
  // -6.
  EXPECT_EQ(*weighted_logprob_sum({0.0f, -1.0f, -2.0f, -3.0f}, {1.0f, 1.0f, 1.0f, 1.0f}), -6.0f);  // 4 weights, 3 values
  EXPECT_EQ(*weighted_logprob_sum({0.0f, 1.0f, 2.0f, 3.0f}, {1.0f, 1.0f}), 1.0f);  // values beyond the weights ignored
  // 1e8 + 1 - 1e8 is 0 in single precision (1 is lost), 1 in double.
  EXPECT_EQ(*weighted_logprob_sum({1e8f, 1.0f, -1e8f}, {1.0f, 1.0f, 1.0f}), 0.0f);
  // 0.1f * 3 summed thrice in float differs from the double result rounded once.
  const float third = *weighted_logprob_sum({0.1f, 0.1f, 0.1f}, {3.0f, 3.0f, 3.0f});
  float expected = 0.0f;
  for (int i = 0; i < 3; ++i) expected = expected + 0.1f * 3.0f;
  EXPECT_EQ(third, expected);
  // A zero weight does not skip a term: NaN * 0 is still NaN and makes the whole sum NaN.
  EXPECT_TRUE(std::isnan(*weighted_logprob_sum({0.0f, -1.0f}, {kNaN, 1.0f})));  // NaN even at position 0
  EXPECT_TRUE(std::isnan(*weighted_logprob_sum({kNaN, -1.0f}, {1.0f, 1.0f})));
}

TEST(ThreadTokens, WeightedSumRefusesAReplyShorterThanTheWeights) {
  // 4 values for 5 weights is too short. The error records both counts, and its text subtracts the
  // leading zero to report 3 values.
  auto r = weighted_logprob_sum({0.0f, -1.0f, -2.0f, -3.0f}, {0.0f, 1.0f, 0.0f, 1.0f, 1.0f});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (ShortLogprobsReply{4, 5}));
  EXPECT_EQ(r.error().display(),
            "the log-probability reply holds 3 values but the thread has 5 token weights, zero weights included "
            "(at least 4 values expected)");
}

TEST(ThreadTokens, LastScoreIgnoresWeights) {
  // Returns the final value whatever the weights are, or nothing for an empty list.
  EXPECT_EQ(last_score({0.5f, -2.0f}), -2.0f);
  EXPECT_FALSE(last_score({}).has_value());
}
