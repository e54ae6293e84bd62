// How a serialized thread's per-token weights become what a training request carries: the
// loss target (shifted or not), per-token argument lists laid over the weighted positions,
// and the counts some losses send.
//
// Two different rules decide which positions count, and they must not be mixed up:
//  - a position is *weighted* (it takes a value when a list is spread over the weights)
//    when its weight does not compare equal to 0.0: negative and NaN weights are weighted,
//    0.0 and -0.0 are not;
//  - a weight is *positive* (it counts as a completion token) only when it is greater than
//    0.0: negative and NaN weights do not count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.hpp"

namespace solvane::model {

inline bool is_weighted(float weight) { return weight != 0.0f; }
inline bool is_positive(float weight) { return weight > 0.0f; }

// A list holds fewer values than the mask has weighted positions.
struct MaskMismatch {};
inline constexpr std::string_view kMaskMismatchText = "Vector doesn't match mask";

// `values` in order at the weighted positions of `mask`, 0.0 elsewhere; the result has the
// mask's length. Values left over are ignored; too few values fail.
Result<std::vector<float>, MaskMismatch> expand_to_mask(std::vector<float> values, std::span<const float> mask);

// The weights without their first entry: target i is weight i + 1, the weight of the token
// the model predicts at position i. An empty weight list has no shifted target.
std::optional<std::vector<float>> shifted_target(std::vector<float> weights);

// Drops the first element of a list already spread over the weights, so that it lines up
// with the shifted target. An empty list stays empty.
void shift_like_target(std::vector<float>& spread);

// The number of positive weights, over the whole list.
std::uint32_t count_positive(std::span<const float> weights);

}  // namespace solvane::model
