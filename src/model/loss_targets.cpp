/*
 * Mask and shift helpers: expand_to_mask hands values out in order at the weighted positions in
 * one pass, and both shifts drop the first entry.
 */
#include "model/loss_targets.hpp"

#include <utility>

namespace solvane::model {

Result<std::vector<float>, MaskMismatch> expand_to_mask(std::vector<float> values, std::span<const float> mask) {
  std::vector<float> out(mask.size(), 0.0f);
  std::size_t next = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!is_weighted(mask[i])) continue;
    // Example: mask {0, 2, -1} with values {5} puts 5 at index 1, then index 2 is weighted with
    // nothing left, so the call fails.
    if (next == values.size()) return Err{MaskMismatch{}};
    out[i] = values[next++];
  }
  return out;
}

std::optional<std::vector<float>> shifted_target(std::vector<float> weights) {
  if (weights.empty()) return std::nullopt;
  shift_like_target(weights);
  return weights;
}

void shift_like_target(std::vector<float>& spread) {
  if (!spread.empty()) spread.erase(spread.begin());
}

std::uint32_t count_positive(std::span<const float> weights) {
  std::uint32_t n = 0;
  for (float w : weights)
    if (is_positive(w)) ++n;
  return n;
}

}  // namespace solvane::model
