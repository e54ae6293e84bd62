// OpenEXR through the OpenEXR library: the R, G, B (and A) channels, a luminance-only Y
// channel spread over R, G and B, or luminance with chroma (Y, RY, BY) turned into RGB by
// the library's RGBA reader; all end as 32-bit floats. The library reports failures by
// exception; none leaves this file.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>

#include <exception>
#include <mutex>
#include <vector>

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

// The image of a data window, zeroed, or the error of an empty or oversized window.
Decoded allocate_for(const Imath::Box2i& window, bool alpha) {
  const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
  const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
  if (width <= 0 || height <= 0)
    return Err{ImageLoadError::decoding(ImageFormat::OpenExr, "image has zero width or height")};
  return allocate_image(ImageFormat::OpenExr, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                        alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F);
}

// Luminance with chroma (usually subsampled): the library's RGBA reader rebuilds RGB from
// them. It hands out half floats, one scanline at a time into a one-row buffer (a row
// stride of zero), so the only full-size buffer is the image itself.
Decoded read_luminance_chroma(Bytes data) {
  MemoryStream stream(data);
  Imf::RgbaInputFile file(stream, 0);
  const Imath::Box2i window = file.dataWindow();
  const bool alpha = (file.channels() & Imf::WRITE_A) != 0;
  auto image = allocate_for(window, alpha);
  if (!image) return image;
  const unsigned channels = alpha ? 4 : 3;
  std::vector<Imf::Rgba> row(image->width);
  file.setFrameBuffer(row.data() - window.min.x, 1, 0);
  for (std::uint32_t y = 0; y < image->height; ++y) {
    file.readPixels(window.min.y + static_cast<int>(y));
    std::uint8_t* out = image->pixels.data() + std::size_t{y} * image->row_bytes();
    for (const Imf::Rgba& px : row) {
      const float samples[4] = {px.r, px.g, px.b, px.a};
      std::memcpy(out, samples, channels * 4);
      out += channels * 4;
    }
  }
  return image;
}

Decoded read_exr(Bytes data) {
  MemoryStream stream(data);
  Imf::InputFile file(stream, 0);
  const Imath::Box2i window = file.header().dataWindow();
  const Imf::ChannelList& channels = file.header().channels();
  const bool rgb = channels.findChannel("R") || channels.findChannel("G") || channels.findChannel("B");
  const bool luminance = !rgb && channels.findChannel("Y");
  if (luminance && (channels.findChannel("RY") || channels.findChannel("BY"))) return read_luminance_chroma(data);
  if (!rgb && !luminance) return Err{ImageLoadError::unsupported_feature(ImageFormat::OpenExr, "channels other than RGB(A) or Y")};
  const bool alpha = channels.findChannel("A") != nullptr;
  auto image = allocate_for(window, alpha);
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
