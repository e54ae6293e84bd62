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

bool BinaryReader::varint(std::uint64_t& out, int max_bytes, std::uint8_t last_max) {
  std::uint64_t v = 0;
  for (int i = 0; i < max_bytes; ++i) {
    std::uint8_t b;
    if (!byte(b)) return false;
    if (i == max_bytes - 1) {
      // The last byte may carry only the bits the width has left, and no continuation.
      if (b & 0x80 || b > last_max) return fail(BinaryError::OverlongVarint);
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return fail(BinaryError::OverlongVarint);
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
