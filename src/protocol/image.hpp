// Decoded raster images and the shared, read-only handle that protocol values hold.
//
// An image travels inside turns and requests that are copied freely and handed between
// the interpreter's thread and the connection's workers; the pixels are never copied
// for that. `SharedImage` is a counted handle (atomic counts) to an immutable `Image`.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace solvane::codec {
class BinaryWriter;
class BinaryReader;
class JsonWriter;
class JsonReader;
class DebugWriter;
}  // namespace solvane::codec

namespace solvane::protocol {

// Sample layout of a pixel. 16-bit samples are stored in host byte order, float
// samples as host `float`s; rows run from the top, pixels in a row from the left.
enum class PixelLayout : std::uint8_t {
  Gray8,
  GrayAlpha8,
  Rgb8,
  Rgba8,
  Gray16,
  GrayAlpha16,
  Rgb16,
  Rgba16,
  Rgb32F,
  Rgba32F,
};

unsigned channel_count(PixelLayout layout);
unsigned bytes_per_sample(PixelLayout layout);
inline unsigned bytes_per_pixel(PixelLayout layout) { return channel_count(layout) * bytes_per_sample(layout); }
bool has_alpha(PixelLayout layout);
std::string_view layout_name(PixelLayout layout);

// The most pixel bytes any decoder may produce (512 MiB). Checked from the header,
// in 64-bit arithmetic, before the pixel buffer is allocated.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

// True when width x height pixels of `bytes_per_pixel` bytes stay within kMaxDecodedBytes.
// The factors are at most 32 bits each, so the product cannot overflow 64 bits.
inline bool within_decoded_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  if (width > 0xFFFFFFFFull || height > 0xFFFFFFFFull || bytes_per_pixel > 64) return false;
  const std::uint64_t pixels = width * height;
  return pixels <= kMaxDecodedBytes && pixels * bytes_per_pixel <= kMaxDecodedBytes;
}

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  std::vector<std::uint8_t> pixels;  // width * height * bytes_per_pixel(layout) bytes

  std::size_t row_bytes() const { return std::size_t{width} * bytes_per_pixel(layout); }
  std::uint64_t pixel_count() const { return std::uint64_t{width} * height; }

  // An image of the given size and layout with zeroed samples. The caller has checked
  // the size against the decoded-size limit.
  static Image blank(std::uint32_t width, std::uint32_t height, PixelLayout layout);

  bool operator==(const Image&) const = default;
};

class SharedImage {
 public:
  // An empty handle reads as a 0 x 0 image; it exists so that values holding an image
  // can be default-constructed before a reader fills them.
  SharedImage() = default;
  explicit SharedImage(Image image) : image_(std::make_shared<const Image>(std::move(image))) {}

  const Image& image() const;
  std::uint32_t width() const { return image().width; }
  std::uint32_t height() const { return image().height; }
  PixelLayout layout() const { return image().layout; }
  const std::vector<std::uint8_t>& pixels() const { return image().pixels; }
  long use_count() const { return image_.use_count(); }
  bool shares_pixels_with(const SharedImage& other) const { return image_ == other.image_; }

  // Equal when size, layout and pixels are equal (not only when the handles share).
  friend bool operator==(const SharedImage& a, const SharedImage& b) {
    return a.image_ == b.image_ || a.image() == b.image();
  }

  // An image field on the wire: the bytes of a QOI file, length-prefixed. Writing an
  // image that QOI cannot carry records the reason on the writer and writes nothing;
  // bytes that are not a valid QOI file fail the reading.
  static void write_binary(codec::BinaryWriter& w, const SharedImage& image);
  static bool read_binary(codec::BinaryReader& r, SharedImage& image);
  // In JSON the same bytes are an array of numbers 0 to 255.
  static void write_json(codec::JsonWriter& w, const SharedImage& image);
  static bool read_json(codec::JsonReader& r, SharedImage& image);
  // Debug text never shows pixels: the fixed word "DynamicImage".
  static void write_debug(codec::DebugWriter& w, const SharedImage& image);

 private:
  std::shared_ptr<const Image> image_;
};

}  // namespace solvane::protocol
