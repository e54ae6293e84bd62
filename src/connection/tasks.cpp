#include "connection/tasks.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include "runtime/coroutine.hpp"
#include <boost/beast/core/flat_buffer.hpp>

#include "runtime/log.hpp"
#include "runtime/wait.hpp"

namespace solvane::connection {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// --- writer --------------------------------------------------------------------------

// Whether the request goes out: not once the table has closed (the connection has ended, and
// the table has released its caller already). A registration that failed otherwise ends the
// writer.
Result<bool, SocketError> registered(PendingReplies::Registered r, std::uint64_t id) {
  switch (r) {
    case PendingReplies::Registered::Added: return true;
    case PendingReplies::Registered::Closed: return false;
    case PendingReplies::Registered::Duplicate:
      return Err{SocketError(SocketError::CriticalDoubleRegistrationError{id})};
    case PendingReplies::Registered::Poisoned: return Err{SocketError(SocketError::CriticalPoisonnedLock{})};
  }
  return true;
}

// Encodes a request its caller handed over unencoded (a large one), before it takes an
// identifier. Its images were checked when it was queued, so this does not fail; if it ever
// did, only that call would end (its channel closes unanswered), never the connection.
bool finish_encoding(PreparedRequest& body) {
  auto done = body.finish();
  if (done) return true;
  log::error(kLogTarget, "dropped a request that could not be encoded: " + done.error().display());
  return false;
}

// Registers the item's channel and returns the bytes of its message; no bytes for a
// request that is dropped instead.
Result<std::span<const std::uint8_t>, SocketError> prepare(OutboundMessage& item, PendingReplies& pending,
                                                           std::uint64_t& next_id, protocol::WireFormat format,
                                                           codec::Bytes& event_bytes) {
  return std::visit(
      Overloaded{
          [&](OutboundMessage::Request& r) -> Result<std::span<const std::uint8_t>, SocketError> {
            if (!finish_encoding(r.body)) return std::span<const std::uint8_t>();
            auto sent = registered(pending.add_reply(next_id, std::move(r.reply)), next_id);
            if (!sent) return Err{std::move(sent).error()};
            if (!sent.value()) return std::span<const std::uint8_t>();
            return r.body.frame(false, next_id++);
          },
          [&](OutboundMessage::StreamRequest& r) -> Result<std::span<const std::uint8_t>, SocketError> {
            if (!finish_encoding(r.body)) return std::span<const std::uint8_t>();
            auto sent = registered(pending.add_stream(next_id, std::move(r.stream)), next_id);
            if (!sent) return Err{std::move(sent).error()};
            if (!sent.value()) return std::span<const std::uint8_t>();
            return r.body.frame(true, next_id++);
          },
          [&](OutboundMessage::Event& e) -> Result<std::span<const std::uint8_t>, SocketError> {
            protocol::ClientMessage message{protocol::ClientMessage::Event{std::move(*e.event)}};
            auto encoded = protocol::encode_client_message(message, format);
            if (!encoded) return Err{SocketError(std::move(encoded).error())};
            event_bytes = std::move(encoded).value();
            return std::span<const std::uint8_t>(event_bytes);
          },
      },
      item.value);
}

// Sends one message: one frame, or frames of `kOutgoingFrameBytes` for a larger one. Each
// frame only joins the queue of the layer below, which the writer waits for outside the
// websocket's write lock: between frames until the frame has gone into the socket's write,
// after the last until it has been written (what was queued after it is not waited for).
// So the reader's pongs and close frames are never held up by a send that the service
// keeps blocked, and a service that pings without pause does not hold up our sending.
template <class Ws>
awaitable<error_code> send_message(Ws& ws, std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  for (;;) {
    const std::size_t size = std::min(kOutgoingFrameBytes, bytes.size() - sent);
    const bool last = sent + size == bytes.size();
    error_code ec;
    co_await ws.async_write_some(last, asio::buffer(bytes.data() + sent, size), redirect_error(use_awaitable, ec));
    if (!ec) {
      if (auto done = ws.next_layer().drained(last))
        ec = *done;
      else
        co_await ws.next_layer().async_drained(last, redirect_error(use_awaitable, ec));
    }
    if (ec || last) co_return ec;
    sent += size;
  }
}

// --- reader --------------------------------------------------------------------------

// Whether the control callback saw a close frame, read once the read completes.
struct CloseSeen {
  bool seen = false;
};

void log_channel_dropped(std::uint64_t id) {
  if (!log::enabled(log::Level::Trace, kLogTarget)) return;
  log::trace(kLogTarget, "Unable to send back response to the caller for id=" + std::to_string(id) + ". Channel dropped");
}

// A reply that finds no channel. Once the table has closed (the connection has ended) its
// caller was released already: the reply is dropped, as one whose caller stopped waiting.
Result<void, SocketError> missing(PendingReplies::Missing m, std::uint64_t id) {
  switch (m) {
    case PendingReplies::Missing::Closed:
      log_channel_dropped(id);
      return {};
    case PendingReplies::Missing::Poisoned: return Err{SocketError(SocketError::CriticalPoisonnedLock{})};
    case PendingReplies::Missing::NotRegistered: break;
  }
  return Err{SocketError(SocketError::CriticalMissingResponseReceiver{id})};
}

Result<void, SocketError> route_reply(PendingReplies& pending, protocol::BodyWithId<protocol::ResponseResult> reply) {
  auto taken = pending.take_reply(reply.id);
  if (auto* m = std::get_if<PendingReplies::Missing>(&taken)) return missing(*m, reply.id);
  if (!std::move(std::get<ReplySender>(taken)).send(std::move(reply.body)).ok()) log_channel_dropped(reply.id);
  return {};
}

Result<void, SocketError> route_stream_item(PendingReplies& pending, protocol::BodyWithId<protocol::StreamItem> item) {
  if (std::holds_alternative<protocol::StreamItem::Finish>(item.body.value)) {
    // The channel ends when the removed sender goes, after the items already delivered.
    auto taken = pending.take_stream(item.id);
    if (auto* m = std::get_if<PendingReplies::Missing>(&taken)) return missing(*m, item.id);
    return {};
  }
  auto sender = pending.stream_sender(item.id);
  if (auto* m = std::get_if<PendingReplies::Missing>(&sender)) return missing(*m, item.id);
  auto& element = std::get<protocol::StreamItem::Item>(item.body.value);
  if (!std::get<StreamSender>(sender).send(std::move(element.value)).ok()) log_channel_dropped(item.id);
  return {};
}

Result<void, SocketError> route(protocol::ServerMessage message, PendingReplies& pending,
                                const runtime::Sender<IncomingEvent>& events) {
  using SM = protocol::ServerMessage;
  return std::visit(
      Overloaded{
          [&](SM::Response& r) { return route_reply(pending, std::move(r.value)); },
          [&](SM::StreamResponse& s) { return route_stream_item(pending, std::move(s.value)); },
          [&](SM::Event& e) -> Result<void, SocketError> {
            (void)events.send(IncomingEvent{IncomingEvent::Event{std::move(e.value)}});
            return {};
          },
          [&](SM::Raw& r) -> Result<void, SocketError> {
            (void)events.send(IncomingEvent{IncomingEvent::Raw{std::move(r.value)}});
            return {};
          },
      },
      message.value);
}

// Decodes one message by its kind and the connection's format. A text message that is
// not an envelope is a raw text; a binary one that cannot be decoded is fatal.
Result<protocol::ServerMessage, SocketError> decode(std::span<const std::uint8_t> bytes, bool text,
                                                    protocol::WireFormat format) {
  std::string_view chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text) {
    auto decoded = protocol::decode_server_message_json(chars);
    if (decoded) return std::move(decoded).value();
    return protocol::ServerMessage{protocol::ServerMessage::Raw{std::string(chars)}};
  }
  if (format == protocol::WireFormat::Binary) {
    auto decoded = protocol::decode_server_message_binary(bytes);
    if (!decoded) return Err{SocketError(protocol::CodecError(decoded.error()))};
    return std::move(decoded).value();
  }
  if (auto bad = protocol::check_utf8(bytes)) return Err{SocketError(protocol::CodecError(*bad))};
  auto decoded = protocol::decode_server_message_json(chars);
  if (!decoded) return Err{SocketError(protocol::CodecError(std::move(decoded).error()))};
  return std::move(decoded).value();
}

