/*
 * Converts a Uuid to and from text. Parsing strips an optional "urn:uuid:" prefix or braces, then
 * picks the hyphenated or the plain digit reader by length alone.
 */
#include <cstdint>

#include "codec/value_kinds.hpp"

namespace solvane::codec {

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 15]);
  }
  return s;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) {
  Uuid u;
  std::size_t i = 0;
  for (int byte = 0; byte < 16; ++byte) {
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (s[i] != '-') return std::nullopt;
      ++i;
    }
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == 45 && s.substr(0, 9) == kUrn) s.remove_prefix(9);
  // Each strip checks the exact length first, so 38 braced characters become the 36-character
  // hyphenated form, and any other length ends in nullopt.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 36) return parse_digits(s, true);
  if (s.size() == 32) return parse_digits(s, false);
  return std::nullopt;
}

}  // namespace solvane::codec
