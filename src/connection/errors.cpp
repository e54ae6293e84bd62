/*
 * Renders the connection layer's error types as text in two styles: display for people, and debug
 * for logs, where strings are escaped through codec::append_debug_string. Each error type's two
 * methods visit its variant with an Overloaded set of lambdas, one per alternative. WsError adds a
 * kind prefix in display and a kind name in debug. An HTTP refusal during the handshake shows as
 * its status line in display, and as a structured dump of status, version, headers, body and cut
 * in debug.
 */
#include "connection/errors.hpp"

#include <boost/beast/http/status.hpp>

#include "codec/debug_text.hpp"

namespace solvane::connection {

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  codec::append_debug_string(out, s);
  return out;
}

// Merges several lambdas into one visitor, so std::visit can pick the overload that matches each
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide that lets Overloaded{...} take its base types from the lambdas passed to it.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string_view kind_name(WsError::Kind kind) {
  switch (kind) {
    case WsError::Kind::Io: return "Io";
    case WsError::Kind::Tls: return "Tls";
    case WsError::Kind::Url: return "Url";
    case WsError::Kind::Http: return "Http";
    case WsError::Kind::HttpFormat: return "HttpFormat";
    case WsError::Kind::Protocol: return "Protocol";
    case WsError::Kind::Capacity: return "Capacity";
  }
  // Reached only for a value outside the listed kinds.
  return "Io";
}

std::string_view kind_prefix(WsError::Kind kind) {
  switch (kind) {
    case WsError::Kind::Io: return "IO error: ";
    case WsError::Kind::Tls: return "TLS error: ";
    case WsError::Kind::Url: return "URL error: ";
    case WsError::Kind::Http: return "HTTP error: ";
    case WsError::Kind::HttpFormat: return "HTTP format error: ";
    case WsError::Kind::Protocol: return "WebSocket protocol error: ";
    case WsError::Kind::Capacity: return "Space limit exceeded: ";
  }
  return "";
}

// Appends Beast's reason phrase when it knows one: 404 gives "404 Not Found", while a status it
// does not know gives only the digits.
std::string status_line(std::uint16_t status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string out = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") {
    out += ' ';
    out.append(reason.data(), reason.size());
  }
  return out;
}

std::string refusal_debug(const HttpRefusal& r) {
  std::string out = "Response { status: " + std::to_string(r.status) + ", version: " + r.version + ", headers: {";
  bool first = true;
  for (const auto& [name, value] : r.headers) {
    out += first ? "" : ", ";
    first = false;
    out += quoted(name) + ": " + quoted(value);
  }
  out += "}, body: ";
  out += r.body ? "Some(" + quoted(*r.body) + ")" : "None";
  // The cut note is written only when it is non-empty, so a refusal without one keeps the shorter
  // form.
  if (!r.cut.empty()) out += ", cut: " + quoted(r.cut);
  out += " }";
  return out;
}

}  // namespace

std::string WsError::display() const {
  std::string out(kind_prefix(kind));
  // For an HTTP refusal the status replaces the message: status 401 with cut "x" gives "HTTP
  // error: 401 Unauthorized (x)". Other kinds append the message, so Io with "reset" gives "IO
  // error: reset".
  if (kind == Kind::Http && refusal) {
    out += status_line(refusal->status);
    if (!refusal->cut.empty()) out += " (" + refusal->cut + ")";
    return out;
  }
  return out + message;
}

std::string WsError::debug() const {
  std::string out(kind_name(kind));
  out += '(';
  // Debug wraps the payload in the kind's name: Tls with message m gives Tls followed by the
  // quoted m in parentheses.
  out += kind == Kind::Http && refusal ? refusal_debug(*refusal) : quoted(message);
  out += ')';
  return out;
}

// Each alternative's text starts with its own name; the two Critical variants that carry an id end
// with "id=" and the number.
std::string SocketError::display() const {
  return std::visit(
      Overloaded{
          [](const WebSocketError& e) { return "WebSocketError: " + e.error.display(); },
          [](const CriticalPoisonnedLock&) { return std::string("CriticalPoisonnedLock"); },
          [](const CriticalDoubleRegistrationError& e) {
            return "CriticalDoubleRegistrationError: id=" + std::to_string(e.id);
          },
          [](const CriticalMissingResponseReceiver& e) {
            return "CriticalMissingResponseReceiver: id=" + std::to_string(e.id);
          },
          [](const SerializationDeserializationError& e) {
            return "SerializationDeserializationError: " + e.error.display();
          },
      },
      value);
}

