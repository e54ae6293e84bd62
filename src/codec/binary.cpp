#include "codec/binary.hpp"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace solvane::codec {

std::string_view display_text(BinaryError e) {
  switch (e) {
    case BinaryError::TruncatedInput: return "Hit the end of buffer, expected more data";
    case BinaryError::OverlongVarint: return "Found a varint that did not terminate within the width of its type";
    case BinaryError::InvalidBool: return "Found a bool that wasn't 0 or 1";
    case BinaryError::InvalidUtf8: return "Tried to parse invalid utf-8";
    case BinaryError::InvalidOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
    case BinaryError::InvalidValue: return "Decoding was rejected because a value is not acceptable for its type";
  }
  return "unknown binary format error";
}

namespace {

// The value of a u32 varint whose `len` bytes (1 to 5, the last within the width) start
// `word`, little-endian; the bytes after them are ignored.
inline std::uint32_t varint32_of(std::uint64_t word, std::size_t len) {
  const std::uint64_t w = word & (~0ull >> (64 - 8 * len));
  return static_cast<std::uint32_t>((w & 0x7F) | (w >> 1 & 0x3F80) | (w >> 2 & 0x1FC000) | (w >> 3 & 0xFE00000) |
                                    (w >> 4 & 0xF0000000));
}

// A u32's seven-bit groups in the low 7 bits of successive bytes (no continuation bits).
inline std::uint64_t spread_varint32(std::uint32_t v) {
  const std::uint64_t x = v;
  return (x & 0x7F) | (x & 0x3F80) << 1 | (x & 0x1FC000) << 2 | (x & 0xFE00000) << 3 | (x & 0xF0000000) << 4;
}

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// One bit per byte of the 64 at `p`: set where the byte ends a varint (no continuation bit).
inline std::uint64_t varint_ends(const std::uint8_t* p) {
  std::uint64_t ends = 0;
  for (int k = 0; k < 8; ++k) {
    const std::uint64_t t = (~load64(p + 8 * k) & 0x8080808080808080ull) >> 7;  // one bit per byte
    ends |= ((t * 0x0102040810204080ull) >> 56) << (8 * k);                     // gathered into a byte
  }
  return ends;
}

#if defined(__x86_64__)
// PEXT gathers the 7 value bits of every byte in one instruction. It is fast wherever it
// exists except on AMD processors before Zen 3 (family 19h), where it is microcoded and slow.
bool fast_pext() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("bmi2")) return false;
  if (!__builtin_cpu_is("amd")) return true;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const unsigned base_family = (eax >> 8) & 0xF;
  const unsigned family = base_family == 0xF ? base_family + ((eax >> 20) & 0xFF) : base_family;
  return family >= 0x19;
}

// PDEP spreads a value's seven-bit groups into the low 7 bits of successive bytes.
inline std::uint64_t pdep_varint32(std::uint32_t v) {
  std::uint64_t out;
  asm("pdepq %2, %1, %0" : "=r"(out) : "r"(std::uint64_t{v}), "r"(0x7F7F7F7F7Full));
  return out;
}

inline std::uint32_t pext_varint32(std::uint64_t word, std::size_t len) {
  static constexpr std::uint64_t kValueBits[6] = {0, 0x7F, 0x7F7F, 0x7F7F7F, 0x7F7F7F7F, 0x7F7F7F7F7F};
  std::uint64_t out;
  asm("pextq %2, %1, %0" : "=r"(out) : "r"(word), "r"(kValueBits[len]));
  return static_cast<std::uint32_t>(out);
}
#else
bool fast_pext() { return false; }
inline std::uint32_t pext_varint32(std::uint64_t word, std::size_t len) { return varint32_of(word, len); }
inline std::uint64_t pdep_varint32(std::uint32_t v) { return spread_varint32(v); }
#endif

template <bool kPdep>
void put_varints32_with(std::uint8_t* p, const std::uint32_t* values, std::size_t n) {
  // The continuation bits of a varint of each length: set on every byte but the last.
  static constexpr std::uint64_t kContinued[6] = {0, 0, 0x80, 0x8080, 0x808080, 0x80808080};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = values[i];
    const std::size_t len = BinaryWriter::varint_size(v);
    const std::uint64_t word = (kPdep ? pdep_varint32(v) : spread_varint32(v)) | kContinued[len];
    std::memcpy(p, &word, 8);
    p += len;
  }
}

// Blocks of 64 bytes: a mask of the bytes that end a varint, then the varints between
// consecutive ends. Where the next varint starts comes from the mask, not from decoding the
// one before, so successive values are decoded side by side instead of one after the other.
// (8 bytes of slack: each value is read with one 8-byte load.) Stops before anything unusual.
template <bool kPext>
std::size_t varint32_blocks(const std::uint8_t* base, std::size_t size, std::size_t& pos, std::uint32_t* dst,
                            std::size_t n) {
  std::size_t done = 0;
  while (done < n && size - pos >= 64 + 8) {
    std::uint64_t ends = varint_ends(base + pos);
    std::size_t start = 0;
    bool unusual = false;
    while (ends != 0 && done < n) {
      const auto end = static_cast<std::size_t>(std::countr_zero(ends));
      const std::size_t len = end - start + 1;
      const std::uint64_t word = load64(base + pos + start);
      // Longer than a u32 allows, or a fifth byte above 0x0F: the general reader decides.
      if (len > 5 || (len == 5 && (word >> 32 & 0xFF) > 0x0F)) {
        unusual = true;
        break;
      }
      dst[done++] = kPext ? pext_varint32(word, len) : varint32_of(word, len);
      start = end + 1;
      ends &= ends - 1;
    }
    pos += start;
    if (unusual || start == 0) break;
  }
  return done;
}

std::atomic<bool>& pext_allowed() {
  static std::atomic<bool> allowed{true};
  return allowed;
}

bool use_pext() {
  static const bool fast = fast_pext();
  return fast && pext_allowed().load(std::memory_order_relaxed);
}

}  // namespace

void detail::allow_pext_varints(bool allowed) { pext_allowed() = allowed; }

void BinaryWriter::put_varints32(std::uint8_t* p, const std::uint32_t* values, std::size_t n) {
  if (use_pext()) {
    put_varints32_with<true>(p, values, n);
  } else {
    put_varints32_with<false>(p, values, n);
  }
}

std::size_t BinaryReader::fast_varints32(std::uint32_t* dst, std::size_t n) {
  if constexpr (std::endian::native != std::endian::little) {
    return 0;
  } else {
    const std::uint8_t* const base = in_.data();
    const std::size_t size = in_.size();
    std::size_t pos = pos_;
    std::size_t done = use_pext() ? varint32_blocks<true>(base, size, pos, dst, n)
                                : varint32_blocks<false>(base, size, pos, dst, n);
    // Near the end of the input: one varint per load, while 8 bytes are left to load.
    for (; done < n && size - pos >= 8; ++done) {
      const std::uint64_t word = load64(base + pos);
      const std::uint64_t ends = ~word & 0x8080808080ull;  // bytes without continuation
      if (ends == 0) break;
      const auto len = static_cast<std::size_t>(std::countr_zero(ends) / 8 + 1);
      if (len == 5 && (word >> 32 & 0xFF) > 0x0F) break;
      dst[done] = varint32_of(word, len);
      pos += len;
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
