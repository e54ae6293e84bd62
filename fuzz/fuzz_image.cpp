// Image decoding: every format recognised by its leading bytes, and strict QOI.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/image_decode.hpp"
#include "protocol/qoi.hpp"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)protocol::decode_image(bytes);
  (void)protocol::qoi_decode(bytes);
  return 0;
}
