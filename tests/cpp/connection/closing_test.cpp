// How a connection ends: the client closes it or lets it go, the service closes or
// vanishes, pings and close frames, oversized messages; and what callers see afterwards.
#include <cstdio>

#include "connection/tasks.hpp"
#include "support.hpp"

namespace solvane::connection::test {
namespace {

class EndingTest : public SessionFixture {
 protected:
  std::vector<std::string> errors() { return log_->messages(log::Level::Error, kLogTarget); }

  // The process's exit stops the session's runtime for good: the connection's tasks never run
  // again and their frames are never freed. The callers waiting for a reply or a stream fail at
  // once all the same, and later calls are refused at once, as after a close. Runs in a child
  // process (the stop is for the whole process), which exits 0 when all of that holds and says
  // otherwise what did not.
  [[noreturn]] static void check_calls_on_a_runtime_stopped_for_the_exit(const ProtocolClient& client,
                                                                         const Gate& received) {
    std::string failed;
    auto check = [&failed](bool holds, const std::string& what) {
      if (!holds) failed += what + "; ";
    };
    auto waiting = client.connection().request(dealloc("a"));
    auto stream = client.connection().stream_request(dealloc("s"));
    check(waiting.ok() && stream.ok() && received.wait(), "the calls did not reach the service");
    runtime::stop_all_for_exit(10s, 10s);
    // Released by the time the stop returns: nothing is left to run that could release them.
    if (waiting.ok()) {
      auto reply = await_reply(std::move(waiting).value());
      const bool released = reply.poll(runtime::Waker());
      ReplyOutcome outcome = released ? reply.take() : ReplyOutcome(Err{RequestError::client("still waiting")});
      check(!outcome.ok() && outcome.error().display() == "WebSocketReceiveError: channel closed",
            "the waiting call got " + text_of(outcome));
    }
    if (stream.ok()) {
      auto end = stream->poll_recv(runtime::Waker());
      check(end && !end->has_value(), "the stream did not end");
    }
    auto later = client.connection().request(dealloc("late"));
    check(!later.ok() && later.error().display() == "WebSocketDisconnectionError: channel closed",
          "a later request was not refused");
    check(!client.send_event(protocol::CSE{protocol::CSE::JobRequest{{1}}}).ok(), "a later event was not refused");
    if (!failed.empty()) std::fprintf(stderr, "%s\n", failed.c_str());
    std::_Exit(failed.empty() ? 0 : 1);
  }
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
  // The supervisor logs after it has stopped the tasks, so possibly after the above.
  EXPECT_TRUE(log_->wait_for("Closing connection"));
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
    bool answered = false;
    auto client = start([&](Peer& peer) { answered = peer.close(c.code, c.reason); });
    ASSERT_TRUE(log_->wait_for(c.line)) << c.line;
    auto later = refused_request(client);
    ASSERT_TRUE(later);
    EXPECT_TRUE(std::holds_alternative<RequestError::WebSocketDisconnectionError>(later->value));
    client.close();  // after the service's close: changes nothing, logs nothing
    EXPECT_TRUE(service_->wait_done());
    EXPECT_TRUE(answered) << "our close frame answers the service's";
    EXPECT_EQ(log_->count("Closing connection"), 0u);
    EXPECT_TRUE(errors().empty());
  }
}

// A service that breaks the websocket protocol, or starts the closing handshake, and then
// neither answers our close frame nor ends the TCP stream: the calls still end at once.
struct SilentEnd {
  const char* name;
  std::string bytes;  // written raw onto the TCP stream
  std::string line;   // the one line the end is logged with
  log::Level level = log::Level::Error;
};

std::string read_error_line(const boost::system::error_code& ec) {
  return "read task ended with error `" + SocketError(ws_error(ec)).debug() + "`";
}
std::string read_error_line(websocket::error e) { return read_error_line(make_error_code(e)); }

std::string frame_header_announcing(std::uint64_t size) {
  std::string header = {'\x82', '\x7f'};
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xFF));
  return header;
}

