/*
 * Opens a connection's websocket, wires it to three spawned tasks, and queues outgoing work for
 * them. connect builds an outbound queue that the writer drains and an event queue that the reader
 * fills for the caller. It also builds a PendingReplies object that both tasks share. A supervisor
 * task owns both task handles, the socket and the cancellation token. request, stream_request and
 * send_event check that token first, then push an OutboundMessage, for requests one holding the
 * sending end of a fresh reply channel whose receiving end goes back to the caller.
 */
#include "connection/connection.hpp"

#include "connection/pending_replies.hpp"
#include "connection/tasks.hpp"
#include "runtime/log.hpp"

namespace solvane::connection {

using boost::asio::awaitable;

namespace {

// Queues a prepared request with the sending end of its new reply channel and returns the
// receiving end; a request that cannot be encoded fails here, alone.
template <class Item, class Sender, class Receiver>
Result<Receiver, RequestError> queue_prepared(const runtime::Sender<OutboundMessage>& outbound,
                                              Result<PreparedRequest, protocol::CodecError> body,
                                              const protocol::Request& request, std::pair<Sender, Receiver> channel) {
  // An encoding failure becomes a ClientError carrying the codec error's text, and nothing is
  // queued.
  if (!body) return Err{RequestError::client(body.error().display())};
  if (!outbound.send(OutboundMessage{Item{std::move(body).value(), std::move(channel.first)}}))
    return Err{RequestError::disconnected(request)};  // a copy, on this rare path only
  return std::move(channel.second);
}

// Encodes the request here, then queues it.
template <class Item, class Sender, class Receiver>
Result<Receiver, RequestError> queue_request(const runtime::Sender<OutboundMessage>& outbound,
                                             protocol::WireFormat format, const protocol::Request& request,
                                             std::pair<Sender, Receiver> channel) {
  return queue_prepared<Item>(outbound, PreparedRequest::encode(request, format), request, std::move(channel));
}

}  // namespace

// The method is rvalue-qualified, so it consumes the builder: its headers move into the config,
// and a URL that parse_uri rejects yields that UriError.
Result<ConnectionConfig, UriError> ConnectionBuilder::build() && {
  auto uri = parse_uri(url_);
  if (!uri) return Err{uri.error()};
  return ConnectionConfig{std::move(uri).value(), std::move(headers_), format_};
}

awaitable<Result<Connection::Opened, SocketError>> Connection::connect(runtime::RuntimeHandle runtime,
                                                                        runtime::AbortSignal abort,
                                                                        ConnectionConfig config) {
  // The address is kept as text because config.uri is later moved into the Connection, and both
  // log lines need it.
  const std::string text = config.uri.text();
  log::info(kLogTarget, "Client trying to connect to " + text);
  auto opened = co_await open_websocket(runtime, abort, config.uri, std::move(config.headers),
                                        protocol::content_type(config.format));
  if (!opened) co_return Err{SocketError(std::move(opened).error())};
  log::info(kLogTarget, "Client connected to " + text);

  auto [outbound_tx, outbound_rx] = runtime::unbounded_queue<OutboundMessage>();
  auto [events_tx, events_rx] = runtime::unbounded_queue<IncomingEvent>();
  auto pending = std::make_shared<PendingReplies>();
  const auto format = config.format;
  OpenSocket socket = std::move(opened).value();
  // The socket is a variant; for each alternative the same writer and reader are started on that
  // socket's executor, each holding its own copy of the socket handle.
  auto [writer, reader] = std::visit(
      [&](auto ws) {
        auto w = runtime.spawn_on(ws->get_executor(), [ws, rx = std::move(outbound_rx), pending, format](
                                                          runtime::AbortSignal a) mutable {
          return write_task(ws, std::move(rx), pending, format, a);
        });
        auto r = runtime.spawn_on(ws->get_executor(), [ws, tx = std::move(events_tx), pending, format](
                                                          runtime::AbortSignal a) mutable {
          return read_task(ws, std::move(pending), std::move(tx), format, a);
        });
        return std::make_pair(std::move(w), std::move(r));
      },
      socket);
  // The token is shared by the Connection, through cancel_token_ and close_guard_, and by the
  // supervisor, so close() or releasing the Connection reaches the supervisor.
  runtime::CancellationToken token;
  // The supervisor's handle is dropped at once; its end is told through `ended`, raised when
  // its frame goes (finished, or stopped with the runtime).
  runtime::CancellationToken ended;
  (void)runtime.spawn([w = std::move(writer), r = std::move(reader), token, s = std::move(socket),
                       ended](runtime::AbortSignal) mutable {
    return monitor_task(std::move(w), std::move(r), token, std::move(s), runtime::DropGuard(ended));
  });
  co_return Opened(Connection(std::move(config.uri), std::move(outbound_tx), token, ended, format),
                   std::move(events_rx));
}

Result<ReplyReceiver, RequestError> Connection::request(const protocol::Request& request) const {
  // Once closed, a request fails at once, even while the tasks are still winding down.
  if (cancel_token_.is_cancelled()) return Err{RequestError::disconnected(request)};
  // Each call gets its own one-shot reply channel.
  return queue_request<OutboundMessage::Request>(outbound_, format_, request, runtime::oneshot<Reply>());
}

Result<ReplyReceiver, RequestError> Connection::request(std::shared_ptr<const protocol::Request> request) const {
  if (cancel_token_.is_cancelled()) return Err{RequestError::disconnected(*request)};
  // A request that the writer would not encode is encoded here instead, through the reference
  // overload.
  if (!encoded_by_writer(*request)) return this->request(*request);
  // Kept here too: the queue drops the request when it refuses it, and the refusal quotes it.
  return queue_prepared<OutboundMessage::Request>(outbound_, PreparedRequest::later(request, format_), *request,
                                                  runtime::oneshot<Reply>());
}

Result<StreamReceiver, RequestError> Connection::stream_request(protocol::Request request) const {
  // The request is moved into the error, so the caller gets it back.
  if (cancel_token_.is_cancelled()) return Err{RequestError::disconnected(std::move(request))};
  return queue_request<OutboundMessage::StreamRequest>(outbound_, format_, std::move(request),
                                                       runtime::unbounded_queue<Reply>());
}

Result<void, protocol::CSE> Connection::send_event(protocol::CSE event) const {
  if (cancel_token_.is_cancelled()) return Err{std::move(event)};
  auto sent = outbound_.send(OutboundMessage{OutboundMessage::Event{std::make_unique<protocol::CSE>(std::move(event))}});
  if (sent) return {};
  // The queue's refusal carries the whole OutboundMessage back; the event is moved out of its
  // unique_ptr and returned unchanged.
  return Err{std::move(*std::get<OutboundMessage::Event>(sent.error().value.value).event)};
}

}  // namespace solvane::connection
