// Opening a connection: the upgrade request's headers and sub-protocol, the service's
// answer, refusals and the failures that happen before anything is sent.
#include "support.hpp"
#include "test_certs.hpp"

namespace solvane::connection::test {
namespace {

// Log target whose Info-level messages the connect-logging tests compare line for line.
constexpr std::string_view kTarget = "korvu::client";

// Builds a connection config from a URL, adding each header to the builder in the vector's order
// before building; a failed build is reported as a test failure.
ConnectionConfig config_for(const std::string& url, Headers headers = {},
                            protocol::WireFormat format = protocol::WireFormat::Binary) {
  ConnectionBuilder builder(url, format);
  for (auto& [n, v] : headers) builder.header(n, v);
  auto config = std::move(builder).build();
  EXPECT_TRUE(config.ok());
  return std::move(config).value();
}

// Returns a pointer into the error's variant, or null when it holds another alternative; the
// pointer is only valid while the error it came from lives.
const WsError* ws_error_of(const SocketError& e) {
  auto* ws = std::get_if<SocketError::WebSocketError>(&e.value);
  return ws ? &ws->error : nullptr;
}

// Captures the upgrade request as the service received it, while the connect task is still
// running.
TEST_F(ConnectionTest, UpgradeSendsHeadersInOrderWithRepeatsAndOffersTheSubprotocolLast) {
  // The peer's handler only makes one raw receive; everything checked comes from the upgrade that
  // the service captured.
  FakeService service([](Peer& peer) { (void)peer.receive_raw(); });
  ConnectOptions o = options_for(service);
  o.use_case = "uc";
  o.compute_pool = "cp";
  o.api_key = "secret-key";
  // Authorization arrives both from these defaults and from the api key, and X-Extra comes in two
  // spellings, so the assertions below show order and repeats across both sources.
  o.default_headers = Headers{{"Authorization", "Basic abc"}, {"X-Extra", "1"}, {"x-extra", "2"}};
  auto handle = runtime_->handle();
  // The options are captured by value and moved into connect, which is why the lambda is mutable.
  auto task = runtime_->spawn([handle, o](runtime::AbortSignal abort) mutable {
    return ProtocolClient::connect(handle, abort, std::move(o));
  });
  auto seen = service.upgrade();
  ASSERT_TRUE(seen);
  // The query is built from use_case then compute_pool, in that order.
  EXPECT_EQ(seen->target, "/api/v1/recipe?use_case=uc&compute_pool=cp");
  // The caller's Authorization value comes first, then the Bearer value made from api_key; both
  // are kept.
  EXPECT_EQ(seen->values("Authorization"), (std::vector<std::string>{"Basic abc", "Bearer secret-key"}));
  // Both spellings are found under one name, so values() matches names without regard to case, and
  // each repeat keeps its own value.
  EXPECT_EQ(seen->values("X-Extra"), (std::vector<std::string>{"1", "2"}));
  ASSERT_FALSE(seen->headers.empty());
  // The sub-protocol offer must be the very last header, after all caller headers.
  EXPECT_EQ(seen->headers.back(), (std::pair<std::string, std::string>{"Sec-WebSocket-Protocol", "application/postcard"}));
  EXPECT_EQ(seen->values("Sec-WebSocket-Version"), (std::vector<std::string>{"13"}));
  EXPECT_EQ(seen->values("Host"), (std::vector<std::string>{"127.0.0.1:" + std::to_string(service.port())}));
  // The task is aborted and awaited before the log is scanned, so every line the connect wrote is
  // present.
  task.abort();
  (void)wait_task(task);
  // The key is in no log line.
  for (const auto& e : log_->events()) EXPECT_EQ(e.message.find("secret-key"), std::string::npos) << e.message;
}

// Both Info lines must carry exactly the URL given, query included, under the client target.
TEST_F(ConnectionTest, ConnectLogsBothLinesWithTheSameUriText) {
  FakeService service([](Peer& peer) { (void)peer.receive_raw(); });
  const std::string url = service.address() + "/api/v1/recipe?use_case=a";
  auto opened = open(config_for(url));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(log_->messages(log::Level::Info, kTarget),
            (std::vector<std::string>{"Client trying to connect to " + url, "Client connected to " + url}));
}

TEST_F(ConnectionTest, SubprotocolMustBeTheOfferedOne) {
  // One row per bad answer: the sub-protocol header left out, or answered with another value. Each
  // row also gives the full display text its failure must produce.
  const std::pair<UpgradeAnswer, std::string> cases[] = {
      {UpgradeAnswer::NoSubprotocol, "WebSocketError: WebSocket protocol error: SubProtocol error: Server sent no subprotocol"},
      {UpgradeAnswer::WrongSubprotocol,
       "WebSocketError: WebSocket protocol error: SubProtocol error: Server sent an invalid subprotocol"},
  };
  for (const auto& [answer, text] : cases) {
    ServiceOptions options;
    options.answer = answer;
    // A fresh service for each row, answering the upgrade as the row says; the handler does
    // nothing.
    FakeService service([](Peer&) {}, options);
    auto opened = open(config_for(service.address() + "/x"));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display(), text);
  }
}

TEST_F(ConnectionTest, RefusedUpgradeKeepsTheWholeAnswer) {
  // Runs once with a body and once without; the refusal's body is an optional, so a missing body
  // must come back as no value rather than an empty one.
  for (std::optional<std::string> body : {std::optional<std::string>("invalid api key"), std::optional<std::string>()}) {
    ServiceOptions options;
    options.answer = UpgradeAnswer::Refuse;
    options.refuse_body = body;
    FakeService service([](Peer&) {}, options);
    const std::string url = service.address() + "/x";
    auto opened = open(config_for(url));
    ASSERT_FALSE(opened.ok());
    const WsError* ws = ws_error_of(opened.error());
    ASSERT_NE(ws, nullptr);
    ASSERT_TRUE(ws->refusal);
    EXPECT_EQ(ws->refusal->status, 401);
    EXPECT_EQ(ws->refusal->version, "HTTP/1.1");
    EXPECT_EQ(ws->refusal->body, body);
    bool www_authenticate = false;
    // Passes if any header of the refusal matches this name and value exactly; other headers of
    // the answer may come before or after it.
    for (const auto& [n, v] : ws->refusal->headers) www_authenticate |= n == "WWW-Authenticate" && v == "Bearer realm=\"test\"";
    EXPECT_TRUE(www_authenticate);
    // The display text carries only the status and reason, never the body.
    EXPECT_EQ(opened.error().display(), "WebSocketError: HTTP error: 401 Unauthorized");
    // Only the first of the two lines: the connection never opened.
    EXPECT_EQ(log_->count("Client trying to connect to " + url), 1u);
    EXPECT_EQ(log_->count("Client connected to " + url), 0u);
  }
}

// Services that answer with a refusal and then keep the connection open, over plain TCP
// and TLS: the refusal is reported once its body is complete, or when the short wait for
// the rest has run out, with its status whatever the limits cut, and whatever the library's
// parser would make of its header block.
TEST_F(ConnectionTest, RefusalsHeldOpenEndWithinTheWaitAndKeepTheirStatus) {
  // Test CA for the TLS rows; the environment points certificate lookup at its file, with the
  // directory variable set empty.
  TestPki pki;
  ScopedEnv file("SSL_CERT_FILE", pki.ca_file());
  ScopedEnv dir("SSL_CERT_DIR", "");
  std::string filler;
  while (filler.size() < 3 * UpgradeAnswerCapture::kMaxHeadBytes) filler += "X-Filler: " + std::string(50, 'v') + "\r\n";
  // Body longer than the 65536-byte limit; the expected body is its first 65536 bytes.
  const std::string big(100000, 'b');
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> body;
    // Empty when nothing was cut; otherwise the text appended in parentheses to the display.
    std::string cut;
    std::string display;
  } cases[] = {
      {"401 without a length", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\n\r\nno entry", "no entry", "",
       "WebSocketError: HTTP error: 401 Unauthorized"},
      {"403 without a body", "HTTP/1.1 403 Forbidden\r\n\r\n", std::nullopt, "", "WebSocketError: HTTP error: 403 Forbidden"},
      {"chunked body", "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc", "",
       "WebSocketError: HTTP error: 401 Unauthorized"},
      {"length longer than the body", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\nshort", "short",
       "body cut: 5 of the announced 100 bytes arrived",
       "WebSocketError: HTTP error: 403 Forbidden (body cut: 5 of the announced 100 bytes arrived)"},
      {"header block over 8 KiB", "HTTP/1.1 401 Unauthorized\r\n" + filler, std::nullopt,
       "headers cut: the header block is over 8192 bytes",
       "WebSocketError: HTTP error: 401 Unauthorized (headers cut: the header block is over 8192 bytes)"},
      {"body over 64 KiB", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100000\r\n\r\n" + big, big.substr(0, 65536),
       "body cut: the body is over 65536 bytes",
       "WebSocketError: HTTP error: 401 Unauthorized (body cut: the body is over 65536 bytes)"},
      {"100 Continue before the refusal",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\nContent-Length: 8\r\n\r\nno entry", "no entry", "",
       "WebSocketError: HTTP error: 401 Unauthorized"},
      {"length beside the chunked coding",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc",
       "", "WebSocketError: HTTP error: 401 Unauthorized"},
      {"lengths that disagree", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nshort", "short",
       "body cut: the Content-Length headers disagree (2, 5); the body is what arrived within the wait",
       "WebSocketError: HTTP error: 403 Forbidden (body cut: the Content-Length headers disagree (2, 5); the body is "
       "what arrived within the wait)"},
  };
  // Every row runs over plain TCP, then over TLS.
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
      ServiceOptions options;
      options.answer = UpgradeAnswer::Raw;
      options.raw_answer = c.answer;
      // Server certificate for localhost, which is why the service is addressed as localhost
      // below.
      if (tls) options.tls = pki.server_context("localhost");
      FakeService service([](Peer&) {}, options);
      const auto started = std::chrono::steady_clock::now();
      auto opened = open(config_for(service.address("localhost") + "/x"));
      // The service never closes, so finishing inside this bound shows the refusal ended on a
      // complete body or on the short wait, not on a close.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().display(), c.display);
      const WsError* ws = ws_error_of(opened.error());
      ASSERT_NE(ws, nullptr);
      ASSERT_TRUE(ws->refusal);
      EXPECT_EQ(ws->refusal->body, c.body);
      EXPECT_EQ(ws->refusal->cut, c.cut);
    }
  }
}

