/*
 * Tests SharedImage, a handle whose copies share one pixel buffer counted by use_count, and how an
 * image field travels through the codecs. Equality compares content: images with differing pixels
 * or layout are unequal even when built the same way. In the binary form the field is a varint
 * byte count followed by the image's QOI file. In the JSON form it is an array with one number per
 * byte of that file. Decoding runs the QOI decoder, so bad bytes fail as invalid values. Only
 * 8-bit RGB and RGBA images can be written; other images fail with a message and leave the output
 * empty.
 */
#include <gtest/gtest.h>

#include <thread>

#include "codec/binary.hpp"
#include "codec/debug_text.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"
#include "image_test_support.hpp"
#include "protocol/image.hpp"
#include "protocol/qoi.hpp"

namespace solvane::protocol {
namespace {

using codec::Bytes;

// A message record holding an image field, as protocol types declare them.
struct Holder {
  std::string role;
  SharedImage image;
  // The field after the image lets the binary test check that the decoder stops exactly at the end
  // of the image bytes and reads the next field correctly.
  std::uint32_t after = 0;
  // SOLV_RECORD lists the fields in order, and the binary expectation below relies on role, image
  // and after being written in exactly this order.
  SOLV_RECORD(Holder, role, image, after)
};

TEST(SharedImage, CopiesShareThePixelsAndCompareByContent) {
  const SharedImage a(test::make_test_image(4, 4, PixelLayout::Rgb8));
  // Copying shares the buffer, so a and b both see a count of 2.
  const SharedImage b = a;
  EXPECT_TRUE(a.shares_pixels_with(b));
  EXPECT_EQ(a.use_count(), 2);
  // c is built from the same inputs but is a separate buffer, so it shares nothing yet still
  // compares equal.
  const SharedImage c(test::make_test_image(4, 4, PixelLayout::Rgb8));
  EXPECT_FALSE(a.shares_pixels_with(c));
  EXPECT_EQ(a, c);
  // Only the last argument differs, and it changes the generated pixels, so two images of the same
  // size and layout compare unequal.
  EXPECT_NE(a, SharedImage(test::make_test_image(4, 4, PixelLayout::Rgb8, 2)));
  // The same byte data under a different layout also compares unequal.
  EXPECT_NE(a, SharedImage(Image{4, 4, PixelLayout::Rgba8, std::vector<std::uint8_t>(a.pixels().begin(), a.pixels().end())}));
  EXPECT_EQ(SharedImage(), SharedImage());
  EXPECT_EQ(SharedImage().width(), 0u);
}

// Each thread holds its own copy and makes and drops a thousand more copies, so increments and
// decrements from four threads must all be counted for the total to return to 1.
TEST(SharedImage, ReleasedFromAnyThread) {
  SharedImage a(test::make_test_image(8, 8, PixelLayout::Rgba8));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([copy = a] {
      for (int k = 0; k < 1000; ++k) {
        SharedImage again = copy;
        (void)again;
      }
    });
  for (auto& t : threads) t.join();
  // After join the threads' captured copies are gone, leaving a as the only holder.
  EXPECT_EQ(a.use_count(), 1);
}

// The expected bytes are built by hand: a length byte 4 and "user", then the varint size of the
// QOI file, then the file itself, then the varint 7 for after.
TEST(ImageField, BinaryFormIsTheLengthPrefixedQoiFile) {
  for (PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::Rgba8}) {
    const SharedImage image(test::make_test_image(6, 3, layout));
    Bytes out;
    ASSERT_FALSE(codec::encode_binary(Holder{"user", image, 7}, out).has_value());
    auto qoi = qoi_encode(image.image());
    ASSERT_TRUE(qoi.ok());
    Bytes want{4, 'u', 's', 'e', 'r'};
    // The size prefix comes from the same varint writer the codec uses, so a file longer than one
    // varint byte can hold is still matched.
    codec::BinaryWriter(want).varint(qoi->size());
    want.insert(want.end(), qoi->begin(), qoi->end());
    want.push_back(7);
    EXPECT_EQ(out, want);

    auto back = codec::decode_binary<Holder>(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->image.layout(), layout);
    EXPECT_EQ(*back, (Holder{"user", image, 7}));
  }
}

// Gray, 16-bit, float, zero-width and default images cannot be written; each must give a non-empty
// error and leave out empty.
TEST(ImageField, UnwritableImagesFailTheEncodingAndWriteNothing) {
  const Image cases[] = {Image::blank(2, 2, PixelLayout::Gray8), Image::blank(2, 2, PixelLayout::Rgba16),
                         Image::blank(2, 2, PixelLayout::Rgb32F), Image::blank(0, 5, PixelLayout::Rgb8), Image{}};
  for (const Image& image : cases) {
    Bytes out;
    const auto error = codec::encode_binary(SharedImage(image), out);
    ASSERT_TRUE(error.has_value()) << layout_name(image.layout);
    EXPECT_FALSE(error->empty());
    EXPECT_TRUE(out.empty());
  }
  // The writer stays usable: the next message encodes normally.
  Bytes out;
  EXPECT_FALSE(codec::encode_binary(SharedImage(Image::blank(1, 1, PixelLayout::Rgb8)), out).has_value());
}

// Each case carries a length prefix that matches the bytes after it, so the failure comes from the
// QOI decoder and is reported as InvalidValue, not as truncation.
TEST(ImageField, InvalidQoiBytesAreAnInvalidValue) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"not qoi", {4, 'a', 'b', 'c', 'd'}},
      {"empty", {0}},
      {"header only", {14, 'q', 'o', 'i', 'f', 0, 0, 0, 1, 0, 0, 0, 1, 3, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    auto back = codec::decode_binary<SharedImage>(bytes);
    ASSERT_FALSE(back.ok()) << name;
    EXPECT_EQ(back.error(), codec::BinaryError::InvalidValue) << name;
  }
  // A count beyond the input is truncation, found before any decoding.
  auto cut = codec::decode_binary<SharedImage>(Bytes{0x80, 0x01, 'q'});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), codec::BinaryError::TruncatedInput);
}

