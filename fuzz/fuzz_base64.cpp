// Strict base64 and data URLs (which carry images from callers and datasets).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/base64.hpp"
#include "protocol/image_helpers.hpp"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = codec::base64_decode(text); bytes.ok()) {
    // Strict decoding accepts only the canonical text, which encoding gives back.
    if (codec::base64_encode(*bytes) != text) std::abort();
  }
  (void)protocol::image_from_data_url(text);
  return 0;
}
