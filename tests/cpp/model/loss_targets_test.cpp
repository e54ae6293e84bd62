/*
 * Pins the rules that turn per-token weights into loss targets. It covers which weights count as
 * weighted or positive, how a short list of values is spread over a weight mask, how the target is
 * shifted by one position, and how positive weights are counted. A local bitwise comparison checks
 * the sign of zeros and matches NaN entries, which plain float equality cannot do.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "model/loss_targets.hpp"

using namespace solvane::model;

namespace {

// NaN and infinity mark the edge cases: NaN is weighted but not positive, infinity is both.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Bitwise list equality, so that -0.0 and 0.0 are told apart.
::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  // Sizes must match before any element is compared, and the loop stops at the first difference.
  bool same = got.size() == want.size();
  // Signs are compared first so -0.0 differs from 0.0, and two NaNs count as equal although NaN
  // never equals itself.
  for (std::size_t i = 0; same && i < got.size(); ++i)
    same = std::signbit(got[i]) == std::signbit(want[i]) &&
           (got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])));
  if (same) return ::testing::AssertionSuccess();
  auto show = [](const std::vector<float>& v) {
    std::string s = "[";
    for (float f : v) s += std::to_string(f) + (std::signbit(f) ? "(-) " : " ");
    return s + "]";
  };
  return ::testing::AssertionFailure() << "got " << show(got) << " want " << show(want);
}

}  // namespace

TEST(LossTargets, WeightedAndPositiveAreDifferentRules) {
  struct Case {
    float weight;
    bool weighted;
    bool positive;
  };
  // Weighted means nonzero, including NaN and negatives; positive means strictly above zero. So
  // -1, NaN and -inf are weighted but not positive, and both zeros are neither.
  const Case cases[] = {
      {1.0f, true, true}, {0.5f, true, true},   {kInf, true, true},   {0.0f, false, false},
      {-0.0f, false, false}, {-1.0f, true, false}, {kNaN, true, false}, {-kInf, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_weighted(c.weight), c.weighted) << c.weight;
    EXPECT_EQ(is_positive(c.weight), c.positive) << c.weight;
  }
}

TEST(LossTargets, ExpandToMask) {
  struct Case {
    std::vector<float> values;
    std::vector<float> mask;
    std::optional<std::vector<float>> want;  // none: "Vector doesn't match mask"
  };
  // Each weighted mask position takes the next value in order and unweighted positions get +0.0,
  // e.g. values {5,6} over mask {0,1,0,2} give {0,5,0,6}. Too few values fail, and extra values
  // are ignored.
  const Case cases[] = {
      {{5, 6}, {0, 1, 0, 2}, std::vector<float>{0, 5, 0, 6}},
      {{5, 6, 7}, {0, 1, 0, 2}, std::vector<float>{0, 5, 0, 6}},  // surplus ignored
      {{5}, {0, 1, 0, 2}, std::nullopt},
      {{}, {1}, std::nullopt},
      {{1, 2}, {}, std::vector<float>{}},                       // empty mask: empty, whatever the values
      {{}, {}, std::vector<float>{}},
      {{}, {0, -0.0f}, std::vector<float>{0, 0}},              // -0.0 is unweighted and gets +0.0
      {{9}, {-0.0f, 1}, std::vector<float>{0, 9}},
      {{9, 8}, {kNaN, 0}, std::vector<float>{9, 0}},           // NaN is weighted and takes a value
      {{9, 8}, {-1, -2}, std::vector<float>{9, 8}},            // so are negative weights
      {{-0.0f}, {kInf}, std::vector<float>{-0.0f}},            // values pass unchanged
      {{kNaN}, {1, 0}, std::vector<float>{kNaN, 0}},
  };
  for (const auto& c : cases) {
    auto got = expand_to_mask(c.values, c.mask);
    if (!c.want) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(same_bits(*got, *c.want));
    }
  }
  // The mismatch message is a public constant whose exact wording is part of what is tested.
  EXPECT_EQ(kMaskMismatchText, "Vector doesn't match mask");
}

TEST(LossTargets, ShiftedTargetDropsTheFirstWeight) {
  // An empty weight list has no shifted target, while one weight shifts to an empty list; the
  // first weight is dropped, so {0,0,1,1} becomes {0,1,1}.
  EXPECT_FALSE(shifted_target({}).has_value());
  EXPECT_EQ(shifted_target({5}), std::vector<float>{});
  EXPECT_EQ(shifted_target({0, 0, 1, 1}), (std::vector<float>{0, 1, 1}));
  EXPECT_TRUE(same_bits(*shifted_target({1, -0.0f, kNaN}), {-0.0f, kNaN}));

  std::vector<float> spread{7, 0, 8};
  // shift_like_target drops the first element in place in the same way and leaves an empty vector
  // empty.
  shift_like_target(spread);
  EXPECT_EQ(spread, (std::vector<float>{0, 8}));
  std::vector<float> empty;
  shift_like_target(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(LossTargets, CountPositive) {
  struct Case {
    std::vector<float> weights;
    std::uint32_t want;
  };
  // Only weights strictly above zero count, including the first position and the tiny subnormal
  // 1e-45; -0.0, negatives and NaN do not.
  const Case cases[] = {
      {{}, 0},
      {{0, 0, 1, 1, 1}, 3},
      {{0, 1, 0.5f, -1, kNaN}, 2},
      {{0, -1, kNaN}, 0},
      {{1, 0, 1, -1}, 2},  // the first position counts
      {{-0.0f, kInf, 1e-45f}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_positive(c.weights), c.want);
}
