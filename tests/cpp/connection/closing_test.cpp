// How a connection ends: the client closes it or lets it go, the service closes or
// vanishes, pings and close frames, oversized messages; and what callers see afterwards.
#include "connection/tasks.hpp"
#include "support.hpp"

namespace solvane::connection::test {
namespace {

class EndingTest : public ConnectionTest {
 protected:
  ProtocolClient start(std::function<void(Peer&)> rest) {
    service_ = std::make_unique<FakeService>([rest = std::move(rest)](Peer& peer) {
      if (peer.accept_session(client_hash(), {}, test_session_id())) rest(peer);
    });
    auto client = connect(options_for(*service_));
    EXPECT_TRUE(client.ok()) << client.error().display();
    return std::move(client).value();
  }

  static ReplyOutcome reply_of(ReplyReceiver rx) {
    auto wait = await_reply(std::move(rx));
    auto r = wait_for(wait);
    if (!r) return Err{RequestError::client("no reply in time")};
    return std::move(*r);
  }

  // Once the connection has ended, requests fail at once; returns that failure.
  static std::optional<RequestError> refused_request(const ProtocolClient& client) {
    for (int i = 0; i < 500; ++i) {
      auto r = client.connection().request(dealloc("late"));
      if (!r.ok()) return std::move(r).error();
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::vector<std::string> errors() { return log_->messages(log::Level::Error, kLogTarget); }

  std::unique_ptr<FakeService> service_;
};

TEST_F(EndingTest, CloseReleasesWaitingCallersAndRefusesLaterOnes) {
  Gate received;
  auto client = start([&, received](Peer& peer) {
    EXPECT_TRUE(peer.receive());
    received.open();
    EXPECT_FALSE(peer.receive_raw());  // the client's side goes away
  });
  auto waiting = client.connection().request(dealloc("a"));
  ASSERT_TRUE(waiting.ok());
  received.wait();
  client.close();
  auto outcome = reply_of(std::move(waiting).value());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().display(), "WebSocketReceiveError: channel closed");
  auto later = refused_request(client);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->display(), "WebSocketDisconnectionError: channel closed");
  // The refused request travels back inside the error.
  auto& unsent = std::get<RequestError::WebSocketDisconnectionError>(later->value).error.value;
  EXPECT_EQ(std::get<protocol::Request::DeallocModel>(unsent.value).value.model_tag, "late");
  auto event = client.send_event(protocol::CSE{protocol::CSE::JobRequest{{1}}});
  ASSERT_FALSE(event.ok());
  EXPECT_EQ(event.error().display(), "QuillmarError: SendError { .. }");
  client.close();
  EXPECT_TRUE(service_->wait_done());
  EXPECT_EQ(log_->count("Closing connection"), 1u);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(client.session_id(), test_session_id());
}

TEST_F(EndingTest, ReleasingTheClientEndsTheConnection) {
  {
    auto client = start([](Peer& peer) { EXPECT_FALSE(peer.receive_raw()); });
  }
  EXPECT_TRUE(service_->wait_done());
  EXPECT_TRUE(errors().empty());
}

TEST_F(EndingTest, ServiceCloseIsLoggedByTheReaderOnly) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string line;
  } cases[] = {
      {1000, "", "close received with code 1000 and reason ``. Dropping connection"},
      {4001, "session expired", "close received with code 4001 and reason `session expired`. Dropping connection"},
      {0, "", "somehow sent close message without CloseFrame. Dropping connection"},
  };
  for (const auto& c : cases) {
    log_ = std::make_shared<LogCapture>();
    log::set_sink(log_);
    auto client = start([&](Peer& peer) { peer.close(c.code, c.reason); });
    ASSERT_TRUE(log_->wait_for(c.line)) << c.line;
    auto later = refused_request(client);
    ASSERT_TRUE(later);
    EXPECT_TRUE(std::holds_alternative<RequestError::WebSocketDisconnectionError>(later->value));
    client.close();  // after the service's close: changes nothing, logs nothing
    EXPECT_TRUE(service_->wait_done());
    EXPECT_EQ(log_->count("Closing connection"), 0u);
    EXPECT_TRUE(errors().empty());
  }
}