// Services that end the connection before their answer's header block is whole, inside the
// status line included: the connect fails at once, over TCP and over TLS with or without a
// close_notify. Each row runs a few times: whether the last bytes and the end come in one
// read or two decides which way the end reaches the library.
TEST_F(ConnectionTest, AnswersCutBeforeTheirHeaderBlockIsWholeFailAtOnce) {
  TestPki pki;
  ScopedEnv file("SSL_CERT_FILE", pki.ca_file());
  ScopedEnv dir("SSL_CERT_DIR", "");
  struct Case {
    const char* name;
    std::string answer;
    bool refusal;  // the status line is whole: the capture keeps what came of a refusal
  } cases[] = {
      {"nothing", "", false},
      {"one byte", "H", false},
      {"inside the status code", "HTTP/1.1 40", false},
      {"101 status line without its line end", "HTTP/1.1 101 Switching Protocols", false},
      {"401 status line ending in CR", "HTTP/1.1 401 X\r", false},
      {"status line and half a header", "HTTP/1.1 401 X\r\nContent-Le", true},
      {"interim status line", "HTTP/1.1 100 Continue\r\n", false},
      {"interim answer ending in CR", "HTTP/1.1 100 Continue\r\n\r", false},
  };
  struct Ending {
    const char* name;
    bool tls;
    RawEnd end;
  } endings[] = {{"TCP", false, RawEnd::Close}, {"TLS with close_notify", true, RawEnd::CloseNotify},
                 {"TLS without close_notify", true, RawEnd::Close}};
  for (const auto& ending : endings) {
    for (const auto& c : cases) {
      // Rounds run back to back with a new service each time.
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(std::string(c.name) + " over " + ending.name + ", round " + std::to_string(round));
        ServiceOptions options;
        options.answer = UpgradeAnswer::Raw;
        options.raw_answer = c.answer;
        options.raw_end = ending.end;
        if (ending.tls) options.tls = pki.server_context("localhost");
        FakeService service([](Peer&) {}, options);
        const auto started = std::chrono::steady_clock::now();
        auto opened = open(config_for(service.address("localhost") + "/x"));
        // The failure must come from the connection ending, well before any wait runs out; the
        // bound is scaled by kBuildSlowdown.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s * kBuildSlowdown);
        ASSERT_FALSE(opened.ok());
        EXPECT_TRUE(opened.error().display().starts_with("WebSocketError: ")) << opened.error().display();
        const WsError* ws = ws_error_of(opened.error());
        ASSERT_NE(ws, nullptr);
        // Only the row whose status line ends in CRLF yields a refusal. A status line ending in a
        // bare CR counts as not whole, and an interim 100 line yields none.
        EXPECT_EQ(ws->refusal.has_value(), c.refusal);
        if (c.refusal) {
          EXPECT_EQ(ws->refusal->cut, "headers cut: the answer ended inside its header block");
        }
      }
    }
  }
}

