/*
 * Encodes client-sent events and decodes service-sent events in either wire format. Encoding
 * results are discarded. Decoding reads into a default SSE and, on failure, takes the error the
 * reader recorded.
 */
#include "protocol/events.hpp"

namespace solvane::protocol {

// Events hold no image, so their writers cannot fail.
void encode_cse_binary(const CSE& event, codec::Bytes& out) { (void)codec::encode_binary(event, out); }
void encode_cse_json(const CSE& event, std::string& out) { (void)codec::encode_json(event, out); }

Result<SSE, codec::BinaryError> decode_sse_binary(codec::BinaryReader& reader) {
  SSE event;
  // This relies on the reader holding an error whenever read_binary reports failure. The error is
  // copied out while the reader stays with the caller.
  if (!codec::read_binary(reader, event)) return Err{*reader.error()};
  return event;
}

Result<SSE, codec::JsonError> decode_sse_json(codec::JsonReader& reader) {
  SSE event;
  // Same pattern for JSON, with the reader left positioned after the event for the caller's
  // trailing checks.
  if (!codec::read_json(reader, event)) return Err{*reader.error()};
  return event;
}

}  // namespace solvane::protocol
