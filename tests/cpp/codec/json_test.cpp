/*
 * Pins the JSON writer's and reader's exact texts and the reader's leniencies. It also checks
 * every error message with its line and column, and the nesting limit. The reader is shown
 * accepting forms the writer never produces: reordered or unknown fields, structs as arrays, and
 * several UUID spellings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_types.hpp"

using namespace codec_test;

// Floats are written with the shortest digits that read back the same, so 0.1f gives "0.1". Plain
// decimals run from 1e-6 up to 1e12 and exponent form is used outside that range (1e-7, 1e13).
// Whole numbers keep ".0", NaN and infinities become null, and these limits differ from
// debug_text's.
TEST(JsonWrite, F32Texts) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},        {0.5f, "0.5"},       {1e-7f, "1e-7"},   {1e13f, "1e13"},
      {1e12f, "1000000000000.0"}, {60000.0f, "60000.0"}, {1.5f, "1.5"}, {123.25f, "123.25"},
      {0.001f, "0.001"},    {1e-6f, "0.000001"}, {0.1f, "0.1"},     {3e20f, "3e20"},
      {1.5e-7f, "1.5e-7"},  {1.2345e20f, "1.2345e20"}, {0.0f, "0.0"}, {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},      {16777216.0f, "16777216.0"}, {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(to_json_text(v), want) << want;
  EXPECT_EQ(to_json_text(std::nanf("")), "null");
  EXPECT_EQ(to_json_text(-std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonWrite, StringsAndComposites) {
  EXPECT_EQ(to_json_text(std::string("\"\t\x01")), "\"\\\"\\t\\u0001\"");
  EXPECT_EQ(to_json_text(std::string("\xC3\xA9/\x7F\x1F\\")), "\"\xC3\xA9/\x7F\\u001f\\\\\"");
  // Structs are objects in field order and missing options are null. A unit variant is a bare
  // string and other variants are one-key objects. Bytes and tuples are arrays, map entries keep
  // insertion order, and a Uuid is hyphenated lower case.
  EXPECT_EQ(to_json_text(AcceptanceResult{3, 1}), R"({"accepted":3,"rejected":1})");
  EXPECT_EQ(to_json_text(TrainingJobStage{}),
            R"({"monitoring_link":null,"tot_num_samples":null,"processed_num_samples":null,"checkpoints":[]})");
  EXPECT_EQ(to_json_text(Empty{}), "{}");
  EXPECT_EQ(to_json_text(Tag{"m"}), R"("m")");
  EXPECT_EQ(to_json_text(Item{Item::Finish{}}), R"("Finish")");
  EXPECT_EQ(to_json_text(Item{Item::Text{"hi"}}), R"({"Text":"hi"})");
  EXPECT_EQ(to_json_text(Item{Item::Pair{-3, 0.5f}}), R"({"Pair":{"a":-3,"b":0.5}})");
  EXPECT_EQ(to_json_text(Flavor::PerToken), R"("PerToken")");
  EXPECT_EQ(to_json_text(Duration{1, 5}), R"({"secs":1,"nanos":5})");
  EXPECT_EQ(to_json_text(Bytes{0, 255}), "[0,255]");
  EXPECT_EQ(to_json_text(std::tuple<std::uint32_t, std::vector<float>>{7, {1.0f}}), "[7,[1.0]]");
  EXPECT_EQ(to_json_text(TextMap<std::int64_t>{{"b", -1}, {"a", 2}}), R"({"b":-1,"a":2})");
  auto id = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(id);
  EXPECT_EQ(to_json_text(*id), R"("67e55044-10b1-426f-9247-bb680e5fe0c8")");
}

TEST(JsonRead, AcceptedInputs) {
  auto acc = [](std::string_view text) { return decode_json<AcceptanceResult>(text); };
  EXPECT_EQ(*acc(R"({"rejected":1,"accepted":3})"), (AcceptanceResult{3, 1}));
  // Unknown members are skipped whatever their nesting, and surrounding whitespace is allowed.
  EXPECT_EQ(*acc(R"( {"accepted":3,"x":{"deep":[1,2,{"y":null}]},"rejected":1} )"), (AcceptanceResult{3, 1}));
  // A struct may also be given as an array of its fields in order.
  EXPECT_EQ(*acc("[3,1]\n"), (AcceptanceResult{3, 1}));
  auto stage = decode_json<TrainingJobStage>(R"({"checkpoints":["a"]})");
  ASSERT_TRUE(stage.ok());
  EXPECT_EQ(stage->checkpoints, std::vector<std::string>{"a"});
  EXPECT_FALSE(stage->tot_num_samples);
  // A unit variant is accepted both as a one-key object with null and as a bare string.
  EXPECT_EQ(*decode_json<Item>(R"({"Finish":null})"), Item{Item::Finish{}});
  EXPECT_EQ(*decode_json<Item>(R"("Finish")"), Item{Item::Finish{}});
  EXPECT_EQ(*decode_json<Item>(R"({"Pair":[1,2]})"), (Item{Item::Pair{1, 2.0f}}));
  EXPECT_EQ(*decode_json<Flavor>(R"("Normalized")"), Flavor::Normalized);
  // Here b is absent from the input and comes back as 7.
  EXPECT_EQ(*decode_json<WithDefault>(R"({"a":1})"), (WithDefault{1, 7}));
  EXPECT_EQ(*decode_json<float>("0.1"), 0.1f);
  EXPECT_EQ(*decode_json<float>("3"), 3.0f);
  // An f32 is the binary64 value rounded again: beyond either range an infinity of the
  // number's sign; an f64 keeps refusing what binary64 cannot hold.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::pair<const char*, float> f32_cases[] = {
      {"1e39", kInf}, {"-1e39", -kInf}, {"1e400", kInf}, {"-1e400", -kInf}, {"1e-400", 0.0f}};
  for (const auto& [text, want] : f32_cases) {
    auto got = decode_json<float>(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // -1e-400 underflows to zero but keeps its negative sign.
  EXPECT_TRUE(std::signbit(*decode_json<float>("-1e-400")));
  EXPECT_FALSE(decode_json<double>("1e400").ok());
  EXPECT_EQ(*decode_json<std::string>(R"("a\/b\u00e9\ud83d\ude00")"), "a/b\xC3\xA9\xF0\x9F\x98\x80");
  // 1,500,000,000 nanoseconds carry into one second, as in the binary reader.
  EXPECT_EQ(*decode_json<Duration>(R"({"secs":0,"nanos":1500000000})"), (Duration{1, 500000000}));
  EXPECT_EQ(*decode_json<Duration>("[2,3]"), (Duration{2, 3}));
  const char* uuids[] = {"\"67e55044-10b1-426f-9247-bb680e5fe0c8\"", "\"67E55044-10B1-426F-9247-BB680E5FE0C8\"",
                         "\"67e5504410b1426f9247bb680e5fe0c8\"", "\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"",
                         "\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\""};
  // Hyphenated, upper-case, bare-hex, braced and urn forms all read to the same value, which
  // prints hyphenated in lower case.
  for (const char* u : uuids) {
    auto r = decode_json<Uuid>(u);
    ASSERT_TRUE(r.ok()) << u;
    EXPECT_EQ(r->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
}

TEST(JsonRead, Errors) {
  struct Case {
    std::string display;
    const char* want;
  };
  // A result that wrongly succeeds becomes "<ok>", so it fails the comparison instead of throwing
  // on error().
  auto err = [](auto r) { return r.ok() ? std::string("<ok>") : r.error().display(); };
  const Case cases[] = {
      {err(decode_json<AcceptanceResult>("{}")), "missing field `accepted` at line 1 column 2"},
      {err(decode_json<AcceptanceResult>(R"({"accepted":1,"accepted":2,"rejected":0})")),
       "duplicate field `accepted` at line 1 column 25"},
      {err(decode_json<AcceptanceResult>("[1,2,3]")), "trailing characters at line 1 column 5"},
      {err(decode_json<AcceptanceResult>("[1]")), "invalid length 1, expected struct AcceptanceResult with 2 elements at line 1 column 3"},
      {err(decode_json<AcceptanceResult>("{\"accepted\":1,\"rejected\":2}\n{}")), "trailing characters at line 2 column 1"},
      {err(decode_json<float>("null")), "invalid type: null, expected f32 at line 1 column 4"},
      {err(decode_json<std::uint32_t>("-1")), "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {err(decode_json<std::uint8_t>("256")), "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {err(decode_json<std::uint64_t>("1.5")), "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {err(decode_json<Item>(R"("Nope")")), "unknown variant `Nope`, expected one of `Text`, `Finish`, `Pair` at line 1 column 6"},
      {err(decode_json<Item>(R"("Text")")), "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {err(decode_json<Item>(R"({"Finish":null,"Text":"a"})")), "expected value at line 1 column 15"},
      {err(decode_json<Item>(R"({"Finish":null)")), "EOF while parsing an object at line 1 column 14"},
      {err(decode_json<Item>("{}")), "expected value at line 1 column 2"},
      {err(decode_json<Item>("[1]")), "expected value at line 1 column 1"},
      {err(decode_json<Item>(R"({1:2})")), "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {err(decode_json<Item>(R"({"Pair":[1]})")),
       "invalid length 1, expected struct variant Item::Pair with 2 elements at line 1 column 11"},
      {err(decode_json<Item>(R"({"Pair":"x"})")), "invalid type: string \"x\", expected struct variant Item::Pair at line 1 column 11"},
      {err(decode_json<Flavor>(R"({"PerToken":null,"x":1})")), "expected value at line 1 column 17"},
      {err(decode_json<Flavor>(R"({"Nope":null})")), "unknown variant `Nope`, expected one of `LastToken`, `PerToken`, `Normalized` at line 1 column 8"},
      {err(decode_json<Uuid>(R"("nope")")), "UUID parsing failed: invalid UUID text `nope` at line 1 column 6"},
      {err(decode_json<Duration>(R"({"secs":18446744073709551615,"nanos":1000000000})")),
       "overflow deserializing Duration at line 1 column 48"},
      {err(decode_json<Duration>(R"({"secs":1,"nanos":2,"x":3})")), "unknown field `x`, expected `secs` or `nanos` at line 1 column 24"},
      {err(decode_json<std::string>("\"a\x01\"")), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {err(decode_json<std::string>(R"("\q")")), "invalid escape at line 1 column 3"},
      {err(decode_json<std::string>(R"("\udc00")")), "lone leading surrogate in hex escape at line 1 column 7"},
      {err(decode_json<std::string>("\"abc")), "EOF while parsing a string at line 1 column 4"},
      {err(decode_json<AcceptanceResult>("")), "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.display, c.want);
}

TEST(JsonRead, NestingLimit) {
  using Deep = std::vector<std::vector<std::vector<std::uint32_t>>>;
  (void)sizeof(Deep);
  // nest(2) gives "[[]]".
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // skip_value walks unknown members, so nesting is checked for any value kind.
  auto probe = [&](int levels) {
    // The outer object adds one level to nest(levels - 1), so probe(n) nests n deep in total;
    // putting the arrays in the unknown member x exercises the skipping path.
    std::string text = "{\"accepted\":1,\"rejected\":2,\"x\":" + nest(levels - 1) + "}";
    return decode_json<AcceptanceResult>(text);
  };
  // 127 levels are accepted and 128 are refused.
  EXPECT_TRUE(probe(127).ok());
  auto r = probe(128);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(JsonError, WritingErrorsShowNoPosition) {
  // An error with line and column 0 shows only its message; other errors append their position.
  EXPECT_EQ((JsonError{"image cannot be written", 0, 0}).display(), "image cannot be written");
  EXPECT_EQ((JsonError{"bad", 2, 5}).display(), "bad at line 2 column 5");
}
