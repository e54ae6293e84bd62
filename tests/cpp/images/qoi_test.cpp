/*
 * Tests the QOI encoder and decoder against hand-built files and round trips. header and concat
 * assemble files byte by byte: the magic, then width and height big-endian, then channel count and
 * colorspace, then chunk bytes and the eight-byte end marker kEnd. Hand-worked vectors must encode
 * to exactly their bytes and decode back to their image. Other tests cover random and smooth round
 * trips, the encoder's refusals, the decoder's exact error text for each broken file, and that
 * every proper prefix of a valid file fails.
 */
#include <gtest/gtest.h>

#include "codec/binary.hpp"
#include "image_test_support.hpp"
#include "protocol/qoi.hpp"

namespace solvane::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Always 14 bytes, with width and height most significant byte first: header(2, 1, 4) puts 0 0 0 2
// and then 0 0 0 1 after the magic, as HeaderOfTwoByOneRgba expects. The colorspace defaults to 0.
Bytes header(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t colorspace = 0) {
  return {'q', 'o', 'i', 'f', std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w),
          std::uint8_t(h >> 24), std::uint8_t(h >> 16), std::uint8_t(h >> 8), std::uint8_t(h), channels, colorspace};
}

// Takes a by value, so the copy can be extended and returned without touching the caller's vector.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Seven zero bytes and a final 1; encoder output must end with exactly these, and decoder input
// must contain them.
const Bytes kEnd{0, 0, 0, 0, 0, 0, 0, 1};

Image image_of(std::uint32_t w, std::uint32_t h, PixelLayout layout, Bytes pixels) {
  return Image{w, h, layout, std::move(pixels)};
}

// One hand-worked case: the image the file must decode to, and the exact bytes the encoder must
// produce for it.
struct Vector {
  const char* name;
  Image image;
  Bytes file;
};

// Files worked out by hand from the format's rules; each exercises different chunks.
std::vector<Vector> vectors() {
  // 63 RGB pixels of three zero bytes each.
  Bytes black63(63 * 3, 0);
  return {
      // (255,0,0) differs from the start pixel (0,0,0,255) by -1 in red: a DIFF chunk,
      // then a run of one.
      {"diff_then_run", image_of(2, 1, PixelLayout::Rgba8, {255, 0, 0, 255, 255, 0, 0, 255}),
       concat(concat(header(2, 1, 4), {0x5A, 0xC0}), kEnd)},
      {"rgb_chunk", image_of(1, 1, PixelLayout::Rgb8, {10, 20, 30}),
       concat(concat(header(1, 1, 3), {0xFE, 10, 20, 30}), kEnd)},
      // run of the start pixel, LUMA, RGBA (alpha change), RGBA, INDEX hit.
      {"luma_rgba_index",
       image_of(5, 1, PixelLayout::Rgba8,
                {0, 0, 0, 255, 5, 10, 12, 255, 5, 10, 12, 128, 0, 0, 0, 255, 5, 10, 12, 255}),
       concat(concat(header(5, 1, 4), {0xC0, 0xAA, 0x3A, 0xFF, 5, 10, 12, 128, 0xFF, 0, 0, 0, 255, 0x0A}), kEnd)},
      // A run is at most 62 long: 63 equal pixels take two run chunks.
      {"long_run", image_of(63, 1, PixelLayout::Rgb8, black63), concat(concat(header(63, 1, 3), {0xFD, 0xC0}), kEnd)},
  };
}

// Both directions are checked against fixed bytes, so an encoder that picks other chunks fails
// here even if its output would still round-trip.
TEST(Qoi, EncodesAndDecodesHandWorkedFiles) {
  for (const Vector& v : vectors()) {
    auto encoded = qoi_encode(v.image);
    ASSERT_TRUE(encoded.ok()) << v.name << ": " << encoded.error();
    EXPECT_EQ(*encoded, v.file) << v.name;
    auto decoded = qoi_decode(v.file);
    ASSERT_TRUE(decoded.ok()) << v.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, v.image) << v.name;
  }
}

// Bytes(8, 7) gives two equal pixels; only the header and the trailing end marker are compared,
// not the chunks between them.
TEST(Qoi, HeaderOfTwoByOneRgba) {
  auto encoded = qoi_encode(image_of(2, 1, PixelLayout::Rgba8, Bytes(8, 7)));
  ASSERT_TRUE(encoded.ok());
  const Bytes want{0x71, 0x6F, 0x69, 0x66, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00};
  EXPECT_EQ(Bytes(encoded->begin(), encoded->begin() + 14), want);
  EXPECT_EQ(Bytes(encoded->end() - 8, encoded->end()), kEnd);
}

