/*
 * Pins the binary codec byte for byte. It covers fixed encodings of scalars and of the composite
 * test types, what the decoder accepts beyond the writer's own forms, each error kind with its
 * display text, and that a huge announced count reserves no memory. Random values then run through
 * both binary and JSON round trips. The enc and dec_error helpers reduce each check to one
 * comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "test_types.hpp"

using namespace codec_test;

namespace {
// encode_binary answers false on success, so a failed encode shows up as a test failure while the
// bytes written so far are still returned.
template <class T>
Bytes enc(const T& v) {
  Bytes out;
  EXPECT_FALSE(encode_binary(v, out));
  return out;
}
// Success maps to nullopt, so every case compares one optional error.
template <class T>
std::optional<BinaryError> dec_error(const Bytes& in) {
  auto r = decode_binary<T>(in);
  if (r.ok()) return std::nullopt;
  return r.error();
}
}  // namespace

// Unsigned values are 7-bit varints with the low group first: 300 is 0x2C with the continue bit,
// giving 0xAC, then 300 >> 7 = 2. Signed values are zigzagged first, so -1 becomes 1, 1 becomes 2,
// -64 becomes 127 and 64 becomes 128. Floats are 4 little-endian bytes. Duration is the varint
// seconds followed by the varint nanoseconds.
TEST(Binary, ScalarVectors) {
  EXPECT_EQ(enc(std::uint64_t{0}), (Bytes{0x00}));
  EXPECT_EQ(enc(std::uint32_t{127}), (Bytes{0x7F}));
  EXPECT_EQ(enc(std::uint32_t{128}), (Bytes{0x80, 0x01}));
  EXPECT_EQ(enc(std::uint32_t{300}), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(enc(std::uint32_t{4294967295u}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_EQ(enc(UINT64_MAX), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(enc(std::int64_t{-1}), (Bytes{0x01}));
  EXPECT_EQ(enc(std::int32_t{1}), (Bytes{0x02}));
  EXPECT_EQ(enc(std::int32_t{-64}), (Bytes{0x7F}));
  EXPECT_EQ(enc(std::int64_t{64}), (Bytes{0x80, 0x01}));
  EXPECT_EQ(enc(1.0f), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(enc(0.1f), (Bytes{0xCD, 0xCC, 0xCC, 0x3D}));
  EXPECT_EQ(enc(std::string("m1")), (Bytes{0x02, 0x6D, 0x31}));
  EXPECT_EQ(enc(std::string()), (Bytes{0x00}));
  EXPECT_EQ(enc(std::optional<std::string>()), (Bytes{0x00}));
  EXPECT_EQ(enc(std::optional<std::string>("")), (Bytes{0x01, 0x00}));
  EXPECT_EQ(enc(Duration{1, 500'000'000}), (Bytes{0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01}));
  EXPECT_EQ(enc(true), (Bytes{0x01}));
  EXPECT_EQ(enc(Empty{}), Bytes{});
  EXPECT_EQ(enc(std::vector<std::uint32_t>{}), (Bytes{0x00}));
}

// Struct fields are written in order with no names. A variant is its index (Text 0, Finish 1, Pair
// 2) followed by its fields, so Pair{-1, 1.0} is 0x02, zigzag 0x01, then the float. A Uuid is a
// length byte of 16 followed by its bytes.
TEST(Binary, CompositeVectors) {
  EXPECT_EQ(enc(AcceptanceResult{3, 1}), (Bytes{3, 1}));
  EXPECT_EQ(enc(Tag{"m1"}), (Bytes{0x02, 0x6D, 0x31}));
  EXPECT_EQ(enc(Item{Item::Finish{}}), (Bytes{0x01}));
  EXPECT_EQ(enc(Item{Item::Text{"a"}}), (Bytes{0x00, 0x01, 'a'}));
  EXPECT_EQ(enc(Item{Item::Pair{-1, 1.0f}}), (Bytes{0x02, 0x01, 0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(enc(Flavor::Normalized), (Bytes{0x02}));
  Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(i);
  Bytes expected{0x10};
  for (int i = 0; i < 16; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(enc(u), expected);
}

TEST(Binary, DecodeEdgeCases) {
  // A non-minimal varint (0x80 0x00) still reads as 0.
  EXPECT_EQ(*decode_binary<std::uint64_t>(Bytes{0x80, 0x00}), 0u);
  EXPECT_EQ(*decode_binary<std::uint32_t>(Bytes{0x2A, 0xFF, 0xFF}), 42u) << "trailing bytes are ignored";
  // The nanosecond varint decodes to 1,500,000,000, which is carried into the seconds to give {1,
  // 500,000,000}.
  auto d = decode_binary<Duration>(Bytes{0x00, 0x80, 0xDE, 0xA0, 0xCB, 0x05});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (Duration{1, 500'000'000}));
  Bytes uuid16{0x10};
  uuid16.resize(17, 0xAB);
  EXPECT_TRUE(decode_binary<Uuid>(uuid16).ok());
  // The map holds "b" then "a" but equals a map built in the other order, so the comparison does
  // not depend on entry order.
  Bytes map_ba{0x02, 0x01, 'b', 0, 0, 0, 0, 0x01, 'a', 0, 0, 0x80, 0x3F};
  auto m = decode_binary<TextMap<float>>(map_ba);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (TextMap<float>{{"a", 1.0f}, {"b", 0.0f}}));
}

// A u32 may use at most 0x0F in its fifth byte, and a u64 at most 0x01 in its tenth. The Duration
// case has maximal seconds plus nanoseconds over a second, so carrying overflows. The prefix 0xC0
// 0x84 0x3D decodes to 0x40 + (4 << 7) + (0x3D << 14) = 1,000,000.
TEST(Binary, DecodeErrors) {
  struct Case {
    const char* what;
    std::optional<BinaryError> got;
    BinaryError want;
  };
  Bytes uuid15{0x0F};
  uuid15.resize(16, 0);
  const Case cases[] = {
      {"u32 fifth byte above 0x0F", dec_error<std::uint32_t>({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), BinaryError::OverlongVarint},
      {"u32 overlong then more", dec_error<std::uint32_t>({0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00}), BinaryError::OverlongVarint},
      {"u64 tenth byte 02", dec_error<std::uint64_t>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       BinaryError::OverlongVarint},
      {"u64 never ends", dec_error<std::uint64_t>({0x80, 0x80}), BinaryError::TruncatedInput},
      {"bool 2", dec_error<bool>({0x02}), BinaryError::InvalidBool},
      {"option tag 2", dec_error<std::optional<bool>>({0x02}), BinaryError::InvalidOptionTag},
      {"text shorter than length", dec_error<std::string>({0x05, 'a', 'b', 'c'}), BinaryError::TruncatedInput},
      {"text bad utf8", dec_error<std::string>({0x02, 0xC3, 0x28}), BinaryError::InvalidUtf8},
      {"text surrogate", dec_error<std::string>({0x03, 0xED, 0xA0, 0x80}), BinaryError::InvalidUtf8},
      {"unknown variant", dec_error<Item>({0x03}), BinaryError::InvalidValue},
      {"unit enum out of range", dec_error<Flavor>({0x03}), BinaryError::InvalidValue},
      {"uuid length 15", dec_error<Uuid>(uuid15), BinaryError::InvalidValue},
      {"uuid truncated", dec_error<Uuid>({0x10, 1, 2}), BinaryError::TruncatedInput},
      {"duration overflow", dec_error<Duration>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       BinaryError::InvalidValue},
      {"empty input", dec_error<AcceptanceResult>({}), BinaryError::TruncatedInput},
      {"false list count", dec_error<std::vector<std::uint32_t>>({0xC0, 0x84, 0x3D, 0x01, 0x02}), BinaryError::TruncatedInput},
      {"false bytes count", dec_error<Bytes>({0xC0, 0x84, 0x3D, 0x01}), BinaryError::TruncatedInput},
  };
  for (const auto& c : cases) {
    // Asserting first means a decode that wrongly succeeded is reported by name before the
    // optional is read.
    ASSERT_TRUE(c.got.has_value()) << c.what;
    EXPECT_EQ(*c.got, c.want) << c.what;
  }
  EXPECT_EQ(display_text(BinaryError::TruncatedInput), "Hit the end of buffer, expected more data");
  EXPECT_EQ(display_text(BinaryError::InvalidBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(display_text(BinaryError::InvalidUtf8), "Tried to parse invalid utf-8");
  EXPECT_EQ(display_text(BinaryError::InvalidOptionTag), "Found an Option discriminant that wasn't 0 or 1");
}

// The same 1,000,000 count is followed by only 7 bytes; a capacity below 16 shows the reader did
// not reserve space for the count.
TEST(Binary, HugeCountDoesNotReserve) {
  // A million elements announced in a few bytes must fail without allocating for them.
  Bytes in{0xC0, 0x84, 0x3D, 1, 2, 3, 4, 5, 6, 7};
  BinaryReader r(in);
  std::vector<std::string> v;
  EXPECT_FALSE(read_binary(r, v));
  EXPECT_EQ(*r.error(), BinaryError::TruncatedInput);
  EXPECT_LT(v.capacity(), 16u);
}

// Random values of every kind survive binary and JSON round trips.
namespace {
// Builds one random Everything per call from the seeded generator.
Everything random_everything(std::mt19937_64& rng) {
  auto u = [&](std::uint64_t n) { return rng() % n; };
  Everything e;
  e.flag = u(2);
  e.byte = static_cast<std::uint8_t>(rng());
  e.u32 = static_cast<std::uint32_t>(rng() >> u(33));
  // Shifting the 64-bit draw right by 0 to 63 bits yields u64 values of every bit length.
  e.u64 = rng() >> u(64);
  e.i32 = static_cast<std::int32_t>(rng() >> u(33));
  e.i64 = static_cast<std::int64_t>(rng() >> u(64));
  std::uint32_t bits = static_cast<std::uint32_t>(rng());
  std::memcpy(&e.f, &bits, 4);
  // Random bits can form NaN or an infinity, which JSON writes as null, so such values are
  // replaced.
  if (!std::isfinite(e.f)) e.f = 1.5f;  // JSON has no non-finite numbers
  static const char* kTexts[] = {"", "a", "\"q\"\n\t\x01", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "line\r\nend"};
  e.text = kTexts[u(5)];
  for (int i = 0, n = static_cast<int>(u(6)); i < n; ++i) e.bytes.push_back(static_cast<std::uint8_t>(rng()));
  if (u(2)) e.opt = kTexts[u(5)];
  for (int i = 0, n = static_cast<int>(u(4)); i < n; ++i) {
    switch (u(3)) {
      case 0: e.items.push_back(Item{Item::Text{kTexts[u(5)]}}); break;
      case 1: e.items.push_back(Item{Item::Finish{}}); break;
      // A multiple of 1/8 below 125 is exact in a float, so the JSON text reads back the same
      // value.
      default: e.items.push_back(Item{Item::Pair{static_cast<std::int32_t>(rng()), static_cast<float>(u(1000)) / 8}});
    }
  }
  for (int i = 0, n = static_cast<int>(u(4)); i < n; ++i) e.map.set("k" + std::to_string(i), static_cast<float>(i) * 0.1f);
  std::get<0>(e.tuple) = static_cast<std::uint32_t>(rng());
  // 1e-7 and 1e13 are the smallest and largest magnitudes the JSON writer puts in exponent form,
  // and -0.0 checks that the sign survives.
  std::get<1>(e.tuple) = {1e-7f, 1e13f, -0.0f};
  e.tag.value = kTexts[u(5)];
  e.flavor = static_cast<Flavor>(u(3));
  for (auto& b : e.id.bytes) b = static_cast<std::uint8_t>(rng());
  // Nanoseconds stay below one second, so the value needs no carrying and compares equal after
  // decoding.
  e.took = Duration{rng() >> 1, static_cast<std::uint32_t>(u(1'000'000'000))};
  return e;
}
}  // namespace

TEST(RoundTrip, RandomValuesBinaryAndJson) {
  // The fixed seed makes any failing value reproducible.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 500; ++i) {
    Everything e = random_everything(rng);
    Bytes bin;
    ASSERT_FALSE(encode_binary(e, bin));
    auto back = decode_binary<Everything>(bin);
    ASSERT_TRUE(back.ok()) << display_text(back.error());
    EXPECT_EQ(*back, e);
    std::string json = to_json_text(e);
    auto jback = decode_json<Everything>(json);
    ASSERT_TRUE(jback.ok()) << jback.error().display() << "\n" << json;
    EXPECT_EQ(*jback, e) << json;
  }
}
