/*
 * Tests Turn, its text and image fragments, TurnWeight and the thread document reader in the
 * binary and JSON forms. Helpers wrap strings and images into fragments, fill images with a
 * varying byte pattern and return the encoder's failure text. Image fragments get the most checks:
 * round trips for the two writable layouts, the QOI header on the wire, layouts and sizes that
 * fail to encode, damaged files that fail to decode, and copies that share pixels. The rest pins
 * down JSON reading rules, debug texts, the role builders, and the shapes and error texts of
 * read_string_thread_document.
 */
#include <gtest/gtest.h>

#include <limits>

#include "protocol/turns.hpp"
#include "wire_test_util.hpp"

using namespace solvane;
using namespace solvane::protocol;
using namespace protocol_test;

namespace {

using Fragment = TurnContentFragment;

Fragment text(std::string s) { return Fragment{Fragment::Text{std::move(s)}}; }
Fragment picture(SharedImage image) { return Fragment{Fragment::Image{std::move(image)}}; }

// Byte i gets (i*37+11) mod 256, so neighbouring bytes differ: byte 0 is 11 and byte 1 is 48. A
// round trip that shifted, dropped or zeroed bytes would then not compare equal.
SharedImage make_image(std::uint32_t w, std::uint32_t h, PixelLayout layout) {
  Image image = Image::blank(w, h, layout);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return SharedImage(std::move(image));
}

// The binary form of a value that must fail to encode, and the reason.
template <class T>
std::optional<std::string> binary_failure(const T& v) {
  // Returns the encoder's reason when encoding fails and nullopt when it succeeds, so the result
  // is true only on failure.
  codec::Bytes out;
  return codec::encode_binary(v, out);
}
// Same contract as binary_failure, for the JSON writer.
template <class T>
std::optional<std::string> json_failure(const T& v) {
  std::string out;
  return codec::encode_json(v, out);
}

// The binary form of user_turn("hi"), reused as a prefix by later vectors.
const char* const kUserHi = "04 75 73 65 72 | 01 | 00 02 68 69";

}  // namespace

