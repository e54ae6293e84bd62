// Netpbm formats: PBM (P1, P4), PGM (P2, P5), PPM (P3, P6) and PAM (P7). Samples keep
// 8 bits when the maximum value fits in a byte and 16 bits otherwise, scaled to the
// full range of that depth; bitmaps become 8-bit gray.
#include <string>
#include <string_view>

#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {
namespace {

ImageLoadError pnm_error(std::string_view message) { return ImageLoadError::decoding(ImageFormat::Pnm, message); }

// Cursor over header text and ASCII samples, starting after the two-byte magic; every read stops
// at the end of the data instead of running past it.
class Scanner {
 public:
  explicit Scanner(Bytes data, std::size_t pos) : data_(data), pos_(pos) {}

  static bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

  // Skips blanks and "#" comments that run to the end of their line.
  void skip_blanks() {
    while (pos_ < data_.size()) {
      // A comment ends before its \n or \r, which the next pass then skips as a blank.
      if (data_[pos_] == '#') {
        while (pos_ < data_.size() && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
      } else if (is_space(data_[pos_])) {
        ++pos_;
      } else {
        return;
      }
    }
  }
  // A decimal number after optional blanks; false for anything else or overflow.
  bool number(std::uint32_t& out, std::uint32_t max = 0xFFFFFFFFu) {
    skip_blanks();
    std::uint64_t v = 0;
    const std::size_t start = pos_;
    while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
      v = v * 10 + (data_[pos_++] - '0');
      // Checked after each digit, so v never exceeds max and v * 10 + 9 always fits in 64 bits;
      // with max 65535, "65536" fails on its last digit.
      if (v > max) return false;
    }
    out = static_cast<std::uint32_t>(v);
    // True only when at least one digit was read; out is still written, as 0, when none was.
    return pos_ > start;
  }
  // One bit of an ASCII bitmap: a single "0" or "1", separators optional.
  bool bit(std::uint32_t& out) {
    skip_blanks();
    // Consumes one character, so "101" yields three bits.
    if (pos_ >= data_.size() || (data_[pos_] != '0' && data_[pos_] != '1')) return false;
    out = data_[pos_++] - '0';
    return true;
  }
  std::string word() {
    skip_blanks();
    std::string w;
    while (pos_ < data_.size() && !is_space(data_[pos_]) && w.size() < 64) w.push_back(static_cast<char>(data_[pos_++]));
    return w;
  }
  std::string rest_of_line() {
    while (pos_ < data_.size() && (data_[pos_] == ' ' || data_[pos_] == '\t')) ++pos_;
    std::string line;
    while (pos_ < data_.size() && data_[pos_] != '\n' && line.size() < 256) line.push_back(static_cast<char>(data_[pos_++]));
    return line;
  }
  // The single blank that ends a header before binary samples.
  bool end_of_header() {
    // Consumes exactly one blank, so binary data beginning with a whitespace byte is left intact.
    if (pos_ >= data_.size() || !is_space(data_[pos_])) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  Bytes data_;
  std::size_t pos_;
};

struct PnmHeader {
  char kind = '1';
  std::uint32_t width = 0, height = 0, depth = 1, maxval = 1;
  bool bitmap = false;  // PBM: 1 is black
};

PixelLayout layout_for(const PnmHeader& h) {
  static constexpr PixelLayout k8[] = {PixelLayout::Gray8, PixelLayout::GrayAlpha8, PixelLayout::Rgb8, PixelLayout::Rgba8};
  static constexpr PixelLayout k16[] = {PixelLayout::Gray16, PixelLayout::GrayAlpha16, PixelLayout::Rgb16,
                                        PixelLayout::Rgba16};
  // Depth must already be 1 to 4; maxval above 255 selects the 16-bit layouts.
  return h.maxval > 255 ? k16[h.depth - 1] : k8[h.depth - 1];
}

// Channel count a PAM tuple type requires, 0 for an unknown type.
std::uint32_t tuple_depth(std::string_view type) {
  if (type == "BLACKANDWHITE" || type == "GRAYSCALE") return 1;
  if (type == "BLACKANDWHITE_ALPHA" || type == "GRAYSCALE_ALPHA") return 2;
  if (type == "RGB") return 3;
  if (type == "RGB_ALPHA") return 4;
  return 0;
}

Result<PnmHeader, ImageLoadError> read_pam_header(Scanner& s) {
  PnmHeader h{'7'};
  std::string tuple_type;
  bool seen[4] = {false, false, false, false};
  for (int lines = 0;; ++lines) {
    // Bounds the number of keys read; remaining() == 0 catches data that ends before ENDHDR.
    if (lines > 1000 || s.remaining() == 0) return Err{pnm_error("PAM header has no ENDHDR")};
    const std::string key = s.word();
    if (key == "ENDHDR") break;
    // A repeated key overwrites the earlier value.
    std::uint32_t* target = key == "WIDTH" ? &h.width : key == "HEIGHT" ? &h.height : key == "DEPTH" ? &h.depth
                            : key == "MAXVAL" ? &h.maxval : nullptr;
    if (target) {
      if (!s.number(*target)) return Err{pnm_error("invalid PAM header value for " + key)};
      seen[key == "WIDTH" ? 0 : key == "HEIGHT" ? 1 : key == "DEPTH" ? 2 : 3] = true;
    } else if (key == "TUPLTYPE") {
      tuple_type = s.rest_of_line();
    } else if (key.empty()) {
      return Err{pnm_error("PAM header has no ENDHDR")};
    } else {
      return Err{pnm_error("unknown PAM header line " + printable_file_text(key))};
    }
  }
  // WIDTH, HEIGHT, DEPTH and MAXVAL are all required; TUPLTYPE is optional. MAXVAL's range is
  // checked in decode_pnm.
  if (!seen[0] || !seen[1] || !seen[2] || !seen[3]) return Err{pnm_error("PAM header lacks a required field")};
  if (h.depth < 1 || h.depth > 4) return Err{ImageLoadError::unsupported_feature(ImageFormat::Pnm, "PAM depth " + std::to_string(h.depth))};
  if (!tuple_type.empty()) {
    const std::uint32_t want = tuple_depth(tuple_type);
    const std::string shown = printable_file_text(tuple_type);
    if (want == 0) return Err{ImageLoadError::unsupported_feature(ImageFormat::Pnm, "tuple type " + shown)};
    if (want != h.depth) return Err{pnm_error("tuple type " + shown + " does not match depth")};
  }
  // ENDHDR ends its line; binary samples start on the next one.
  s.rest_of_line();
  // Consumes the \n left by rest_of_line.
  if (!s.end_of_header()) return Err{pnm_error("header is truncated")};
  return h;
}

Result<PnmHeader, ImageLoadError> read_header(Scanner& s, char kind) {
  if (kind == '7') return read_pam_header(s);
  PnmHeader h{kind};
  h.bitmap = kind == '1' || kind == '4';
  // PPM has three channels; PBM and PGM have one.
  h.depth = (kind == '3' || kind == '6') ? 3 : 1;
  if (!s.number(h.width) || !s.number(h.height)) return Err{pnm_error("invalid image size in header")};
  if (!h.bitmap && !s.number(h.maxval, 65535)) return Err{pnm_error("invalid maximum sample value in header")};
  // Binary kinds need the single blank before their samples; ASCII kinds read samples through the
  // scanner instead.
  if (kind >= '4' && !s.end_of_header()) return Err{pnm_error("header is truncated")};
  return h;
}

// Scales a sample from 0..maxval to the full range of the output depth.
std::uint32_t scale(std::uint32_t v, std::uint32_t maxval, std::uint32_t full) {
  // Maxval 15 to 255: v = 7 gives (1785 + 7) / 15 = 119. Maxval 1 maps 1 to 255.
  if (maxval == full) return v;
  return static_cast<std::uint32_t>((std::uint64_t{v} * full + maxval / 2) / maxval);
}

void store(Image& image, std::size_t index, std::uint32_t v) {
  // index counts samples; 16-bit layouts store two bytes per sample at index * 2.
  if (bytes_per_sample(image.layout) == 1) {
    image.pixels[index] = static_cast<std::uint8_t>(v);
  } else {
    put_u16(image.pixels.data() + index * 2, static_cast<std::uint16_t>(v));
  }
}

bool read_packed_bits(Bytes data, std::size_t pos, Image& image) {
  // Rows are padded to whole bytes: width 10 takes 2 bytes per row.
  const std::size_t row = (std::size_t{image.width} + 7) / 8;
  if (data.size() - pos < row * image.height) return false;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Most significant bit first; a set bit is black and becomes 0, a clear bit 255.
      const bool black = data[pos + y * row + x / 8] >> (7 - x % 8) & 1;
      image.pixels[std::size_t{y} * image.width + x] = black ? 0 : 255;
    }
  }
  return true;
}

