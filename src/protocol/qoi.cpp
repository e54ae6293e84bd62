/*
 * Encodes 8-bit RGB and RGBA images as QOI and decodes QOI back, checking the whole header before
 * any pixel buffer is allocated. The encoder makes one pass over the pixels, keeping the previous
 * pixel, a 64-slot table of seen pixels and a pending run. Each pixel becomes a run, a table hit,
 * or the shortest chunk that emit_pixel picks. The decoder rebuilds the same previous pixel and
 * table from the chunks, so both sides must start from the same values and hash pixels the same
 * way.
 */
#include "protocol/qoi.hpp"

#include <array>
#include <cstring>

namespace solvane::protocol {
namespace {

// The 2-bit tags sit in the top two bits of a byte. The two 8-bit tags use byte values that a run
// chunk never produces, because runs stop at kMaxRun.
constexpr std::uint8_t kOpIndex = 0x00;
constexpr std::uint8_t kOpDiff = 0x40;
constexpr std::uint8_t kOpLuma = 0x80;
constexpr std::uint8_t kOpRun = 0xC0;
constexpr std::uint8_t kOpRgb = 0xFE;
constexpr std::uint8_t kOpRgba = 0xFF;
constexpr std::uint8_t kMask2 = 0xC0;
constexpr std::array<std::uint8_t, 8> kEndMarker{0, 0, 0, 0, 0, 0, 0, 1};
// A run chunk stores its length minus one in six bits. Stored values 62 and 63 would be the RGB
// and RGBA tag bytes, so a run holds at most 62 pixels.
constexpr int kMaxRun = 62;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// Slot of a pixel in the table of seen pixels. Encoder and decoder must use the same hash, or
// index chunks name the wrong pixel.
unsigned index_of(const Rgba& p) { return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) % 64u; }

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get_u32_be(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Chooses the shortest chunk for a pixel that differs from the previous one and is not
// in the index.
void emit_pixel(std::vector<std::uint8_t>& out, const Rgba& px, const Rgba& prev) {
  // Only the RGBA chunk can carry a change of alpha; the difference chunks below keep the previous
  // alpha.
  if (px.a != prev.a) {
    out.insert(out.end(), {kOpRgba, px.r, px.g, px.b, px.a});
    return;
  }
  // Differences wrap modulo 256, so red going from 255 to 0 counts as +1 and still fits the
  // one-byte chunk; the decoder wraps the same way.
  const auto dr = static_cast<std::int8_t>(px.r - prev.r);
  const auto dg = static_cast<std::int8_t>(px.g - prev.g);
  const auto db = static_cast<std::int8_t>(px.b - prev.b);
  const int dr_dg = dr - dg;
  const int db_dg = db - dg;
  // Example: dr=1, dg=0, db=-1 gives the single byte 0x40|3<<4|2<<2|1 = 0x79.
  if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
    out.push_back(static_cast<std::uint8_t>(kOpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
  } else if (dg >= -32 && dg <= 31 && dr_dg >= -8 && dr_dg <= 7 && db_dg >= -8 && db_dg <= 7) {
    out.push_back(static_cast<std::uint8_t>(kOpLuma | (dg + 32)));
    out.push_back(static_cast<std::uint8_t>((dr_dg + 8) << 4 | (db_dg + 8)));
  } else {
    out.insert(out.end(), {kOpRgb, px.r, px.g, px.b});
  }
}

struct Header {
  std::uint32_t width;
  std::uint32_t height;
  unsigned channels;
};

Result<Header, std::string> read_header(std::span<const std::uint8_t> bytes) {
  // The later checks read bytes 4 to 13, so the length check comes first. qoi_decode also relies
  // on it when it subtracts the header size.
  if (bytes.size() < kQoiHeaderSize) return Err{std::string("QOI data is shorter than its header")};
  if (std::memcmp(bytes.data(), "qoif", 4) != 0) return Err{std::string("invalid QOI signature")};
  Header h{get_u32_be(bytes.data() + 4), get_u32_be(bytes.data() + 8), bytes[12]};
  const unsigned colorspace = bytes[13];
  if (h.width == 0 || h.height == 0) return Err{std::string("QOI image has zero width or height")};
  if (h.channels != 3 && h.channels != 4) return Err{"invalid QOI channel count " + std::to_string(h.channels)};
  if (colorspace > 1) return Err{"invalid QOI colorspace " + std::to_string(colorspace)};
  // The product is widened to 64 bits so two 32-bit dimensions cannot overflow before the
  // comparison.
  if (std::uint64_t{h.width} * h.height > kQoiMaxPixels)
    return Err{std::string("QOI image has more than 400000000 pixels")};
  if (!within_decoded_limit(h.width, h.height, h.channels)) return Err{std::string("Memory limit exceeded")};
  return h;
}

}  // namespace

std::optional<std::string> qoi_unencodable_reason(const Image& image) {
  if (image.layout != PixelLayout::Rgb8 && image.layout != PixelLayout::Rgba8)
    return "QOI holds only 8-bit RGB and RGBA images, not " + std::string(layout_name(image.layout));
  if (image.pixel_count() == 0) return "QOI cannot hold an image without pixels";
  if (image.pixel_count() > kQoiMaxPixels) return "image is too large for QOI (more than 400000000 pixels)";
  // The buffer length is checked last. Without it, qoi_encode would read past the pixel buffer.
  if (image.pixels.size() != image.pixel_count() * bytes_per_pixel(image.layout))
    return "image pixel buffer does not match its size";
  return std::nullopt;
}

Result<std::vector<std::uint8_t>, std::string> qoi_encode(const Image& image) {
  if (auto why = qoi_unencodable_reason(image)) return Err{std::move(*why)};
  const unsigned channels = image.layout == PixelLayout::Rgba8 ? 4 : 3;
  const std::uint64_t pixels = image.pixel_count();

  std::vector<std::uint8_t> out;
  // At worst a pixel costs one tag byte plus all its channels, so this reservation covers any
  // image.
  out.reserve(kQoiHeaderSize + pixels * (channels + 1) + kEndMarker.size());
  out.insert(out.end(), {'q', 'o', 'i', 'f'});
  put_u32_be(out, image.width);
  put_u32_be(out, image.height);
  out.push_back(static_cast<std::uint8_t>(channels));
  out.push_back(0);  // sRGB with linear alpha; the receiver does not look at it

  std::array<Rgba, 64> index{};
  // RGB pixels also get alpha 255, the same as this starting value, so an RGB image never needs
  // the RGBA chunk.
  Rgba prev{0, 0, 0, 255};
  int run = 0;
  const std::uint8_t* src = image.pixels.data();
  for (std::uint64_t i = 0; i < pixels; ++i, src += channels) {
    const Rgba px{src[0], src[1], src[2], channels == 4 ? src[3] : std::uint8_t{255}};
    if (px == prev) {
      // Example: 100 equal pixels give one run of 62 and one of 38, stored as 61 and 37.
      if (++run == kMaxRun || i + 1 == pixels) {
        out.push_back(static_cast<std::uint8_t>(kOpRun | (run - 1)));
        run = 0;
      }
      continue;
    }
    // A pending run is written before this pixel's chunk, so the decoder gets the chunks in image
    // order.
    if (run > 0) {
      out.push_back(static_cast<std::uint8_t>(kOpRun | (run - 1)));
      run = 0;
    }
    const unsigned slot = index_of(px);
    // A miss overwrites the slot; the decoder stores each decoded pixel in the same way.
    if (index[slot] == px) {
      out.push_back(static_cast<std::uint8_t>(kOpIndex | slot));
    } else {
      index[slot] = px;
      emit_pixel(out, px, prev);
    }
    prev = px;
  }
  out.insert(out.end(), kEndMarker.begin(), kEndMarker.end());
  return out;
}

Result<Image, std::string> qoi_decode(std::span<const std::uint8_t> bytes) {
  auto header = read_header(bytes);
  if (!header) return Err{std::move(header).error()};
  const Header h = *header;
  const std::string truncated = "QOI data ends before the last pixel";
  // No chunk covers more pixels than a full run, so bytes that could not cover the image
  // even as runs are truncated data: said before the pixel buffer is allocated, lest a
  // header of a few bytes cost hundreds of megabytes.
  if (std::uint64_t{h.width} * h.height > (bytes.size() - kQoiHeaderSize) * std::uint64_t{kMaxRun})
    return Err{truncated};
  Image image = Image::blank(h.width, h.height, h.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  std::array<Rgba, 64> index{};
  Rgba px{0, 0, 0, 255};
  std::size_t pos = kQoiHeaderSize;
  const std::size_t end = bytes.size();
  unsigned run = 0;
  std::uint8_t* dst = image.pixels.data();
  const std::uint64_t pixels = image.pixel_count();
  for (std::uint64_t i = 0; i < pixels; ++i, dst += h.channels) {
    // run counts the pixels still owed by the last run chunk. Each of them repeats px without
    // reading input.
    if (run > 0) {
      --run;
    } else {
      if (pos >= end) return Err{truncated};
      const std::uint8_t op = bytes[pos++];
      // The 8-bit tags are tested first because their top two bits match the run tag.
      if (op == kOpRgb) {
        if (end - pos < 3) return Err{truncated};
        px.r = bytes[pos];
        px.g = bytes[pos + 1];
        px.b = bytes[pos + 2];
        pos += 3;
      } else if (op == kOpRgba) {
        if (end - pos < 4) return Err{truncated};
        px = {bytes[pos], bytes[pos + 1], bytes[pos + 2], bytes[pos + 3]};
        pos += 4;
      } else if ((op & kMask2) == kOpIndex) {
        // With the top two bits zero, op is itself the slot, below 64.
        px = index[op];
      } else if ((op & kMask2) == kOpDiff) {
        px.r = static_cast<std::uint8_t>(px.r + ((op >> 4) & 3) - 2);
        px.g = static_cast<std::uint8_t>(px.g + ((op >> 2) & 3) - 2);
        px.b = static_cast<std::uint8_t>(px.b + (op & 3) - 2);
      } else if ((op & kMask2) == kOpLuma) {
        if (pos >= end) return Err{truncated};
        const std::uint8_t next = bytes[pos++];
        const int dg = (op & 0x3F) - 32;
        px.r = static_cast<std::uint8_t>(px.r + dg - 8 + ((next >> 4) & 0x0F));
        px.g = static_cast<std::uint8_t>(px.g + dg);
        px.b = static_cast<std::uint8_t>(px.b + dg - 8 + (next & 0x0F));
      } else {
        // The stored length minus one is exactly the number of pixels left once this pixel, which
        // the run chunk covers, is written.
        run = op & 0x3F;
      }
      index[index_of(px)] = px;
    }
    dst[0] = px.r;
    dst[1] = px.g;
    dst[2] = px.b;
    if (h.channels == 4) dst[3] = px.a;
  }
  if (run > 0) return Err{std::string("QOI run continues past the last pixel")};
  // Only the eight bytes right after the last chunk are compared; any bytes after the marker are
  // not examined.
  if (end - pos < kEndMarker.size() || std::memcmp(bytes.data() + pos, kEndMarker.data(), kEndMarker.size()) != 0)
    return Err{std::string("QOI data lacks its end marker")};
  return image;
}

}  // namespace solvane::protocol
