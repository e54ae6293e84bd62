// The outgoing frames get fresh masking keys wherever the library's writes split them, and
// their payloads still unmask to what the library meant to send.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "connection/outgoing_frames.hpp"

namespace solvane::connection::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame as the library writes it: masked with `key`.
Bytes masked_frame(std::uint8_t first, const Bytes& payload, MaskKey key) {
  Bytes out{first};
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n < (1u << 16)) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> shift));
  }
  out.insert(out.end(), key.begin(), key.end());
  for (std::size_t i = 0; i < n; ++i) out.push_back(payload[i] ^ key[i & 3]);
  return out;
}

struct Unmasked {
  MaskKey key;
  Bytes payload;
};

// Reads the frames of `stream` back: each one's key and unmasked payload.
std::vector<Unmasked> unmask(const Bytes& stream) {
  std::vector<Unmasked> out;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::uint64_t n = stream[at + 1] & 0x7F;
    std::size_t header = 2;
    if (n >= 126) {
      const std::size_t extended = n == 126 ? 2 : 8;
      n = 0;
      for (std::size_t i = 0; i < extended; ++i) n = (n << 8) | stream[at + 2 + i];
      header += extended;
    }
    Unmasked frame;
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at + header), 4, frame.key.begin());
    header += 4;
    for (std::size_t i = 0; i < n; ++i) frame.payload.push_back(stream[at + header + i] ^ frame.key[i & 3]);
    out.push_back(std::move(frame));
    at += header + n;
  }
  return out;
}

Bytes payload_of(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

constexpr MaskKey kLibraryKey{0x11, 0x22, 0x33, 0x44};

TEST(OutgoingFramesTest, EveryFrameGetsAFreshKeyWhereverTheWritesSplitIt) {
  // A data frame in pieces of every alignment to the key, a pong, a close frame, then a
  // large frame with a 64-bit length, in writes of a size that is no multiple of 4.
  const std::vector<Bytes> payloads{payload_of(1000), Bytes{'p', 'i', 'n', 'g'}, Bytes{0x03, 0xe8},
                                    payload_of(70001)};
  const Bytes data = masked_frame(0x02, payloads[0], kLibraryKey);
  const Bytes pong = masked_frame(0x8A, payloads[1], kLibraryKey);
  const Bytes close = masked_frame(0x88, payloads[2], kLibraryKey);
  const Bytes large = masked_frame(0x82, payloads[3], kLibraryKey);
  for (std::size_t piece : {1u, 3u, 5u, 7u, 4096u + 3}) {
    OutgoingFrames frames;
    Bytes stream;
    using Write = OutgoingFrames::Write;
    std::vector<Write> kinds, expected;
    auto write = [&](const Bytes& frame, std::size_t from, std::size_t to, Write kind) {
      Bytes bytes(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.begin() + static_cast<std::ptrdiff_t>(to));
      kinds.push_back(frames.take(bytes.data(), bytes.size()));
      expected.push_back(kind);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    };
    // The header is whole in the first write of a frame.
    write(data, 0, std::min(8 + piece, data.size()), Write::Data);  // a header of 8 bytes
    for (std::size_t at = std::min(8 + piece, data.size()); at < data.size(); at += piece)
      write(data, at, std::min(at + piece, data.size()), Write::Data);
    write(pong, 0, pong.size(), Write::Pong);
    write(close, 0, close.size(), Write::Control);
    for (std::size_t at = 0; at < large.size(); at += 16 + piece)
      write(large, at, std::min(at + 16 + piece, large.size()), Write::Data);

    const auto sent = unmask(stream);
    ASSERT_EQ(sent.size(), payloads.size());
    std::set<MaskKey> keys;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].payload, payloads[i]) << "frame " << i << ", writes of " << piece;
      EXPECT_NE(sent[i].key, kLibraryKey);
      EXPECT_NE(sent[i].key, MaskKey{});
      keys.insert(sent[i].key);
    }
    EXPECT_EQ(keys.size(), sent.size());
    EXPECT_EQ(kinds, expected) << "writes of " << piece;
  }
}

TEST(OutgoingFramesTest, TwoHundredFramesCarryTwoHundredKeys) {
  OutgoingFrames frames;
  std::set<MaskKey> keys;
  for (int i = 0; i < 200; ++i) {
    Bytes frame = masked_frame(0x82, payload_of(16), kLibraryKey);
    frames.take(frame.data(), frame.size());
    keys.insert(unmask(frame).at(0).key);
  }
  EXPECT_EQ(keys.size(), 200u);
}

}  // namespace
}  // namespace solvane::connection::test
