// Compact binary rendering: varints, zigzag integers, little-endian f32, length-prefixed
// texts and lists, enumeration tags as varints. Not self-describing: both sides hold
// the same declarations.
#pragma once

#include <cstdint>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "codec/reflect.hpp"
#include "codec/result.hpp"
#include "codec/utf8.hpp"
#include "codec/value_kinds.hpp"

namespace solvane::codec {

enum class BinaryError {
  TruncatedInput,
  OverlongVarint,
  InvalidBool,
  InvalidUtf8,
  InvalidOptionTag,
  InvalidValue,
};

std::string_view display_text(BinaryError e);

class BinaryWriter {
 public:
  explicit BinaryWriter(Bytes& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  // A list's elements as varints. The list is sized first and then written in place: the
  // buffer grows once per list rather than once per byte (token lists run to millions).
  template <class U>
  void varints(std::span<const U> values) {
    std::size_t total = 0;
    for (U v : values) total += varint_size(v);
    const std::size_t at = out_.size();
    if constexpr (std::is_same_v<U, std::uint32_t> && std::endian::native == std::endian::little) {
      // Each value is spread into a whole 8-byte word and stored at once, without a branch
      // per byte (token identifiers vary in length at random, which defeats prediction); the
      // 8 bytes of slack for the last store are cut off afterwards.
      out_.resize(at + total + 8);
      put_varints32(out_.data() + at, values.data(), values.size());
      out_.resize(at + total);
    } else {
      out_.resize(at + total);
      std::uint8_t* p = out_.data() + at;
      for (U v : values) {
        while (v >= 0x80) {
          *p++ = static_cast<std::uint8_t>(v | 0x80);
          v >>= 7;
        }
        *p++ = static_cast<std::uint8_t>(v);
      }
    }
  }
  // ceil(bits / 7) for 1 to 64 significant bits, without a division.
  static constexpr std::size_t varint_size(std::uint64_t v) {
    return (static_cast<std::size_t>(std::bit_width(v | 1)) * 9 + 64) >> 6;
  }
  void zigzag32(std::int32_t v) {
    varint(static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31)));
  }
  void zigzag64(std::int64_t v) {
    varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void f32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void text(std::string_view s) {
    varint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }

  // Encoding of well-formed values cannot fail, except a field whose own preparation
  // fails (an image that cannot become QOI). Such a field records its reason here; the
  // caller checks it once at the end.
  void fail(std::string reason) {
    if (!error_) error_ = std::move(reason);
  }
  const std::optional<std::string>& error() const { return error_; }
  Bytes& buffer() { return out_; }

 private:
  // Writes the varints of `values` from `p` on, each as one 8-byte store (the varint and
  // bytes after it, which the next value or the caller's cut overwrites).
  static void put_varints32(std::uint8_t* p, const std::uint32_t* values, std::size_t n);

  Bytes& out_;
  std::optional<std::string> error_;
};

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  bool fail(BinaryError e) {
    if (!error_) error_ = e;
    return false;
  }
  std::optional<BinaryError> error() const { return error_; }

