#include "connection/websocket.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include "runtime/coroutine.hpp"
#include <boost/beast/http/field.hpp>

#include "connection/http_text.hpp"
#include "connection/tls.hpp"

namespace solvane::connection {

namespace {

namespace asio = boost::asio;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_valid_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using Endpoints = std::vector<tcp::endpoint>;

Result<Endpoints, WsError> resolve(const std::string& host, std::uint16_t port) {
  asio::io_context local;
  tcp::resolver resolver(local);
  error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return Err{WsError::of(WsError::Kind::Io, ec.message())};
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) return Err{WsError::of(WsError::Kind::Io, "could not resolve to any address")};
  return endpoints;
}

awaitable<Result<Endpoints, WsError>> resolve_off_worker(runtime::RuntimeHandle runtime, runtime::AbortSignal abort,
                                                         std::string host, std::uint16_t port) {
  auto job = runtime.spawn_blocking([host = std::move(host), port] { return resolve(host, port); });
  auto done = job.wait();
  if (!co_await runtime::until_aborted(abort, done))
    co_return Err{WsError::of(WsError::Kind::Io, "connect aborted")};
  auto joined = done.take();
  if (!joined) co_return Err{WsError::of(WsError::Kind::Io, "name resolution did not finish")};
  co_return std::move(joined).value();
}

HttpRefusal refusal_of(const websocket::response_type& res) {
  HttpRefusal refusal;
  refusal.status = static_cast<std::uint16_t>(res.result_int());
  refusal.version = "HTTP/" + std::to_string(res.version() / 10) + "." + std::to_string(res.version() % 10);
  for (const auto& field : res) refusal.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (!res.body().empty()) refusal.body = res.body();
  return refusal;
}

// The upgrade request as it goes out: the request line and the fields the library put in
// (those RFC 6455 requires), then the caller's headers in list order (a repeated name is
// sent again where it stands, never moved or replaced), then the one offered sub-protocol.
std::string upgrade_request_text(const websocket::request_type& library_request, const Headers& headers,
                                 const std::string& subprotocol) {
  std::string text;
  text.append(library_request.method_string()).append(" ").append(library_request.target()).append(" HTTP/1.1\r\n");
  auto field = [&text](std::string_view name, std::string_view value) {
    text.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& f : library_request) field(f.name_string(), f.value());
  for (const auto& [name, value] : headers) field(name, value);
  field("Sec-WebSocket-Protocol", subprotocol);
  text.append("\r\n");
  return text;
}

template <class Ws>
void configure(Ws& ws, const Headers& headers, const std::string& subprotocol) {
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // The layer below sends the request in list order; the library's own copy gets the same
  // fields, grouped by name as its container keeps them.
  ws.set_option(websocket::stream_base::decorator(
      [layer = &ws.next_layer(), headers, subprotocol](websocket::request_type& req) {
        layer->replace_upgrade_request(upgrade_request_text(req, headers, subprotocol));
        for (const auto& [name, value] : headers) req.insert(name, value);
        req.set(http::field::sec_websocket_protocol, subprotocol);
      }));
}

// The names of the extensions that header values list ("a; p=1, b" names a and b).
std::vector<std::string> extension_names(const std::vector<std::string_view>& values) {
  std::vector<std::string> names;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
      item = trim_ows(item.substr(0, item.find(';')));
      if (!item.empty()) names.emplace_back(item);
    }
  }
  return names;
}

// An extension that the answer names and the request did not offer (RFC 6455 section 4.1:
// the client must then fail the connection). The request offers only what the caller's
// headers offer.
std::optional<std::string> unoffered_extension(const websocket::response_type& res, const Headers& headers) {
  std::vector<std::string_view> offered_values;
  for (const auto& [name, value] : headers) {
    if (same_token(name, "sec-websocket-extensions")) offered_values.emplace_back(value);
  }
  const std::vector<std::string> offered = extension_names(offered_values);
  std::vector<std::string_view> answered_values;
  for (const auto& field : res) {
    if (field.name() == http::field::sec_websocket_extensions) answered_values.emplace_back(field.value());
  }
  for (auto& name : extension_names(answered_values)) {
    const auto is_name = [&](const std::string& o) { return same_token(o, name); };
    if (std::none_of(offered.begin(), offered.end(), is_name)) return std::move(name);
  }
  return std::nullopt;
}

