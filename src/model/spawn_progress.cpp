#include "model/spawn_progress.hpp"

#include <cmath>

namespace solvane::model {

void SpawnProgress::report(std::uint64_t current, std::uint64_t total) {
  if (current == total && total != 0) {
    finish();
    return;
  }
  const float q = static_cast<float>(current) / static_cast<float>(total);
  if (q != 1.0f) {
    fraction_ = q;
    return;
  }
  // Rounded up (or down) to 1.0: keep the nearest value on the true side of it.
  fraction_ = std::nextafter(1.0f, current < total ? 0.0f : 2.0f);
}

}  // namespace solvane::model
