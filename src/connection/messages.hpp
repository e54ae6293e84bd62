// What travels through a connection's queues: requests, stream requests and events on
// their way to the writer, replies back to their callers, and service events and raw
// texts to the handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "codec/result.hpp"
#include "codec/value_kinds.hpp"
#include "protocol/envelopes.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"

namespace solvane::connection {

// A reply: the service's Response or its error text.
using Reply = protocol::ResponseResult;
using ReplySender = runtime::OneshotSender<Reply>;
using ReplyReceiver = runtime::OneshotReceiver<Reply>;
using StreamSender = runtime::Sender<Reply>;
using StreamReceiver = runtime::Receiver<Reply>;

// A request body encoded by its caller, before it is queued: a request that cannot be
// encoded (an image QOI cannot carry) then fails its own call, never the connection.
// Room is left in front for the envelope's head, which the writer fills in once it knows
// the identifier, so the body is never copied.
class PreparedRequest {
 public:
  static Result<PreparedRequest, protocol::CodecError> encode(const protocol::Request& request,
                                                              protocol::WireFormat format);

  // The complete ClientMessage (Request, or StreamRequest when `stream`) with identifier
  // `id`. Valid until the next call.
  std::span<const std::uint8_t> frame(bool stream, std::uint64_t id);

 private:
  PreparedRequest(protocol::WireFormat format, codec::Bytes buf) : format_(format), buf_(std::move(buf)) {}
  protocol::WireFormat format_;
  codec::Bytes buf_;  // binary: head room, then the body; JSON: the body's text
  codec::Bytes json_message_;
};

struct OutboundMessage {
  struct Request {
    PreparedRequest body;
    ReplySender reply;
  };
  struct StreamRequest {
    PreparedRequest body;
    StreamSender stream;
  };
  // Kept out of line: events are few, requests many, and a burst of requests waits in the
  // outbound queue, each taking the room of the largest alternative.
  struct Event {
    std::unique_ptr<protocol::CSE> event;
  };
  std::variant<Request, StreamRequest, Event> value;
};

struct IncomingEvent {
  struct Event {
    protocol::SSE event;
  };
  struct Raw {
    std::string text;
  };
  std::variant<Event, Raw> value;
};

}  // namespace solvane::connection
