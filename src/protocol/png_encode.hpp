// PNG encoding of decoded images (for data URLs handed back to Python).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/result.hpp"
#include "protocol/image.hpp"

namespace solvane::protocol {

// The PNG file of an 8- or 16-bit gray, gray+alpha, RGB or RGBA image, in the colour
// type and bit depth of its layout. Floating-point images (PNG has no such samples)
// and images without pixels give the reason they cannot be written.
Result<std::vector<std::uint8_t>, std::string> png_encode(const Image& image);

}  // namespace solvane::protocol
