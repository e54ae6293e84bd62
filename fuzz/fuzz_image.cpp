// Image decoding: every format recognised by its leading bytes, and strict QOI. Every
// error's display text must be valid UTF-8, whatever bytes the file held: it becomes a
// Python string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codec/utf8.hpp"
#include "protocol/image_decode.hpp"
#include "protocol/qoi.hpp"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto image = protocol::decode_image(bytes); !image.ok() && !codec::is_valid_utf8(image.error().display_text()))
    std::abort();
  if (auto image = protocol::qoi_decode(bytes); !image.ok() && !codec::is_valid_utf8(image.error())) std::abort();
  return 0;
}
