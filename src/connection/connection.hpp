// One websocket connection of a session: the builder that collects its address, headers
// and wire format; `Connection::connect`, which opens the socket and starts the writer,
// reader and supervisor tasks; and the three calls through which the rest of the system
// queues requests, stream requests and events on it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "runtime/coroutine.hpp"

#include "codec/result.hpp"
#include "connection/errors.hpp"
#include "connection/messages.hpp"
#include "connection/uri.hpp"
#include "connection/websocket.hpp"
#include "protocol/wire_format.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

namespace solvane::connection {

struct ConnectionConfig {
  Uri uri;
  Headers headers;
  protocol::WireFormat format;
};

class ConnectionBuilder {
 public:
  ConnectionBuilder(std::string url, protocol::WireFormat format) : url_(std::move(url)), format_(format) {}

  // Appends the pair; nothing is validated or replaced here.
  ConnectionBuilder& header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Appends ("Authorization", "Bearer " + key).
  ConnectionBuilder& bearer_auth(std::string api_key) { return header("Authorization", "Bearer " + std::move(api_key)); }

  Result<ConnectionConfig, UriError> build() &&;

 private:
  std::string url_;
  Headers headers_;
  protocol::WireFormat format_;
};

class Connection {
 public:
  using Opened = std::pair<Connection, runtime::Receiver<IncomingEvent>>;

  // Opens the websocket, starts the tasks on `runtime` and returns at once with the
  // connection and the receiving end of its event channel.
  static boost::asio::awaitable<Result<Opened, SocketError>> connect(runtime::RuntimeHandle runtime,
                                                                     runtime::AbortSignal abort,
                                                                     ConnectionConfig config);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) = delete;

  // Queues a request; its reply will arrive on the returned channel. Fails at once when
  // the connection has ended (the request comes back inside the error) or when the
  // request cannot be encoded (ClientError with the codec error's text). The request is
  // encoded here and left to the caller, which may keep it to describe the call later.
  Result<ReplyReceiver, RequestError> request(const protocol::Request& request) const;
  // The same for a request the caller shares with the connection: a large one (see
  // encoded_by_writer) is then encoded by the writer instead of here; its images are
  // checked here all the same, so one that cannot be encoded still fails here, alone.
  Result<ReplyReceiver, RequestError> request(std::shared_ptr<const protocol::Request> request) const;
  // Queues a request answered by a stream of replies, which ends with the service's
  // Finish or with the connection.
  Result<StreamReceiver, RequestError> stream_request(protocol::Request request) const;
  // Queues an event; gives it back when the connection has ended.
  Result<void, protocol::CSE> send_event(protocol::CSE event) const;

  // Ends the connection: the supervisor stops both tasks. Returns at once; idempotent.
  void close() const { cancel_token_.cancel(); }

  const Uri& uri() const { return uri_; }
  protocol::WireFormat format() const { return format_; }

  // Raised once the supervisor has finished: both tasks stopped and the end logged.
  const runtime::CancellationToken& ended() const { return ended_; }

 private:
  Connection(Uri uri, runtime::Sender<OutboundMessage> outbound, runtime::CancellationToken token,
             runtime::CancellationToken ended, protocol::WireFormat format)
      : uri_(std::move(uri)), outbound_(std::move(outbound)), cancel_token_(token), close_guard_(token),
        ended_(std::move(ended)), format_(format) {}

  Uri uri_;
  runtime::Sender<OutboundMessage> outbound_;
  runtime::CancellationToken cancel_token_;
  // Cancels the token when the connection is released, which ends it.
  runtime::DropGuard close_guard_;
  runtime::CancellationToken ended_;
  protocol::WireFormat format_;
};

}  // namespace solvane::connection