// RFC 6455 section 4.1: an extension the request did not offer fails the connection; the
// request offers only what the caller's headers offer.
TEST_F(ConnectionTest, AnsweredExtensionsMustHaveBeenOffered) {
  // Prefix of the failure text; the display appends the first answered extension name that was not
  // offered.
  const std::string error = "WebSocketError: WebSocket protocol error: Extension error: Server sent an extension that "
                            "was not offered: ";
  struct Case {
    const char* name;
    Headers headers;
    std::string answered;
    std::string display;  // empty: the connection opens
  } cases[] = {
      {"none offered", {}, "permessage-deflate; client_max_window_bits", error + "permessage-deflate"},
      {"offered by the caller", {{"Sec-WebSocket-Extensions", "x-Offered; a=1"}}, "x-offered", ""},
      {"one of two not offered", {{"sec-websocket-extensions", "x-offered"}}, "x-offered, x-other", error + "x-other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions options;
    options.extensions = c.answered;
    FakeService service([](Peer&) {}, options);
    auto opened = open(config_for(service.address() + "/x", c.headers));
    // Success is mapped to an empty string, so one comparison checks both the rows that open and
    // the rows that fail.
    EXPECT_EQ(opened.ok() ? std::string() : opened.error().display(), c.display);
  }
}

// Each row must fail locally, with a WebSocketError of the expected kind.
TEST_F(ConnectionTest, FailuresBeforeAnythingIsSent) {
  FakeService service([](Peer&) {});
  struct Case {
    const char* name;
    std::string url;
    Headers headers;
    WsError::Kind kind;
  } cases[] = {
      {"header value with a line break", service.address() + "/x", {{"X-Token", "secret\r\nInjected: 1"}},
       WsError::Kind::HttpFormat},
      {"header name with a blank", service.address() + "/x", {{"X Token", "v"}}, WsError::Kind::HttpFormat},
      {"scheme", "http://127.0.0.1:" + std::to_string(service.port()) + "/x", {}, WsError::Kind::Url},
  };
  for (const auto& c : cases) {
    auto opened = open(config_for(c.url, c.headers));
    ASSERT_FALSE(opened.ok()) << c.name;
    const WsError* ws = ws_error_of(opened.error());
    ASSERT_NE(ws, nullptr) << c.name;
    EXPECT_EQ(ws->kind, c.kind) << c.name;
    // Neither the display nor the debug text may echo the rejected header value.
    EXPECT_EQ(opened.error().display().find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(opened.error().debug().find("secret"), std::string::npos) << c.name;
  }
  // No row ever reached the service, so the failures came before any connection was made.
  EXPECT_FALSE(service.connected());
}

TEST_F(ConnectionTest, ClosedPortFailsAsAWebSocketError) {
  // A port nobody listens on: take one from a service that is gone again.
  std::uint16_t port;
  { FakeService gone([](Peer&) {}); port = gone.port(); }
  // With nothing listening the refusal comes from the socket layer, which is reported as an
  // Io-kind WebSocketError.
  auto refused = open(config_for("ws://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(refused.ok());
  const WsError* ws = ws_error_of(refused.error());
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->kind, WsError::Kind::Io);
}

TEST_F(ConnectionTest, InvalidUrlFailsTheConnectStep) {
  ConnectOptions o;
  o.addr = "ws://127.0.0.1:1/a b";  // a blank in the use case or compute pool goes out encoded
  // The fixture's connect with only an address set. It must fail before the first "trying to
  // connect" line, since nothing is logged.
  auto client = connect(o);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().display(), "InvalidUri: invalid uri character");
  EXPECT_TRUE(log_->events().empty());
}

}  // namespace
}  // namespace solvane::connection::test
