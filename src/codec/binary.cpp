#include "codec/binary.hpp"

namespace solvane::codec {

std::string_view display_text(BinaryError e) {
  switch (e) {
    case BinaryError::TruncatedInput: return "Hit the end of buffer, expected more data";
    case BinaryError::OverlongVarint: return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case BinaryError::InvalidBool: return "Found a bool that wasn't 0 or 1";
    case BinaryError::InvalidUtf8: return "Tried to parse invalid utf-8";
    case BinaryError::InvalidOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
    case BinaryError::InvalidValue: return "Serde Deserialization Error";
  }
  return "unknown binary format error";
}

std::size_t BinaryReader::fast_varints32(std::uint32_t* dst, std::size_t n) {
  if constexpr (std::endian::native != std::endian::little) {
    return 0;
  } else {
    // The position lives in a register for the whole run: each value's start depends on
    // the previous value's length, and a round trip through memory would lengthen that chain.
    const std::uint8_t* const base = in_.data();
    const std::size_t size = in_.size();
    std::size_t pos = pos_;
    std::size_t done = 0;
    for (; done < n && size - pos >= 8; ++done) {
      std::uint64_t word;
      std::memcpy(&word, base + pos, 8);
      const std::uint64_t ends = ~word & 0x8080808080ull;  // bytes without continuation
      if (ends == 0) break;
      const int len = std::countr_zero(ends) / 8 + 1;
      if (len == 5 && (word >> 32 & 0xFF) > 0x0F) break;
      const std::uint64_t w = word & (~0ull >> (64 - 8 * len));
      dst[done] = static_cast<std::uint32_t>((w & 0x7F) | (w >> 1 & 0x3F80) | (w >> 2 & 0x1FC000) |
                                             (w >> 3 & 0xFE00000) | (w >> 4 & 0xF0000000));
      pos += static_cast<std::size_t>(len);
    }
    pos_ = pos;
    return done;
  }
}

bool BinaryReader::varint32_list(std::uint64_t count, std::vector<std::uint32_t>& out) {
  out.reserve(reserve_hint(count, sizeof(std::uint32_t)));
  constexpr std::size_t kBlock = 1u << 16;
  for (std::uint64_t left = count; left > 0;) {
    // A block the input can hold, a varint taking one byte at least: the list grows only
    // as its values are present.
    std::size_t block = remaining();
    if (block > kBlock) block = kBlock;
    if (block > left) block = static_cast<std::size_t>(left);
    const std::size_t at = out.size();
    out.resize(at + block);
    const std::size_t got = fast_varints32(out.data() + at, block);
    out.resize(at + got);
    left -= got;
    if (got == block && block != 0) continue;
    std::uint32_t v;
    if (!varint32(v)) return false;
    out.push_back(v);
    --left;
  }
  return true;
}

bool BinaryReader::f32_list(std::uint64_t count, std::vector<float>& out) {
  // Fewer bytes than the count needs: the list is cut short, whatever its values.
  if (count > remaining() / 4) {
    pos_ = in_.size();
    return fail(BinaryError::TruncatedInput);
  }
  out.reserve(reserve_hint(count, sizeof(float)));
  constexpr std::size_t kStep = (1u << 20) / sizeof(float);
  for (std::size_t left = static_cast<std::size_t>(count); left > 0;) {
    const std::size_t n = left < kStep ? left : kStep;
    const std::size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, in_.data() + pos_, n * sizeof(float));
    pos_ += n * sizeof(float);
    left -= n;
  }
  return true;
}

bool BinaryReader::text(std::string& out) {
  std::uint64_t n;
  if (!varint64(n)) return false;
  if (n > remaining()) return fail(BinaryError::TruncatedInput);
  std::span<const std::uint8_t> b;
  take(static_cast<std::size_t>(n), b);
  std::string_view sv(reinterpret_cast<const char*>(b.data()), b.size());
  if (!is_valid_utf8(sv)) return fail(BinaryError::InvalidUtf8);
  out.assign(sv);
  return true;
}

bool BinaryRules<Uuid>::read(BinaryReader& r, Uuid& u) {
  std::uint64_t n;
  if (!r.varint64(n)) return false;
  if (n > r.remaining()) return r.fail(BinaryError::TruncatedInput);
  std::span<const std::uint8_t> b;
  r.take(static_cast<std::size_t>(n), b);
  if (n != 16) return r.fail(BinaryError::InvalidValue);
  std::copy(b.begin(), b.end(), u.bytes.begin());
  return true;
}

bool BinaryRules<Duration>::read(BinaryReader& r, Duration& d) {
  std::uint64_t secs;
  std::uint32_t nanos;
  if (!r.varint64(secs) || !r.varint32(nanos)) return false;
  std::uint64_t carry = nanos / 1'000'000'000u;
  if (secs > UINT64_MAX - carry) return r.fail(BinaryError::InvalidValue);
  d.secs = secs + carry;
  d.nanos = nanos % 1'000'000'000u;
  return true;
}

}  // namespace solvane::codec
