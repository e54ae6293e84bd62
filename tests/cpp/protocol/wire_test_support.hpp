// Helpers shared by the message tests: byte vectors written as hex text, and the three
// renderings of a value as comparable strings.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codec/binary.hpp"
#include "codec/debug_text.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"

namespace wire_test {

// "04 75 73 | 00" -> {0x04, 0x75, 0x73, 0x00}; blanks and bars only group the digits.
inline solvane::codec::Bytes hex_bytes(std::string_view text) {
  solvane::codec::Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '|' || c == '\n') continue;
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) throw std::invalid_argument("not a hex digit in test vector");
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in test vector");
  return out;
}

// Upper-case hex with one blank between bytes, the form the vectors are written in.
inline std::string to_hex(const solvane::codec::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The binary form as hex text; a failed encoding yields "<error: reason>".
template <class T>
std::string binary_hex(const T& v) {
  solvane::codec::Bytes out;
  if (auto err = solvane::codec::encode_binary(v, out)) return "<error: " + *err + ">";
  return to_hex(out);
}

template <class T>
std::string json_text(const T& v) {
  std::string out;
  if (auto err = solvane::codec::encode_json(v, out)) return "<error: " + *err + ">";
  return out;
}

// The display text of a JSON reading error, or "<ok>" when the text reads.
template <class T>
std::string json_error(std::string_view text) {
  auto r = solvane::codec::decode_json<T>(text);
  return r.ok() ? std::string("<ok>") : r.error().display();
}

// The binary reading error's display text, or "<ok>".
template <class T>
std::string binary_error(std::string_view hex) {
  auto r = solvane::codec::decode_binary<T>(hex_bytes(hex));
  return r.ok() ? std::string("<ok>") : std::string(solvane::codec::display_text(r.error()));
}

}  // namespace wire_test
