/*
 * Checks and repairs UTF-8, and converts between code points and bytes. invalid_utf8_at reads one
 * sequence from its lead byte and then checks its continuation bytes. It narrows the second byte's
 * range so that overlong forms, surrogates and values above U+10FFFF fail. first_invalid_utf8 uses
 * it after an ASCII fast path, and utf8_lossy uses it to replace each invalid part with U+FFFD.
 * append_utf8 and next_code_point check nothing themselves.
 */
#include "codec/utf8.hpp"

namespace solvane::codec {

namespace {

// Length of the invalid sequence at `i` (the maximal subpart of a well-formed sequence, at
// least one byte), or 0 when a valid sequence starts there; `len` is then its length.
std::size_t invalid_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) {
    len = 1;
    return 0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // E0 followed by 80..9F would encode a value below U+0800 in three bytes, which is an overlong
    // form, so E0 9F 80 returns 1.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // This covers lone continuation bytes 80..BF, the overlong leads C0 and C1, and F5..FF; each
    // is an invalid part one byte long.
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A sequence cut short by the end of the text counts its present bytes as one invalid part: E2
    // 82 at the end returns 2.
    if (i + k >= s.size()) return k;
    const unsigned char c = b(i + k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    // The failing byte is not consumed, so it can start the next sequence: E2 41 returns 1, and
    // 'A' is then read normally.
    if (!ok) return k;
  }
  return 0;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      __builtin_memcpy(&chunk, p + i, 8);
      // Any byte with its high bit set stops the fast path, and checking resumes one sequence at a
      // time from the start of that chunk.
      if (chunk & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t len = 0;
    if (invalid_utf8_at(s, i, len)) return i;
    i += len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 0;
    if (const std::size_t bad = invalid_utf8_at(bytes, i, len)) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c < 0xE0) {
    // In valid input this branch sees only C2..DF: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    char32_t cp = (c & 0x1F) << 6 | (b(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (c < 0xF0) {
    char32_t cp = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    i += 3;
    return cp;
  }
  char32_t cp = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
  i += 4;
  return cp;
}

}  // namespace solvane::codec
