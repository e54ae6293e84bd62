// QOI ("Quite OK Image", format version 1.0): the form every image field takes on the
// wire. Our own strict codec: the header is validated in full, the decoded size is
// bounded before anything is allocated, and truncated chunk data is an error rather
// than a silently shortened image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/result.hpp"
#include "protocol/image.hpp"

namespace solvane::protocol {

// Largest pixel count a QOI header may declare (the format's own bound).
inline constexpr std::uint64_t kQoiMaxPixels = 400'000'000;
inline constexpr std::size_t kQoiHeaderSize = 14;

// Why `qoi_encode` would refuse this image, if it would. Depends only on the layout and
// size, so callers can check a message's images without encoding them.
std::optional<std::string> qoi_unencodable_reason(const Image& image);

// The QOI file of an 8-bit RGB or RGBA image with 1 to kQoiMaxPixels pixels; any other
// image gives the reason it cannot be written.
Result<std::vector<std::uint8_t>, std::string> qoi_encode(const Image& image);

// Decodes a whole QOI file into an 8-bit RGB (3 channels) or RGBA (4 channels) image.
Result<Image, std::string> qoi_decode(std::span<const std::uint8_t> bytes);

}  // namespace solvane::protocol
