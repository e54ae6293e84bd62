/*
 * Checks that the binary codec links and round-trips a two-field record. Acc{3, 1} encodes to the
 * two bytes {3, 1} and decodes back to an equal Acc.
 */
#include <gtest/gtest.h>

#include "codec/binary.hpp"

namespace {
using namespace solvane::codec;
struct Acc {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  SOLV_RECORD(Acc, accepted, rejected)
};
}  // namespace

TEST(Build, Links) {
  Bytes out;
  // A falsy return from encode_binary is the expected success outcome.
  EXPECT_FALSE(encode_binary(Acc{3, 1}, out));
  EXPECT_EQ(out, (Bytes{3, 1}));
  auto back = decode_binary<Acc>(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (Acc{3, 1}));
}