Decoded read_samples(Bytes data, Scanner& s, const PnmHeader& h, Image image) {
  // Chosen by the same maxval test as layout_for, so samples fill the allocated depth.
  const std::uint32_t full = h.maxval > 255 ? 65535 : 255;
  const std::size_t samples = image.pixel_count() * h.depth;
  const bool ascii = h.kind >= '1' && h.kind <= '3';
  if (h.kind == '4') {
    if (!read_packed_bits(data, s.pos(), image)) return Err{pnm_error("pixel data is truncated")};
    return image;
  }
  const std::size_t width = h.maxval > 255 ? 2 : 1;
  // Binary samples are checked once up front; ASCII ones fail per token instead.
  if (!ascii && s.remaining() < samples * width) return Err{pnm_error("pixel data is truncated")};
  const std::uint8_t* raw = data.data() + s.pos();
  for (std::size_t i = 0; i < samples; ++i) {
    std::uint32_t v = 0;
    if (h.kind == '1') {
      if (!s.bit(v)) return Err{pnm_error("pixel data is truncated or invalid")};
      // With maxval forced to 1, ASCII 1 ends as 0 and 0 as 255 after scaling.
      v = v ? 0 : 1;  // PBM: 1 is black
    } else if (ascii) {
      if (!s.number(v, 65535)) return Err{pnm_error("pixel data is truncated or invalid")};
    } else {
      // 16-bit binary samples are big-endian.
      v = width == 2 ? be16(raw + 2 * i) : raw[i];
    }
    // Also guards scale, whose result would otherwise exceed the output range.
    if (v > h.maxval) return Err{pnm_error("sample value exceeds the maximum value")};
    store(image, i, scale(v, h.maxval, full));
  }
  return image;
}

}  // namespace

Decoded decode_pnm(Bytes data) {
  if (data.size() < 2) return Err{pnm_error("header is truncated")};
  Scanner s(data, 2);
  // The second byte of the magic selects the kind.
  auto header = read_header(s, static_cast<char>(data[1]));
  if (!header) return Err{std::move(header).error()};
  PnmHeader& h = *header;
  // Plain bitmaps carry no maxval; PAM bitmaps keep their MAXVAL.
  if (h.bitmap) h.maxval = 1;
  // Zero would divide by zero in scale; the PAM path reads MAXVAL without the 65535 cap, so it is
  // bounded here.
  if (h.maxval == 0 || h.maxval > 65535) return Err{pnm_error("invalid maximum sample value")};
  auto image = allocate_image(ImageFormat::Pnm, h.width, h.height, layout_for(h));
  if (!image) return image;
  return read_samples(data, s, h, std::move(image).value());
}

}  // namespace solvane::protocol::image_formats
