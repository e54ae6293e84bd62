// DirectDraw Surface: the top mip level of the first surface. Block-compressed DXT1,
// DXT3 and DXT5 give 8-bit RGBA; uncompressed surfaces described by bit masks give
// RGB or RGBA (8-bit luminance gives gray, luminance with alpha gray+alpha). Other
// encodings (the DX10 extension header among them) are refused as unsupported.
#include <array>
#include <string>

#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {
namespace {

constexpr std::size_t kHeaderEnd = 128;  // "DDS " and the 124-byte header
// These are the bits of the pixel-format flags word.
constexpr std::uint32_t kAlphaPixels = 0x1, kFourCc = 0x4, kRgb = 0x40, kLuminance = 0x20000;

ImageLoadError dds_error(std::string_view message) { return ImageLoadError::decoding(ImageFormat::Dds, message); }

// This is the pixel-format block: flags, FourCC and bit count, then the red, green, blue and alpha
// masks.
struct PixelFormat {
  std::uint32_t flags, fourcc, bits;
  std::uint32_t masks[4];
};

using Rgba = std::array<std::uint8_t, 4>;

// Widens 5- and 6-bit fields by repeating their top bits, so 31 becomes 255 and a green of 32
// becomes 130.
Rgba from565(std::uint16_t c) {
  const unsigned r = c >> 11 & 0x1F, g = c >> 5 & 0x3F, b = c & 0x1F;
  return {static_cast<std::uint8_t>(r << 3 | r >> 2), static_cast<std::uint8_t>(g << 2 | g >> 4),
          static_cast<std::uint8_t>(b << 3 | b >> 2), 255};
}

// Takes a weighted mean of the colour channels, truncated and always opaque: weights 2 and 1 over
// 255 and 0 give 170.
Rgba mix(const Rgba& a, const Rgba& b, unsigned wa, unsigned wb) {
  Rgba out{};
  for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((a[c] * wa + b[c] * wb) / (wa + wb));
  out[3] = 255;
  return out;
}

// The 4x4 colour block shared by DXT1/3/5; `three_colour` allows DXT1's transparent mode.
void decode_colour_block(const std::uint8_t* block, bool three_colour, std::array<Rgba, 16>& out) {
  const std::uint16_t c0 = le16(block), c1 = le16(block + 2);
  std::array<Rgba, 4> palette{from565(c0), from565(c1), {}, {}};
  // DXT3 and DXT5 always use four colours. DXT1 does too when c0 > c1; otherwise it has one
  // midpoint and transparent black.
  if (c0 > c1 || !three_colour) {
    palette[2] = mix(palette[0], palette[1], 2, 1);
    palette[3] = mix(palette[0], palette[1], 1, 2);
  } else {
    palette[2] = mix(palette[0], palette[1], 1, 1);
    palette[3] = {0, 0, 0, 0};
  }
  const std::uint32_t indices = le32(block + 4);
  // Each texel has two index bits, with texel 0 in the lowest bits, row by row.
  for (int i = 0; i < 16; ++i) out[i] = palette[indices >> (2 * i) & 3];
}

void decode_explicit_alpha(const std::uint8_t* block, std::array<Rgba, 16>& out) {
  for (int i = 0; i < 16; ++i) {
    // Each texel has four bits, low nibble first; multiplying by 17 scales 15 to 255.
    const unsigned a = block[i / 2] >> (4 * (i % 2)) & 0x0F;
    out[i][3] = static_cast<std::uint8_t>(a * 17);
  }
}

void decode_interpolated_alpha(const std::uint8_t* block, std::array<Rgba, 16>& out) {
  const unsigned a0 = block[0], a1 = block[1];
  std::array<unsigned, 8> alpha{a0, a1};
  // With a0 > a1, six values lie between them; for example, a0 200 and a1 100 give (6*200 + 100)/7
  // = 185 next. Otherwise four values lie between, and the last two entries are fixed at 0 and
  // 255.
  if (a0 > a1) {
    for (unsigned i = 1; i < 7; ++i) alpha[i + 1] = ((7 - i) * a0 + i * a1) / 7;
  } else {
    for (unsigned i = 1; i < 5; ++i) alpha[i + 1] = ((5 - i) * a0 + i * a1) / 5;
    alpha[6] = 0;
    alpha[7] = 255;
  }
  std::uint64_t bits = 0;
  // These are 48 bits of 3-bit indices, read little-endian from the six bytes after the endpoints.
  for (int i = 0; i < 6; ++i) bits |= std::uint64_t{block[2 + i]} << (8 * i);
  for (int i = 0; i < 16; ++i) out[i][3] = static_cast<std::uint8_t>(alpha[bits >> (3 * i) & 7]);
}

Decoded decode_blocks(Bytes data, std::uint32_t width, std::uint32_t height, int variant) {
  auto image = allocate_image(ImageFormat::Dds, width, height, PixelLayout::Rgba8);
  if (!image) return image;
  // Partial blocks count whole: width 5 needs 2 block columns.
  const std::uint64_t bw = (std::uint64_t{width} + 3) / 4, bh = (std::uint64_t{height} + 3) / 4;
  // variant is 1, 3 or 5. DXT1 blocks are 8 bytes of colour, while DXT3 and DXT5 put 8 bytes of
  // alpha before the colour.
  const std::size_t block_size = variant == 1 ? 8 : 16;
  // This divides instead of multiplying, so huge sizes cannot overflow; decode_dds guarantees the
  // 128 header bytes.
  if ((data.size() - kHeaderEnd) / block_size / bw < bh) return Err{dds_error("surface data is truncated")};
  std::array<Rgba, 16> texels{};
  const std::uint8_t* block = data.data() + kHeaderEnd;
  for (std::uint64_t by = 0; by < bh; ++by) {
    for (std::uint64_t bx = 0; bx < bw; ++bx, block += block_size) {
      decode_colour_block(block + (variant == 1 ? 0 : 8), variant == 1, texels);
      if (variant == 3) decode_explicit_alpha(block, texels);
      if (variant == 5) decode_interpolated_alpha(block, texels);
      for (int i = 0; i < 16; ++i) {
        const std::uint64_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
        // Texels of edge blocks that fall outside the image are dropped.
        if (x < width && y < height) std::memcpy(image->pixels.data() + (y * width + x) * 4, texels[i].data(), 4);
      }
    }
  }
  return image;
}

Decoded decode_uncompressed(Bytes data, std::uint32_t width, std::uint32_t height, const PixelFormat& pf) {
  if (pf.bits != 8 && pf.bits != 16 && pf.bits != 24 && pf.bits != 32)
    return Err{ImageLoadError::unsupported_feature(ImageFormat::Dds, std::to_string(pf.bits) + "-bit pixels")};
  const bool luminance = pf.flags & kLuminance;
  // Alpha needs both the flag and a nonzero mask.
  const bool alpha = (pf.flags & kAlphaPixels) && pf.masks[3] != 0;
  const PixelLayout layout = luminance ? (alpha ? PixelLayout::GrayAlpha8 : PixelLayout::Gray8)
                                       : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  auto image = allocate_image(ImageFormat::Dds, width, height, layout);
  if (!image) return image;
  const std::size_t bytes = pf.bits / 8;
  // This uses the same overflow-free form; width is nonzero here.
  if ((data.size() - kHeaderEnd) / bytes / width < height) return Err{dds_error("surface data is truncated")};
  const unsigned channels = channel_count(layout);
  const MaskChannel masks[4] = {MaskChannel(pf.masks[0]), MaskChannel(pf.masks[1]), MaskChannel(pf.masks[2]),
                                MaskChannel(pf.masks[3])};
  const std::uint8_t* src = data.data() + kHeaderEnd;
  for (std::size_t i = 0; i < image->pixel_count(); ++i, src += bytes) {
    std::uint32_t v = 0;
    // The pixel word is little-endian over 1 to 4 bytes.
    for (std::size_t k = 0; k < bytes; ++k) v |= std::uint32_t{src[k]} << (8 * k);
    std::uint8_t* dst = image->pixels.data() + i * channels;
    if (luminance) {
      // Luminance is taken through the first mask field.
      dst[0] = masks[0].extract(v);
    } else {
      for (int c = 0; c < 3; ++c) dst[c] = masks[c].extract(v);
    }
    // Alpha is the last channel: index 1 in gray+alpha, and 3 in RGBA.
    if (alpha) dst[channels - 1] = masks[3].extract(v);
  }
  return image;
}

}  // namespace

