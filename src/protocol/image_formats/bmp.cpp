// BMP (Windows and OS/2 bitmaps) and the ICO container, whose entries hold either a
// PNG file or a BMP bitmap without its file header followed by a 1-bit transparency
// mask. Handles palettes (1, 4, 8 bits), 16/24/32-bit pixels with or without bit
// masks, and RLE4/RLE8 compression. BMP gives 8-bit RGB, or RGBA when the file
// carries an alpha mask; ICO bitmaps always give RGBA.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {
namespace {

// These are the compression codes read_dib accepts; it refuses any other as an unsupported
// feature.
enum Compression : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6 };

ImageLoadError bmp_error(std::string_view message) { return ImageLoadError::decoding(ImageFormat::Bmp, message); }

struct Dib {
  std::uint32_t header_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // rows of the colour bitmap (for ICO, half the header's)
  bool top_down = false;
  std::uint16_t bpp = 0;
  std::uint32_t compression = kRgb;
  // A zero alpha mask means no alpha: decode_bmp then picks RGB, and 16- and 32-bit pixels get
  // 255.
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  std::vector<std::array<std::uint8_t, 3>> palette;  // RGB
  std::size_t end = 0;  // first byte after header, masks and palette
};

bool read_masks(Bytes data, std::size_t pos, unsigned count, Dib& dib) {
  // This compares the remaining length instead of adding to pos, so the sum cannot wrap.
  if (data.size() < pos || data.size() - pos < 4u * count) return false;
  for (unsigned i = 0; i < count; ++i) dib.masks[i] = le32(data.data() + pos + 4 * i);
  return true;
}

// These are the masks for files that give none: 16-bit pixels as 5-5-5, and 32-bit as 8-8-8 with
// the top byte unused. Bitfield masks read later overwrite them. A 16-bit 0x7FFF reads 31 per
// channel, which scales to 255.
void default_masks(Dib& dib) {
  if (dib.bpp == 16) {
    dib.masks[0] = 0x7C00, dib.masks[1] = 0x03E0, dib.masks[2] = 0x001F, dib.masks[3] = 0;
  } else if (dib.bpp == 32) {
    dib.masks[0] = 0xFF0000, dib.masks[1] = 0xFF00, dib.masks[2] = 0xFF, dib.masks[3] = 0;
  }
}

bool valid_depth(const Dib& dib) {
  switch (dib.compression) {
    case kRgb: return dib.bpp == 1 || dib.bpp == 4 || dib.bpp == 8 || dib.bpp == 16 || dib.bpp == 24 || dib.bpp == 32;
    case kRle8: return dib.bpp == 8;
    case kRle4: return dib.bpp == 4;
    // Only codes 3 and 6 reach here, since read_dib has already refused the others; bit fields
    // need 16 or 32 bits.
    default: return dib.bpp == 16 || dib.bpp == 32;
  }
}

Result<Dib, ImageLoadError> read_palette(Bytes data, Dib dib, std::uint32_t colors_used) {
  const bool core = dib.header_size == 12;
  std::size_t count = 0;
  // Only depths up to 8 have a palette. A zero colours-used count means 2^bpp, so an 8-bit file
  // that declares none reads 256 entries.
  if (dib.bpp <= 8) count = colors_used ? colors_used : (std::size_t{1} << dib.bpp);
  if (count > 256) return Err{bmp_error("palette has more than 256 colours")};
  // Core headers store 3-byte BGR entries and the others 4 bytes; the loop swaps each entry to
  // RGB.
  const std::size_t entry = core ? 3 : 4;
  if (data.size() < dib.end || data.size() - dib.end < count * entry) return Err{bmp_error("palette is truncated")};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = data.data() + dib.end + i * entry;
    dib.palette.push_back({p[2], p[1], p[0]});
  }
  dib.end += count * entry;
  return dib;
}

