// A send that the service keeps blocked (it reads nothing while our large request goes out)
// holds up nothing else: the reader goes on reading replies, pings, close frames and
// protocol violations, over TCP and over TLS; a pong owed goes out behind the frames already
// queued, and the large request arrives whole once the service reads again. Nor do the
// pongs hold up our sending: a service that pings without pause gets every request at once.
#include "codec/binary.hpp"
#include "connection/tasks.hpp"
#include "support.hpp"
#include "test_certs.hpp"

namespace solvane::connection::test {
namespace {

constexpr std::size_t kLargeRequestBytes = 64u << 20;

enum class Transport { Tcp, Tls };

// What the service does while our large request is blocked; whether the call before it is
// then answered ("behind") or both calls end, and the one line that end is logged with.
struct WhileBlocked {
  const char* name;
  std::function<void(Peer&, std::uint64_t first_id)> act;
  bool answered;
  std::string line;
  log::Level level = log::Level::Error;
};

std::string read_error_line(websocket::error e) {
  return "read task ended with error `" + SocketError(ws_error(make_error_code(e))).debug() + "`";
}

const WhileBlocked kCases[] = {
    {"ReplyBehindAPing",
     [](Peer& peer, std::uint64_t id) {
       peer.ping("keep-alive");
       peer.send(reply(id, string_response("behind")));
     },
     true, ""},
    {"CloseFrame", [](Peer& peer, std::uint64_t) { peer.write_raw(std::string("\x88\x02\x03\xe8", 4)); }, false,
     "close received with code 1000 and reason ``. Dropping connection", log::Level::Info},
    {"ProtocolViolation", [](Peer& peer, std::uint64_t) { peer.write_raw(std::string("\x83\x00", 2)); }, false,
     read_error_line(websocket::error::bad_opcode)},
};

void PrintTo(const WhileBlocked& c, std::ostream* os) { *os << c.name; }
void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::Tcp ? "TCP" : "TLS"); }

// A session over TCP or TLS.
class TransportFixture : public SessionFixture {
 protected:
  ProtocolClient start_on(Transport transport, std::function<void(Peer&)> rest) {
    ServiceOptions options;
    if (transport == Transport::Tls) options.tls = pki_.server_context("localhost");
    service_ = std::make_unique<FakeService>(
        [rest = std::move(rest)](Peer& peer) {
          if (peer.accept_session(client_hash(), {}, test_session_id())) rest(peer);
        },
        options);
    ScopedEnv file("SSL_CERT_FILE", pki_.ca_file());
    ScopedEnv dir("SSL_CERT_DIR", "");
    ConnectOptions o = options_for(*service_);
    if (transport == Transport::Tls) o.addr = service_->address("localhost");
    auto client = connect(o);
    EXPECT_TRUE(client.ok()) << client.error().display();
    return std::move(client).value();
  }

  TestPki pki_;
};

class BlockedSendTest : public TransportFixture,
                        public ::testing::WithParamInterface<std::tuple<Transport, WhileBlocked>> {};

TEST_P(BlockedSendTest, TheReaderGoesOnWhileTheServiceKeepsOurSendBlocked) {
  const Transport transport = std::get<0>(GetParam());
  const WhileBlocked& c = std::get<1>(GetParam());
  Gate blocked, finished;
  std::optional<std::size_t> large_size;
  std::vector<std::string> pongs;
  auto client = start_on(transport, [&, blocked, finished](Peer& peer) {
    auto first = peer.receive();
    ASSERT_TRUE(first);
    // Reads nothing more until it has acted: the large request fills the TCP buffers.
    ASSERT_TRUE(blocked.wait());
    c.act(peer, request_id(*first)->first);
    if (!c.answered) {
      finished.wait();
      return;
    }
    auto large = peer.receive_raw();
    ASSERT_TRUE(large);
    large_size = large->bytes.size();
    pongs = peer.pongs();  // read with the large request, which the pong came in between
    auto decoded = codec::decode_binary<protocol::ClientMessage>(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(large->bytes.data()), large->bytes.size()));
    ASSERT_TRUE(decoded.ok());
    peer.send(reply(request_id(decoded.value())->first, string_response("large")));
    EXPECT_FALSE(peer.receive_raw());
  });
  auto first = client.connection().request(dealloc("first"));
  auto large = client.connection().request(dealloc(std::string(kLargeRequestBytes, 'x')));
  ASSERT_TRUE(first.ok() && large.ok());
  std::this_thread::sleep_for(200ms);  // the writer's send is blocked by now
  blocked.open();
  const auto started = std::chrono::steady_clock::now();
  auto outcome = reply_of(std::move(first).value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  if (c.answered) {
    EXPECT_EQ(text_of(outcome), "behind");
    // The service reads again: the large request arrives whole, the pong with it.
    EXPECT_EQ(text_of(reply_of(std::move(large).value())), "large");
    client.close();
    ASSERT_TRUE(service_->wait_done());
    EXPECT_GT(large_size.value_or(0), kLargeRequestBytes);
    EXPECT_EQ(pongs, std::vector<std::string>{"keep-alive"});
    EXPECT_TRUE(log_->messages(log::Level::Error, kLogTarget).empty());
  } else {
    EXPECT_EQ(text_of(outcome), "error: WebSocketReceiveError: channel closed");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(reply_of(std::move(large).value())), "error: WebSocketReceiveError: channel closed");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
    ASSERT_TRUE(log_->wait_for(c.line));
    EXPECT_EQ(log_->count(c.line), 1u);
    const bool error = c.level == log::Level::Error;
    EXPECT_EQ(log_->messages(log::Level::Error, kLogTarget),
              error ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    finished.open();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockedSendTest,
    ::testing::Combine(::testing::Values(Transport::Tcp, Transport::Tls), ::testing::ValuesIn(kCases)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == Transport::Tcp ? "Tcp" : "Tls") + std::get<1>(info.param).name;
    });

class PingFloodTest : public TransportFixture, public ::testing::WithParamInterface<Transport> {};

TEST_P(PingFloodTest, CallsOneAfterAnotherAreNotHeldUpByOurPongs) {
  constexpr std::size_t kCalls = 10;
  std::optional<bool> served;
  auto client = start_on(GetParam(), [&](Peer& peer) {
    served = peer.answer_while_pinging(kCalls, [](const Received& r) {
      auto decoded = codec::decode_binary<protocol::ClientMessage>(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(r.bytes.data()), r.bytes.size()));
      EXPECT_TRUE(decoded.ok());
      if (!decoded) return reply(0, string_response("undecodable"));
      const auto& request = std::get<protocol::ClientMessage::Request>(decoded.value().value).value;
      return reply(request.id, string_response(std::get<protocol::Request::DeallocModel>(request.body.value).value.model_tag));
    });
    EXPECT_FALSE(peer.receive_raw());  // reads our last pongs until we close
  });
  for (std::size_t i = 0; i < kCalls; ++i) {
    const std::string tag = "call " + std::to_string(i);
    const auto started = std::chrono::steady_clock::now();
    auto call = client.connection().request(dealloc(tag));
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(text_of(reply_of(std::move(call).value())), tag);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << tag;
  }
  client.close();
  ASSERT_TRUE(service_->wait_done());
  EXPECT_EQ(served, std::optional<bool>(true));
  EXPECT_TRUE(log_->messages(log::Level::Error, kLogTarget).empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, PingFloodTest, ::testing::Values(Transport::Tcp, Transport::Tls),
                         [](const auto& info) { return std::string(info.param == Transport::Tcp ? "Tcp" : "Tls"); });

}  // namespace
}  // namespace solvane::connection::test