void log_close(const websocket::close_reason& reason) {
  if (!log::enabled(log::Level::Info, kLogTarget)) return;
  if (reason.code == websocket::close_code::none) {
    log::info(kLogTarget, "somehow sent close message without CloseFrame. Dropping connection");
    return;
  }
  log::info(kLogTarget, "close received with code " + std::to_string(reason.code) + " and reason `" +
                            std::string(reason.reason.data(), reason.reason.size()) + "`. Dropping connection");
}

// The library answers a close frame before the read completes; the answer only joins the
// queue of the layer below, so the read completes at once even while our sending is
// blocked.
template <class Ws>
void watch_control_frames(const std::shared_ptr<Ws>& ws, std::shared_ptr<CloseSeen> close) {
  ws->control_callback([close](websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        if (log::enabled(log::Level::Trace, kLogTarget))
          log::trace(kLogTarget, "ping received with value " + byte_string_debug(payload));
        break;
      case websocket::frame_type::pong:
        if (log::enabled(log::Level::Trace, kLogTarget))
          log::trace(kLogTarget, "pong received with value " + byte_string_debug(payload));
        break;
      case websocket::frame_type::close:
        close->seen = true;
        break;
    }
  });
}

// The end of a read that failed: the close the service started, the end of the stream
// (both success), or an error, which the supervisor logs.
TaskOutcome read_failure(const error_code& ec, const CloseSeen& close, const websocket::close_reason& reason) {
  if (close.seen) {
    log_close(reason);
    return {};
  }
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return {};
  return Err{SocketError(ws_error(ec))};
}

}  // namespace

