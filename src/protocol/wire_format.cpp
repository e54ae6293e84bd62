/*
 * Names the content type of each wire format, locates and classifies invalid UTF-8 in a frame, and
 * renders codec errors in a short display form and a longer debug form. check_utf8 takes the first
 * bad index from the codec, then measures the broken sequence itself. CodecError::encoding sends
 * an encoding failure to the JSON or binary branch according to the format.
 */
#include "protocol/wire_format.hpp"

#include "codec/debug_text.hpp"
#include "codec/utf8.hpp"

namespace solvane::protocol {

std::string content_type(WireFormat format) {
  // Every format other than Json, which is only Binary, maps to the postcard type.
  return format == WireFormat::Json ? "application/json" : "application/postcard";
}

std::string Utf8Failure::display() const {
  // With error_len the bytes form a definite bad sequence; without it the input was cut short
  // inside a sequence.
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

namespace {

// Length of the sequence a lead byte announces, with the allowed range of its second
// byte (narrower after E0, ED, F0 and F4: no overlong forms, surrogates or values
// above U+10FFFF). Zero for a byte that cannot start a sequence.
std::size_t sequence_length(std::uint8_t lead, std::uint8_t& lo, std::uint8_t& hi) {
  // The default continuation range; only the four lead bytes below narrow it, and only for the
  // second byte.
  lo = 0x80;
  hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

}  // namespace

std::optional<Utf8Failure> check_utf8(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto bad = codec::first_invalid_utf8(text);
  if (!bad) return std::nullopt;
  const std::size_t at = *bad;
  std::uint8_t lo, hi;
  const std::size_t len = sequence_length(bytes[at], lo, hi);
  // A byte that cannot lead a sequence, such as a stray continuation byte, C0, C1 or F5 and above,
  // is a one-byte error.
  if (len == 0) return Utf8Failure{at, 1};
  // Count the continuation bytes that still fit before the sequence breaks.
  std::size_t good = 1;
  // Example: E2 82 41 at index 0. E2 needs 3 bytes and 82 fits the second-byte range, but 41 is
  // not a continuation byte, giving {0, 2}. If the input ends after E2 82, the loop stops and
  // error_len is absent.
  while (good < len && at + good < bytes.size()) {
    std::uint8_t b = bytes[at + good];
    bool fits = good == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!fits) return Utf8Failure{at, good};
    ++good;
  }
  // The input ended inside a sequence that was valid so far.
  return Utf8Failure{at, std::nullopt};
}

std::string BinaryFormatFailure::display() const {
  if (const auto* kind = std::get_if<codec::BinaryError>(&error)) return std::string(codec::display_text(*kind));
  return std::get<std::string>(error);
}

CodecError CodecError::encoding(WireFormat format, std::string reason) {
  // An encoding failure has no position in any text, so line and column are zero.
  if (format == WireFormat::Json) return CodecError(codec::JsonError{std::move(reason), 0, 0});
  return CodecError(BinaryFormatError{{std::move(reason)}});
}

namespace {

std::string_view binary_kind_name(codec::BinaryError e) {
  switch (e) {
    case codec::BinaryError::TruncatedInput: return "TruncatedInput";
    case codec::BinaryError::OverlongVarint: return "OverlongVarint";
    case codec::BinaryError::InvalidBool: return "InvalidBool";
    case codec::BinaryError::InvalidUtf8: return "InvalidUtf8";
    case codec::BinaryError::InvalidOptionTag: return "InvalidOptionTag";
    case codec::BinaryError::InvalidValue: return "InvalidValue";
  }
  // Reached only for a value outside the listed enumerators.
  return "Unknown";
}

}  // namespace

std::string CodecError::display() const {
  struct Visitor {
    std::string operator()(const Utf8Error& e) const { return "Utf8Error: " + e.error.display(); }
    std::string operator()(const JsonFormatError& e) const { return "JsonFormatError: " + e.error.display(); }
    std::string operator()(const BinaryFormatError& e) const { return "BinaryFormatError: " + e.error.display(); }
  };
  return std::visit(Visitor{}, value);
}

std::string CodecError::debug() const {
  struct Visitor {
    std::string operator()(const Utf8Error& e) const {
      std::string s = "Utf8Error(Utf8Error { valid_up_to: " + std::to_string(e.error.valid_up_to) + ", error_len: ";
      s += e.error.error_len ? "Some(" + std::to_string(*e.error.error_len) + ")" : std::string("None");
      return s + " })";
    }
    std::string operator()(const JsonFormatError& e) const {
      std::string s = "JsonFormatError(Error(";
      codec::append_debug_string(s, e.error.message);
      return s + ", line: " + std::to_string(e.error.line) + ", column: " + std::to_string(e.error.column) + "))";
    }
    std::string operator()(const BinaryFormatError& e) const {
      // A decoding error kind prints its bare enumerator name. An encoding reason is wrapped in
      // EncodingFailed, with the string in debug quoting.
      if (const auto* kind = std::get_if<codec::BinaryError>(&e.error.error))
        return "BinaryFormatError(" + std::string(binary_kind_name(*kind)) + ")";
      std::string s = "BinaryFormatError(EncodingFailed(";
      codec::append_debug_string(s, std::get<std::string>(e.error.error));
      return s + "))";
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace solvane::protocol
