// The connection layer's errors, one enumeration per layer: SocketError (the websocket or
// one of its tasks), ConnectError (connect and handshake), RequestError (one protocol
// call). Each has a display text, which reaches Python users inside SolvaneError
// messages, and a debug text for log lines. Neither ever shows a header value sent by
// the client (the bearer key, cf-access-token, the caller's headers) or an unsent item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connection/uri.hpp"
#include "protocol/requests.hpp"
#include "protocol/wire_format.hpp"
#include "runtime/channel_error.hpp"

namespace solvane::connection {

// A plain HTTP answer (any status but 101) to the websocket upgrade, kept whole within
// limits.
struct HttpRefusal {
  std::uint16_t status = 0;
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::optional<std::string> body;                           // raw bytes; absent when empty
  // What of the answer was left out, as a sentence ("body cut: ..."); empty when it is
  // whole. An answer over our limits, or one that ended early, is kept only in part.
  std::string cut;
  bool operator==(const HttpRefusal&) const = default;
};

// The websocket layer's own error: opening (scheme, resolution, TCP, TLS, upgrade),
// sending or receiving.
struct WsError {
  enum class Kind {
    Io,          // network and name resolution
    Tls,         // handshake, certificate, trust roots
    Url,         // an address the connection cannot use (scheme)
    Http,        // the upgrade was answered with a plain HTTP response
    HttpFormat,  // a header the HTTP syntax does not allow
    Protocol,    // a websocket protocol violation (sub-protocol, accept key, frames)
    Capacity,    // a message over the size limit
  };
  Kind kind;
  std::string message;                // empty for Http
  std::optional<HttpRefusal> refusal;  // Http only

  static WsError of(Kind kind, std::string message) { return {kind, std::move(message), std::nullopt}; }
  static WsError refused(HttpRefusal refusal) { return {Kind::Http, {}, std::move(refusal)}; }

  std::string display() const;
  std::string debug() const;
};

struct SocketError {
  struct WebSocketError {
    WsError error;
  };
  struct CriticalPoisonnedLock {};
  struct CriticalDoubleRegistrationError {
    std::uint64_t id;
  };
  struct CriticalMissingResponseReceiver {
    std::uint64_t id;
  };
  struct SerializationDeserializationError {
    protocol::CodecError error;
  };
  using Variant = std::variant<WebSocketError, CriticalPoisonnedLock, CriticalDoubleRegistrationError,
                               CriticalMissingResponseReceiver, SerializationDeserializationError>;
  Variant value;

  SocketError(Variant v) : value(std::move(v)) {}  // NOLINT: implicit by design
  SocketError(WsError e) : value(WebSocketError{std::move(e)}) {}  // NOLINT
  SocketError(protocol::CodecError e) : value(SerializationDeserializationError{std::move(e)}) {}  // NOLINT

  std::string display() const;
  std::string debug() const;
};

struct ConnectError {
  struct WebSocketClientError {
    SocketError error;
  };
  struct ConnectionClosed {};
  struct ProtocolVersionMismatch {
    std::string client;
    std::string server;
  };
  struct CriticalError {
    std::string text;
  };
  struct InvalidUri {
    UriError error;
  };
  using Variant = std::variant<WebSocketClientError, ConnectionClosed, ProtocolVersionMismatch, CriticalError, InvalidUri>;
  Variant value;

  ConnectError(Variant v) : value(std::move(v)) {}  // NOLINT: implicit by design
  ConnectError(SocketError e) : value(WebSocketClientError{std::move(e)}) {}  // NOLINT
  ConnectError(UriError e) : value(InvalidUri{e}) {}  // NOLINT

  std::string display() const;
  std::string debug() const;
};

struct RequestError {
  // The outbound queue was closed; the request never left.
  struct WebSocketDisconnectionError {
    runtime::SendError<protocol::Request> error;
  };
  // The reply channel closed before a reply came: the connection ended.
  struct WebSocketReceiveError {
    runtime::RecvError error;
  };
  struct QuillmarError {
    std::string text;
  };
  struct WorkerError {
    std::vector<std::string> messages;
  };
  struct ClientError {
    std::string text;
  };
  using Variant =
      std::variant<WebSocketDisconnectionError, WebSocketReceiveError, QuillmarError, WorkerError, ClientError>;
  Variant value;

  RequestError(Variant v) : value(std::move(v)) {}  // NOLINT: implicit by design

  static RequestError disconnected(protocol::Request unsent) {
    return {WebSocketDisconnectionError{{std::move(unsent)}}};
  }
  static RequestError receive_closed() { return {WebSocketReceiveError{}}; }
  static RequestError quillmar(std::string text) { return {QuillmarError{std::move(text)}}; }
  static RequestError client(std::string text) { return {ClientError{std::move(text)}}; }
  static RequestError worker(std::vector<std::string> messages) { return {WorkerError{std::move(messages)}}; }

  std::string display() const;
  std::string debug() const;
};

// "[\n    \"a\",\n    \"b\",\n]", or "[]" for an empty list.
std::string pretty_debug_list(const std::vector<std::string>& texts);

}  // namespace solvane::connection
