/*
 * Tests the image helpers that turn data URLs and files into decoded images, and images back into
 * PNG data URLs or content parts. Inputs come from the shared corpus through data_path and
 * read_file, or from make_test_image. The tests check exact error display texts and the layout a
 * decode yields. They also check that an image survives image_to_png_data_url followed by
 * image_from_data_url unchanged. One test unpacks the encoder's IDAT with zlib, so byte order is
 * checked directly rather than through the decoder.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "codec/base64.hpp"
#include "image_test_support.hpp"
#include "protocol/image_helpers.hpp"
#include "protocol/png_encode.hpp"

namespace solvane::protocol {
namespace {

using namespace test;

// Builds a data URL from a corpus file under whatever media type the caller names; the tests use
// it to show that the media type is not consulted.
std::string data_url_of_file(const std::string& media, const std::string& file) {
  return "data:" + media + ";base64," + codec::base64_encode(read_file(data_path(file)));
}

// Each malformed URL maps to one exact display text: a URL with no comma fails before any base64
// work, bad base64 reports the base64 decoder's own message, and well-formed base64 whose bytes
// match no known format gives the undetermined-format text, the empty payload included.
TEST(ImageFromDataUrl, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"data:image/png;base64", "Format error decoding `Unknown`: Invalid data URL format: missing comma separator."},
      {"", "Format error decoding `Unknown`: Invalid data URL format: missing comma separator."},
      {"data:image/png;base64,", "The image format could not be determined"},
      {"data:image/png;base64,Zm9", "Format error decoding `Unknown`: Invalid padding"},
      {"data:image/png;base64,Zm9vY", "Format error decoding `Unknown`: Invalid input length: 5"},
      {"data:image/png;base64,Zm9v\n", "Format error decoding `Unknown`: Invalid symbol 10, offset 4."},
      {"data:image/png;base64,Zh==", "Format error decoding `Unknown`: Invalid last symbol 104, offset 1."},
      {"data:image/png;base64,Zm9v", "The image format could not be determined"},
      // a recognised signature with nothing behind it fails in that format's decoder
      {"data:,iVBORw0KGgo=", "Format error decoding Png: unexpected end of PNG data"},
  };
  for (const auto& [url, text] : cases) {
    auto image = image_from_data_url(url);
    ASSERT_FALSE(image.ok()) << url;
    EXPECT_EQ(image.error().display_text(), text) << url;
  }
}

// The media type says gif or jpeg while the payload is PNG, yet the layout matches the file, so
// decoding goes by content; decoding still succeeds with junk after a second comma, so that text
// does not reach the base64 decoder.
TEST(ImageFromDataUrl, IgnoresTheMediaTypeAndTextAfterASecondComma) {
  auto as_gif = image_from_data_url(data_url_of_file("image/gif", "rgba8.png"));
  ASSERT_TRUE(as_gif.ok()) << as_gif.error().display_text();
  EXPECT_EQ(as_gif->layout(), PixelLayout::Rgba8);
  auto trailing = image_from_data_url(data_url_of_file("image/jpeg", "gray8.png") + ",not base64 at all");
  ASSERT_TRUE(trailing.ok()) << trailing.error().display_text();
  EXPECT_EQ(trailing->layout(), PixelLayout::Gray8);
}

// A missing path gives the system's message with the Io kind, a directory is refused as not a
// regular file, and a readable file that is no image gives the same undetermined-format text as a
// data URL.
TEST(LoadImageFile, DecodesByContentAndReportsOsErrors) {
  auto image = load_image_file(data_path("gray16.png"));
  ASSERT_TRUE(image.ok()) << image.error().display_text();
  EXPECT_EQ(image->layout(), PixelLayout::Gray16);

  auto missing = load_image_file(data_path("no-such-file.png"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display_text(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind(), ImageLoadError::Kind::Io);

  auto directory = load_image_file(data_path(""));
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().display_text(), "not a regular file");

  auto not_image = load_image_file(data_path("make_corpus.py"));
  ASSERT_FALSE(not_image.ok());
  EXPECT_EQ(not_image.error().display_text(), "The image format could not be determined");
}

TEST(PngDataUrl, RoundTripsEveryIntegerLayout) {
  for (PixelLayout layout : {PixelLayout::Gray8, PixelLayout::GrayAlpha8, PixelLayout::Rgb8, PixelLayout::Rgba8,
                             PixelLayout::Gray16, PixelLayout::GrayAlpha16, PixelLayout::Rgb16, PixelLayout::Rgba16}) {
    // The seed is the layout's enum value plus 3, so each layout gets its own byte pattern.
    const SharedImage original(make_test_image(7, 5, layout, static_cast<std::uint32_t>(layout) + 3));
    auto url = image_to_png_data_url(original);
    ASSERT_TRUE(url.ok()) << url.error();
    // rfind starting at position 0 can only match at the start, so this checks the prefix.
    EXPECT_EQ(url->rfind("data:image/png;base64,", 0), 0u);
    auto back = image_from_data_url(*url);
    ASSERT_TRUE(back.ok()) << back.error().display_text();
    EXPECT_EQ(back->layout(), layout) << layout_name(layout);
    EXPECT_EQ(*back, original) << layout_name(layout);
  }
}

// The raw scanline inside IDAT must read 0x12 0x34 for the sample 0x1234, whatever the
// host order; a symmetric mistake in our encoder and decoder would not show otherwise.
TEST(PngDataUrl, SixteenBitSamplesAreWrittenMostSignificantByteFirst) {
  Image image = Image::blank(1, 1, PixelLayout::Gray16);
  const std::uint16_t v = 0x1234;
  // memcpy stores the sample in host byte order, as Image pixels hold it; on a little-endian host
  // the buffer reads 0x34 then 0x12, which the encoder must swap.
  std::memcpy(image.pixels.data(), &v, 2);
  auto png = png_encode(image);
  ASSERT_TRUE(png.ok());
  const std::string file(png->begin(), png->end());
  // The four bytes before the chunk type are its big-endian length, and the zlib stream starts
  // right after the type; the search takes the first IDAT found.
  const std::size_t idat = file.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  const std::uint32_t length = std::uint32_t(std::uint8_t(file[idat - 4])) << 24 |
                               std::uint32_t(std::uint8_t(file[idat - 3])) << 16 |
                               std::uint32_t(std::uint8_t(file[idat - 2])) << 8 | std::uint8_t(file[idat - 1]);
  std::uint8_t row[8] = {};
  uLongf row_size = sizeof row;
  // A 1 x 1 Gray16 image has one scanline: one filter byte plus two sample bytes, so the
  // eight-byte buffer holds it with room to spare.
  ASSERT_EQ(uncompress(row, &row_size, png->data() + idat + 4, length), Z_OK);
  ASSERT_EQ(row_size, 3u);  // filter type, then the sample
  EXPECT_EQ(row[1], 0x12);
  EXPECT_EQ(row[2], 0x34);
}

// Layouts PNG cannot store and images without pixels must come back as error values: a null
// SharedImage and a zero-width image are both refused.
TEST(PngDataUrl, FloatAndEmptyImagesAreErrorsNotAborts) {
  for (PixelLayout layout : {PixelLayout::Rgb32F, PixelLayout::Rgba32F}) {
    auto url = image_to_png_data_url(SharedImage(Image::blank(2, 2, layout)));
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), "PNG cannot hold " + std::string(layout_name(layout)) + " images");
  }
  EXPECT_FALSE(image_to_png_data_url(SharedImage()).ok());
  EXPECT_FALSE(image_to_png_data_url(SharedImage(Image::blank(0, 3, PixelLayout::Rgb8))).ok());
}

// A text fragment becomes a two-key map of type text, the empty string included. An image fragment
// becomes type image with a PNG data URL whose payload starts with the PNG signature and decodes
// back to the same image.
TEST(ContentParts, TextAndImageFragments) {
  const auto text_part = [](std::string t) {
    return fragment_to_content_part(TurnContentFragment{TurnContentFragment::Text{std::move(t)}});
  };
  ASSERT_TRUE(text_part("hi").ok());
  EXPECT_EQ(*text_part("hi"), (ContentPart{{"type", "text"}, {"text", "hi"}}));
  EXPECT_EQ(*text_part(""), (ContentPart{{"type", "text"}, {"text", ""}}));

  const SharedImage image(make_test_image(3, 2, PixelLayout::Rgb8));
  auto part = fragment_to_content_part(TurnContentFragment{TurnContentFragment::Image{image}});
  ASSERT_TRUE(part.ok()) << part.error();
  ASSERT_EQ(part->size(), 2u);
  EXPECT_EQ(part->at("type"), "image");
  const std::string& url = part->at("url");
  ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
  // 22 is the length of the data:image/png;base64, prefix, so the substring is the bare base64
  // payload.
  auto png = codec::base64_decode(std::string_view(url).substr(22));
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(png->begin(), png->begin() + 8),
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  auto back = image_from_data_url(url);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, image);

  // A float image fails in the PNG encoder, and its error passes through fragment_to_content_part
  // unchanged.
  auto floats = fragment_to_content_part(
      TurnContentFragment{TurnContentFragment::Image{SharedImage(Image::blank(1, 1, PixelLayout::Rgba32F))}});
  ASSERT_FALSE(floats.ok());
  EXPECT_EQ(floats.error(), "PNG cannot hold 32-bit float RGBA images");
}

}  // namespace
}  // namespace solvane::protocol