template <class Ws>
awaitable<Result<void, WsError>> upgrade(Ws& ws, const Uri& uri, const Headers& headers,
                                         const std::string& subprotocol) {
  websocket::response_type res;
  error_code ec;
  ws.next_layer().capture_upgrade_answer();
  co_await ws.async_handshake(res, uri.host_header(), uri.target(), redirect_error(use_awaitable, ec));
  // A refusal is the capture's: the library reads none whose status line the capture can
  // read, and sees the end of the stream instead. The library's own is the fallback.
  if (auto refusal = ws.next_layer().end_upgrade()) co_return Err{WsError::refused(std::move(*refusal))};
  if (ec == websocket::error::upgrade_declined) co_return Err{WsError::refused(refusal_of(res))};
  if (ec) co_return Err{ws_error(ec)};
  if (auto name = unoffered_extension(res, headers))
    co_return Err{WsError::of(WsError::Kind::Protocol,
                              "Extension error: Server sent an extension that was not offered: " + *name)};
  auto chosen = res[http::field::sec_websocket_protocol];
  if (chosen.empty())
    co_return Err{WsError::of(WsError::Kind::Protocol, "SubProtocol error: Server sent no subprotocol")};
  if (chosen != subprotocol)
    co_return Err{WsError::of(WsError::Kind::Protocol, "SubProtocol error: Server sent an invalid subprotocol")};
  co_return Result<void, WsError>{};
}

awaitable<Result<void, WsError>> connect_tcp(beast::tcp_stream& tcp_layer, const Endpoints& endpoints) {
  error_code ec;
  co_await tcp_layer.async_connect(endpoints, redirect_error(use_awaitable, ec));
  if (ec) co_return Err{ws_error(ec)};
  tcp_layer.socket().set_option(tcp::no_delay(true), ec);
  co_return Result<void, WsError>{};
}

awaitable<Result<OpenSocket, WsError>> open_plain(runtime::Strand strand, runtime::AbortSignal abort,
                                                  const Endpoints& endpoints, const Uri& uri, const Headers& headers,
                                                  const std::string& subprotocol) {
  auto ws = std::make_shared<PlainStream>(strand);
  runtime::OnCancel hook(abort, [s = OpenSocket(ws)] { cancel_socket(s); });
  if (auto r = co_await connect_tcp(beast::get_lowest_layer(*ws), endpoints); !r) co_return Err{std::move(r).error()};
  configure(*ws, headers, subprotocol);
  if (auto r = co_await upgrade(*ws, uri, headers, subprotocol); !r) co_return Err{std::move(r).error()};
  co_return OpenSocket(std::move(ws));
}

// The TLS stream together with the context it was made from, which must outlive it.
struct TlsSocket {
  TlsSocket(runtime::Strand strand, std::shared_ptr<asio::ssl::context> c) : context(std::move(c)), ws(strand, *context) {}
  std::shared_ptr<asio::ssl::context> context;
  TlsStream ws;
};

awaitable<Result<OpenSocket, WsError>> open_tls(runtime::Strand strand, runtime::AbortSignal abort,
                                                const Endpoints& endpoints, const Uri& uri, const Headers& headers,
                                                const std::string& subprotocol) {
  auto context = client_tls_context();
  if (!context) co_return Err{WsError::of(WsError::Kind::Tls, std::move(context).error())};
  auto owner = std::make_shared<TlsSocket>(strand, std::move(context).value());
  std::shared_ptr<TlsStream> ws(owner, &owner->ws);
  SSL* ssl = ws->next_layer().next_layer().native_handle();
  if (auto r = expect_peer(ssl, uri.bare_host()); !r) co_return Err{WsError::of(WsError::Kind::Tls, std::move(r).error())};
  runtime::OnCancel hook(abort, [s = OpenSocket(ws)] { cancel_socket(s); });
  if (auto r = co_await connect_tcp(beast::get_lowest_layer(*ws), endpoints); !r) co_return Err{std::move(r).error()};
  error_code ec;
  co_await ws->next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, redirect_error(use_awaitable, ec));
  if (ec) {
    if (auto why = verify_failure(ssl)) co_return Err{WsError::of(WsError::Kind::Tls, *why)};
    co_return Err{ws_error(ec)};
  }
  configure(*ws, headers, subprotocol);
  if (auto r = co_await upgrade(*ws, uri, headers, subprotocol); !r) co_return Err{std::move(r).error()};
  co_return OpenSocket(std::move(ws));
}

