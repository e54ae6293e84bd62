// Helpers shared by the protocol tests: byte vectors written as hexadecimal text and
// one-call renderings of a value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/binary.hpp"
#include "codec/debug_text.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"

namespace protocol_test {

// "02 01 6A" -> {0x02, 0x01, 0x6A}; blanks and bars (grouping fields) are ignored.
inline solvane::codec::Bytes hex(std::string_view text) {
  solvane::codec::Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '|') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    EXPECT_NE(v, -1) << "bad hex digit in " << text;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  EXPECT_EQ(high, -1) << "odd number of hex digits in " << text;
  return out;
}

inline std::string to_hex(const solvane::codec::Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

template <class T>
std::string binary_hex(const T& value) {
  solvane::codec::Bytes out;
  EXPECT_FALSE(solvane::codec::encode_binary(value, out));
  return to_hex(out);
}

template <class T>
std::string json_text(const T& value) {
  std::string out;
  EXPECT_FALSE(solvane::codec::encode_json(value, out));
  return out;
}

// The display text of the JSON reading error, or "<ok>" when the text reads.
template <class T>
std::string json_error(std::string_view text) {
  auto r = solvane::codec::decode_json<T>(text);
  return r.ok() ? std::string("<ok>") : r.error().display();
}

// The display text of the binary reading error, or "<ok>" when the bytes read.
template <class T>
std::string binary_error(std::string_view hex_text) {
  auto r = solvane::codec::decode_binary<T>(hex(hex_text));
  return r.ok() ? std::string("<ok>") : std::string(solvane::codec::display_text(r.error()));
}

}  // namespace protocol_test
