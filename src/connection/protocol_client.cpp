/*
 * Opens a session with the service and turns typed calls into queued requests. connect builds the
 * recipe URL and upgrade headers, opens a Connection, and runs the handshake over its event
 * channel: a job request goes out, the first item must be a raw text equal to the protocol hash,
 * and log events are relayed until the session identifier comes. On failure, connect waits for the
 * connection's supervisor before returning. ReplyWait turns a one-shot reply into a Response or a
 * RequestError.
 */
#include "connection/protocol_client.hpp"

#include "codec/url.hpp"

#include "runtime/coroutine.hpp"

#include "runtime/log.hpp"
#include "runtime/wait.hpp"
#include "schema/version_hash.hpp"

namespace solvane::connection {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kVersionFirstText =
    "protocol error: the server should first send its version of the protocol. Something different was received";

ConnectError connection_closed() { return ConnectError(ConnectError::ConnectionClosed{}); }

// The next item of the event channel; nothing when it has ended or the task is aborted.
awaitable<std::optional<IncomingEvent>> next_event(const runtime::AbortSignal& abort,
                                                   runtime::Receiver<IncomingEvent>& events) {
  auto next = events.wait();
  // A false result means the abort came first, and no item is taken.
  if (!co_await runtime::until_aborted(abort, next)) co_return std::nullopt;
  co_return next.take();
}

// Step after the hash: relays the service's log lines until the session identifier comes.
awaitable<Result<codec::Uuid, ConnectError>> await_session_id(const runtime::AbortSignal& abort,
                                                              runtime::Receiver<IncomingEvent>& events) {
  for (;;) {
    auto item = co_await next_event(abort, events);
    if (!item) co_return Err{connection_closed()};
    auto* event = std::get_if<IncomingEvent::Event>(&item->value);
    if (!event) continue;  // raw texts are ignored here
    if (auto* line = std::get_if<protocol::SSE::Log>(&event->event.value)) {
      log::info(kClientLogTarget, line->value);
      continue;
    }
    // Any event that is neither a raw text nor a log line is taken as the session identifier.
    co_return std::get<protocol::SSE::SessionId>(event->event.value).value;
  }
}

// The handshake on an open connection: the job request, the service's protocol hash, then
// the session identifier.
awaitable<Result<codec::Uuid, ConnectError>> handshake(const Connection& connection,
                                                       runtime::Receiver<IncomingEvent>& events,
                                                       const runtime::AbortSignal& abort, const ConnectOptions& options) {
  // A failed send is reported as a closed connection, the same as an ended event channel.
  if (!connection.send_event(protocol::CSE{protocol::CSE::JobRequest{{options.num_gpus}}}))
    co_return Err{connection_closed()};
  // A protocol_hash callback in the options takes the place of the schema's hash.
  const std::string hash = options.protocol_hash ? options.protocol_hash() : schema::protocol_version_hash();

  auto first = co_await next_event(abort, events);
  if (!first) co_return Err{connection_closed()};
  if (auto* raw = std::get_if<IncomingEvent::Raw>(&first->value)) {
    // The mismatch carries our hash as client and the received text as server.
    if (raw->text != hash)
      co_return Err{ConnectError(ConnectError::ProtocolVersionMismatch{hash, std::move(raw->text)})};
  } else {
    co_return Err{ConnectError(ConnectError::CriticalError{std::string(kVersionFirstText)})};
  }
  co_return co_await await_session_id(abort, events);
}

Headers upgrade_headers(ConnectOptions& options) {
  Headers headers;
  // Moves the default headers out of the options; when they are absent, no headers are added.
  if (options.default_headers) headers = std::move(*options.default_headers);
  return headers;
}

}  // namespace

std::string recipe_url(const std::string& addr, const std::optional<std::string>& use_case,
                       const std::optional<std::string>& compute_pool) {
  std::string url = addr + "/api/v1/recipe";
  auto append = [&url](std::string_view key, const std::string& value) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += key;
    url += codec::percent_encoded_component(value);
  };
  if (use_case) append("use_case=", *use_case);
  if (compute_pool) append("compute_pool=", *compute_pool);
  return url;
}

bool ReplyWait::poll(runtime::Waker waker) {
  // Once ready, later polls return true without touching the receiver, so the waker is not
  // registered again.
  if (!ready_) ready_ = rx_->poll_ready(std::move(waker));
  return ready_;
}

