/*
 * Implements the pixel-layout helpers and the encoding of SharedImage. The layout helpers map each
 * PixelLayout to its channel count, sample width and name, and Image::blank uses them to size a
 * zeroed buffer. An unset SharedImage reads as an empty 0 x 0 image. Every wire form goes through
 * QOI: the binary form writes a varint length and then the encoded bytes, the JSON form writes the
 * same bytes as an array of numbers, and reading decodes them into a new shared Image.
 */
#include "protocol/image.hpp"

#include "codec/binary.hpp"
#include "codec/debug_text.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"
#include "protocol/qoi.hpp"

namespace solvane::protocol {

unsigned channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Gray8:
    case PixelLayout::Gray16: return 1;
    case PixelLayout::GrayAlpha8:
    case PixelLayout::GrayAlpha16: return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgb32F: return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
    case PixelLayout::Rgba32F: return 4;
  }
  // Reached only for a value outside the listed enumerators; it then falls back to four channels.
  return 4;
}

unsigned bytes_per_sample(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Gray8:
    case PixelLayout::GrayAlpha8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8: return 1;
    case PixelLayout::Gray16:
    case PixelLayout::GrayAlpha16:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16: return 2;
    case PixelLayout::Rgb32F:
    case PixelLayout::Rgba32F: return 4;
  }
  return 1;
}

// The layouts with alpha are exactly those with 2 or 4 channels, so an even count means alpha:
// GrayAlpha8 has 2 and passes, Rgb32F has 3 and fails.
bool has_alpha(PixelLayout layout) { return channel_count(layout) % 2 == 0; }

std::string_view layout_name(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Gray8: return "8-bit gray";
    case PixelLayout::GrayAlpha8: return "8-bit gray with alpha";
    case PixelLayout::Rgb8: return "8-bit RGB";
    case PixelLayout::Rgba8: return "8-bit RGBA";
    case PixelLayout::Gray16: return "16-bit gray";
    case PixelLayout::GrayAlpha16: return "16-bit gray with alpha";
    case PixelLayout::Rgb16: return "16-bit RGB";
    case PixelLayout::Rgba16: return "16-bit RGBA";
    case PixelLayout::Rgb32F: return "32-bit float RGB";
    case PixelLayout::Rgba32F: return "32-bit float RGBA";
  }
  return "unknown layout";
}

Image Image::blank(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  Image image{width, height, layout, {}};
  // The size is computed in 64 bits before narrowing. For example, a 3 x 2 Rgb16 image is 6 pixels
  // of 6 bytes each, which gives 36 bytes.
  image.pixels.resize(static_cast<std::size_t>(image.pixel_count() * bytes_per_pixel(layout)));
  return image;
}

const Image& SharedImage::image() const {
  // A function-local static is built once and shared by every empty handle, so the returned
  // reference stays valid after the call.
  static const Image kEmpty{};
  return image_ ? *image_ : kEmpty;
}

void SharedImage::write_binary(codec::BinaryWriter& w, const SharedImage& image) {
  auto qoi = qoi_encode(image.image());
  // On failure the writer records the error and not even the length prefix is written, so no
  // partial field is left behind.
  if (!qoi) {
    w.fail(std::move(qoi).error());
    return;
  }
  w.varint(qoi->size());
  w.raw(*qoi);
}

bool SharedImage::read_binary(codec::BinaryReader& r, SharedImage& image) {
  std::uint64_t count;
  if (!r.varint64(count)) return false;
  // The 64-bit count is checked against what remains before it is narrowed to size_t, so an
  // oversized length fails as truncation instead of wrapping.
  if (count > r.remaining()) return r.fail(codec::BinaryError::TruncatedInput);
  std::span<const std::uint8_t> bytes;
  if (!r.take(static_cast<std::size_t>(count), bytes)) return false;
  auto decoded = qoi_decode(bytes);
  if (!decoded) return r.fail(codec::BinaryError::InvalidValue);
  image = SharedImage(std::move(decoded).value());
  return true;
}

void SharedImage::write_json(codec::JsonWriter& w, const SharedImage& image) {
  auto qoi = qoi_encode(image.image());
  if (!qoi) {
    w.fail(std::move(qoi).error());
    return;
  }
  // One pass into a text sized for the worst case ("255," per byte), written as a
  // single value rather than number by number.
  std::string text;
  text.reserve(qoi->size() * 4 + 2);
  text.push_back('[');
  char digits[4];
  for (std::size_t i = 0; i < qoi->size(); ++i) {
    if (i > 0) text.push_back(',');
    unsigned v = (*qoi)[i];
    int n = 0;
    // Digits come out least significant first and are appended in reverse. The do-while runs at
    // least once, so a 0 byte still yields "0". For example, 205 is stored as 5,0,2 and appended
    // as 2,0,5.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (n > 0) text.push_back(digits[--n]);
  }
  text.push_back(']');
  w.raw_value(text);
}

bool SharedImage::read_json(codec::JsonReader& r, SharedImage& image) {
  std::vector<std::uint8_t> bytes;
  if (!codec::read_json(r, bytes)) return false;
  auto decoded = qoi_decode(bytes);
  // Unlike read_binary, which reports a generic invalid value, a failure here passes the decoder's
  // own error to the reader.
  if (!decoded) return r.fail(std::move(decoded).error());
  image = SharedImage(std::move(decoded).value());
  return true;
}

void SharedImage::write_debug(codec::DebugWriter& w, const SharedImage&) { w.raw("DynamicImage"); }

}  // namespace solvane::protocol
