// OpenEXR through the OpenEXR library: the R, G, B (and A) channels, or a luminance-only
// Y channel spread over R, G and B, converted to 32-bit floats. The library reports
// failures by exception; none leaves this file.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfThreading.h>

#include <exception>
#include <mutex>

#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {
namespace {

// An input stream over bytes already in memory.
class MemoryStream : public Imf::IStream {
 public:
  explicit MemoryStream(Bytes data) : Imf::IStream("memory"), data_(data) {}

  bool read(char c[], int n) override {
    if (n < 0 || pos_ > data_.size() || data_.size() - pos_ < static_cast<std::uint64_t>(n))
      throw std::runtime_error("unexpected end of OpenEXR data");
    std::memcpy(c, data_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::uint64_t>(n);
    return pos_ < data_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }
  void clear() override {}

 private:
  Bytes data_;
  std::uint64_t pos_ = 0;
};

// Header checks inside the library that refuse absurd sizes before it allocates its
// offset tables and tile buffers. Set once for the process.
void limit_library_sizes() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int max_side = static_cast<int>(kMaxDecodedBytes / 12);
    Imf::Header::setMaxImageSize(max_side, max_side);
    Imf::Header::setMaxTileSize(8192, 8192);
    Imf::setGlobalThreadCount(0);
  });
}

Decoded read_exr(Bytes data) {
  MemoryStream stream(data);
  Imf::InputFile file(stream, 0);
  const Imath::Box2i window = file.header().dataWindow();
  const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
  const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
  if (width <= 0 || height <= 0)
    return Err{ImageLoadError::decoding(ImageFormat::OpenExr, "image has zero width or height")};
  const Imf::ChannelList& channels = file.header().channels();
  const bool rgb = channels.findChannel("R") || channels.findChannel("G") || channels.findChannel("B");
  const bool luminance = !rgb && channels.findChannel("Y");
  if (!rgb && !luminance) return Err{ImageLoadError::unsupported_feature(ImageFormat::OpenExr, "channels other than RGB(A) or Y")};
  const bool alpha = channels.findChannel("A") != nullptr;
  auto image = allocate_image(ImageFormat::OpenExr, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                              alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F);
  if (!image) return image;

  const std::size_t pixel = bytes_per_pixel(image->layout);
  const std::size_t row = image->row_bytes();
  char* base = reinterpret_cast<char*>(image->pixels.data());
  Imf::FrameBuffer frame;
  if (luminance) {
    frame.insert("Y", Imf::Slice::Make(Imf::FLOAT, base, window, pixel, row));
  } else {
    frame.insert("R", Imf::Slice::Make(Imf::FLOAT, base, window, pixel, row));
    frame.insert("G", Imf::Slice::Make(Imf::FLOAT, base + 4, window, pixel, row));
    frame.insert("B", Imf::Slice::Make(Imf::FLOAT, base + 8, window, pixel, row));
  }
  if (alpha) frame.insert("A", Imf::Slice::Make(Imf::FLOAT, base + 12, window, pixel, row));
  file.setFrameBuffer(frame);
  file.readPixels(window.min.y, window.max.y);
  if (luminance) {
    for (std::size_t i = 0; i < image->pixel_count(); ++i) {
      std::uint8_t* p = image->pixels.data() + i * pixel;
      std::memcpy(p + 4, p, 4);
      std::memcpy(p + 8, p, 4);
    }
  }
  return image;
}

}  // namespace

Decoded decode_exr(Bytes data) {
  limit_library_sizes();
  try {
    return read_exr(data);
  } catch (const std::bad_alloc&) {
    return Err{ImageLoadError::memory_limit()};
  } catch (const std::exception& e) {
    return Err{ImageLoadError::decoding(ImageFormat::OpenExr, e.what())};
  } catch (...) {
    return Err{ImageLoadError::decoding(ImageFormat::OpenExr, "invalid OpenEXR data")};
  }
}

}  // namespace solvane::protocol::image_formats
