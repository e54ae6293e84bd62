// Decoding of files made here with the format libraries themselves: luminance/chroma
// OpenEXR, a damaged OpenEXR header, PNG beyond libpng's default size limits and TIFF in
// every orientation, read directly and through libtiff's RGBA reader.
#include <gtest/gtest.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "codec/utf8.hpp"
#include "image_test_support.hpp"
#include "protocol/image_decode.hpp"
#include "protocol/png_encode.hpp"

namespace solvane::protocol {
namespace {

using namespace test;
using Bytes = std::vector<std::uint8_t>;

// An OpenEXR output stream into memory.
class MemoryOut : public Imf::OStream {
 public:
  MemoryOut() : Imf::OStream("memory") {}
  void write(const char c[], int n) override {
    if (bytes.size() < pos_ + n) bytes.resize(pos_ + n);
    std::memcpy(bytes.data() + pos_, c, static_cast<std::size_t>(n));
    pos_ += static_cast<std::uint64_t>(n);
  }
  uint64_t tellp() override { return pos_; }
  void seekp(uint64_t pos) override { pos_ = pos; }
  Bytes bytes;

 private:
  std::uint64_t pos_ = 0;
};

Bytes luminance_chroma_exr(Imf::RgbaChannels channels, const Imf::Rgba& colour) {
  constexpr int kSide = 4;
  MemoryOut out;
  {
    Imf::RgbaOutputFile file(out, Imf::Header(kSide, kSide), channels);
    std::vector<Imf::Rgba> pixels(kSide * kSide, colour);
    file.setFrameBuffer(pixels.data(), 1, kSide);
    file.writePixels(kSide);
  }
  return out.bytes;
}

// Colour stored as luminance and (subsampled) chroma comes back as the colour, not as the
// grey of its luminance.
TEST(GeneratedFiles, LuminanceChromaExrDecodesToItsColour) {
  struct Case {
    Imf::RgbaChannels channels;
    std::array<float, 4> colour;
    PixelLayout layout;
  };
  const Case cases[] = {
      {Imf::WRITE_YC, {1.0f, 0.0f, 0.0f, 1.0f}, PixelLayout::Rgb32F},
      {Imf::WRITE_YCA, {0.0f, 0.25f, 1.0f, 0.5f}, PixelLayout::Rgba32F},
  };
  for (const Case& c : cases) {
    const auto [r, g, b, a] = c.colour;
    auto image = decode_image(luminance_chroma_exr(c.channels, Imf::Rgba(r, g, b, a)));
    ASSERT_TRUE(image.ok()) << image.error().display_text();
    ASSERT_EQ(image->layout, c.layout);
    ASSERT_EQ(image->width, 4u);
    ASSERT_EQ(image->height, 4u);
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t x = 0; x < 4; ++x) {
        for (unsigned k = 0; k < channel_count(c.layout); ++k)
          EXPECT_NEAR(sample(*image, x, y, k), c.colour[k], 0.01) << x << "," << y << " channel " << k;
      }
    }
  }
}

// The library quotes a channel name it finds fault with; a name that is not UTF-8 must not
// make the error text invalid.
TEST(GeneratedFiles, ExrChannelNameOfForeignBytesGivesAUtf8ErrorText) {
  MemoryOut out;
  {
    Imf::Header header(5, 3);
    header.channels().insert("Q", Imf::Channel(Imf::HALF));
    Imf::OutputFile file(out, header);
    file.setFrameBuffer(Imf::FrameBuffer());
    file.writePixels(3);
  }
  // The channel list entry: name, NUL, pixel type (HALF is 1), linear flag and three
  // reserved bytes, then the x sampling; rename the channel and sample it every 3rd pixel
  // of a row 5 pixels wide.
  const std::array<std::uint8_t, 6> entry{'Q', 0, 1, 0, 0, 0};
  auto at = std::search(out.bytes.begin(), out.bytes.end(), entry.begin(), entry.end());
  ASSERT_NE(at, out.bytes.end());
  at[0] = 0xFF;
  at[10] = 3;
  auto image = decode_image(out.bytes);
  ASSERT_FALSE(image.ok());
  const std::string& message = image.error().display_text();
  EXPECT_TRUE(codec::is_valid_utf8(message)) << message;
  EXPECT_TRUE(message.starts_with("Format error decoding OpenExr: ")) << message;
  EXPECT_NE(message.find("\"\xEF\xBF\xBD\""), std::string::npos) << message;
}

// libpng's default limit is 1,000,000 pixels a side; only the decoded size bounds ours, for
// reading and for writing alike.
TEST(GeneratedFiles, PngBeyondAMillionPixelsASideRoundTrips) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1'000'001, 1}, {1, 1'000'001}};
  for (const auto& [w, h] : sizes) {
    const Image original = make_test_image(w, h, PixelLayout::Gray8);
    auto png = png_encode(original);
    ASSERT_TRUE(png.ok()) << png.error();
    auto back = decode_image(*png);
    ASSERT_TRUE(back.ok()) << back.error().display_text();
    EXPECT_TRUE(*back == original) << w << " x " << h;
  }
}

