// Every sample of the corpus decodes into the layout its file has and into the
// pattern's pixels: exactly for lossless formats, within a tolerance for lossy ones.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "image_test_support.hpp"
#include "protocol/image_decode.hpp"

namespace solvane::protocol {
namespace {

using namespace test;

// Expected channel value of pixel (x, y).
using Expect = std::function<double(int x, int y, unsigned c)>;

// The pattern's 8-bit RGBA value, used for every 8-bit colour layout, alpha included.
double rgba8(int x, int y, unsigned c) { return pattern_rgba8(x, y)[c]; }
// GIF samples without transparency must decode fully opaque whatever the pattern's alpha is.
double rgb8_opaque(int x, int y, unsigned c) { return c == 3 ? 255 : pattern_rgba8(x, y)[c]; }
// Channel 0 is the pattern's grey and channel 1 its alpha, so one function serves both Gray8 and
// GrayAlpha8.
double gray8(int x, int y, unsigned c) { return c == 0 ? pattern_gray8(x, y) : pattern_rgba8(x, y)[3]; }
double rgba16(int x, int y, unsigned c) { return pattern_rgba16(x, y)[c]; }
double gray16(int x, int y, unsigned) { return pattern_gray16(x, y); }
// Radiance values are the 8-bit pattern over 255, so channel value 128 is expected as about 0.502.
double unit_float(int x, int y, unsigned c) { return pattern_rgba8(x, y)[c] / 255.0; }
// Pixel (3, 2): (3 + 10) % 16 = 13, times 17 gives 221.
double four_bit_gray(int x, int y, unsigned) { return (x + 5 * y) % 16 * 17; }  // maxval 15 scaled to 255
// Pixels whose grey is 128 or more are white, the rest black.
double bilevel(int x, int y, unsigned) { return pattern_gray8(x, y) >= 128 ? 255 : 0; }
// Compared with tolerance 0, so the decoded halves must widen to exactly these doubles.
double exr_half(int x, int y, unsigned c) {
  const double v[4] = {0.25 * x, 0.5 * y, 2.0 + x, 1.0 - 0.125 * y};
  return v[c];
}
double float_rgb(int x, int y, unsigned c) {
  // 0.1f * x is computed in float, matching the float stored in the file, so the exact comparison
  // holds; 100 * y and -1.5 need no such care.
  const double v[3] = {0.1f * x, 100.0 * y, -1.5};
  return v[c];
}

struct Sample {
  const char* file;
  PixelLayout layout;
  Expect expect;
  double tolerance;  // absolute, except relative for float RGBE
};

// Palette, interlaced, CMYK and GIF samples name the layout they decode into, not the layout their
// file stores. JPEG and lossy WebP carry tolerances for their loss.
const Sample kSamples[] = {
    {"rgb8.png", PixelLayout::Rgb8, rgba8, 0},
    {"rgba8.png", PixelLayout::Rgba8, rgba8, 0},
    {"gray8.png", PixelLayout::Gray8, gray8, 0},
    {"graya8.png", PixelLayout::GrayAlpha8, gray8, 0},
    {"rgb16.png", PixelLayout::Rgb16, rgba16, 0},
    {"rgba16.png", PixelLayout::Rgba16, rgba16, 0},
    {"gray16.png", PixelLayout::Gray16, gray16, 0},
    {"palette.png", PixelLayout::Rgb8, rgba8, 0},
    {"interlaced.png", PixelLayout::Rgb8, rgba8, 0},
    {"rgb.jpg", PixelLayout::Rgb8, rgba8, 3},
    {"progressive.jpg", PixelLayout::Rgb8, rgba8, 3},
    {"gray.jpg", PixelLayout::Gray8, gray8, 3},
    {"cmyk.jpg", PixelLayout::Rgb8, rgba8, 4},
    {"rgb.gif", PixelLayout::Rgba8, rgb8_opaque, 0},
    {"lossless_rgba.webp", PixelLayout::Rgba8, rgba8, 0},
    {"lossy.webp", PixelLayout::Rgb8, rgba8, 12},
    {"rgb8_lzw.tif", PixelLayout::Rgb8, rgba8, 0},
    {"rgba8_zip.tif", PixelLayout::Rgba8, rgba8, 0},
    {"gray16.tif", PixelLayout::Gray16, gray16, 0},
    {"rgb16_tiled.tif", PixelLayout::Rgb16, rgba16, 0},
    {"rgb_float.tif", PixelLayout::Rgb32F, float_rgb, 0},
    {"palette.tif", PixelLayout::Rgb8, rgba8, 0},
    {"bilevel.tif", PixelLayout::Gray8, bilevel, 0},
    {"rgb_uncompressed.dds", PixelLayout::Rgb8, rgba8, 0},
    {"rgba_uncompressed.dds", PixelLayout::Rgba8, rgba8, 0},
    {"rgb24.bmp", PixelLayout::Rgb8, rgba8, 0},
    {"rgba32.bmp", PixelLayout::Rgba8, rgba8, 0},
    {"palette.bmp", PixelLayout::Rgb8, rgba8, 0},
    {"rle8.bmp", PixelLayout::Rgb8, rgba8, 0},
    {"rgba32.ico", PixelLayout::Rgba8, rgba8, 0},
    {"png_inside.ico", PixelLayout::Rgba8, rgba8, 0},
    {"rgb.hdr", PixelLayout::Rgb32F, unit_float, 0.01},
    {"rgba_half.exr", PixelLayout::Rgba32F, exr_half, 0},
    {"rgb_float.exr", PixelLayout::Rgb32F, float_rgb, 0},
    {"rgb_ascii.ppm", PixelLayout::Rgb8, rgba8, 0},
    {"rgb_raw.ppm", PixelLayout::Rgb8, rgba8, 0},
    {"gray_raw.pgm", PixelLayout::Gray8, gray8, 0},
    {"gray16_raw.pgm", PixelLayout::Gray16, gray16, 0},
    {"maxval15.pgm", PixelLayout::Gray8, four_bit_gray, 0},
    {"bitmap_ascii.pbm", PixelLayout::Gray8, bilevel, 0},
    {"bitmap_raw.pbm", PixelLayout::Gray8, bilevel, 0},
    {"rgba8.pam", PixelLayout::Rgba8, rgba8, 0},
    {"graya8.pam", PixelLayout::GrayAlpha8, gray8, 0},
    {"rgba16.pam", PixelLayout::Rgba16, rgba16, 0},
    {"rgba16.ff", PixelLayout::Rgba16, rgba16, 0},
};

class CorpusDecode : public ::testing::TestWithParam<Sample> {};

TEST_P(CorpusDecode, GivesLayoutAndPixels) {
  const Sample& s = GetParam();
  const auto bytes = read_file(data_path(s.file));
  ASSERT_FALSE(bytes.empty()) << s.file;
  auto image = decode_image(bytes);
  ASSERT_TRUE(image.ok()) << s.file << ": " << image.error().display_text();
  EXPECT_EQ(image->layout, s.layout) << layout_name(image->layout);
  ASSERT_EQ(image->width, kPatternWidth);
  ASSERT_EQ(image->height, kPatternHeight);
  // The buffer holds exactly width × height × bytes-per-pixel bytes, with no row padding.
  ASSERT_EQ(image->pixels.size(), image->pixel_count() * bytes_per_pixel(image->layout));
  for (std::uint32_t y = 0; y < kPatternHeight; ++y) {
    for (std::uint32_t x = 0; x < kPatternWidth; ++x) {
      for (unsigned c = 0; c < channel_count(image->layout); ++c) {
        const double want = s.expect(static_cast<int>(x), static_cast<int>(y), c);
        const double got = sample(*image, x, y, c);
        // Only the float RGBE sample gets a relative tolerance: with 0.01 and want 0.5 it allows
        // 0.015. Float samples with tolerance 0 stay exact.
        const double tolerance = s.layout == PixelLayout::Rgb32F && s.tolerance > 0 ? s.tolerance * (1 + want) : s.tolerance;
        EXPECT_NEAR(got, want, tolerance) << s.file << " pixel " << x << "," << y << " channel " << c;
      }
    }
  }
}

// Test names take the file name with every non-alphanumeric byte replaced, so rgb8.png runs as
// rgb8_png.
INSTANTIATE_TEST_SUITE_P(Images, CorpusDecode, ::testing::ValuesIn(kSamples), [](const auto& info) {
  std::string name = info.param.file;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(CorpusDecode, GifTransparencyAndIcoMaskGiveAlpha) {
  auto gif = decode_image(read_file(data_path("transparent.gif")));
  ASSERT_TRUE(gif.ok()) << gif.error().display_text();
  for (std::uint32_t y = 0; y < kPatternHeight; ++y)
    for (std::uint32_t x = 0; x < kPatternWidth; ++x) {
      // Opaque when the pattern's alpha is above 60% of 255. 154 × 100 = 15400 exceeds 15300,
      // while 153 gives exactly 15300 and is transparent.
      const bool opaque = pattern_rgba8(x, y)[3] * 100 > 255 * 60;
      EXPECT_EQ(sample(*gif, x, y, 3), opaque ? 255 : 0) << x << "," << y;
    }

  // 4-bit icon: palette index (x + y) % 4 of black, red, green, blue; the mask hides (0, 0).
  auto ico = decode_image(read_file(data_path("palette4.ico")));
  ASSERT_TRUE(ico.ok()) << ico.error().display_text();
  ASSERT_EQ(ico->layout, PixelLayout::Rgba8);
  const int colours[4][3] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (std::uint32_t y = 0; y < kPatternHeight; ++y)
    for (std::uint32_t x = 0; x < kPatternWidth; ++x) {
      // Colour channels follow the palette index whatever the mask says; the mask acts only on
      // alpha.
      for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(sample(*ico, x, y, c), colours[(x + y) % 4][c]);
      EXPECT_EQ(sample(*ico, x, y, 3), x == 0 && y == 0 ? 0 : 255);
    }
}

// Block compression cannot follow the pattern closely; the samples are checked against
// ImageMagick's own decoding of the same files (stored beside them as raw RGBA).
TEST(CorpusDecode, BlockCompressedDdsMatchesAnIndependentDecoder) {
  // Both must decode to Rgba8, with bytes identical to the stored reference.
  for (const char* name : {"dxt1.dds", "dxt5.dds"}) {
    auto image = decode_image(read_file(data_path(name)));
    ASSERT_TRUE(image.ok()) << name << ": " << image.error().display_text();
    EXPECT_EQ(image->layout, PixelLayout::Rgba8);
    EXPECT_EQ(image->width, kPatternWidth);
    EXPECT_EQ(image->height, kPatternHeight);
    EXPECT_EQ(image->pixels, read_file(data_path(std::string(name) + ".rgba"))) << name;
  }
}

// Palette TIFFs go through libtiff's RGBA reader in bands of rows; a file taller than
// one band must come out in the right order (the PNG holds the same pixels).
TEST(CorpusDecode, BandedTiffReadingKeepsRowOrder) {
  auto tiff = decode_image(read_file(data_path("palette_bands.tif")));
  ASSERT_TRUE(tiff.ok()) << tiff.error().display_text();
  auto png = decode_image(read_file(data_path("palette_bands.png")));
  ASSERT_TRUE(png.ok()) << png.error().display_text();
  EXPECT_EQ(tiff->layout, PixelLayout::Rgb8);
  // 2100 rows.
  EXPECT_EQ(tiff->height, 2100u);
  // Whole-image equality covers layout, size and every byte, so a band placed out of order fails
  // here.
  EXPECT_TRUE(*tiff == *png);
}

TEST(CorpusDecode, WideRadianceFileUsesRunLengthScanlines) {
  const auto bytes = read_file(data_path("wide_rle.hdr"));
  auto image = decode_image(bytes);
  ASSERT_TRUE(image.ok()) << image.error().display_text();
  EXPECT_EQ(image->width, 16u);
  EXPECT_EQ(image->layout, PixelLayout::Rgb32F);
  // Green depends on the row only (80 y + 30 in 8 bits), whatever the resize did to x.
  for (std::uint32_t x = 0; x < 16; ++x) EXPECT_NEAR(sample(*image, x, 2, 1), 190 / 255.0, 0.02);
}

TEST(CorpusDecode, RecognisedButRefusedFormats) {
  struct Case {
    const char* file;
    const char* text;
  };
  // Recognised formats are refused with a named, Unsupported-kind error rather than the
  // undetermined-format text.
  for (const Case& c : {Case{"rgb.avif", "The image format Avif is not supported"},
                        Case{"rgb.pcx", "The image format Pcx is not supported"}}) {
    auto image = decode_image(read_file(data_path(c.file)));
    ASSERT_FALSE(image.ok()) << c.file;
    EXPECT_EQ(image.error().display_text(), c.text);
    EXPECT_EQ(image.error().kind(), ImageLoadError::Kind::Unsupported);
  }
}

TEST(CorpusDecode, SignaturesAloneChooseTheFormat) {
  struct Case {
    std::string bytes;
    std::optional<ImageFormat> format;
  };
  // Literals holding NUL bytes are built with explicit lengths; a plain literal would stop at the
  // first NUL.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), ImageFormat::Png},
      {"\xFF\xD8\xFF\xE0", ImageFormat::Jpeg},
      {"GIF89a", ImageFormat::Gif},
      {"GIF87a", ImageFormat::Gif},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ImageFormat::WebP},
      {std::string("II*\0", 4), ImageFormat::Tiff},
      {std::string("MM\0*", 4), ImageFormat::Tiff},
      {"DDS |", ImageFormat::Dds},
      {"BM", ImageFormat::Bmp},
      {std::string("\0\0\1\0\1\0", 6), ImageFormat::Ico},
      {"#?RADIANCE\n", ImageFormat::Hdr},
      {"\x76\x2F\x31\x01", ImageFormat::OpenExr},
      {"qoif", ImageFormat::Qoi},
      {"P6\n", ImageFormat::Pnm},
      {"P7\n", ImageFormat::Pnm},
      {"farbfeld", ImageFormat::Farbfeld},
      {std::string("\0\0\0\x1C" "ftypavif", 12), ImageFormat::Avif},
      {std::string("\x0A\x05\x01\x08", 4), ImageFormat::Pcx},
      {"", std::nullopt},
      {"P8", std::nullopt},
      {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {"<html>", std::nullopt},
      {std::string("\0\0\2\0", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    // The sniffer takes bytes, so each string's storage is viewed as unsigned bytes without
    // copying.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(sniff_image_format(bytes), c.format) << c.bytes;
  }
  const std::string html = "<html>not an image</html>";
  // A full decode of unrecognised bytes fails with the undetermined-format text, not the
  // Unsupported one.
  auto unknown = decode_image({reinterpret_cast<const std::uint8_t*>(html.data()), html.size()});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display_text(), "The image format could not be determined");
}

}  // namespace
}  // namespace solvane::protocol