std::string byte_string_debug(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b\"";
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (u >= 0x20 && u < 0x7F) {
          out += c;
        } else {
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        }
    }
  }
  out += '"';
  return out;
}

template <class Ws>
awaitable<TaskOutcome> write_task(std::shared_ptr<Ws> ws, runtime::Receiver<OutboundMessage> outbound,
                                  std::shared_ptr<PendingReplies> pending, protocol::WireFormat format,
                                  runtime::AbortSignal abort) {
  runtime::OnCancel stop_sending(abort, [s = OpenSocket(ws)] { end_socket(s); });
  // The abort releases the callers at once, on the aborting thread: the requests still queued
  // and those waiting for replies fail then, not when this frame goes. A runtime stopped for
  // the process's exit never runs the frame again, nor frees it (see runtime.hpp), and a
  // thread may still call in after that.
  runtime::OnCancel release_callers(abort, [queued = outbound.closer(), pending] {
    queued.close();
    pending->close();
  });
  std::uint64_t next_request_id = 0;
  codec::Bytes event_bytes;
  ws->binary(true);
  for (;;) {
    std::optional<OutboundMessage> item;
    // Messages already queued (a burst of requests) are taken at once; the wait that also
    // watches for the abort is needed only when the queue is empty. Either way one message
    // is written, and flushed, at a time.
    if (auto ready = outbound.poll_recv(runtime::Waker())) {
      item = std::move(*ready);
    } else {
      auto next = outbound.wait();
      if (!co_await runtime::until_aborted(abort, next)) co_return TaskOutcome{};
      item = next.take();
    }
    if (!item) co_return TaskOutcome{};  // every sender is gone
    auto bytes = prepare(*item, *pending, next_request_id, format, event_bytes);
    if (!bytes) co_return Err{std::move(bytes).error()};
    if (bytes->empty()) continue;
    // The cancel hook runs on this strand, so it cannot slip in between this check and
    // the start of the write.
    if (abort.is_cancelled()) co_return TaskOutcome{};
    if (auto ec = co_await send_message(*ws, *bytes)) {
      // Once our close frame is queued the reader has ended the connection and reports why;
      // so it does once its read has failed the websocket, on which the library refuses
      // to write.
      const bool reader_failed = ec == asio::error::operation_aborted && !ws->is_open();
      // A stop ends the socket from either task's abort, in no set order (a runtime stopped for
      // the exit aborts its tasks one by one): a write cut by the reader's abort is no failure.
      if (abort.is_cancelled() || ws->next_layer().closing() || ws->next_layer().ended() || reader_failed)
        co_return TaskOutcome{};
      co_return Err{SocketError(ws_error(ec))};
    }
  }
}

