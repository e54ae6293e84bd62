#include <gtest/gtest.h>

#include "codec/base64.hpp"

namespace solvane::codec {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="},
  };
  for (const auto& [plain, encoded] : cases) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back.ok()) << encoded << ": " << display_text(back.error());
    EXPECT_EQ(as_text(*back), plain);
  }
}

TEST(Base64, StrictDecodingErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      // three symbols without their "="
      {"Zm9", "Invalid padding"},
      {"Zm9vYg=", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      // one symbol left over
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vZm9vY", "Invalid input length: 9"},
      // stray bits in the last symbol ("h" is 33, whose low four bits would be lost)
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      // characters outside the alphabet, blanks and line breaks included
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
      // a lone trailing character that cannot be base64 is reported before anything earlier
      {"ab!c!", "Invalid symbol 33, offset 4."},
      // misplaced padding
      {"=", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9v====", "Invalid symbol 61, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
  };
  for (const auto& [input, text] : cases) {
    auto decoded = base64_decode(input);
    ASSERT_FALSE(decoded.ok()) << input;
    EXPECT_EQ(display_text(decoded.error()), text) << input;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 300; ++n) {
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace solvane::codec