TEST(Qoi, RoundTripsNoisyAndSmoothImages) {
  for (PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::Rgba8}) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      Image noisy = test::make_test_image(37, 11, layout, seed);
      // Smooth rows with small steps reach the DIFF and LUMA chunks, repeats reach RUN.
      Image smooth = Image::blank(64, 9, layout);
      // Each byte is its index divided by 7, times the seed, plus a slowly growing extra on every
      // third byte, so neighbouring pixels differ little or not at all.
      for (std::size_t i = 0; i < smooth.pixels.size(); ++i)
        smooth.pixels[i] = static_cast<std::uint8_t>((i / 7) * seed + (i % 3 == 0 ? i / 50 : 0));
      for (const Image& image : {noisy, smooth}) {
        auto encoded = qoi_encode(image);
        ASSERT_TRUE(encoded.ok());
        // The worst-case size is the 14-byte header, plus one tag byte and every channel per
        // pixel, plus the 8-byte end marker; 37 x 11 RGB gives 14 + 407 * 4 + 8 = 1650.
        EXPECT_LE(encoded->size(), 14 + image.pixel_count() * (channel_count(layout) + 1) + 8);
        auto decoded = qoi_decode(*encoded);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(*decoded, image);
      }
    }
  }
}

// Only 8-bit RGB and RGBA with non-zero width and height may pass; of the refusals, only the gray
// case's text is compared exactly.
TEST(Qoi, RefusesImagesItCannotHold) {
  const Image cases[] = {
      Image::blank(2, 2, PixelLayout::Gray8),   Image::blank(2, 2, PixelLayout::GrayAlpha8),
      Image::blank(2, 2, PixelLayout::Rgb16),   Image::blank(2, 2, PixelLayout::Rgba16),
      Image::blank(2, 2, PixelLayout::Rgb32F),  Image::blank(2, 2, PixelLayout::Rgba32F),
      Image::blank(0, 5, PixelLayout::Rgb8),    Image::blank(5, 0, PixelLayout::Rgba8),
      Image{20001, 20000, PixelLayout::Rgb8, {}},  // over 400,000,000 pixels (checked before the buffer)
  };
  for (const Image& image : cases) {
    auto encoded = qoi_encode(image);
    EXPECT_FALSE(encoded.ok()) << layout_name(image.layout) << " " << image.width << "x" << image.height;
  }
  EXPECT_EQ(qoi_encode(Image::blank(2, 2, PixelLayout::Gray8)).error(), "QOI holds only 8-bit RGB and RGBA images, not 8-bit gray");
}

// one_pixel is the smallest valid file and the base of most cases; the final check that it decodes
// shows that each case fails because of its one change.
TEST(Qoi, RefusesInvalidFiles) {
  const Bytes one_pixel = concat(concat(header(1, 1, 3), {0xFE, 1, 2, 3}), kEnd);
  struct Case {
    const char* name;
    Bytes file;
    const char* error;
  };
  // Only the first magic byte changes, to a capital letter, so the signature comparison is
  // case-sensitive.
  Bytes bad_magic = one_pixel;
  bad_magic[0] = 'Q';
  const Case cases[] = {
      {"empty", {}, "QOI data is shorter than its header"},
      {"short header", Bytes(one_pixel.begin(), one_pixel.begin() + 13), "QOI data is shorter than its header"},
      {"bad magic", bad_magic, "invalid QOI signature"},
      {"zero width", concat(concat(header(0, 1, 3), {0xFE, 1, 2, 3}), kEnd), "QOI image has zero width or height"},
      {"zero height", concat(header(1, 0, 3), kEnd), "QOI image has zero width or height"},
      {"five channels", concat(concat(header(1, 1, 5), {0xFE, 1, 2, 3}), kEnd), "invalid QOI channel count 5"},
      {"two channels", concat(concat(header(1, 1, 2), {0xFE, 1, 2, 3}), kEnd), "invalid QOI channel count 2"},
      {"colorspace 2", concat(concat(header(1, 1, 3, 2), {0xFE, 1, 2, 3}), kEnd), "invalid QOI colorspace 2"},
      {"too many pixels", concat(header(20001, 20000, 3), kEnd), "QOI image has more than 400000000 pixels"},
      // 150,000,000 RGBA pixels are within QOI's pixel bound but take 600,000,000 bytes:
      // refused from the header, before any buffer is made.
      {"over 512 MiB", concat(header(15000, 10000, 4), kEnd), "Memory limit exceeded"},
      {"chunk cut short", concat(header(1, 1, 3), {0xFE, 1, 2}), "QOI data ends before the last pixel"},
      {"pixels missing", concat(concat(header(2, 1, 3), {0xFE, 1, 2, 3}), {}), "QOI data ends before the last pixel"},
      {"no end marker", concat(header(1, 1, 3), {0xFE, 1, 2, 3}), "QOI data lacks its end marker"},
      {"end marker cut", concat(header(1, 1, 3), {0xFE, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0}), "QOI data lacks its end marker"},
      {"run past the end", concat(concat(header(1, 1, 3), {0xC1}), kEnd), "QOI run continues past the last pixel"},
  };
  for (const Case& c : cases) {
    auto decoded = qoi_decode(c.file);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
  EXPECT_TRUE(qoi_decode(one_pixel).ok());
}

// Every prefix length from 0 to size minus 1 is tried, so even a file cut inside its end marker
// must fail.
TEST(Qoi, EveryTruncationOfAValidFileIsAnError) {
  auto encoded = qoi_encode(test::make_test_image(9, 7, PixelLayout::Rgba8, 5));
  ASSERT_TRUE(encoded.ok());
  for (std::size_t n = 0; n < encoded->size(); ++n)
    EXPECT_FALSE(qoi_decode(std::span(encoded->data(), n)).ok()) << "length " << n;
}

}  // namespace
}  // namespace solvane::protocol
