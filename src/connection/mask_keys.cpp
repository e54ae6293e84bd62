/*
 * Hands out four-byte masking keys from a block refilled by the kernel's generator once used up,
 * skipping any key that comes out all zero.
 */
#include "connection/mask_keys.hpp"

#include <algorithm>

#include "runtime/kernel_random.hpp"

namespace solvane::connection {

std::optional<MaskKey> MaskKeys::next() {
  for (;;) {
    if (used_ == block_.size()) {
      if (!runtime::fill_from_kernel(block_)) return std::nullopt;
      used_ = 0;
    }
    MaskKey key;
    std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), key.size(), key.begin());
    used_ += key.size();
    if (key != MaskKey{}) return key;
  }
}

}  // namespace solvane::connection
