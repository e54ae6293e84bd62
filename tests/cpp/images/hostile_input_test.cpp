// Decoders meet untrusted data: cut-off files, flipped bytes and headers that claim
// huge sizes must give errors, never crashes or oversized allocations (run these under
// the address sanitizer build to catch out-of-bounds reads).
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

using namespace std::string_literals;

#include "codec/utf8.hpp"
#include "image_test_support.hpp"
#include "largest_allocation.hpp"
#include "protocol/image_decode.hpp"
#include "protocol/qoi.hpp"

namespace solvane::protocol {
namespace {

using namespace test;
using Bytes = std::vector<std::uint8_t>;

// The small samples (every length of each is tried, so the large ones stay out).
std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data_path(""))) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".py") || name.ends_with(".rgba") || entry.file_size() > 4096) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HostileInput, TruncatedFilesNeverCrashAndHalfFilesFail) {
  for (const std::string& name : corpus_files()) {
    const Bytes bytes = read_file(data_path(name));
    for (std::size_t n = 0; n < bytes.size(); ++n) (void)decode_image(std::span(bytes.data(), n));
    auto half = decode_image(std::span(bytes.data(), bytes.size() / 2));
    EXPECT_FALSE(half.ok()) << name << " decoded from half its bytes";
  }
}

TEST(HostileInput, FlippedBytesNeverCrash) {
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (const std::string& name : corpus_files()) {
    const Bytes original = read_file(data_path(name));
    for (int round = 0; round < 300; ++round) {
      Bytes bytes = original;
      const int flips = 1 + static_cast<int>(next() % 4);
      for (int f = 0; f < flips; ++f) bytes[next() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
      auto image = decode_image(bytes);
      if (image.ok()) {
        EXPECT_EQ(image->pixels.size(), image->pixel_count() * bytes_per_pixel(image->layout)) << name;
      } else {
        EXPECT_TRUE(codec::is_valid_utf8(image.error().display_text())) << name;
      }
    }
  }
}

Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

void append_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void append_le32(Bytes& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

Bytes png_with_size(std::uint32_t w, std::uint32_t h) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  Bytes chunk = text("IHDR");
  append_be32(chunk, w);
  append_be32(chunk, h);
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});
  png.insert(png.end(), chunk.begin(), chunk.end());
  append_be32(png, static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
  // An empty IDAT: the header reading stops at it, so the size check is what fails.
  append_be32(png, 0);
  const Bytes idat = text("IDAT");
  png.insert(png.end(), idat.begin(), idat.end());
  append_be32(png, static_cast<std::uint32_t>(crc32(0, idat.data(), 4)));
  return png;
}

Bytes bmp_with_size(std::int32_t w, std::int32_t h) {
  Bytes bmp = text("BM");
  append_le32(bmp, 0);
  append_le32(bmp, 0);
  append_le32(bmp, 54);
  append_le32(bmp, 40);
  append_le32(bmp, static_cast<std::uint32_t>(w));
  append_le32(bmp, static_cast<std::uint32_t>(h));
  bmp.insert(bmp.end(), {1, 0, 24, 0});
  bmp.resize(54, 0);
  return bmp;
}

Bytes dds_with_size(std::uint32_t w, std::uint32_t h) {
  Bytes dds = text("DDS ");
  append_le32(dds, 124);
  append_le32(dds, 0);
  append_le32(dds, h);
  append_le32(dds, w);
  dds.resize(76, 0);
  append_le32(dds, 32);
  append_le32(dds, 0x4);
  dds.insert(dds.end(), {'D', 'X', 'T', '5'});
  dds.resize(128, 0);
  return dds;
}

Bytes farbfeld_with_size(std::uint32_t w, std::uint32_t h) {
  Bytes ff = text("farbfeld");
  append_be32(ff, w);
  append_be32(ff, h);
  return ff;
}