enum class TiffKind { Gray8, RgbFloat, Palette };

constexpr std::uint32_t kStoredWidth = 3, kStoredHeight = 2;

// A 3 x 2 TIFF whose stored pixel (x, y) carries the number y * 3 + x, with an Orientation
// tag. Gray and float files are read directly, palette files through the RGBA reader.
Bytes oriented_tiff(TiffKind kind, std::uint16_t orientation) {
  const std::string path = ::testing::TempDir() + "oriented_" + std::to_string(::getpid()) + "_" +
                           std::to_string(static_cast<int>(kind)) + "_" + std::to_string(orientation) + ".tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tif, nullptr);
  if (tif == nullptr) return {};
  const bool is_float = kind == TiffKind::RgbFloat;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kStoredWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kStoredHeight);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, is_float ? 3 : 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, is_float ? 32 : 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
  if (is_float) {
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  } else if (kind == TiffKind::Palette) {
    std::vector<std::uint16_t> r(256), g(256), b(256);
    for (unsigned n = 0; n < 6; ++n) {
      r[n] = static_cast<std::uint16_t>(n * 40 * 257);
      g[n] = static_cast<std::uint16_t>((200 - n * 30) * 257);
      b[n] = 7 * 257;
    }
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  } else {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  }
  for (std::uint32_t y = 0; y < kStoredHeight; ++y) {
    std::uint8_t bytes[kStoredWidth * 12];
    for (std::uint32_t x = 0; x < kStoredWidth; ++x) {
      const unsigned n = y * kStoredWidth + x;
      if (is_float) {
        const float rgb[3] = {static_cast<float>(n), 2.0f * n, 0.5f};
        std::memcpy(bytes + x * 12, rgb, 12);
      } else {
        bytes[x] = static_cast<std::uint8_t>(kind == TiffKind::Palette ? n : n * 40 + 10);
      }
    }
    TIFFWriteScanline(tif, bytes, y, 0);
  }
  TIFFClose(tif);
  Bytes file = read_file(path);
  ::unlink(path.c_str());
  return file;
}

// The number a decoded pixel carries, checking that its other samples agree.
int number_at(const Image& image, TiffKind kind, std::uint32_t x, std::uint32_t y) {
  switch (kind) {
    case TiffKind::Gray8: return (static_cast<int>(sample(image, x, y, 0)) - 10) / 40;
    case TiffKind::RgbFloat: {
      const double n = sample(image, x, y, 0);
      EXPECT_EQ(sample(image, x, y, 1), 2 * n);
      return static_cast<int>(n);
    }
    case TiffKind::Palette: {
      const int n = static_cast<int>(sample(image, x, y, 0)) / 40;
      EXPECT_EQ(sample(image, x, y, 1), 200 - n * 30);
      return n;
    }
  }
  return -1;
}

// The stored image 0 1 2 / 3 4 5 as shown under each Orientation value (TIFF 6.0: the
// visual side of row 0, then of column 0), row by row.
TEST(GeneratedFiles, TiffOrientationIsAppliedOnEveryReadingPath) {
  const std::vector<std::vector<int>> shown[] = {
      {{0, 1, 2}, {3, 4, 5}},    // 1 top, left
      {{2, 1, 0}, {5, 4, 3}},    // 2 top, right
      {{5, 4, 3}, {2, 1, 0}},    // 3 bottom, right
      {{3, 4, 5}, {0, 1, 2}},    // 4 bottom, left
      {{0, 3}, {1, 4}, {2, 5}},  // 5 left, top
      {{3, 0}, {4, 1}, {5, 2}},  // 6 right, top
      {{5, 2}, {4, 1}, {3, 0}},  // 7 right, bottom
      {{2, 5}, {1, 4}, {0, 3}},  // 8 left, bottom
  };
  const std::pair<TiffKind, PixelLayout> kinds[] = {
      {TiffKind::Gray8, PixelLayout::Gray8}, {TiffKind::RgbFloat, PixelLayout::Rgb32F}, {TiffKind::Palette, PixelLayout::Rgb8}};
  for (const auto& [kind, layout] : kinds) {
    for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
      auto image = decode_image(oriented_tiff(kind, orientation));
      ASSERT_TRUE(image.ok()) << image.error().display_text();
      EXPECT_EQ(image->layout, layout);
      const auto& want = shown[orientation - 1];
      ASSERT_EQ(image->height, want.size()) << "orientation " << orientation;
      ASSERT_EQ(image->width, want[0].size()) << "orientation " << orientation;
      for (std::uint32_t y = 0; y < image->height; ++y) {
        for (std::uint32_t x = 0; x < image->width; ++x)
          EXPECT_EQ(number_at(*image, kind, x, y), want[y][x])
              << "kind " << static_cast<int>(kind) << " orientation " << orientation << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace solvane::protocol