// Reads the bitmap header at `pos`; `ico` halves the height (colour rows plus mask rows).
Result<Dib, ImageLoadError> read_dib(Bytes data, std::size_t pos, bool ico) {
  Dib dib;
  if (data.size() < pos + 4) return Err{bmp_error("bitmap header is truncated")};
  dib.header_size = le32(data.data() + pos);
  const std::uint32_t h = dib.header_size;
  // These are the known header versions, by size; the size decides which of the fields below
  // exist.
  if (h != 12 && h != 16 && h != 40 && h != 52 && h != 56 && h != 64 && h != 108 && h != 124)
    return Err{bmp_error("unknown bitmap header size " + std::to_string(h))};
  if (data.size() - pos < h) return Err{bmp_error("bitmap header is truncated")};
  const std::uint8_t* p = data.data() + pos;
  std::int64_t width, height;
  std::uint32_t colors_used = 0;
  if (h == 12) {
    // Core headers hold unsigned 16-bit sizes, so they are never top-down.
    width = le16(p + 4), height = le16(p + 6), dib.bpp = le16(p + 10);
  } else {
    // Later headers hold signed 32-bit sizes; a negative height means the rows are stored
    // top-down.
    width = static_cast<std::int32_t>(le32(p + 4)), height = static_cast<std::int32_t>(le32(p + 8));
    dib.bpp = le16(p + 14);
    // A 16-byte header lacks the compression and colour-count fields, which keep their defaults.
    if (h >= 20) dib.compression = le32(p + 16);
    if (h >= 36) colors_used = le32(p + 32);
  }
  dib.end = pos + h;
  if (dib.compression != kRgb && dib.compression != kRle8 && dib.compression != kRle4 &&
      dib.compression != kBitfields && dib.compression != kAlphaBitfields)
    return Err{ImageLoadError::unsupported_feature(ImageFormat::Bmp, "compression " + std::to_string(dib.compression))};
  if (!valid_depth(dib)) return Err{bmp_error("invalid bits per pixel " + std::to_string(dib.bpp))};
  default_masks(dib);
  if (dib.compression == kBitfields || dib.compression == kAlphaBitfields) {
    const unsigned count = dib.compression == kAlphaBitfields ? 4 : 3;
    // Headers of 52 bytes or more hold the masks at offset 40, and those of 56 and up include
    // alpha. Shorter headers are followed by 3 or 4 mask words, which end steps over.
    if (h >= 52) {
      if (!read_masks(data, pos + 40, h >= 56 ? 4 : 3, dib)) return Err{bmp_error("bit masks are truncated")};
    } else {
      if (!read_masks(data, dib.end, count, dib)) return Err{bmp_error("bit masks are truncated")};
      dib.end += 4u * count;
    }
  }
  // In a 32-bit uncompressed ICO bitmap the top byte of each pixel is alpha.
  if (ico && dib.bpp == 32 && dib.compression == kRgb) dib.masks[3] = 0xFF000000u;
  dib.top_down = height < 0;
  if (height < 0) height = -height;
  // The height is halved after the sign is dropped: a header height of -64 gives 32 top-down
  // colour rows, and a height of 1 halves to 0, which is refused below.
  if (ico) height /= 2;
  if (width <= 0 || height <= 0 || width > 0xFFFFFFFF || height > 0xFFFFFFFF)
    return Err{bmp_error("invalid image size")};
  dib.width = static_cast<std::uint32_t>(width);
  dib.height = static_cast<std::uint32_t>(height);
  // decode_run_length always fills rows bottom-up, so it cannot honour a top-down bitmap.
  if (dib.top_down && (dib.compression == kRle4 || dib.compression == kRle8))
    return Err{bmp_error("run-length encoded bitmaps cannot be top-down")};
  return read_palette(data, std::move(dib), colors_used);
}

// Stores one pixel in the image's layout, writing alpha only when there are four channels. It does
// no bounds check, so callers keep x and y inside the image.
class PixelWriter {
 public:
  explicit PixelWriter(Image& image) : image_(image), channels_(channel_count(image.layout)) {}
  void put(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    std::uint8_t* px = image_.pixels.data() + (std::size_t{y} * image_.width + x) * channels_;
    px[0] = r, px[1] = g, px[2] = b;
    if (channels_ == 4) px[3] = a;
  }
  // An index past the palette gives black, not an error: with 10 colours, index 12 writes (0, 0,
  // 0).
  void put_index(const Dib& dib, std::uint32_t x, std::uint32_t y, unsigned index) {
    if (index < dib.palette.size()) {
      const auto& c = dib.palette[index];
      put(x, y, c[0], c[1], c[2]);
    } else {
      put(x, y, 0, 0, 0);
    }
  }

