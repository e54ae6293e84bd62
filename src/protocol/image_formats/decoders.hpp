// The per-format decoders behind decode_image, and the small helpers they share.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "protocol/image_decode.hpp"

namespace solvane::protocol::image_formats {

using Bytes = std::span<const std::uint8_t>;
using Decoded = Result<Image, ImageLoadError>;

Decoded decode_png(Bytes data);
Decoded decode_jpeg(Bytes data);
Decoded decode_gif(Bytes data);
Decoded decode_webp(Bytes data);
Decoded decode_tiff(Bytes data);
Decoded decode_dds(Bytes data);
Decoded decode_bmp(Bytes data);
Decoded decode_ico(Bytes data);
Decoded decode_hdr(Bytes data);
Decoded decode_exr(Bytes data);
Decoded decode_qoi(Bytes data);
Decoded decode_pnm(Bytes data);
Decoded decode_farbfeld(Bytes data);

// A BMP bitmap without its file header, as ICO files embed it: the header's height
// counts the colour rows and the transparency mask rows together.
Decoded decode_ico_bitmap(Bytes data);

// Text copied from a file into an error message (a header key, a format name): printable
// ASCII stays and every other byte becomes '?', so that neither foreign bytes nor line
// breaks reach the display text.
std::string printable_file_text(std::string_view raw);

// Checks a decoder's output size against the decoded-size limit and, when it fits,
// returns a zeroed image of that size.
Result<Image, ImageLoadError> allocate_image(ImageFormat format, std::uint64_t width, std::uint64_t height,
                                             PixelLayout layout);

inline bool starts_with(Bytes data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// One colour channel packed into a pixel word under a bit mask (BMP and DDS bit
// fields), scaled to 8 bits.
struct MaskChannel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint64_t max = 0;

  explicit MaskChannel(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = static_cast<unsigned>(std::countr_zero(m));
    max = (std::uint64_t{1} << std::countr_one(m >> shift)) - 1;
  }
  std::uint8_t extract(std::uint32_t v) const {
    if (max == 0) return 0;
    const std::uint64_t x = ((v & mask) >> shift) & max;
    return static_cast<std::uint8_t>((x * 255 + max / 2) / max);
  }
};

// Stores a sample in host order into a 16-bit image's byte buffer.
inline void put_u16(std::uint8_t* dst, std::uint16_t v) { std::memcpy(dst, &v, 2); }
inline void put_f32(std::uint8_t* dst, float v) { std::memcpy(dst, &v, 4); }

}  // namespace solvane::protocol::image_formats
