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

// A request body on its way to the writer. Whether a request can be encoded is settled
// by its caller, before it is queued: one that cannot (an image QOI cannot carry) then
// fails its own call, never the connection. A small request is encoded there and then; a
// large one (a training batch runs to megabytes) is encoded by the writer, on a runtime
// thread, so that the caller's thread (a script's event loop) does not wait for it.
// Room is left in front for the envelope's head, which the writer fills in once it knows
// the identifier, so the body is never copied.
class PreparedRequest {
 public:
  static Result<PreparedRequest, protocol::CodecError> encode(const protocol::Request& request,
                                                              protocol::WireFormat format);
  // A request the writer encodes (see encoded_by_writer), once its images are known to be
  // encodable; the caller may keep the request, which is only read.
  static Result<PreparedRequest, protocol::CodecError> later(std::shared_ptr<const protocol::Request> request,
                                                             protocol::WireFormat format);

  // Encodes a request handed over by `later`; nothing to do for one encoded already.
  Result<void, protocol::CodecError> finish();

  // The complete ClientMessage (Request, or StreamRequest when `stream`) with identifier
  // `id`, once encoded. Valid until the next call.
  std::span<const std::uint8_t> frame(bool stream, std::uint64_t id);

 private:
  PreparedRequest(protocol::WireFormat format, codec::Bytes buf) : format_(format), buf_(std::move(buf)) {}
  PreparedRequest(protocol::WireFormat format, std::shared_ptr<const protocol::Request> unencoded)
      : format_(format), unencoded_(std::move(unencoded)) {}
  protocol::WireFormat format_;
  std::shared_ptr<const protocol::Request> unencoded_;  // until the writer encodes it
  codec::Bytes buf_;  // binary: head room, then the body; JSON: the body's text
  codec::Bytes json_message_;
};

// True for a request whose encoding is worth handing to the writer: one whose encoded size
// may exceed a few hundred kilobytes, or whose images hold as many pixel bytes (encoding
// them as QOI reads each). Smaller ones are encoded by their caller, which costs less than
// the hand-over.
bool encoded_by_writer(const protocol::Request& request);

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
