/*
 * Reads the frame header at the start of a write, counts down the current frame's payload across
 * later writes, and swaps each masked frame's key for a fresh one. The payload, already masked
 * with the library's key, is XORed again with the difference of the two keys, leaving it masked
 * with the new key alone. Once a write fails to begin on a header, nothing more is followed.
 */
#include "connection/outgoing_frames.hpp"

#include <algorithm>
#include <cstring>

namespace solvane::connection {

std::optional<OutgoingFrames::Header> OutgoingFrames::header_at(const std::uint8_t* p, std::size_t n) {
  if (n < 2) return std::nullopt;
  const std::uint64_t short_length = p[1] & 0x7F;
  // Short lengths 126 and 127 announce a 2- or 8-byte big-endian length. For example, second byte
  // 0xFE then 0x01 0x00 gives a payload of 256 and a masked header of 2+2+4 = 8 bytes.
  const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  const bool masked = (p[1] & 0x80) != 0;
  const std::size_t bytes = 2 + extended + (masked ? 4 : 0);
  if (n < bytes) return std::nullopt;
  std::uint64_t length = extended ? 0 : short_length;
  for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | p[2 + i];
  return Header{bytes, length, masked ? std::optional<std::size_t>(2 + extended) : std::nullopt};
}

OutgoingFrames::Write OutgoingFrames::take(std::uint8_t* p, std::size_t n) {
  if (lost_) return Write::Data;
  Write what = Write::Data;
  bool first = true;
  while (n > 0) {
    if (left_ == 0) {
      auto header = header_at(p, n);
      if (!header) {
        lost_ = true;  // not one of the library's writes: frames are no longer told apart
        return Write::Data;
      }
      // Only the write's first frame sets its kind: opcode bit 0x08 marks a control frame, and
      // Pong also needs that frame to fill the write exactly.
      if (first && (p[0] & 0x08)) {
        const bool whole = header->bytes + header->payload == n;
        what = (p[0] & 0x0F) == 0xA && whole ? Write::Pong : Write::Control;
      }
      // Each frame restarts at phase 0 with no delta, so an unmasked frame, or one whose rekey
      // failed, passes through unchanged.
      delta_ = {};
      phase_ = 0;
      if (header->key_at) rekey(p + *header->key_at);
      p += header->bytes;
      n -= header->bytes;
      left_ = header->payload;
    }
    first = false;
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
    remask(p, step);
    p += step;
    n -= step;
    left_ -= step;
  }
  return what;
}

void OutgoingFrames::rekey(std::uint8_t* key) {
  auto fresh = keys_.next();
  if (!fresh) return;  // the generator failed: the frame keeps the library's key
  for (std::size_t i = 0; i < delta_.size(); ++i) {
    delta_[i] = static_cast<std::uint8_t>(key[i] ^ (*fresh)[i]);
    key[i] = (*fresh)[i];
  }
}

void OutgoingFrames::remask(std::uint8_t* p, std::size_t n) {
  if (delta_ == MaskKey{}) return;
  // The key's bytes from the current phase on, twice over: eight bytes at a time.
  std::uint8_t pattern[8];
  for (std::size_t i = 0; i < sizeof pattern; ++i) pattern[i] = delta_[(phase_ + i) & 3];
  std::uint64_t word;
  std::memcpy(&word, pattern, sizeof word);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, sizeof v);
    v ^= word;
    std::memcpy(p + i, &v, sizeof v);
  }
  for (; i < n; ++i) p[i] ^= pattern[i & 7];
  phase_ = (phase_ + n) & 3;
}

}  // namespace solvane::connection