  bool byte(std::uint8_t& out) {
    if (pos_ >= in_.size()) return fail(BinaryError::TruncatedInput);
    out = in_[pos_++];
    return true;
  }
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (remaining() < n) return fail(BinaryError::TruncatedInput);
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool varint64(std::uint64_t& out) { return varint(out, 10, 0x01); }
  bool varint32(std::uint32_t& out) {
    std::uint64_t v;
    if (!varint(v, 5, 0x0F)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  // Reads `count` varints into `out`, which grows only as they arrive (after the usual
  // bounded reservation).
  bool varint32_list(std::uint64_t count, std::vector<std::uint32_t>& out);
  // Takes `count` little-endian f32 values at once, appended to `out` in steps of at most
  // 1 MiB, so the list grows only as its bytes are actually present in the input.
  bool f32_list(std::uint64_t count, std::vector<float>& out);
  bool text(std::string& out);
  // Room to reserve for a list of `count` elements: never more than the input could
  // hold, nor more than 1 MiB worth of elements.
  std::size_t reserve_hint(std::uint64_t count, std::size_t element_size) const {
    if (count > remaining()) return 0;
    std::size_t cap = (1u << 20) / (element_size ? element_size : 1);
    return static_cast<std::size_t>(count < cap ? count : cap);
  }

 private:
  // Reads up to `n` well-formed u32 varints into `dst`, each from one 8-byte load without a
  // branch per byte; stops early near the end of the input or at anything unusual, which
  // the general reader then handles, errors included. Returns how many it read.
  std::size_t fast_varints32(std::uint32_t* dst, std::size_t n);

  // Inline: token lists read millions of these. Bounds are checked once per varint, not
  // once per byte.
  bool varint(std::uint64_t& out, int max_bytes, std::uint8_t last_max) {
    const std::uint8_t* p = in_.data() + pos_;
    const std::size_t left = remaining();
    const int limit = left < static_cast<std::size_t>(max_bytes) ? static_cast<int>(left) : max_bytes;
    std::uint64_t v = 0;
    for (int i = 0; i < limit; ++i) {
      const std::uint8_t b = p[i];
      // The last byte may carry only the bits the width has left, and no continuation.
      if (i == max_bytes - 1 && (b & 0x80 || b > last_max)) {
        pos_ += static_cast<std::size_t>(i) + 1;
        return fail(BinaryError::OverlongVarint);
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        pos_ += static_cast<std::size_t>(i) + 1;
        out = v;
        return true;
      }
    }
    pos_ += static_cast<std::size_t>(limit);
    return fail(BinaryError::TruncatedInput);
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::optional<BinaryError> error_;
};

// --- the per-kind rules --------------------------------------------------------------

template <class T>
struct BinaryRules;

template <class T>
void write_binary(BinaryWriter& w, const T& v);
template <class T>
bool read_binary(BinaryReader& r, T& v);
template <class T>
std::size_t binary_size_bound(const T& v);

template <class T>
concept HasOwnBinary = requires(BinaryWriter& w, BinaryReader& r, const T& c, T& m) {
  T::write_binary(w, c);
  T::read_binary(r, m);
};

template <class T>
concept HasOwnBinaryWriter = requires(BinaryWriter& w, const T& c) { T::write_binary(w, c); };
template <class T>
concept HasOwnBinaryReader = requires(BinaryReader& r, T& m) { T::read_binary(r, m); };

namespace detail {

// Where the processor has fast PEXT and PDEP instructions, varint lists are read and written
// with them; tests turn that off to check the portable way on the same machine.
void allow_pext_varints(bool allowed);

template <class T, class F>
void for_each_field(const T& v, F&& f) {
  std::apply([&](const auto&... fd) { (f(fd, v.*(fd.member)), ...); }, T::fields());
}
template <class T, class F>
bool for_each_field_mut(T& v, F&& f) {
  return std::apply([&](const auto&... fd) { return (f(fd, v.*(fd.member)) && ...); }, T::fields());
}

template <class V, std::size_t I = 0>
bool emplace_variant_at(std::size_t index, V& out, BinaryReader& r) {
  if constexpr (I == std::variant_size_v<V>) {
    return r.fail(BinaryError::InvalidValue);
  } else {
    if (index == I) {
      using A = std::variant_alternative_t<I, V>;
      A alt{};
      if (!read_binary(r, alt)) return false;
      out.template emplace<I>(std::move(alt));
      return true;
    }
    return emplace_variant_at<V, I + 1>(index, out, r);
  }
}

}  // namespace detail

template <class T>
void write_binary(BinaryWriter& w, const T& v) {
  if constexpr (HasOwnBinaryWriter<T>) {
    T::write_binary(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.byte(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.byte(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    w.varint(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    w.zigzag32(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.zigzag64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.text(v);
  } else if constexpr (UnitEnum<T>) {
    w.varint(static_cast<std::uint32_t>(v));
  } else if constexpr (Described<T>) {
    constexpr Shape s = T::kShape;
    if constexpr (s == Shape::Record || s == Shape::RecordVariant) {
      detail::for_each_field(v, [&](const auto&, const auto& x) { write_binary(w, x); });
    } else if constexpr (s == Shape::Newtype || s == Shape::NewtypeVariant) {
      write_binary(w, v.value);
    } else if constexpr (s == Shape::UnitVariant) {
      // nothing but the tag, written by the enumeration
    } else {
      w.varint(static_cast<std::uint32_t>(v.value.index()));
      std::visit([&](const auto& alt) { write_binary(w, alt); }, v.value);
    }
  } else {
    BinaryRules<T>::write(w, v);
  }
}

template <class T>
bool read_binary(BinaryReader& r, T& v) {
  if constexpr (HasOwnBinaryReader<T>) {
    return T::read_binary(r, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t b;
    if (!r.byte(b)) return false;
    if (b > 1) return r.fail(BinaryError::InvalidBool);
    v = b == 1;
    return true;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return r.byte(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return r.varint32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.varint64(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    std::uint32_t u;
    if (!r.varint32(u)) return false;
    v = static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    std::uint64_t u;
    if (!r.varint64(u)) return false;
    v = static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1ull)));
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    std::span<const std::uint8_t> b;
    if (!r.take(4, b)) return false;
    std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                         std::uint32_t(b[3]) << 24;
    std::memcpy(&v, &bits, 4);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.text(v);
  } else if constexpr (UnitEnum<T>) {
    std::uint32_t tag;
    if (!r.varint32(tag)) return false;
    if (tag >= unit_enum_names<T>().size()) return r.fail(BinaryError::InvalidValue);
    v = static_cast<T>(tag);
    return true;
  } else if constexpr (Described<T>) {
    constexpr Shape s = T::kShape;
    if constexpr (s == Shape::Record || s == Shape::RecordVariant) {
      return detail::for_each_field_mut(v, [&](const auto&, auto& x) { return read_binary(r, x); });
    } else if constexpr (s == Shape::Newtype || s == Shape::NewtypeVariant) {
      return read_binary(r, v.value);
    } else if constexpr (s == Shape::UnitVariant) {
      return true;
    } else {
      std::uint32_t tag;
      if (!r.varint32(tag)) return false;
      return detail::emplace_variant_at(tag, v.value, r);
    }
  } else {
    return BinaryRules<T>::read(r, v);
  }
}

// An upper bound of the size of `v`'s binary form, found without visiting the elements of
// number lists (a count times the widest encoding each): what a caller reserves to write a
// large message into one buffer without growing it again and again. A field that prepares its
// own bytes (an image) counts nothing; the buffer grows for it as usual.
template <class T>
std::size_t binary_size_bound(const T& v) {
  constexpr std::size_t kVarint = 10;
  if constexpr (HasOwnBinaryWriter<T>) {
    return 0;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t>) {
    return 1;
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T) <= 4 ? 5 : kVarint;
  } else if constexpr (std::is_same_v<T, float>) {
    return 4;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return kVarint + v.size();
  } else if constexpr (UnitEnum<T>) {
    return 5;
  } else if constexpr (Described<T>) {
    constexpr Shape s = T::kShape;
    if constexpr (s == Shape::Record || s == Shape::RecordVariant) {
      std::size_t n = 0;
      detail::for_each_field(v, [&](const auto&, const auto& x) { n += binary_size_bound(x); });
      return n;
    } else if constexpr (s == Shape::Newtype || s == Shape::NewtypeVariant) {
      return binary_size_bound(v.value);
    } else if constexpr (s == Shape::UnitVariant) {
      return 0;
    } else {
      return kVarint + std::visit([](const auto& alt) { return binary_size_bound(alt); }, v.value);
    }
  } else {
    return BinaryRules<T>::size_bound(v);
  }
}

template <class T>
struct BinaryRules<std::optional<T>> {
  static std::size_t size_bound(const std::optional<T>& v) { return 1 + (v ? binary_size_bound(*v) : 0); }
  static void write(BinaryWriter& w, const std::optional<T>& v) {
    if (!v) {
      w.byte(0);
    } else {
      w.byte(1);
      write_binary(w, *v);
    }
  }
  static bool read(BinaryReader& r, std::optional<T>& v) {
    std::uint8_t tag;
    if (!r.byte(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return r.fail(BinaryError::InvalidOptionTag);
    T inner{};
    if (!read_binary(r, inner)) return false;
    v = std::move(inner);
    return true;
  }
};

template <class T>
struct BinaryRules<std::vector<T>> {
  static std::size_t size_bound(const std::vector<T>& v) {
    if constexpr (std::is_arithmetic_v<T>) {
      return 10 + v.size() * binary_size_bound(T{});
    } else {
      std::size_t n = 10;
      for (const auto& x : v) n += binary_size_bound(x);
      return n;
    }
  }
  static void write(BinaryWriter& w, const std::vector<T>& v) {
    w.varint(v.size());
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      w.raw(v);
    } else if constexpr (std::is_same_v<T, float>) {
      // Little-endian hosts: the in-memory patterns are the wire bytes.
      if constexpr (std::endian::native == std::endian::little) {
        w.raw({reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * 4});
      } else {
        for (float f : v) w.f32(f);
      }
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
      w.varints(std::span<const T>(v));
    } else {
      for (const auto& x : v) write_binary(w, x);
    }
  }
  static bool read(BinaryReader& r, std::vector<T>& v) {
    std::uint64_t n;
    if (!r.varint64(n)) return false;
    v.clear();
    if constexpr (std::is_same_v<T, float> && std::endian::native == std::endian::little) {
      return r.f32_list(n, v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return r.varint32_list(n, v);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      std::span<const std::uint8_t> b;
      if (n > r.remaining()) return r.fail(BinaryError::TruncatedInput);
      if (!r.take(static_cast<std::size_t>(n), b)) return false;
      v.assign(b.begin(), b.end());
      return true;
    } else {
      v.reserve(r.reserve_hint(n, sizeof(T)));
      for (std::uint64_t i = 0; i < n; ++i) {
        T x{};
        if (!read_binary(r, x)) return false;
        v.push_back(std::move(x));
      }
      return true;
    }
  }
};

template <class T>
struct BinaryRules<TextMap<T>> {
  static std::size_t size_bound(const TextMap<T>& m) {
    std::size_t n = 10;
    for (const auto& [k, x] : m.entries) n += 10 + k.size() + binary_size_bound(x);
    return n;
  }
  static void write(BinaryWriter& w, const TextMap<T>& m) {
    w.varint(m.size());
    for (const auto& [k, x] : m.entries) {
      w.text(k);
      write_binary(w, x);
    }
  }
  static bool read(BinaryReader& r, TextMap<T>& m) {
    std::uint64_t n;
    if (!r.varint64(n)) return false;
    m.entries.clear();
    m.entries.reserve(r.reserve_hint(n, sizeof(std::pair<std::string, T>)));
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string k;
      T x{};
      if (!r.text(k) || !read_binary(r, x)) return false;
      m.set(std::move(k), std::move(x));
    }
    return true;
  }
};

template <class... Ts>
struct BinaryRules<std::tuple<Ts...>> {
  static std::size_t size_bound(const std::tuple<Ts...>& t) {
    return std::apply([](const auto&... x) { return (std::size_t{0} + ... + binary_size_bound(x)); }, t);
  }
  static void write(BinaryWriter& w, const std::tuple<Ts...>& t) {
    std::apply([&](const auto&... x) { (write_binary(w, x), ...); }, t);
  }
  static bool read(BinaryReader& r, std::tuple<Ts...>& t) {
    return std::apply([&](auto&... x) { return (read_binary(r, x) && ...); }, t);
  }
};

template <class A, class B>
struct BinaryRules<std::pair<A, B>> {
  static std::size_t size_bound(const std::pair<A, B>& p) { return binary_size_bound(p.first) + binary_size_bound(p.second); }
  static void write(BinaryWriter& w, const std::pair<A, B>& p) {
    write_binary(w, p.first);
    write_binary(w, p.second);
  }
  static bool read(BinaryReader& r, std::pair<A, B>& p) { return read_binary(r, p.first) && read_binary(r, p.second); }
};

template <>
struct BinaryRules<Uuid> {
  static std::size_t size_bound(const Uuid&) { return 17; }
  static void write(BinaryWriter& w, const Uuid& u) {
    w.varint(16);
    w.raw(u.bytes);
  }
  static bool read(BinaryReader& r, Uuid& u);
};

template <>
struct BinaryRules<Duration> {
  static std::size_t size_bound(const Duration&) { return 15; }
  static void write(BinaryWriter& w, const Duration& d) {
    w.varint(d.secs);
    w.varint(d.nanos);
  }
  static bool read(BinaryReader& r, Duration& d);
};

// --- entry points ------------------------------------------------------------------

// Appends the binary form of `v`; returns the reason when a field could not be prepared.
template <class T>
std::optional<std::string> encode_binary(const T& v, Bytes& out) {
  BinaryWriter w(out);
  write_binary(w, v);
  return w.error();
}

// Reads one value from the start of `in`; trailing bytes are ignored.
template <class T>
Result<T, BinaryError> decode_binary(std::span<const std::uint8_t> in) {
  BinaryReader r(in);
  T v{};
  if (!read_binary(r, v)) return Err{*r.error()};
  return v;
}

}  // namespace solvane::codec
