// Display and debug texts of the connection's errors: what Python users and log lines see.
#include <gtest/gtest.h>

#include "connection/errors.hpp"

namespace solvane::connection {
namespace {

// One row holds texts already computed, so the display and the debug of a row may come from
// different values, as in the missing receiver row (display with the u64 maximum, debug with 7).
// An empty pair checks nothing.
struct TextCase {
  const char* name;
  std::string display;
  std::string debug;
  std::string want_display;
  std::string want_debug;
};

// The first row shows that a SocketError wrapped in a ConnectError displays exactly as the inner
// error does.
TEST(ConnectionErrors, DisplayAndDebugTexts) {
  // Embedded verbatim in the mismatch display; a 40-character value tests that nothing is cut.
  const std::string hash(40, 'a');
  // The empty last field means the response was kept whole: the debug shows body Some("no") and no
  // cut field, and the display adds the status's reason phrase, "Unauthorized".
  HttpRefusal refusal{401, "HTTP/1.1", {{"WWW-Authenticate", "Bearer"}}, std::string("no"), {}};
  // With a cut note and no body, the display appends the note in parentheses, and the debug shows
  // body None and adds a cut field.
  HttpRefusal cut{403, "HTTP/1.1", {}, std::nullopt, "headers cut: the header block is over 8192 bytes"};
  // Every text is produced while the array is built, so a throwing display or debug stops the
  // whole test before any check.
  const TextCase cases[] = {
      {"poisoned lock through ConnectError", ConnectError(SocketError(SocketError::CriticalPoisonnedLock{})).display(),
       SocketError(SocketError::CriticalPoisonnedLock{}).debug(), "CriticalPoisonnedLock", "CriticalPoisonnedLock"},
      {"double registration with id 0", SocketError(SocketError::CriticalDoubleRegistrationError{0}).display(),
       SocketError(SocketError::CriticalDoubleRegistrationError{0}).debug(), "CriticalDoubleRegistrationError: id=0",
       "CriticalDoubleRegistrationError(0)"},
      {"missing receiver", SocketError(SocketError::CriticalMissingResponseReceiver{18446744073709551615ull}).display(),
       SocketError(SocketError::CriticalMissingResponseReceiver{7}).debug(),
       "CriticalMissingResponseReceiver: id=18446744073709551615", "CriticalMissingResponseReceiver(7)"},
      {"protocol mismatch",
       ConnectError(ConnectError::ProtocolVersionMismatch{hash, "b\"c"}).display(),
       ConnectError(ConnectError::ProtocolVersionMismatch{"x", "b\"c"}).debug(),
       "Cannot establish connection: mismatch between the solvane client protocol (hash=" + hash +
           ") and the solvne server (hash=b\"c). The user might want to update its solvane client. ",
       "ProtocolVersionMismatch { client: \"x\", server: \"b\\\"c\" }"},
      {"critical error", ConnectError(ConnectError::CriticalError{"protocol error: x"}).display(),
       ConnectError(ConnectError::CriticalError{"protocol error: x"}).debug(), "protocol error: x",
       "CriticalError(\"protocol error: x\")"},
      {"connection closed", ConnectError(ConnectError::ConnectionClosed{}).display(),
       ConnectError(ConnectError::ConnectionClosed{}).debug(), "Connection closed while waiting for resources",
       "ConnectionClosed"},
      {"invalid uri", ConnectError(UriError{UriError::Kind::InvalidUriChar}).display(),
       ConnectError(UriError{UriError::Kind::InvalidUriChar}).debug(), "InvalidUri: invalid uri character",
       "InvalidUri(InvalidUriChar)"},
      {"refused upgrade", ConnectError(SocketError(WsError::refused(refusal))).display(),
       SocketError(WsError::refused(refusal)).debug(), "WebSocketError: HTTP error: 401 Unauthorized",
       "WebSocketError(Http(Response { status: 401, version: HTTP/1.1, headers: {\"WWW-Authenticate\": \"Bearer\"}, "
       "body: Some(\"no\") }))"},
      {"refused upgrade kept in part", ConnectError(SocketError(WsError::refused(cut))).display(),
       SocketError(WsError::refused(cut)).debug(),
       "WebSocketError: HTTP error: 403 Forbidden (headers cut: the header block is over 8192 bytes)",
       "WebSocketError(Http(Response { status: 403, version: HTTP/1.1, headers: {}, body: None, "
       "cut: \"headers cut: the header block is over 8192 bytes\" }))"},
      {"io error", SocketError(WsError::of(WsError::Kind::Io, "Connection refused")).display(),
       SocketError(WsError::of(WsError::Kind::Io, "Connection refused")).debug(),
       "WebSocketError: IO error: Connection refused", "WebSocketError(Io(\"Connection refused\"))"},
      {"codec error", SocketError(protocol::CodecError(codec::BinaryError::TruncatedInput)).display(),
       SocketError(protocol::CodecError(codec::BinaryError::TruncatedInput)).debug(),
       "SerializationDeserializationError: BinaryFormatError: Hit the end of buffer, expected more data",
       "SerializationDeserializationError(" + protocol::CodecError(codec::BinaryError::TruncatedInput).debug() + ")"},
      {"utf8 codec error", protocol::CodecError(protocol::Utf8Failure{3, 1}).display(), "",
       "Utf8Error: invalid utf-8 sequence of 1 bytes from index 3", ""},
      {"worker error, empty", RequestError::worker({}).display(),
       RequestError::worker({}).debug(), "WorkerError: []", "WorkerError([])"},
      {"worker error, two", RequestError::worker({"a", "b"}).display(),
       RequestError::worker({"a", "b"}).debug(), "WorkerError: [\n    \"a\",\n    \"b\",\n]",
       "WorkerError([\"a\", \"b\"])"},
      {"client error quotes", RequestError::client("say \"hi\"").display(), RequestError::client("x\n").debug(),
       "ClientError: \"say \\\"hi\\\"\"", "ClientError(\"x\\n\")"},
      {"quillmar error", RequestError::quillmar("model not found").display(), RequestError::quillmar("m").debug(),
       "QuillmarError: model not found", "QuillmarError(\"m\")"},
      {"disconnected", RequestError::disconnected(protocol::Request{}).display(),
       RequestError::disconnected(protocol::Request{}).debug(), "WebSocketDisconnectionError: channel closed",
       "WebSocketDisconnectionError(SendError { .. })"},
      {"receive closed", RequestError::receive_closed().display(), RequestError::receive_closed().debug(),
       "WebSocketReceiveError: channel closed", "WebSocketReceiveError(RecvError(()))"},
  };
  // EXPECT rather than ASSERT, so every row is checked, and the name marks the failing row in the
  // output.
  for (const auto& c : cases) {
    EXPECT_EQ(c.display, c.want_display) << c.name;
    EXPECT_EQ(c.debug, c.want_debug) << c.name;
  }
}

}  // namespace
}  // namespace solvane::connection