// Debug texts put the payload in parentheses after the name and use the inner error's own debug
// form.
std::string SocketError::debug() const {
  return std::visit(
      Overloaded{
          [](const WebSocketError& e) { return "WebSocketError(" + e.error.debug() + ")"; },
          [](const CriticalPoisonnedLock&) { return std::string("CriticalPoisonnedLock"); },
          [](const CriticalDoubleRegistrationError& e) {
            return "CriticalDoubleRegistrationError(" + std::to_string(e.id) + ")";
          },
          [](const CriticalMissingResponseReceiver& e) {
            return "CriticalMissingResponseReceiver(" + std::to_string(e.id) + ")";
          },
          [](const SerializationDeserializationError& e) {
            return "SerializationDeserializationError(" + e.error.debug() + ")";
          },
      },
      value);
}

// A client-side websocket error shows the inner error's text alone, with no name in front.
std::string ConnectError::display() const {
  return std::visit(
      Overloaded{
          [](const WebSocketClientError& e) { return e.error.display(); },
          [](const ConnectionClosed&) { return std::string("Connection closed while waiting for resources"); },
          [](const ProtocolVersionMismatch& e) {
            return "Cannot establish connection: mismatch between the solvane client protocol (hash=" + e.client +
                   ") and the solvne server (hash=" + e.server +
                   "). The user might want to update its solvane client. ";
          },
          [](const CriticalError& e) { return e.text; },
          [](const InvalidUri& e) { return "InvalidUri: " + e.error.display(); },
      },
      value);
}

std::string ConnectError::debug() const {
  return std::visit(
      Overloaded{
          [](const WebSocketClientError& e) { return "WebSocketClientError(" + e.error.debug() + ")"; },
          [](const ConnectionClosed&) { return std::string("ConnectionClosed"); },
          [](const ProtocolVersionMismatch& e) {
            return "ProtocolVersionMismatch { client: " + quoted(e.client) + ", server: " + quoted(e.server) + " }";
          },
          [](const CriticalError& e) { return "CriticalError(" + quoted(e.text) + ")"; },
          [](const InvalidUri& e) { return "InvalidUri(" + e.error.debug() + ")"; },
      },
      value);
}

std::string pretty_debug_list(const std::vector<std::string>& texts) {
  // Otherwise each quoted text sits on its own line, indented four spaces and followed by a comma,
  // with the brackets on lines of their own.
  if (texts.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& t : texts) out += "    " + quoted(t) + ",\n";
  out += "]";
  return out;
}

std::string RequestError::display() const {
  return std::visit(
      Overloaded{
          [](const WebSocketDisconnectionError& e) {
            // Disconnection and receive errors show the fixed kDisplay text of their inner error
            // type.
            return std::string("WebSocketDisconnectionError: ") + e.error.kDisplay;
          },
          [](const WebSocketReceiveError& e) { return std::string("WebSocketReceiveError: ") + e.error.kDisplay; },
          [](const QuillmarError& e) { return "QuillmarError: " + e.text; },
          [](const WorkerError& e) { return "WorkerError: " + pretty_debug_list(e.messages); },
          [](const ClientError& e) { return "ClientError: " + quoted(e.text); },
      },
      value);
}

std::string RequestError::debug() const {
  return std::visit(
      Overloaded{
          [](const WebSocketDisconnectionError& e) {
            return std::string("WebSocketDisconnectionError(") + e.error.kDebug + ")";
          },
          [](const WebSocketReceiveError& e) { return std::string("WebSocketReceiveError(") + e.error.kDebug + ")"; },
          [](const QuillmarError& e) { return "QuillmarError(" + quoted(e.text) + ")"; },
          [](const WorkerError& e) {
            std::string out = "WorkerError([";
            // Separators go only between items, so a single message gives "WorkerError([", the
            // quoted text, then "])".
            for (std::size_t i = 0; i < e.messages.size(); ++i) out += (i ? ", " : "") + quoted(e.messages[i]);
            return out + "])";
          },
          [](const ClientError& e) { return "ClientError(" + quoted(e.text) + ")"; },
      },
      value);
}

}  // namespace solvane::connection
