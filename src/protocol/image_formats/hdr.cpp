// Radiance HDR (RGBE): header lines up to a blank line, a "-Y <height> +X <width>"
// resolution line, then scanlines either flat, with the old repeat markers, or in the
// per-channel run-length form. Pixels become 32-bit float RGB.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {
namespace {

ImageLoadError hdr_error(std::string_view message) { return ImageLoadError::decoding(ImageFormat::Hdr, message); }

class LineReader {
 public:
  explicit LineReader(Bytes data) : data_(data) {}
  // The next line without its line break; false at the end of the data.
  bool line(std::string& out) {
    if (pos_ >= data_.size()) return false;
    out.clear();
    while (pos_ < data_.size() && data_[pos_] != '\n') {
      if (out.size() > 4096) return false;
      out.push_back(static_cast<char>(data_[pos_++]));
    }
    if (pos_ >= data_.size()) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

bool parse_resolution(const std::string& line, std::uint32_t& width, std::uint32_t& height) {
  unsigned long long h = 0, w = 0;
  char tail = 0;
  if (std::sscanf(line.c_str(), "-Y %llu +X %llu%c", &h, &w, &tail) != 2) return false;
  if (h > 0xFFFFFFFFull || w > 0xFFFFFFFFull) return false;
  width = static_cast<std::uint32_t>(w);
  height = static_cast<std::uint32_t>(h);
  return true;
}

class ScanlineReader {
 public:
  ScanlineReader(Bytes data, std::size_t pos) : data_(data), pos_(pos) {}

  // One scanline of `width` RGBE quadruples into `line`.
  bool read(std::vector<std::uint8_t>& line, std::uint32_t width) {
    if (width >= 8 && width < 0x8000 && remaining() >= 4 && data_[pos_] == 2 && data_[pos_ + 1] == 2 &&
        !(data_[pos_ + 2] & 0x80)) {
      if ((std::uint32_t{data_[pos_ + 2]} << 8 | data_[pos_ + 3]) != width) return false;
      pos_ += 4;
      return read_run_length(line, width);
    }
    return read_flat(line, width);
  }

 private:
  std::size_t remaining() const { return data_.size() - pos_; }

  // Each of the four channels in turn, as runs (count > 128) and literal stretches.
  bool read_run_length(std::vector<std::uint8_t>& line, std::uint32_t width) {
    for (unsigned c = 0; c < 4; ++c) {
      for (std::uint32_t x = 0; x < width;) {
        if (remaining() < 1) return false;
        unsigned count = data_[pos_++];
        const bool run = count > 128;
        if (run) count -= 128;
        if (count == 0 || count > width - x || remaining() < (run ? 1u : count)) return false;
        for (unsigned k = 0; k < count; ++k, ++x) line[x * 4 + c] = data_[run ? pos_ : pos_ + k];
        pos_ += run ? 1 : count;
      }
    }
    return true;
  }

  // Plain quadruples, where (1, 1, 1, n) repeats the previous pixel (n shifted by 8
  // more bits for each repeat marker in a row).
  bool read_flat(std::vector<std::uint8_t>& line, std::uint32_t width) {
    unsigned shift = 0;
    for (std::uint32_t x = 0; x < width;) {
      if (remaining() < 4) return false;
      const std::uint8_t* q = data_.data() + pos_;
      pos_ += 4;
      if (q[0] == 1 && q[1] == 1 && q[2] == 1) {
        if (x == 0 || shift > 24) return false;
        const std::uint64_t count = std::uint64_t{q[3]} << shift;
        if (count > width - x) return false;
        for (std::uint64_t k = 0; k < count; ++k, ++x) std::memcpy(&line[x * 4], &line[(x - 1) * 4], 4);
        shift += 8;
      } else {
        std::memcpy(&line[x * 4], q, 4);
        ++x;
        shift = 0;
      }
    }
    return true;
  }

  Bytes data_;
  std::size_t pos_;
};

void rgbe_to_float(const std::uint8_t* rgbe, std::uint8_t* out) {
  const float scale = rgbe[3] == 0 ? 0.0f : std::ldexp(1.0f, int{rgbe[3]} - (128 + 8));
  for (int c = 0; c < 3; ++c) put_f32(out + 4 * c, rgbe[c] * scale);
}

}  // namespace

Decoded decode_hdr(Bytes data) {
  LineReader lines(data);
  std::string line;
  if (!lines.line(line)) return Err{hdr_error("header is truncated")};
  for (;;) {
    if (!lines.line(line)) return Err{hdr_error("header is truncated")};
    if (line.empty()) break;
    if (line.rfind("FORMAT=", 0) == 0 && line != "FORMAT=32-bit_rle_rgbe")
      return Err{ImageLoadError::unsupported_feature(ImageFormat::Hdr, printable_file_text(line.substr(7)))};
  }
  std::uint32_t width = 0, height = 0;
  if (!lines.line(line) || !parse_resolution(line, width, height))
    return Err{hdr_error("missing or unsupported resolution line")};
  auto image = allocate_image(ImageFormat::Hdr, width, height, PixelLayout::Rgb32F);
  if (!image) return image;
  ScanlineReader scanlines(data, lines.pos());
  std::vector<std::uint8_t> rgbe(std::size_t{width} * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (!scanlines.read(rgbe, width)) return Err{hdr_error("scanline data is truncated or invalid")};
    std::uint8_t* row = image->pixels.data() + std::size_t{y} * image->row_bytes();
    for (std::uint32_t x = 0; x < width; ++x) rgbe_to_float(&rgbe[x * 4], row + x * 12);
  }
  return image;
}

}  // namespace solvane::protocol::image_formats