// Opens the socket on `strand`, its own. The result is optional only because a coroutine
// run on another executor must give a value that can be made empty; it always has one.
awaitable<std::optional<Result<OpenSocket, WsError>>> open_on_strand(runtime::Strand strand, runtime::AbortSignal abort,
                                                                     Endpoints endpoints, Uri uri, Headers headers,
                                                                     std::string subprotocol, bool tls) {
  // Named first: GCC 12 destroys a temporary awaited out of a conditional expression twice.
  auto open = tls ? open_tls(strand, abort, endpoints, uri, headers, subprotocol)
                  : open_plain(strand, abort, endpoints, uri, headers, subprotocol);
  auto opened = co_await std::move(open);
  // From here on the writes of the connection's tasks are queued by the layer under the
  // websocket, so that the reader never waits for the writer. Still on the strand: a close
  // that an abort posted a moment ago runs after this.
  if (opened) std::visit([](const auto& ws) { ws->next_layer().queue_writes(ws); }, opened.value());
  co_return std::optional(std::move(opened));
}

}  // namespace

WsError ws_error(const error_code& ec) {
  if (ec == websocket::error::message_too_big || ec == http::error::body_limit || ec == http::error::header_limit)
    return WsError::of(WsError::Kind::Capacity, ec.message());
  if (ec.category() == make_error_code(websocket::error::closed).category())
    return WsError::of(WsError::Kind::Protocol, ec.message());
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated)
    return WsError::of(WsError::Kind::Tls, ec.message());
  if (ec.category() == make_error_code(http::error::bad_version).category())
    return WsError::of(WsError::Kind::HttpFormat, ec.message());
  return WsError::of(WsError::Kind::Io, ec.message());
}

Result<void, WsError> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar))
      return Err{WsError::of(WsError::Kind::HttpFormat, "invalid HTTP header name")};
    if (!is_valid_value(value)) return Err{WsError::of(WsError::Kind::HttpFormat, "invalid HTTP header value")};
  }
  return {};
}

void cancel_socket(const OpenSocket& socket) {
  std::visit(
      [](const auto& ws) {
        // Closing the socket ends every operation on it, the library's closing handshake
        // included (which a cancel would not end); no close frame is sent.
        asio::post(ws->get_executor(), [ws] { beast::get_lowest_layer(*ws).close(); });
      },
      socket);
}

awaitable<Result<OpenSocket, WsError>> open_websocket(runtime::RuntimeHandle runtime, runtime::AbortSignal abort, Uri uri,
                                                      Headers headers, std::string subprotocol) {
  if (auto r = check_headers(headers); !r) co_return Err{std::move(r).error()};
  const std::string scheme = lower(uri.scheme);
  const bool tls = scheme == "wss";
  if (!tls && scheme != "ws") co_return Err{WsError::of(WsError::Kind::Url, "URL scheme not supported")};
  const std::uint16_t port = uri.port.value_or(tls ? 443 : 80);
  auto endpoints = co_await resolve_off_worker(runtime, abort, uri.bare_host(), port);
  if (!endpoints) co_return Err{std::move(endpoints).error()};
  auto executor = runtime.executor();
  if (!executor) co_return Err{WsError::of(WsError::Kind::Io, "the runtime has shut down")};
  auto strand = asio::make_strand(*executor);
  // The library's operations complete on the executor of the coroutine that started them,
  // and an abort closes the socket on its strand (`cancel_socket`): run anywhere else, the
  // opening would touch the socket beside that close.
  auto opened = co_await asio::co_spawn(
      strand, open_on_strand(strand, std::move(abort), std::move(endpoints).value(), std::move(uri), std::move(headers),
                             std::move(subprotocol), tls),
      use_awaitable);
  co_return std::move(*opened);
}

}  // namespace solvane::connection