Decoded decode_dds(Bytes data) {
  if (data.size() < kHeaderEnd) return Err{dds_error("header is truncated")};
  // Header fields are read relative to byte 4, past the four-byte signature, which is not checked
  // here.
  const std::uint8_t* h = data.data() + 4;
  // The header must declare 124 bytes and its pixel format 32.
  if (le32(h) != 124 || le32(h + 72) != 32) return Err{dds_error("invalid header size")};
  // Height comes before width in the header.
  const std::uint32_t height = le32(h + 8), width = le32(h + 12);
  if (width == 0 || height == 0) return Err{dds_error("image has zero width or height")};
  const PixelFormat pf{le32(h + 76), le32(h + 80), le32(h + 84), {le32(h + 88), le32(h + 92), le32(h + 96), le32(h + 100)}};
  if (pf.flags & kFourCc) {
    // The code lands in an error text when it is none of ours.
    const std::string code = printable_file_text(std::string_view(reinterpret_cast<const char*>(h + 80), 4));
    // Printable ASCII is unchanged, so genuine codes compare equal.
    if (code == "DXT1") return decode_blocks(data, width, height, 1);
    if (code == "DXT3") return decode_blocks(data, width, height, 3);
    if (code == "DXT5") return decode_blocks(data, width, height, 5);
    return Err{ImageLoadError::unsupported_feature(ImageFormat::Dds, "FourCC " + code)};
  }
  // This is reached only without the FourCC flag; either mask flag selects the bit-mask decoder.
  if (pf.flags & (kRgb | kLuminance)) return decode_uncompressed(data, width, height, pf);
  return Err{ImageLoadError::unsupported_feature(ImageFormat::Dds, "pixel format without colour masks")};
}

}  // namespace solvane::protocol::image_formats
