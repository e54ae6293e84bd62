// Base64 (RFC 4648, standard alphabet "+" "/", "=" padding). Decoding is strict:
// canonical padding, no stray bits in the last symbol, no characters outside the
// alphabet (not even blanks or line breaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.hpp"

namespace solvane::codec {

struct Base64Error {
  enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidPadding;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol: position; InvalidLength: symbol count
  std::uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol

  bool operator==(const Base64Error&) const = default;
};

std::string display_text(const Base64Error& e);

std::string base64_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace solvane::codec
