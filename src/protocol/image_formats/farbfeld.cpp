// farbfeld: "farbfeld", width and height as big-endian u32, then 16-bit big-endian RGBA.
#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {

Decoded decode_farbfeld(Bytes data) {
  // Magic (8 bytes), then width at offset 8 and height at offset 12, each read big-endian.
  constexpr std::size_t kHeader = 16;
  if (data.size() < kHeader) return Err{ImageLoadError::decoding(ImageFormat::Farbfeld, "header is truncated")};
  auto image = allocate_image(ImageFormat::Farbfeld, be32(data.data() + 8), be32(data.data() + 12), PixelLayout::Rgba16);
  if (!image) return image;
  // Trailing bytes beyond what the allocated buffer needs are ignored; only a shortfall fails.
  if (data.size() - kHeader < image->pixels.size())
    return Err{ImageLoadError::decoding(ImageFormat::Farbfeld, "pixel data is truncated")};
  const std::uint8_t* src = data.data() + kHeader;
  // Steps two bytes at a time: input bytes 0x12 0x34 become the sample 0x1234, stored through
  // put_u16.
  for (std::size_t i = 0; i < image->pixels.size(); i += 2) put_u16(image->pixels.data() + i, be16(src + i));
  return image;
}

}  // namespace solvane::protocol::image_formats
