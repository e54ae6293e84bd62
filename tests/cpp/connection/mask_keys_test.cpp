// Masking keys go on block after block: every draw gives a key, none is all zero, and each
// block holds keys of its own (a refill that kept or repeated the last block would not).
#include <gtest/gtest.h>

#include <vector>

#include "connection/mask_keys.hpp"

namespace solvane::connection::test {
namespace {

TEST(MaskKeysTest, KeysGoOnAcrossBlocks) {
  constexpr std::size_t kKeysPerBlock = 1024 / sizeof(MaskKey);
  MaskKeys keys;
  std::vector<std::vector<MaskKey>> blocks(4);
  for (auto& block : blocks) {
    for (std::size_t i = 0; i < kKeysPerBlock; ++i) {
      auto key = keys.next();
      ASSERT_TRUE(key.has_value());
      EXPECT_NE(*key, MaskKey{});
      block.push_back(*key);
    }
  }
  for (std::size_t a = 0; a < blocks.size(); ++a) {
    for (std::size_t b = a + 1; b < blocks.size(); ++b) EXPECT_NE(blocks[a], blocks[b]) << a << " and " << b;
  }
}

}  // namespace
}  // namespace solvane::connection::test
