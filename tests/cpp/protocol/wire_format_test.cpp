/*
 * Tests the wire format helpers: the content type for each format and the formats' fixed numeric
 * values, the UTF-8 check that reports where valid text ends, and the display and debug texts of
 * CodecError for its UTF-8, JSON, binary and encoding cases.
 */
#include <gtest/gtest.h>

#include "protocol/wire_format.hpp"
#include "wire_test_util.hpp"

using namespace solvane::protocol;
using solvane::codec::BinaryError;
using protocol_test::hex;

TEST(WireFormat, ContentTypes) {
  EXPECT_EQ(content_type(WireFormat::Binary), "application/postcard");
  EXPECT_EQ(content_type(WireFormat::Json), "application/json");
  EXPECT_EQ(static_cast<int>(WireFormat::Json), 0);
  EXPECT_EQ(static_cast<int>(WireFormat::Binary), 1);
}

TEST(WireFormat, Utf8Check) {
  struct Case {
    const char* bytes;
    std::optional<Utf8Failure> want;
  };
  // Utf8Failure holds the number of valid leading bytes and the length of the bad sequence; for
  // "61 62 FF 61" two bytes are valid and FF alone is bad, giving {2, 1}. The length is empty when
  // input ends inside a sequence that could still be completed.
  const Case cases[] = {
      {"", std::nullopt},
      {"61 C3 A9 F0 9F 98 80", std::nullopt},
      {"61 62 FF 61", Utf8Failure{2, 1}},
      {"61 C0 80", Utf8Failure{1, 1}},         // overlong lead byte
      {"E2 28 A1", Utf8Failure{0, 1}},         // second byte not a continuation
      {"E2 82 28", Utf8Failure{0, 2}},         // third byte not a continuation
      {"ED A0 80", Utf8Failure{0, 1}},         // surrogate
      {"61 E2 82", Utf8Failure{1, std::nullopt}},  // input ends inside a sequence
      {"F0 9F 98", Utf8Failure{0, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_utf8(hex(c.bytes)), c.want) << c.bytes;
}

TEST(WireFormat, CodecErrorTexts) {
  struct Case {
    CodecError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Utf8Failure{2, 1}, "Utf8Error: invalid utf-8 sequence of 1 bytes from index 2",
       "Utf8Error(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
      {Utf8Failure{7, std::nullopt}, "Utf8Error: incomplete utf-8 byte sequence from index 7",
       "Utf8Error(Utf8Error { valid_up_to: 7, error_len: None })"},
      {solvane::codec::JsonError{"missing field `id`", 1, 30}, "JsonFormatError: missing field `id` at line 1 column 30",
       R"(JsonFormatError(Error("missing field `id`", line: 1, column: 30)))"},
      {BinaryError::TruncatedInput, "BinaryFormatError: Hit the end of buffer, expected more data",
       "BinaryFormatError(TruncatedInput)"},
      {BinaryError::InvalidBool, "BinaryFormatError: Found a bool that wasn't 0 or 1", "BinaryFormatError(InvalidBool)"},
      {CodecError::encoding(WireFormat::Binary, "image of 0x5 pixels"), "BinaryFormatError: image of 0x5 pixels",
       R"(BinaryFormatError(EncodingFailed("image of 0x5 pixels")))"},
      {CodecError::encoding(WireFormat::Json, "image of 0x5 pixels"), "JsonFormatError: image of 0x5 pixels",
       R"(JsonFormatError(Error("image of 0x5 pixels", line: 0, column: 0)))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}
