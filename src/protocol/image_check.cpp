/*
 * Unwraps the handle, reading an empty one as 0 x 0, and checks that Image.
 */
#include "protocol/image_check.hpp"

#include "protocol/qoi.hpp"

namespace solvane::protocol {

std::optional<std::string> qoi_unencodable_reason(const SharedImage& image) {
  return qoi_unencodable_reason(image.image());
}

}  // namespace solvane::protocol
