/*
 * Encodes ClientMessage envelopes as JSON or binary bytes, and decodes ServerMessage envelopes
 * from binary frames or JSON text. The codec's failure reason is wrapped in a CodecError together
 * with the format it came from. Both encodings come back as bytes, so the caller sends them the
 * same way.
 */
#include "protocol/envelopes.hpp"

#include "codec/json_writer.hpp"

namespace solvane::protocol {

namespace {

// This is only a starting reservation; the string grows past it as needed.
constexpr std::size_t kJsonInitialCapacity = 128;

Result<codec::Bytes, CodecError> encode_json_message(const ClientMessage& message) {
  std::string text;
  text.reserve(kJsonInitialCapacity);
  // Any reason returned by the writer counts as failure, and the partial text is dropped with the
  // local string.
  if (auto reason = codec::encode_json(message, text)) return Err{CodecError::encoding(WireFormat::Json, *reason)};
  // Sent as one binary websocket message whatever the format.
  return codec::Bytes(text.begin(), text.end());
}

}  // namespace

Result<void, CodecError> encode_client_message_binary(const ClientMessage& message, codec::Bytes& out) {
  // `out` may already hold earlier content, so the current end is recorded to allow rolling back
  // exactly this message.
  const std::size_t start = out.size();
  if (auto reason = codec::encode_binary(message, out)) {
    // Drop the partial envelope so the buffer never carries half a message.
    out.resize(start);
    return Err{CodecError::encoding(WireFormat::Binary, *reason)};
  }
  return {};
}

Result<codec::Bytes, CodecError> encode_client_message(const ClientMessage& message, WireFormat format) {
  // Every format other than Json takes the binary path.
  if (format == WireFormat::Json) return encode_json_message(message);
  codec::Bytes out;
  auto written = encode_client_message_binary(message, out);
  // The error is moved out of the failed result, and the partially filled buffer is discarded.
  if (!written) return Err{std::move(written).error()};
  return out;
}

Result<ServerMessage, codec::BinaryError> decode_server_message_binary(std::span<const std::uint8_t> frame) {
  return codec::decode_binary<ServerMessage>(frame);
}

Result<ServerMessage, codec::JsonError> decode_server_message_json(std::string_view text) {
  return codec::decode_json<ServerMessage>(text);
}

}  // namespace solvane::protocol
