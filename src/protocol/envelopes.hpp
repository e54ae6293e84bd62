// The envelopes every websocket message holds: ClientMessage from the client,
// ServerMessage from the service, with the request identifier that routes replies.
// The connection hands envelopes here and gets bytes back, or hands frames and gets
// envelopes back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "codec/binary.hpp"
#include "codec/json_reader.hpp"
#include "codec/reflect.hpp"
#include "codec/result.hpp"
#include "protocol/events.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "protocol/wire_format.hpp"

namespace solvane::protocol {

// A message body with the identifier that routes its reply: assigned by the client's
// writer for requests, copied by the service into every reply and stream item.
template <class Body>
struct BodyWithId {
  std::uint64_t id = 0;
  Body body;
  SOLV_RECORD(BodyWithId, id, body)
};

// The reply to a request: the service's answer or its error text.
struct ResponseResult {
  struct Ok {
    Response value;
    SOLV_NEWTYPE_VARIANT(Ok)
  };
  struct Err {
    std::string value;
    SOLV_NEWTYPE_VARIANT(Err)
  };
  std::variant<Ok, Err> value;
  SOLV_ENUM(ResponseResult)
};

// One element of a streamed reply; Finish ends the stream.
struct StreamItem {
  struct Item {
    ResponseResult value;
    SOLV_NEWTYPE_VARIANT(Item)
  };
  struct Finish {
    SOLV_UNIT_VARIANT(Finish)
  };
  std::variant<Item, Finish> value;
  SOLV_ENUM(StreamItem)
};

struct ClientMessage {
  // Answered by exactly one ServerMessage::Response with the same id.
  struct Request {
    BodyWithId<::solvane::protocol::Request> value;
    SOLV_NEWTYPE_VARIANT(Request)
  };
  // Answered by StreamResponse items with the same id, ended by Finish.
  struct StreamRequest {
    BodyWithId<::solvane::protocol::Request> value;
    SOLV_NEWTYPE_VARIANT(StreamRequest)
  };
  // No identifier, no reply.
  struct Event {
    CSE value;
    SOLV_NEWTYPE_VARIANT(Event)
  };
  std::variant<Request, StreamRequest, Event> value;
  SOLV_ENUM(ClientMessage)
};

struct ServerMessage {
  struct Response {
    BodyWithId<ResponseResult> value;
    SOLV_NEWTYPE_VARIANT(Response)
  };
  struct StreamResponse {
    BodyWithId<StreamItem> value;
    SOLV_NEWTYPE_VARIANT(StreamResponse)
  };
  struct Event {
    SSE value;
    SOLV_NEWTYPE_VARIANT(Event)
  };
  // A bare text; the handshake reads the service's protocol hash from it.
  struct Raw {
    std::string value;
    SOLV_NEWTYPE_VARIANT(Raw)
  };
  std::variant<Response, StreamResponse, Event, Raw> value;
  SOLV_ENUM(ServerMessage)
};

// The envelope as one complete message in the connection's format. The only failure of
// a well-formed value is an image field that cannot be written as QOI.
Result<codec::Bytes, CodecError> encode_client_message(const ClientMessage& message, WireFormat format);

// Appends the binary form to `out`. On failure `out` is left as it was.
Result<void, CodecError> encode_client_message_binary(const ClientMessage& message, codec::Bytes& out);

// Reads the envelope at the start of one binary frame; bytes after it are ignored.
Result<ServerMessage, codec::BinaryError> decode_server_message_binary(std::span<const std::uint8_t> frame);

// Reads the envelope that makes up the whole of one text (whitespace aside).
Result<ServerMessage, codec::JsonError> decode_server_message_json(std::string_view text);

}  // namespace solvane::protocol