TEST(Turns, WrittenAndReadForms) {
  struct Case {
    Turn turn;
    std::string hex;
    const char* json;
  };
  // The cases cover one text fragment, no fragments, and an empty text, which is still written and
  // read as its own fragment.
  const Case cases[] = {
      {user_turn("hi"), kUserHi, R"({"role":"user","content":[{"Text":"hi"}]})"},
      {Turn{"user", {}}, "04 75 73 65 72 | 00", R"({"role":"user","content":[]})"},
      {Turn{"tool", {text("a"), text("")}}, "04 74 6F 6F 6C | 02 | 00 01 61 | 00 00",
       R"({"role":"tool","content":[{"Text":"a"},{"Text":""}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binary_hex(c.turn), to_hex(hex(c.hex)));
    EXPECT_EQ(json_text(c.turn), c.json);
    EXPECT_EQ(*codec::decode_binary<Turn>(hex(c.hex)), c.turn);
    EXPECT_EQ(*codec::decode_json<Turn>(c.json), c.turn);
  }
}

TEST(TurnWeights, WrittenAndReadForms) {
  // A binary weight is a flavor tag followed by the four-byte float; these vectors use tag 0 for
  // LastToken, 1 for PerToken and 2 for Normalized.
  EXPECT_EQ(binary_hex(TurnWeight{TurnWeightEnum::PerToken, 1.0f}), "01 00 00 80 3F");
  EXPECT_EQ(binary_hex(TurnWeight{TurnWeightEnum::LastToken, 0.5f}), "00 00 00 00 3F");
  EXPECT_EQ(binary_hex(TurnWeight{TurnWeightEnum::Normalized, 0.0f}), "02 00 00 00 00");
  // JSON writes the flavor by name and the multiplier with a decimal point, and a bare flavor as a
  // quoted string.
  EXPECT_EQ(json_text(TurnWeight{TurnWeightEnum::PerToken, 1.0f}), R"({"flavor":"PerToken","mult":1.0})");
  EXPECT_EQ(json_text(TurnWeightEnum::Normalized), R"("Normalized")");

  const WeightedTurn weighted{user_turn("hi"), TurnWeight{TurnWeightEnum::PerToken, 0.0f}};
  // WeightedTurn is the turn's bytes followed directly by the weight's, and a two-element array in
  // JSON.
  EXPECT_EQ(binary_hex(weighted), to_hex(hex(std::string(kUserHi) + " | 01 00 00 00 00")));
  EXPECT_EQ(json_text(weighted), R"([{"role":"user","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":0.0}])");

  EXPECT_EQ(*codec::decode_json<TurnWeight>(R"({"flavor":"PerToken","mult":1})"),
            (TurnWeight{TurnWeightEnum::PerToken, 1.0f}));
  // A magnitude beyond the float range is read as infinity of the same sign rather than rejected.
  EXPECT_EQ(*codec::decode_json<TurnWeight>(R"({"flavor":"PerToken","mult":-1e400})"),
            (TurnWeight{TurnWeightEnum::PerToken, -std::numeric_limits<float>::infinity()}));
  // The flavor may also be written as a map from its name to null, and the whole weight as a
  // two-element array.
  EXPECT_EQ(*codec::decode_json<TurnWeight>(R"({"flavor":{"Normalized":null},"mult":0.5})"),
            (TurnWeight{TurnWeightEnum::Normalized, 0.5f}));
  EXPECT_EQ(*codec::decode_json<TurnWeight>(R"(["LastToken",2.5])"), (TurnWeight{TurnWeightEnum::LastToken, 2.5f}));
}

TEST(Turns, JsonReadingRules) {
  EXPECT_EQ(*codec::decode_json<Fragment>(R"({"Text":"a"})"), text("a"));
  // Unknown fields are skipped and fields may come in any order.
  EXPECT_EQ(*codec::decode_json<Turn>(R"({"x":1,"content":[],"role":"r"})"), (Turn{"r", {}}));
  EXPECT_EQ(*codec::decode_json<Turn>(R"(["r",[{"Text":"b"}]])"), (Turn{"r", {text("b")}}));

  // Fragments are tagged by a map key: a bare variant name is a unit variant and fails, a map with
  // two keys fails at the second, and an image must be a sequence of numbers within u8. Turn and
  // TurnWeight reject missing and repeated fields and wrong array lengths.
  const std::pair<std::string, const char*> cases[] = {
      {json_error<Fragment>(R"("Text")"), "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {json_error<Fragment>(R"("Image")"), "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {json_error<Fragment>(R"({"Text":1})"), "invalid type: integer `1`, expected a string at line 1 column 9"},
      {json_error<Fragment>(R"({"Text":"a","Image":[]})"), "expected value at line 1 column 12"},
      {json_error<Fragment>(R"({"Video":"a"})"), "unknown variant `Video`, expected `Text` or `Image` at line 1 column 9"},
      {json_error<Fragment>(R"({"Image":"a"})"), "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {json_error<Fragment>(R"({"Image":{}})"), "invalid type: map, expected a sequence at line 1 column 10"},
      {json_error<Fragment>(R"({"Image":[256]})"), "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {json_error<TurnWeight>(R"({"flav":"PerToken","mult":1.0})"), "missing field `flavor` at line 1 column 30"},
      {json_error<TurnWeight>(R"({"flavor":"Flat","mult":1.0})"),
       "unknown variant `Flat`, expected one of `LastToken`, `PerToken`, `Normalized` at line 1 column 16"},
      {json_error<TurnWeight>(R"(["PerToken"])"),
       "invalid length 1, expected struct TurnWeight with 2 elements at line 1 column 12"},
      {json_error<Turn>(R"(["user"])"), "invalid length 1, expected struct Turn with 2 elements at line 1 column 8"},
      {json_error<Turn>(R"({"role":"user"})"), "missing field `content` at line 1 column 15"},
      {json_error<Turn>(R"({"role":"a","role":"b","content":[]})"), "duplicate field `role` at line 1 column 19"},
      {json_error<Turn>("1"), "invalid type: integer `1`, expected struct Turn at line 1 column 1"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ImageFields, RoundTripKeepsPixelsAndLayout) {
  for (PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::Rgba8}) {
    // Sizes span a single pixel, a single row, and an odd-sized 7x5 block.
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{2u, 1u}, std::pair{7u, 5u}}) {
      const Turn turn{"user", {text("look"), picture(make_image(w, h, layout))}};
      codec::Bytes bin;
      ASSERT_FALSE(codec::encode_binary(turn, bin));
      auto from_bin = codec::decode_binary<Turn>(bin);
      ASSERT_TRUE(from_bin.ok());
      EXPECT_EQ(*from_bin, turn);
      // Layout and width are checked directly on the decoded image, not only through Turn
      // equality.
      const auto& image = std::get<Fragment::Image>(from_bin->content[1].value).value;
      EXPECT_EQ(image.layout(), layout);
      EXPECT_EQ(image.width(), w);

      const std::string json = json_text(turn);
      // rfind from position 0 tests for a prefix: the image is written in JSON as an array of its
      // file's byte values, and the first four are fixed.
      EXPECT_EQ(json.rfind(R"({"role":"user","content":[{"Text":"look"},{"Image":[113,111,105,102,)", 0), 0u) << json;
      auto from_json = codec::decode_json<Turn>(json);
      ASSERT_TRUE(from_json.ok()) << from_json.error().display();
      EXPECT_EQ(*from_json, turn);
    }
  }
}

TEST(ImageFields, QoiHeaderOnTheWire) {
  const Fragment fragment = picture(make_image(2, 1, PixelLayout::Rgba8));
  const std::string bin = binary_hex(fragment);
  // Variant 01, the QOI file's length, then its 14-byte header.
  EXPECT_EQ(bin.substr(0, 3), "01 ");
  EXPECT_NE(bin.find("71 6F 69 66 00 00 00 02 00 00 00 01 04 00"), std::string::npos) << bin;
  // The last 23 characters are the final eight bytes, two digits each with a blank between: 8*3-1
  // = 23.
  EXPECT_EQ(bin.substr(bin.size() - 23), "00 00 00 00 00 00 00 01");
}

TEST(ImageFields, UnwritableImagesFailTheEncodingOnly) {
  // Zero width, the gray, 16-bit and float layouts, and an empty SharedImage must all fail to
  // encode.
  const SharedImage cases[] = {
      make_image(0, 5, PixelLayout::Rgb8),    make_image(1, 1, PixelLayout::Gray8),
      make_image(1, 1, PixelLayout::GrayAlpha8), make_image(1, 1, PixelLayout::Rgb16),
      make_image(1, 1, PixelLayout::Rgba32F), SharedImage(),
  };
  for (const auto& image : cases) {
    const Turn turn{"user", {text("a"), picture(image)}};
    auto bin = binary_failure(turn);
    auto json = json_failure(turn);
    ASSERT_TRUE(bin.has_value()) << layout_name(image.layout());
    ASSERT_TRUE(json.has_value());
    EXPECT_FALSE(bin->empty());
    // Both writers report the same reason text for the same image.
    EXPECT_EQ(*bin, *json);
    // Encoding is stateless: the next message encodes as if nothing had happened.
    EXPECT_EQ(binary_hex(user_turn("hi")), to_hex(hex(kUserHi)));
  }
  // A 1x1 RGB image does encode, so the failures above come from the images alone.
  EXPECT_FALSE(binary_failure(picture(make_image(1, 1, PixelLayout::Rgb8))));
}

TEST(ImageFields, UnreadableBytesAreReadingErrors) {
  // A valid 1x1 RGB file, then damaged copies of it.
  codec::Bytes good;
  ASSERT_FALSE(codec::encode_binary(picture(make_image(1, 1, PixelLayout::Rgb8)), good));
  // The last check, that field(good) decodes, confirms that exactly the tag and the length were
  // removed here.
  good.erase(good.begin(), good.begin() + 2);  // variant tag and length
  // Rebuilds a fragment around any file bytes: variant tag 1, then a varint length that matches
  // the bytes given, then the bytes. Because the length always matches, damaged content shows up
  // as an invalid value rather than as truncated input.
  auto field = [](codec::Bytes qoi) {
    codec::Bytes out{0x01};
    codec::BinaryWriter w(out);
    w.varint(qoi.size());
    w.raw(qoi);
    return out;
  };
  auto bad_magic = good;
  bad_magic[0] = 'Q';
  auto zero_width = good;
  zero_width[7] = 0;
  auto two_channels = good;
  two_channels[12] = 2;
  auto truncated = good;
  truncated.resize(truncated.size() - 10);
  // 20000 x 20000 RGBA is 1.6 GB of pixels: refused from the header.
  codec::Bytes huge = hex("71 6F 69 66 00 00 4E 20 00 00 4E 20 04 00");
  // Each copy is damaged in one place, the huge header describes too many pixels, and the empty
  // file has no header at all; each must fail in both forms.
  for (const auto& qoi : {bad_magic, zero_width, two_channels, truncated, huge, codec::Bytes{}}) {
    auto r = codec::decode_binary<Fragment>(field(qoi));
    ASSERT_FALSE(r.ok()) << to_hex(qoi);
    EXPECT_EQ(r.error(), codec::BinaryError::InvalidValue) << to_hex(qoi);
    // The same bytes go to the JSON reader as a number array inside an Image map.
    std::string json = json_text(qoi);
    auto j = codec::decode_json<Fragment>(R"({"Image":)" + json + "}");
    EXPECT_FALSE(j.ok()) << json;
  }
  // Here the declared length of 5 is more than the 3 bytes present, so the binary reader reports
  // truncation instead.
  EXPECT_EQ(binary_error<Fragment>("01 05 71 6F 69"), "Hit the end of buffer, expected more data");
  EXPECT_TRUE(codec::decode_binary<Fragment>(field(good)).ok());
}

TEST(Turns, DebugTexts) {
  const SharedImage image = make_image(3, 3, PixelLayout::Rgb8);
  // Images show only as the bare name DynamicImage, with no size or pixels.
  EXPECT_EQ(debug_string(Turn{"user", {text("hi"), picture(image)}}),
            R"(Turn { role: "user", content: [Text("hi"), DynamicImage] })");
  EXPECT_EQ(debug_string(Turn{"user", {picture(image)}}), R"(Turn { role: "user", content: [DynamicImage] })");
  EXPECT_EQ(debug_string(Turn{"user", {text("hi"), picture(image)}}, true),
            "Turn {\n"
            "    role: \"user\",\n"
            "    content: [\n"
            "        Text(\n"
            "            \"hi\",\n"
            "        ),\n"
            "        DynamicImage,\n"
            "    ],\n"
            "}");
  EXPECT_EQ(debug_string(TurnWeight{TurnWeightEnum::PerToken, 1.0f}), "TurnWeight { flavor: PerToken, mult: 1.0 }");
  EXPECT_EQ(codec::debug_text(TurnWeightEnum::LastToken), "LastToken");
}

TEST(TurnBuilders, RolesAndText) {
  const std::pair<Turn, const char*> cases[] = {
      {assistant_turn("x"), "assistant"}, {user_turn("x"), "user"}, {system_turn("x"), "system"},
      {tool_turn("x"), "tool"},           {new_turn("narrator", "x"), "narrator"},
  };
  for (const auto& [turn, role] : cases) EXPECT_EQ(turn, (Turn{role, {text("x")}}));
  // An empty string still yields one empty text fragment, not an empty content list.
  EXPECT_EQ(user_turn(""), (Turn{"user", {text("")}}));
}

TEST(Turns, CopiesShareTheImage) {
  const Turn original{"user", {picture(make_image(4, 4, PixelLayout::Rgba8))}};
  const Turn copy = original;
  const auto& a = std::get<Fragment::Image>(original.content[0].value).value;
  const auto& b = std::get<Fragment::Image>(copy.content[0].value).value;
  // Copying a Turn shares the pixel buffer instead of duplicating it; the count of 2 is the
  // original plus the copy.
  EXPECT_TRUE(a.shares_pixels_with(b));
  EXPECT_EQ(a.use_count(), 2);
}

TEST(StringThreadDocument, ReadingRules) {
  auto empty = read_string_thread_document(R"({"turns":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->turns.empty());
  // uuid is optional and stays empty when the field is missing.
  EXPECT_FALSE(empty->uuid);

  auto full = read_string_thread_document(
      R"({"uuid":"67E55044-10B1-426F-9247-BB680E5FE0C8","turns":[[{"role":"user","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":0.0}]],"x":0})");
  ASSERT_TRUE(full.ok()) << full.error().display();
  ASSERT_EQ(full->turns.size(), 1u);
  EXPECT_EQ(full->turns[0], (WeightedTurn{user_turn("hi"), TurnWeight{TurnWeightEnum::PerToken, 0.0f}}));
  // The UUID is printed in lower case whatever case it was read in.
  EXPECT_EQ(full->uuid->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The array form lists turns and then uuid, and null stands for no uuid.
  EXPECT_TRUE(read_string_thread_document("[[],null]").ok());

  auto err = [](std::string_view text) {
    auto r = read_string_thread_document(text);
    return r.ok() ? std::string("<ok>") : r.error().display();
  };
  // Each turn is a two-element tuple of turn and weight: one element fails on length, while a
  // third is reported as trailing characters. The error texts keep the reader's line and column.
  const std::pair<std::string, const char*> cases[] = {
      {err(R"({"uuid":null})"), "missing field `turns` at line 1 column 13"},
      {err(R"({"turns":[[{"role":"u","content":[]}]]})"), "invalid length 1, expected a tuple of size 2 at line 1 column 37"},
      {err(R"({"turns":[[{"role":"u","content":[]},["PerToken",1],1]]})"), "trailing characters at line 1 column 52"},
      {err(R"({"turns":[[{"role":"u"},["PerToken",1]]]})"), "missing field `content` at line 1 column 23"},
      {err(R"({"turns":[],"turns":[]})"), "duplicate field `turns` at line 1 column 20"},
      {err("[[]]"), "invalid length 1, expected struct StringThread with 2 elements at line 1 column 4"},
      {err(R"({"turns":[],"uuid":"x"})"), "UUID parsing failed: invalid UUID text `x` at line 1 column 22"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}