// JSON writes the QOI file as an array with one number per byte; want spells out the whole file
// for a single pixel, followed by the next field.
TEST(ImageField, JsonFormIsAnArrayOfTheQoiBytes) {
  // 1 x 1 RGB (10, 20, 30): header, one RGB chunk, end marker.
  const SharedImage pixel(Image{1, 1, PixelLayout::Rgb8, {10, 20, 30}});
  const std::string want =
      "{\"role\":\"user\",\"image\":[113,111,105,102,0,0,0,1,0,0,0,1,3,0,254,10,20,30,0,0,0,0,0,0,0,1],\"after\":2}";
  std::string out;
  ASSERT_FALSE(codec::encode_json(Holder{"user", pixel, 2}, out).has_value());
  EXPECT_EQ(out, want);
  auto back = codec::decode_json<Holder>(want);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->image, pixel);
  EXPECT_EQ(back->image.layout(), PixelLayout::Rgb8);

  // Round trips a larger generated image for both writable layouts, checking that content and
  // layout survive.
  for (PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::Rgba8}) {
    const SharedImage image(test::make_test_image(9, 4, layout, 7));
    std::string text;
    ASSERT_FALSE(codec::encode_json(image, text).has_value());
    auto again = codec::decode_json<SharedImage>(text);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(*again, image);
    EXPECT_EQ(again->layout(), layout);
  }
}

TEST(ImageField, JsonWritingFailsForImagesQoiCannotHold) {
  std::string out;
  const auto error = codec::encode_json(Holder{"user", SharedImage(Image::blank(2, 2, PixelLayout::Gray8)), 0}, out);
  ASSERT_TRUE(error.has_value());
  // The error text names the layout that QOI cannot hold.
  EXPECT_EQ(*error, "QOI holds only 8-bit RGB and RGBA images, not 8-bit gray");
}

TEST(ImageField, JsonReadingRefusesWhatIsNotAQoiByteArray) {
  // Each text must be refused: numbers outside 0 to 255, non-integers, non-arrays, and arrays that
  // are not a complete QOI file.
  const char* cases[] = {
      "[256]",                     // not a byte
      "[-1]",                      // not a byte
      "[1.5]",                     // not an integer
      "\"qoif\"",                // not a sequence
      "{}",                        // not a sequence
      "[1,2,3,4]",                 // not QOI
      "[]",                        // empty
      "[113,111,105,102,0,0,0,1,0,0,0,1,3,0,254,10,20,30]",  // no end marker
  };
  for (const char* text : cases) {
    auto image = codec::decode_json<SharedImage>(text);
    EXPECT_FALSE(image.ok()) << text;
  }
  auto not_qoi = codec::decode_json<SharedImage>("[1,2,3,4]");
  ASSERT_FALSE(not_qoi.ok());
  // The QOI decoder's own message is passed through as the error message.
  EXPECT_EQ(not_qoi.error().message, "QOI data is shorter than its header");
}

// Pixels are never printed; the field shows the fixed word with or without the second argument,
// and also inside a record.
TEST(ImageField, DebugTextIsTheFixedWord) {
  const SharedImage image(test::make_test_image(3, 3, PixelLayout::Rgba8));
  EXPECT_EQ(codec::debug_text(image), "DynamicImage");
  EXPECT_EQ(codec::debug_text(image, true), "DynamicImage");
  EXPECT_EQ(codec::debug_text(Holder{"user", image, 1}), "Holder { role: \"user\", image: DynamicImage, after: 1 }");
}

}  // namespace
}  // namespace solvane::protocol
