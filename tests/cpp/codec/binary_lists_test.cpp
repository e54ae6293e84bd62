// Number lists take whole-list paths in both directions (sized-then-filled varints, one
// 8-byte load per varint, bulk f32 copies). They must give exactly the bytes and values of
// the element-by-element rules, and the same errors, wherever in the input a value falls.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "test_types.hpp"

using namespace codec_test;

namespace {

// The element-by-element form: the count, then each value by the scalar rule.
template <class T>
Bytes one_by_one(const std::vector<T>& values) {
  Bytes out;
  BinaryWriter w(out);
  w.varint(values.size());
  for (T v : values) write_binary(w, v);
  return out;
}

template <class T>
Bytes enc(const std::vector<T>& values) {
  Bytes out;
  EXPECT_FALSE(encode_binary(values, out));
  return out;
}

// Every varint length, both ends of each.
const std::vector<std::uint32_t> kBoundaries = {
    0, 1, 127, 128, 16383, 16384, (1u << 21) - 1, 1u << 21, (1u << 28) - 1, 1u << 28, 4294967295u};

}  // namespace

TEST(BinaryLists, VarintListsMatchTheScalarRuleAndReadBack) {
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint32_t>> cases = {{}, kBoundaries, {4294967295u}, {0}};
  // Boundary values at every offset near the end of the input, where the reader must leave
  // its 8-byte loads.
  for (std::size_t pad = 0; pad < 12; ++pad) {
    std::vector<std::uint32_t> v(pad, 300);
    v.insert(v.end(), kBoundaries.begin(), kBoundaries.end());
    cases.push_back(v);
  }
  // Longer than one block of the reader and than its 1 MiB reservation.
  std::vector<std::uint32_t> big(300'000);
  for (auto& x : big) x = rng() >> (rng() % 32);
  cases.push_back(big);
  for (const auto& values : cases) {
    const Bytes bytes = enc(values);
    ASSERT_EQ(bytes, one_by_one(values)) << values.size() << " values";
    auto back = decode_binary<std::vector<std::uint32_t>>(bytes);
    ASSERT_TRUE(back.ok()) << display_text(back.error());
    EXPECT_EQ(*back, values);
    std::vector<std::uint64_t> wide(values.begin(), values.end());
    EXPECT_EQ(enc(wide), bytes) << "u64 lists write the same varints";
  }
}

TEST(BinaryLists, F32ListsAreTheirLittleEndianPatterns) {
  const std::vector<float> values = {0.0f, -0.0f, 1.0f, 0.1f, 1e-45f, 3.4e38f, -2.5f};
  auto back = decode_binary<std::vector<float>>(one_by_one(values));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::memcmp(back->data(), values.data(), values.size() * 4), 0);
  std::vector<float> big(600'000);  // more than one 1 MiB step
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i) * 0.5f;
  EXPECT_EQ(enc(big), one_by_one(big));
  EXPECT_EQ(*decode_binary<std::vector<float>>(enc(big)), big);
}

TEST(BinaryLists, BadListsFailAsElementByElement) {
  auto list_error = [](const Bytes& in) -> std::optional<BinaryError> {
    auto r = decode_binary<std::vector<std::uint32_t>>(in);
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  auto float_error = [](const Bytes& in) -> std::optional<BinaryError> {
    auto r = decode_binary<std::vector<float>>(in);
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  struct Case {
    std::string what;
    std::optional<BinaryError> got;
    std::optional<BinaryError> want;
  };
  std::vector<Case> cases;
  // Good values first, so that the bad one is met by each of the reader's ways through a
  // list: 10 leave too little input for its 64-byte blocks, 100 and 137 put it inside one.
  for (std::size_t good : {10, 100, 137}) {
    auto after = [good](std::uint64_t count, Bytes tail) {
      Bytes in;
      BinaryWriter(in).varint(count);
      for (std::size_t i = 0; i < good; ++i) in.push_back(static_cast<std::uint8_t>(i % 2 ? 0x05 : 0x7F));
      in.insert(in.end(), tail.begin(), tail.end());
      // Later values, so that no error comes from the end of the input (a few only after 10).
      in.insert(in.end(), good < 64 ? 3 : 80, 0x00);
      return in;
    };
    const std::string n = " after " + std::to_string(good);
    cases.push_back({"fifth byte above 0x0F" + n, list_error(after(good + 3, {0xFF, 0xFF, 0xFF, 0xFF, 0x1F})),
                     BinaryError::OverlongVarint});
    cases.push_back({"no end within five bytes" + n, list_error(after(good + 3, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00})),
                     BinaryError::OverlongVarint});
    cases.push_back({"no end within a whole block" + n, list_error(after(good + 3, Bytes(70, 0x80))),
                     BinaryError::OverlongVarint});
    cases.push_back({"fifth byte 0x0F is the largest" + n, list_error(after(good + 3, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F})),
                     std::nullopt});
    Bytes cut{static_cast<std::uint8_t>(good + 1)};
    cut.insert(cut.end(), good, 0x05);
    cut.insert(cut.end(), {0x80, 0x80});
    cases.push_back({"cut inside the last value" + n, list_error(cut), BinaryError::TruncatedInput});
    Bytes short_list = after(good + 200, {});
    cases.push_back({"fewer values than counted" + n, list_error(short_list), BinaryError::TruncatedInput});
  }
  cases.push_back({"count beyond the input", list_error({0xC0, 0x84, 0x3D, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                   BinaryError::TruncatedInput});
  cases.push_back({"floats one byte short", float_error({0x02, 0, 0, 0x80, 0x3F, 0, 0, 0x80}), BinaryError::TruncatedInput});
  cases.push_back({"floats count beyond the input", float_error({0xC0, 0x84, 0x3D, 0, 0, 0, 0}),
                   BinaryError::TruncatedInput});
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}
