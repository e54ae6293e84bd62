/*
 * Encodes bytes as standard padded base64 and decodes strictly, accepting only text the encoder
 * itself would produce. Decoding turns each full four-character group into three bytes through a
 * 256-entry reverse table. It then passes the final group, the only one allowed to hold '=', to
 * decode_last_group, which checks symbol count, padding placement and unused low bits. Errors
 * carry a kind, an offset and the offending byte, and display_text turns them into messages.
 */
#include "codec/base64.hpp"

#include <array>

namespace solvane::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Built at compile time: every byte starts as invalid, then each alphabet character maps to its
// index 0 to 63.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

std::uint8_t at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

Base64Error invalid_byte(std::size_t offset, std::uint8_t byte) {
  return {Base64Error::Kind::InvalidByte, offset, byte};
}

// The last group of one to four characters, which alone may carry padding.
Result<void, Base64Error> decode_last_group(std::string_view text, std::size_t start,
                                            std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, 4> symbols{};
  std::size_t count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const std::uint8_t b = at(text, i);
    if (b == kPad) {
      // Padding may only follow two or three symbols of the group.
      if (i - start < 2) return Err{invalid_byte(i, b)};
      // Only the first '=' is recorded, so a symbol after padding is reported at the earliest
      // padding position.
      if (padding++ == 0) first_padding = i;
      continue;
    }
    // A symbol after padding: report the padding that came too early.
    if (padding > 0) return Err{invalid_byte(first_padding, kPad)};
    if (kDecode[b] == kInvalid) return Err{invalid_byte(i, b)};
    last_symbol = b;
    symbols[count++] = kDecode[b];
  }
  // Fewer than two symbols cannot make a whole byte. A lone trailing character lands here,
  // reported at start plus count.
  if (!text.empty() && count < 2) return Err{Base64Error{Base64Error::Kind::InvalidLength, start + count, 0}};
  // Symbols plus padding must fill four: two symbols need "==" and three need "=". Empty text
  // passes with no bytes.
  if ((padding + count) % 4 != 0) return Err{Base64Error{Base64Error::Kind::InvalidPadding, 0, 0}};

  const std::uint32_t bits = std::uint32_t{symbols[0]} << 18 | std::uint32_t{symbols[1]} << 12 |
                             std::uint32_t{symbols[2]} << 6 | symbols[3];
  // Two symbols hold 12 bits, one whole byte; three hold 18, two bytes; four hold 24, three bytes.
  const std::size_t whole_bytes = count * 6 / 8;
  // Bits the last symbol carries beyond the whole bytes must be zero (canonical form).
  const std::uint32_t stray = bits & (0xFFFFFFu >> (whole_bytes * 8));
  if (count > 0 && stray != 0)
    return Err{Base64Error{Base64Error::Kind::InvalidLastSymbol, start + count - 1, last_symbol}};
  // Bytes come from the top of the 24-bit value, with shifts 16, 8 and 0.
  for (std::size_t k = 0; k < whole_bytes; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * k)));
  return {};
}

}  // namespace

std::string display_text(const Base64Error& e) {
  switch (e.kind) {
    case Base64Error::Kind::InvalidByte:
      // The byte is printed in decimal, so the message stays ASCII whatever the input held.
      return "Invalid symbol " + std::to_string(e.byte) + ", offset " + std::to_string(e.offset) + ".";
    case Base64Error::Kind::InvalidLength: return "Invalid input length: " + std::to_string(e.offset);
    case Base64Error::Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(e.byte) + ", offset " + std::to_string(e.offset) + ".";
    case Base64Error::Kind::InvalidPadding: return "Invalid padding";
  }
  return "Invalid padding";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    // One leftover byte gives two symbols and "==", two leftover bytes give three symbols and "=".
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : kPad);
    out.push_back(kPad);
  }
  return out;
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  const std::size_t rest = text.size() % 4;
  // A lone trailing character that cannot belong to base64 (a line break, say) is
  // reported as such, ahead of anything earlier in the text.
  if (rest == 1) {
    const std::uint8_t last = at(text, text.size() - 1);
    if (last != kPad && kDecode[last] == kInvalid) return Err{invalid_byte(text.size() - 1, last)};
  }
  // Whole groups before the last one, which is kept back because it may hold padding.
  std::size_t body = text.size() - rest;
  // With no partial tail, the last full group is held back for padding checks; a 4-character text
  // gives body 0.
  if (rest == 0) body = body >= 4 ? body - 4 : 0;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t g = 0; g < body; g += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t b = at(text, g + k);
      // The offset is the absolute position in the text, not one within the group.
      if (kDecode[b] == kInvalid) return Err{invalid_byte(g + k, b)};
      v = v << 6 | kDecode[b];
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (auto last = decode_last_group(text, body, out); !last) return Err{std::move(last).error()};
  return out;
}

}  // namespace solvane::codec