TEST_F(EndingTest, SilentServiceCannotHoldAClosingConnectionOpen) {
  // The service starts the closing handshake and then neither answers nor closes the TCP
  // stream: the reader still ends, within the closing limit.
  Gate finished;
  auto client = start([&, finished](Peer& peer) {
    peer.write_raw(std::string("\x88\x02\x03\xe8", 4));  // close frame, code 1000
    finished.wait();
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string line = "close received with code 1000 and reason ``. Dropping connection";
  EXPECT_TRUE(log_->wait_for(line, kCloseHandshakeLimit + 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kCloseHandshakeLimit + 3s);
  EXPECT_TRUE(refused_request(client));
  finished.open();
}

TEST_F(EndingTest, PingIsLoggedAndAnsweredByTheWebsocketLayer) {
  std::vector<std::string> pongs;
  auto client = start([&](Peer& peer) {
    peer.ping("hi\x01");
    auto m = peer.receive();
    ASSERT_TRUE(m);
    peer.send(reply(request_id(*m)->first, string_response("ok")));
    // The pong comes before or after the request; control frames are seen while reading.
    EXPECT_FALSE(peer.receive_raw());
    pongs = peer.pongs();
  });
  auto r = client.connection().request(dealloc("a"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(reply_of(std::move(r).value()).ok());
  client.close();
  ASSERT_TRUE(service_->wait_done());
  EXPECT_EQ(pongs, std::vector<std::string>{"hi\x01"});
  EXPECT_EQ(log_->messages(log::Level::Trace, kLogTarget),
            std::vector<std::string>{"ping received with value b\"hi\\x01\""});
}

TEST_F(EndingTest, ServiceVanishingReleasesEveryWaitingCallerAtOnce) {
  Gate all_sent;
  auto client = start([&, all_sent](Peer& peer) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(peer.receive());
    all_sent.wait();
    peer.drop();
  });
  std::vector<ReplyReceiver> waiting;
  for (int i = 0; i < 3; ++i) {
    auto r = client.connection().request(dealloc("x"));
    ASSERT_TRUE(r.ok());
    waiting.push_back(std::move(r).value());
  }
  auto stream = client.connection().stream_request(dealloc("s"));
  ASSERT_TRUE(stream.ok());
  all_sent.open();
  for (auto& rx : waiting) {
    auto outcome = reply_of(std::move(rx));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().display(), "WebSocketReceiveError: channel closed");
  }
  auto end = stream->wait();
  auto item = wait_for(end);
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->has_value());
  const std::string line =
      "read task ended with error `WebSocketError(Protocol(\"Connection reset without closing handshake\"))`";
  ASSERT_TRUE(log_->wait_for(line));
  EXPECT_EQ(errors(), std::vector<std::string>{line});
  EXPECT_EQ(log_->count("Closing connection"), 0u);
  EXPECT_TRUE(refused_request(client));
}

TEST_F(EndingTest, OversizedMessageEndsTheReader) {
  auto client = start([](Peer& peer) {
    EXPECT_TRUE(peer.receive());
    // A binary frame header announcing 200 MiB: refused before any payload arrives.
    std::string header = {'\x82', '\x7f'};
    const std::uint64_t size = 200ull << 20;
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xFF));
    peer.write_raw(header);
    EXPECT_FALSE(peer.receive_raw());
  });
  auto waiting = client.connection().request(dealloc("a"));
  ASSERT_TRUE(waiting.ok());
  auto outcome = reply_of(std::move(waiting).value());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().display(), "WebSocketReceiveError: channel closed");
  auto errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].rfind("read task ended with error `WebSocketError(Capacity(", 0), 0u) << errs[0];
}

TEST_F(ConnectionTest, ReleasingAFreshConnectionStopsBothTasks) {
  FakeService service([](Peer& peer) { EXPECT_FALSE(peer.receive_raw()); });
  ConnectionBuilder builder(service.address() + "/x", protocol::WireFormat::Binary);
  auto opened = open(std::move(builder).build().value());
  ASSERT_TRUE(opened.ok());
  auto [connection, events] = std::move(opened).value();
  { auto only_owner = std::move(connection); }
  // The event channel is still held; the connection ends all the same.
  EXPECT_TRUE(service.wait_done());
  EXPECT_TRUE(log_->messages(log::Level::Error, kLogTarget).empty());
}

}  // namespace
}  // namespace solvane::connection::test