// Headers whose pixel buffers would pass 512 MiB are refused from the header alone; the
// same header with a small size instead fails on the missing pixel data.
TEST(HostileInput, HugeDeclaredSizesHitTheMemoryLimitBeforeAllocating) {
  struct Case {
    const char* name;
    Bytes huge;
    Bytes small;
  };
  const Case cases[] = {
      {"png", png_with_size(40000, 40000), png_with_size(4, 4)},
      {"bmp", bmp_with_size(30000, -30000), bmp_with_size(4, -4)},
      {"dds", dds_with_size(65536, 65536), dds_with_size(4, 4)},
      {"farbfeld", farbfeld_with_size(10000, 10000), farbfeld_with_size(4, 4)},
      {"pnm", text("P6\n30000 30000\n255\n"), text("P6\n4 4\n255\n")},
      {"pam", text("P7\nWIDTH 20000\nHEIGHT 20000\nDEPTH 4\nMAXVAL 255\nENDHDR\n"),
       text("P7\nWIDTH 4\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nENDHDR\n")},
      {"hdr", text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 20000 +X 20000\n"),
       text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4 +X 4\n")},
      {"qoi", text("qoif\x00\x00\x3a\x98\x00\x00\x27\x10\x04\x00"s), text("qoif\x00\x00\x00\x04\x00\x00\x00\x04\x04\x00"s)},
      // wider than libpng's own default limit and over ours: ours speaks first
      {"wide png", png_with_size(0x7FFFFFFF, 1), png_with_size(1'000'001, 1)},
  };
  for (const Case& c : cases) {
    auto huge = decode_image(c.huge);
    ASSERT_FALSE(huge.ok()) << c.name;
    EXPECT_EQ(huge.error().display_text(), "Memory limit exceeded") << c.name;
    auto small = decode_image(c.small);
    ASSERT_FALSE(small.ok()) << c.name;
    EXPECT_NE(small.error().display_text(), "Memory limit exceeded") << c.name;
  }
}

TEST(HostileInput, MalformedHeadersGiveTheirFormatsErrors) {
  const std::pair<Bytes, std::string> cases[] = {
      {text("P6\n-4 4\n255\n"), "Format error decoding Pnm: invalid image size in header"},
      {text("P5\n4 4\n70000\n"), "Format error decoding Pnm: invalid maximum sample value in header"},
      {text("P2\n2 1\n3\n1 4\n"), "Format error decoding Pnm: sample value exceeds the maximum value"},
      {text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"),
       "The decoder for Pnm does not support the format feature tuple type CMYK"},
      {text("#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n"),
       "The decoder for Hdr does not support the format feature 32-bit_rle_xyze"},
      {text("#?RADIANCE\n\n+X 1 -Y 1\n"), "Format error decoding Hdr: missing or unsupported resolution line"},
      {bmp_with_size(0, 4), "Format error decoding Bmp: invalid image size"},
      {farbfeld_with_size(0, 4), "Format error decoding Farbfeld: image has zero width or height"},
      {text("GIF89a"), "Format error decoding Gif: No screen descriptor detected"},
  };
  for (const auto& [bytes, message] : cases) {
    auto image = decode_image(bytes);
    ASSERT_FALSE(image.ok()) << message;
    EXPECT_EQ(image.error().display_text(), message);
  }
}

// Header texts are copied into error messages; bytes that are not printable ASCII show as
// '?', and whatever a library or the system puts into a text comes out as valid UTF-8.
TEST(HostileInput, ForeignBytesInFileTextsGiveUtf8ErrorTexts) {
  Bytes dds = dds_with_size(4, 4);
  dds[84] = 0xFF;
  dds[85] = '\n';
  const std::pair<Bytes, std::string> cases[] = {
      {text("P7\nWIDTH 1\nHEIGHT 1\n\xFF\xFEKEY 1\nENDHDR\n"), "Format error decoding Pnm: unknown PAM header line ??KEY"},
      {text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\xE9\x01\nENDHDR\n"),
       "The decoder for Pnm does not support the format feature tuple type RGB??"},
      {text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\xC3\xA9\nENDHDR\n"),
       "The decoder for Pnm does not support the format feature tuple type GRAYSCALE??"},
      {text("#?RADIANCE\nFORMAT=\xFF\x80rgbe\n\n-Y 1 +X 1\n"),
       "The decoder for Hdr does not support the format feature ??rgbe"},
      {dds, "The decoder for Dds does not support the format feature FourCC ??T5"},
  };
  for (const auto& [bytes, message] : cases) {
    auto image = decode_image(bytes);
    ASSERT_FALSE(image.ok()) << message;
    EXPECT_EQ(image.error().display_text(), message);
  }
  // The last guard, for texts that come from libraries or the operating system.
  EXPECT_EQ(ImageLoadError::io("No such file \xFF (os error 2)").display_text(), "No such file \xEF\xBF\xBD (os error 2)");
  EXPECT_EQ(ImageLoadError::decoding(ImageFormat::OpenExr, "channel \"\xC3\"").display_text(),
            "Format error decoding OpenExr: channel \"\xEF\xBF\xBD\"");
}

// A QOI header may claim up to 400 million pixels; bytes that cannot hold them even as
// full runs (62 pixels a byte) are refused as truncated data before the pixel buffer
// exists. The densest real file still decodes.
TEST(HostileInput, QoiBytesTooFewForTheirHeaderCostNoPixelBuffer) {
  Bytes field = text("qoif");
  append_be32(field, 10000);
  append_be32(field, 10000);
  field.insert(field.end(), {4, 0});
  field.insert(field.end(), {0xFD, 0xFD, 0xFD, 0xFD, 0xFD, 0xFD});  // six full runs
  append_be32(field, 0);
  append_be32(field, 1);  // the end marker
  ASSERT_EQ(field.size(), 28u);
  {
    solvane::test::LargestAllocation probe;
    auto strict = qoi_decode(field);
    auto sniffed = decode_image(field);
    EXPECT_LT(probe.bytes(), 4096u);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error(), "QOI data ends before the last pixel");
    ASSERT_FALSE(sniffed.ok());
    EXPECT_EQ(sniffed.error().display_text(), "Format error decoding Qoi: QOI data ends before the last pixel");
  }
  // 620 black pixels: the header, ten full runs and the end marker.
  const Image black = Image::blank(620, 1, PixelLayout::Rgb8);
  auto densest = qoi_encode(black);
  ASSERT_TRUE(densest.ok());
  ASSERT_EQ(densest->size(), kQoiHeaderSize + 10 + 8);
  auto back = qoi_decode(*densest);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->pixels, black.pixels);
}

}  // namespace
}  // namespace solvane::protocol