 private:
  Image& image_;
  unsigned channels_;
};

// Rows are padded to whole 32-bit words: width 5 at 24 bits is 120 bits, rounded to 128, which is
// 16 bytes.
std::uint64_t row_stride(std::uint64_t width, unsigned bpp) { return (width * bpp + 31) / 32 * 4; }

bool decode_uncompressed(Bytes data, std::size_t pos, const Dib& dib, Image& image) {
  const std::uint64_t stride = row_stride(dib.width, dib.bpp);
  // Dividing instead of multiplying cannot overflow. The stride is never zero, since width and
  // depth are positive.
  if (pos > data.size() || (data.size() - pos) / stride < dib.height) return false;
  const MaskChannel r(dib.masks[0]), g(dib.masks[1]), b(dib.masks[2]), a(dib.masks[3]);
  PixelWriter out(image);
  for (std::uint32_t row = 0; row < dib.height; ++row) {
    const std::uint8_t* src = data.data() + pos + row * stride;
    const std::uint32_t y = dib.top_down ? row : dib.height - 1 - row;
    for (std::uint32_t x = 0; x < dib.width; ++x) {
      switch (dib.bpp) {
        case 1:
        case 4:
        case 8: {
          const std::uint64_t bit = std::uint64_t{x} * dib.bpp;
          // Indices fill each byte from its top bits: at 4 bits, x = 3 starts at bit 12, which is
          // byte 1 with shift 8 - 4 - 4 = 0.
          const unsigned index = (src[bit / 8] >> (8 - dib.bpp - bit % 8)) & ((1u << dib.bpp) - 1);
          out.put_index(dib, x, y, index);
          break;
        }
        case 24: {
          const std::uint8_t* bgr = src + std::size_t{x} * 3;
          out.put(x, y, bgr[2], bgr[1], bgr[0]);
          break;
        }
        default: {
          const std::uint32_t v = dib.bpp == 16 ? le16(src + std::size_t{x} * 2) : le32(src + std::size_t{x} * 4);
          out.put(x, y, r.extract(v), g.extract(v), b.extract(v), dib.masks[3] ? a.extract(v) : 255);
        }
      }
    }
  }
  return true;
}

// RLE8 and RLE4: runs of one index (two alternating ones for RLE4), literal stretches,
// end-of-line, end-of-bitmap and position jumps. Pixels the data skips stay black.
bool decode_run_length(Bytes data, std::size_t pos, const Dib& dib, Image& image) {
  PixelWriter out(image);
  const bool rle4 = dib.compression == kRle4;
  // The counters are 64-bit, so runs and jumps past the edges cannot wrap. put drops positions
  // outside the image but still advances x.
  std::uint64_t x = 0, row = 0;
  auto put = [&](unsigned index) {
    if (x < dib.width && row < dib.height) out.put_index(dib, static_cast<std::uint32_t>(x), dib.height - 1 - static_cast<std::uint32_t>(row), index);
    ++x;
  };
  while (row < dib.height) {
    if (pos > data.size() || data.size() - pos < 2) return false;
    // Each command is two bytes: a nonzero count repeats value, and a zero count makes value an
    // escape code.
    const unsigned count = data[pos], value = data[pos + 1];
    pos += 2;
    if (count > 0) {
      // RLE4 runs alternate the high and low nibble: count 5 with 0x12 gives 1, 2, 1, 2, 1.
      for (unsigned i = 0; i < count; ++i) put(rle4 ? (i % 2 ? value & 0x0F : value >> 4) : value);
    } else if (value == 0) {
      x = 0, ++row;
    } else if (value == 1) {
      // This is the end of the bitmap: any rows not reached stay zero, as allocate_image left
      // them.
      return true;
    } else if (value == 2) {
      if (data.size() - pos < 2) return false;
      x += data[pos], row += data[pos + 1];
      pos += 2;
    } else {
      const std::size_t bytes = rle4 ? (value + 1) / 2 : value;
      // Literal stretches take an even number of bytes: 5 RLE4 indices use 3 bytes plus 1 byte of
      // padding.
      const std::size_t padded = (bytes + 1) & ~std::size_t{1};
      if (data.size() - pos < padded) return false;
      for (unsigned i = 0; i < value; ++i) {
        const std::uint8_t byte = data[pos + (rle4 ? i / 2 : i)];
        put(rle4 ? (i % 2 ? byte & 0x0F : byte >> 4) : byte);
      }
      pos += padded;
    }
  }
  // Running out of rows without an end-of-bitmap code still counts as success.
  return true;
}