TEST_F(EndingTest, EveryEndFailsWaitingCallsAtOnceWhileTheServiceStaysSilent) {
  using E = websocket::error;
  const SilentEnd cases[] = {
      {"close frame", std::string("\x88\x02\x03\xe8", 4),
       "close received with code 1000 and reason ``. Dropping connection", log::Level::Info},
      {"reserved opcode", std::string("\x83\x00", 2), read_error_line(E::bad_opcode)},
      {"reserved bits", std::string("\xf2\x01\x00", 3), read_error_line(E::bad_reserved_bits)},
      {"masked frame", std::string("\x82\x81\x01\x02\x03\x04\x05", 7), read_error_line(E::bad_masked_frame)},
      {"control frame over 125 bytes", std::string("\x89\x7e\x00\x80", 4) + std::string(128, 'p'),
       read_error_line(E::bad_control_size)},
      {"fragmented control frame", std::string("\x09\x00", 2), read_error_line(E::bad_control_fragment)},
      {"continuation without a start", std::string("\x80\x01\x00", 3), read_error_line(E::bad_continuation)},
      {"text that is not UTF-8", std::string("\x81\x02\xff\xfe", 4), read_error_line(E::bad_frame_payload)},
      {"close frame of one byte", std::string("\x88\x01\x03", 3), read_error_line(E::bad_close_size)},
      {"close code that may not be sent", std::string("\x88\x02\x03\xed", 4), read_error_line(E::bad_close_code)},
      {"close reason that is not UTF-8", std::string("\x88\x03\x03\xe8\xff", 5),
       read_error_line(E::bad_close_payload)},
      {"message over 128 MiB", frame_header_announcing(200ull << 20), read_error_line(E::message_too_big)},
  };
  for (const auto& c : cases) {
    log_ = std::make_shared<LogCapture>();
    log::set_sink(log_);
    Gate received, finished;
    auto client = start([&, received, finished](Peer& peer) {
      EXPECT_TRUE(peer.receive());
      received.open();
      peer.write_raw(c.bytes);
      finished.wait();  // reads nothing more and keeps the TCP stream open
    });
    auto waiting = client.connection().request(dealloc("a"));
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(received.wait());
    const auto started = std::chrono::steady_clock::now();
    auto outcome = reply_of(std::move(waiting).value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << c.name;
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().display(), "WebSocketReceiveError: channel closed") << c.name;
    auto later = refused_request(client);
    ASSERT_TRUE(later) << c.name;
    EXPECT_EQ(later->display(), "WebSocketDisconnectionError: channel closed") << c.name;
    ASSERT_TRUE(log_->wait_for(c.line)) << c.name;
    EXPECT_EQ(log_->count(c.line), 1u) << c.name;
    const bool error = c.level == log::Level::Error;
    EXPECT_EQ(errors(), error ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(log_->count("Closing connection"), 0u) << c.name;
    finished.open();
    service_.reset();
  }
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
  // The end of the TCP stream without a close frame is a normal end, logged by nobody; a
  // reset is a network error, logged once by the supervisor.
  struct Case {
    const char* name;
    bool reset;
  } cases[] = {{"end of stream", false}, {"reset", true}};
  for (const auto& c : cases) {
    log_ = std::make_shared<LogCapture>();
    log::set_sink(log_);
    Gate all_sent;
    auto client = start([&, all_sent](Peer& peer) {
      // All four messages (three requests and the stream request) are read before the end, so
      // the writer is idle by then and the reader alone meets the end of the connection.
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(peer.receive());
      all_sent.wait();
      if (c.reset)
        peer.reset();
      else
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
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error().display(), "WebSocketReceiveError: channel closed") << c.name;
    }
    auto end = stream->wait();
    auto item = wait_for(end);
    ASSERT_TRUE(item) << c.name;
    EXPECT_FALSE(item->has_value()) << c.name;
    EXPECT_TRUE(refused_request(client)) << c.name;
    EXPECT_TRUE(service_->wait_done());
    if (c.reset) {
      const std::string line = read_error_line(make_error_code(boost::asio::error::connection_reset));
      ASSERT_TRUE(log_->wait_for(line)) << c.name;
      EXPECT_EQ(errors(), std::vector<std::string>{line});
    } else {
      std::this_thread::sleep_for(50ms);  // the supervisor would have logged by now
      EXPECT_EQ(errors(), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(log_->count("Closing connection"), 0u) << c.name;
    service_.reset();
  }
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
  // The callers are released as the supervisor stops the tasks, before it logs why.
  ASSERT_TRUE(log_->wait_for_prefix("read task ended with error `WebSocketError(Capacity("));
  auto errs = errors();
  EXPECT_EQ(errs.size(), 1u);
}

TEST_F(EndingTest, ARuntimeStoppedForTheExitReleasesTheCallersOfItsConnections) {
  // The child runs the test again from its start in a fresh process: forked as it is, it would
  // inherit the fixture's threads' locks (the sanitizers' allocators refuse, or stand still).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime_ = std::move(runtime::Runtime::create()).value();  // the child's own
        Gate received;
        auto client = start([received](Peer& peer) {
          EXPECT_TRUE(peer.receive());
          EXPECT_TRUE(peer.receive());
          received.open();
          (void)peer.receive_raw();  // never answers
        });
        check_calls_on_a_runtime_stopped_for_the_exit(client, received);
      },
      ::testing::ExitedWithCode(0), "");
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