template <class Ws>
awaitable<TaskOutcome> read_task(std::shared_ptr<Ws> ws, std::shared_ptr<PendingReplies> pending,
                                 runtime::Sender<IncomingEvent> events, protocol::WireFormat format,
                                 runtime::AbortSignal abort) {
  runtime::OnCancel stop_reading(abort, [s = OpenSocket(ws)] { end_socket(s); });
  auto close = std::make_shared<CloseSeen>();
  watch_control_frames(ws, close);
  beast::flat_buffer buffer;
  buffer.reserve(kReadBufferBytes);
  for (;;) {
    if (abort.is_cancelled()) co_return TaskOutcome{};
    error_code ec;
    co_await ws->async_read(buffer, redirect_error(use_awaitable, ec));
    // The service's close is logged even when the supervisor has already stopped this task
    // (the writer may have ended first, failed by the end of the socket).
    if (ec && close->seen) co_return read_failure(ec, *close, ws->reason());
    if (abort.is_cancelled() || (ec && ws->next_layer().ended())) co_return TaskOutcome{};
    if (ec) co_return read_failure(ec, *close, ws->reason());
    auto data = buffer.cdata();
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    auto message = decode(bytes, ws->got_text(), format);
    buffer.consume(buffer.size());
    if (!message) co_return Err{std::move(message).error()};
    if (auto routed = route(std::move(message).value(), *pending, events); !routed) co_return Err{std::move(routed).error()};
  }
}

void end_socket(const OpenSocket& socket) {
  std::visit([](const auto& ws) { asio::post(ws->get_executor(), [ws] { ws->next_layer().end(); }); }, socket);
}

awaitable<void> monitor_task(TaskHandle writer, TaskHandle reader, runtime::CancellationToken token,
                             OpenSocket socket, [[maybe_unused]] runtime::DropGuard ended) {
  auto wrote = writer.wait();
  auto read = reader.wait();
  auto cancelled = token.wait();
  const std::size_t won = co_await runtime::async_select(runtime::Order::Fair, use_awaitable, wrote, read, cancelled);
  // Whichever branch won, a task that had already ended is reported too, before the abort
  // below can end it: a reader's failure often ends the rest at once (the handshake waiting
  // for its events fails and releases the connection), and the random start must not hide it.
  const bool write_ended = won == 0 || wrote.poll(runtime::Waker());
  const bool read_ended = won == 1 || read.poll(runtime::Waker());
  writer.abort();
  reader.abort();
  end_socket(socket);
  auto log_failure = [](std::string_view what, runtime::JoinResult<TaskOutcome> joined) {
    // A task that was aborted or ended by an internal fault is not reported.
    if (!joined.ok() || joined.value().ok()) return;
    log::error(kLogTarget, std::string(what) + " task ended with error `" + joined.value().error().debug() + "`");
  };
  if (write_ended) log_failure("write", wrote.take());
  if (read_ended) log_failure("read", read.take());
  if (won == 2) log::info(kLogTarget, "Closing connection");
}

template awaitable<TaskOutcome> write_task(std::shared_ptr<PlainStream>, runtime::Receiver<OutboundMessage>,
                                           std::shared_ptr<PendingReplies>, protocol::WireFormat, runtime::AbortSignal);
template awaitable<TaskOutcome> write_task(std::shared_ptr<TlsStream>, runtime::Receiver<OutboundMessage>,
                                           std::shared_ptr<PendingReplies>, protocol::WireFormat, runtime::AbortSignal);
template awaitable<TaskOutcome> read_task(std::shared_ptr<PlainStream>, std::shared_ptr<PendingReplies>,
                                          runtime::Sender<IncomingEvent>, protocol::WireFormat, runtime::AbortSignal);
template awaitable<TaskOutcome> read_task(std::shared_ptr<TlsStream>, std::shared_ptr<PendingReplies>,
                                          runtime::Sender<IncomingEvent>, protocol::WireFormat, runtime::AbortSignal);

}  // namespace solvane::connection