Decoded decode_dib_pixels(Bytes data, std::size_t pixel_pos, const Dib& dib, PixelLayout layout) {
  auto image = allocate_image(ImageFormat::Bmp, dib.width, dib.height, layout);
  if (!image) return image;
  const bool rle = dib.compression == kRle4 || dib.compression == kRle8;
  const bool ok = rle ? decode_run_length(data, pixel_pos, dib, *image) : decode_uncompressed(data, pixel_pos, dib, *image);
  if (!ok) return Err{bmp_error("pixel data is truncated or invalid")};
  return image;
}

// Applies the 1-bit mask that follows an ICO bitmap's colour rows (1 = transparent).
// 32-bit bitmaps carry their own alpha and use the mask only when all of it is zero.
bool apply_ico_mask(Bytes data, std::size_t pos, const Dib& dib, Image& image) {
  bool any_alpha = false;
  // Any nonzero alpha byte keeps the bitmap's own alpha and skips the mask.
  if (dib.bpp == 32)
    for (std::size_t i = 3; i < image.pixels.size() && !any_alpha; i += 4) any_alpha = image.pixels[i] != 0;
  if (any_alpha) return true;
  // The mask has one bit per pixel, with rows padded to 4 bytes: width 16 needs 2 bytes, stored in
  // 4.
  const std::uint64_t stride = row_stride(dib.width, 1);
  if (pos > data.size() || (data.size() - pos) / stride < dib.height) return false;
  for (std::uint32_t row = 0; row < dib.height; ++row) {
    const std::uint8_t* src = data.data() + pos + row * stride;
    const std::uint32_t y = dib.top_down ? row : dib.height - 1 - row;
    for (std::uint32_t x = 0; x < dib.width; ++x) {
      const bool transparent = src[x / 8] >> (7 - x % 8) & 1;
      image.pixels[(std::size_t{y} * dib.width + x) * 4 + 3] = transparent ? 0 : 255;
    }
  }
  return true;
}

}  // namespace

Decoded decode_bmp(Bytes data) {
  // This is the 14-byte file header. Its bytes 10 to 13 give the pixel offset, which the pixel
  // decoders bound-check.
  constexpr std::size_t kFileHeader = 14;
  if (data.size() < kFileHeader) return Err{bmp_error("file header is truncated")};
  auto dib = read_dib(data, kFileHeader, false);
  if (!dib) return Err{std::move(dib).error()};
  const bool alpha = dib->masks[3] != 0 && (dib->compression == kBitfields || dib->compression == kAlphaBitfields);
  return decode_dib_pixels(data, le32(data.data() + 10), *dib, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
}

Decoded decode_ico_bitmap(Bytes data) {
  auto dib = read_dib(data, 0, true);
  if (!dib) return Err{std::move(dib).error()};
  // ICO bitmaps have no pixel offset: the rows start right after the header, masks and palette,
  // and the output is RGBA.
  auto image = decode_dib_pixels(data, dib->end, *dib, PixelLayout::Rgba8);
  if (!image) return image;
  // Run-length bitmaps skip the mask, since the stride formula cannot give its position; their
  // alpha stays 255.
  if (dib->compression == kRle4 || dib->compression == kRle8) return image;
  // The mask follows the colour rows, which take stride times height bytes.
  const std::size_t mask_pos = dib->end + row_stride(dib->width, dib->bpp) * dib->height;
  if (!apply_ico_mask(data, mask_pos, *dib, *image)) return Err{bmp_error("transparency mask is truncated")};
  return image;
}

}  // namespace solvane::protocol::image_formats
