// The encoding a connection carries its envelopes in, and the error of turning one
// envelope into bytes or one frame into an envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "codec/binary.hpp"
#include "codec/json_reader.hpp"
#include "codec/result.hpp"

namespace solvane::protocol {

// Fixed when a connection is built; sessions always use Binary.
enum class WireFormat { Json = 0, Binary = 1 };

// The websocket sub-protocol and content type of the format.
std::string content_type(WireFormat format);

// A frame that had to be read as JSON text held bytes that are not UTF-8.
struct Utf8Failure {
  std::size_t valid_up_to = 0;              // index of the first invalid byte
  std::optional<std::size_t> error_len;     // absent when the input ends inside a sequence
  std::string display() const;
  bool operator==(const Utf8Failure&) const = default;
};

// Checks `bytes` as UTF-8 and reports where and how they go wrong.
std::optional<Utf8Failure> check_utf8(std::span<const std::uint8_t> bytes);

// What the compact binary format reports: a decoding error kind, or the reason a field
// could not be prepared for encoding (an image that cannot become QOI).
struct BinaryFormatFailure {
  std::variant<codec::BinaryError, std::string> error;
  std::string display() const;
  bool operator==(const BinaryFormatFailure&) const = default;
};

class CodecError {
 public:
  struct Utf8Error {
    Utf8Failure error;
    bool operator==(const Utf8Error&) const = default;
  };
  struct JsonFormatError {
    codec::JsonError error;
    bool operator==(const JsonFormatError&) const = default;
  };
  struct BinaryFormatError {
    BinaryFormatFailure error;
    bool operator==(const BinaryFormatError&) const = default;
  };
  using Variant = std::variant<Utf8Error, JsonFormatError, BinaryFormatError>;

  CodecError(Variant v) : value(std::move(v)) {}  // NOLINT: implicit by design
  CodecError(Utf8Failure e) : value(Utf8Error{e}) {}  // NOLINT
  CodecError(codec::JsonError e) : value(JsonFormatError{std::move(e)}) {}  // NOLINT
  CodecError(codec::BinaryError e) : value(BinaryFormatError{{e}}) {}  // NOLINT

  // An encoding failure (the reason a field could not be written) in the given format.
  static CodecError encoding(WireFormat format, std::string reason);

  // "<Variant>: <inner error's text>"
  std::string display() const;
  // "<Variant>(<inner error's debug form>)"
  std::string debug() const;

  bool operator==(const CodecError&) const = default;

  Variant value;
};

}  // namespace solvane::protocol