ReplyOutcome ReplyWait::take() {
  // A second take finds the receiver gone and reports a closed receive.
  if (!rx_) return Err{RequestError::receive_closed()};  // taken before
  auto polled = rx_->take_ready();
  rx_.reset();
  // A failed poll means the sender closed without a reply.
  if (!polled.ok()) return Err{RequestError::receive_closed()};
  // The service's error text becomes a QuillmarError; an Ok gives its Response as it came.
  if (auto* error = std::get_if<protocol::ResponseResult::Err>(&polled.value().value))
    return Err{RequestError::quillmar(std::move(error->value))};
  return std::move(std::get<protocol::ResponseResult::Ok>(polled.value().value).value);
}

std::string unexpected_response_text(std::string_view description, const protocol::Response& response) {
  return "did not receive the expected response type " + std::string(description) + " Ok(" +
         protocol::debug_string(response) + ")";
}

awaitable<Result<ProtocolClient, ConnectError>> ProtocolClient::connect(runtime::RuntimeHandle runtime,
                                                                         runtime::AbortSignal abort,
                                                                         ConnectOptions options) {
  ConnectionBuilder builder(recipe_url(options.addr, options.use_case, options.compute_pool),
                            protocol::WireFormat::Binary);
  for (auto& [name, value] : upgrade_headers(options)) builder.header(std::move(name), std::move(value));
  // The API key becomes bearer authorization, added after the caller's headers.
  if (options.api_key) builder.bearer_auth(std::move(*options.api_key));
  auto config = std::move(builder).build();
  if (!config) co_return Err{ConnectError(config.error())};

  auto opened = co_await Connection::connect(runtime, abort, std::move(config).value());
  if (!opened) co_return Err{ConnectError(std::move(opened).error())};
  // Held in an optional so that, on failure, the connection can be released before waiting.
  std::optional<Connection::Opened> open(std::move(opened).value());
  auto session_id = co_await handshake(open->first, open->second, abort, options);
  if (session_id) {
    log::info(kClientLogTarget, "Resource acquired: session id = " + session_id.value().to_string());
    co_return ProtocolClient(session_id.value(), std::move(open->first));
  }
  // Releasing the connection ends its tasks. Its supervisor then logs why it ended (often what
  // the service did wrong); the caller may release the runtime as soon as this returns, which
  // would stop the supervisor before it could: wait for it.
  const runtime::CancellationToken ended = open->first.ended();
  open.reset();
  auto supervisor_done = ended.wait();
  // The wait also ends on abort, so an aborted connect does not block on the supervisor.
  co_await runtime::until_aborted(abort, supervisor_done);
  co_return Err{std::move(session_id).error()};
}

Call<protocol::Response::FloatArray> ProtocolClient::request(protocol::Forward forward) const {
  // Each overload wraps its body in the Request variant and queues it, naming the Response kind it
  // expects back.
  return queue_call<protocol::Forward, protocol::Response::FloatArray>(
      connection_, protocol::Request{protocol::Request::Forward{std::move(forward)}});
}

Call<protocol::Response::Result> ProtocolClient::request(protocol::TrainRequest train) const {
  return queue_call<protocol::TrainRequest, protocol::Response::Result>(
      connection_, protocol::Request{protocol::Request::TrainRequest{std::move(train)}});
}

Call<protocol::Response::ModelInfoResponse, ScalarHead> ProtocolClient::request(
    protocol::GetModelInfoRequest info) const {
  // Model info travels nested in a FrontRequest ModelReq and is read back through ScalarHead.
  protocol::FrontRequest front{
      protocol::FrontRequest::ModelReq{{protocol::FrontRequestWithTag::GetModelInfoRequest{std::move(info)}}}};
  return queue_call<protocol::GetModelInfoRequest, protocol::Response::ModelInfoResponse, ScalarHead>(
      connection_, protocol::Request{protocol::Request::FrontRequest{std::move(front)}});
}

Result<void, RequestError> ProtocolClient::send_event(protocol::CSE event) const {
  if (connection_.send_event(std::move(event))) return {};
  // A refused event becomes a QuillmarError holding the SendError's debug text.
  return Err{RequestError::quillmar(std::string(runtime::SendError<protocol::CSE>::kDebug))};
}

}  // namespace solvane::connection
