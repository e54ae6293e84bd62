// Opening the websocket: the scheme and port, name resolution on the runtime's
// blocking-work threads, TCP, TLS for wss://, then the upgrade with the caller's headers
// and the one offered sub-protocol, which the service must choose; it may name no
// extension that the request did not offer. A refusal is read within the bounds of
// upgrade_answer_capture.hpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/coroutine.hpp"
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "codec/result.hpp"
#include "connection/errors.hpp"
#include "connection/socket_layer.hpp"
#include "connection/uri.hpp"
#include "runtime/runtime.hpp"

namespace solvane::connection {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

using PlainStream = websocket::stream<SocketLayer<beast::tcp_stream>>;
using TlsStream = websocket::stream<SocketLayer<beast::ssl_stream<beast::tcp_stream>>>;

// Limits of the connection. Messages and frames beyond them end the reader.
inline constexpr std::size_t kMaxMessageBytes = 128u << 20;
inline constexpr std::size_t kMaxFrameBytes = 32u << 20;
inline constexpr std::size_t kReadBufferBytes = 128u << 10;
inline constexpr std::size_t kWriteBufferBytes = 128u << 10;

using Headers = std::vector<std::pair<std::string, std::string>>;

// An open websocket of either kind. Every operation on it runs on the stream's executor,
// a strand; the reader and the writer share it.
using OpenSocket = std::variant<std::shared_ptr<PlainStream>, std::shared_ptr<TlsStream>>;

// Checks every header against the HTTP syntax (a token name; a value without control
// characters other than tab). The error names no value: values may be secrets.
Result<void, WsError> check_headers(const Headers& headers);

// Opens the connection to `uri` and performs the upgrade, on the socket's strand. No step
// has a time limit of its own; an abort of the calling task cancels whatever is in
// progress. The socket returned queues its writes (see socket_layer.hpp).
boost::asio::awaitable<Result<OpenSocket, WsError>> open_websocket(runtime::RuntimeHandle runtime,
                                                                   runtime::AbortSignal abort, Uri uri,
                                                                   Headers headers, std::string subprotocol);

// The library's error code as a websocket error.
WsError ws_error(const boost::system::error_code& ec);

// Ends every operation in progress on the socket by closing it (on its strand).
void cancel_socket(const OpenSocket& socket);

}  // namespace solvane::connection
