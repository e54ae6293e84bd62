// An open session: request identifiers, reply routing in and out of order, streams,
// typed calls, replies nobody waits for, and the service breaking the protocol.
#include "connection/tasks.hpp"
#include "protocol/image.hpp"
#include "support.hpp"

namespace solvane::connection::test {
namespace {

// SessionTest adds nothing to SessionFixture; it only gives these tests their own name.
class SessionTest : public SessionFixture {};

TEST_F(SessionTest, IdentifiersFollowQueueOrderAndEventsTakeNone) {
  std::vector<std::string> seen;
  auto client = start([&](Peer& peer) {
    for (int i = 0; i < 3; ++i) {
      auto m = peer.receive();
      ASSERT_TRUE(m);
      // request_id yields the id and whether it belongs to a stream; messages without an id are
      // events.
      if (auto id = request_id(*m))
        seen.push_back((id->second ? "stream " : "request ") + std::to_string(id->first));
      else
        seen.push_back("event");
    }
  });
  // Calls go request, event, stream, so the expected ids are 0 for the request, none for the event
  // and 1 for the stream.
  auto r = client.connection().request(dealloc("a"));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(client.send_event(protocol::CSE{protocol::CSE::JobRequest{{1}}}).ok());
  auto s = client.connection().stream_request(dealloc("b"));
  ASSERT_TRUE(s.ok());
  // Waiting for the service to finish makes sure its writes to `seen` are complete before they are
  // compared.
  ASSERT_TRUE(service_->wait_done());
  // The JobRequest of the handshake took no identifier either.
  EXPECT_EQ(seen, (std::vector<std::string>{"request 0", "event", "stream 1"}));
}

TEST_F(SessionTest, ABurstOfQueuedRequestsGoesOutInOrderOneMessageEach) {
  // Queued faster than they can be written: the writer takes them straight from the queue.
  constexpr int kBurst = 500;
  // Each entry pairs the id the service saw with the model tag, so both order and content can be
  // checked.
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  auto client = start([&](Peer& peer) {
    for (int i = 0; i < kBurst; ++i) {
      auto m = peer.receive();
      ASSERT_TRUE(m);
      auto& body = std::get<protocol::ClientMessage::Request>(m->value).value;
      seen.emplace_back(body.id, std::get<protocol::Request::DeallocModel>(body.body.value).value.model_tag);
    }
  });
  std::vector<ReplyReceiver> pending;
  for (int i = 0; i < kBurst; ++i) {
    // Tag i is sent by the i-th call, so a correct writer gives it id i.
    auto r = client.connection().request(dealloc(std::to_string(i)));
    ASSERT_TRUE(r.ok());
    pending.push_back(std::move(r).value());
  }
  ASSERT_TRUE(service_->wait_done());
  ASSERT_EQ(seen.size(), std::size_t{kBurst});
  // Entry i must be (i, "i"), which shows that ids follow queue order and that the 500 requests
  // arrived as 500 separate messages.
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(seen[i], std::make_pair(std::uint64_t(i), std::to_string(i)));
}

TEST_F(SessionTest, RepliesReachTheirCallersInAnyOrderAndFormat) {
  auto client = start([](Peer& peer) {
    // The service collects all three requests before answering, so it can reply out of order.
    std::vector<std::pair<std::uint64_t, std::string>> requests;
    for (int i = 0; i < 3; ++i) {
      auto m = peer.receive();
      ASSERT_TRUE(m);
      auto& body = std::get<protocol::ClientMessage::Request>(m->value).value;
      requests.emplace_back(body.id, std::get<protocol::Request::DeallocModel>(body.body.value).value.model_tag);
    }
    // Last first, the middle one as a JSON text message.
    peer.send(reply(requests[2].first, string_response("for " + requests[2].second)));
    peer.send(reply(requests[0].first, string_response("for " + requests[0].second)));
    peer.send_json(reply(requests[1].first, string_response("for " + requests[1].second)));
    (void)peer.receive_raw();
  });
  std::vector<ReplyReceiver> waiting;
  for (const char* tag : {"a", "b", "c"}) {
    auto r = client.connection().request(dealloc(tag));
    ASSERT_TRUE(r.ok());
    waiting.push_back(std::move(r).value());
  }
  // The receivers are awaited in the order 1, 2, 0, while replies arrive as 2, 0, 1. Each caller
  // still gets its own reply, so routing goes by id and not by arrival or encoding.
  EXPECT_EQ(text_of(reply_of(std::move(waiting[1]))), "for b");
  EXPECT_EQ(text_of(reply_of(std::move(waiting[2]))), "for c");
  EXPECT_EQ(text_of(reply_of(std::move(waiting[0]))), "for a");
}

TEST_F(SessionTest, ManyConcurrentCallersFromManyThreads) {
  // 4 threads of 50 calls give 200 requests, and the service answers each one immediately with its
  // own tag.
  constexpr int kThreads = 4, kCalls = 50;
  auto client = start([](Peer& peer) {
    for (int i = 0; i < kThreads * kCalls; ++i) {
      auto m = peer.receive();
      ASSERT_TRUE(m);
      auto& body = std::get<protocol::ClientMessage::Request>(m->value).value;
      peer.send(reply(body.id, string_response(std::get<protocol::Request::DeallocModel>(body.body.value).value.model_tag)));
    }
    (void)peer.receive_raw();
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes; the rest is captured by reference
    // and outlives the threads, which are joined below.
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string tag = std::to_string(t) + "/" + std::to_string(i);
        auto rx = client.connection().request(dealloc(tag));
        ASSERT_TRUE(rx.ok());
        // Each thread checks that it gets back exactly the tag it sent, so no reply reaches the
        // wrong caller under concurrency.
        EXPECT_EQ(text_of(reply_of(std::move(rx).value())), tag);
      }
    });
  }
  for (auto& c : callers) c.join();
}

TEST_F(SessionTest, TypedCalls) {
  auto client = start([](Peer& peer) {
    // Answers the next request with the reply that `make` builds for its id, so each call below
    // gets one scripted reply in turn.
    auto answer = [&](auto make) {
      auto m = peer.receive();
      ASSERT_TRUE(m);
      peer.send(make(std::get<protocol::ClientMessage::Request>(m->value).value.id));
    };
    answer([](std::uint64_t id) { return reply(id, {protocol::Response::ModelInfoResponse{{true}}}); });
    answer([](std::uint64_t id) { return error_reply(id, "no such model"); });
    answer([](std::uint64_t id) { return reply(id, string_response("ok")); });
    answer([](std::uint64_t id) { return reply(id, {protocol::Response::FloatArray{{0.5f, 2.0f}}}); });
    (void)peer.receive_raw();
  });
  // A typed call answered with ModelInfoResponse{true} yields an ok result holding true.
  auto info = client.request(protocol::GetModelInfoRequest{"m"});
  auto scalar = wait_for(info);
  ASSERT_TRUE(scalar && scalar->ok());
  EXPECT_TRUE(scalar->value());

  protocol::Forward forward;
  forward.model_tag = "m";
  forward.tokens = {1, 2};
  // An error reply becomes a QuillmarError that carries the service's text unchanged.
  auto failed = client.request(forward);
  auto quillmar = wait_for(failed);
  ASSERT_TRUE(quillmar && !quillmar->ok());
  EXPECT_EQ(quillmar->error().display(), "QuillmarError: no such model");

  // The same Forward gets a StringResponse this time. The client reports a ClientError that quotes
  // the request's debug text and the reply it got.
  auto wrong = client.request(forward);
  auto mismatch = wait_for(wrong);
  ASSERT_TRUE(mismatch && !mismatch->ok());
  ASSERT_TRUE(std::holds_alternative<RequestError::ClientError>(mismatch->error().value));
  const std::string text = std::get<RequestError::ClientError>(mismatch->error().value).text;
  EXPECT_EQ(text, "did not receive the expected response type " + protocol::debug_string(forward) +
                      " Ok(StringResponse(\"ok\"))");

  // A wrong kind leaves the connection untouched.
  auto good = client.request(forward);
  auto floats = wait_for(good);
  ASSERT_TRUE(floats && floats->ok());
  EXPECT_EQ(floats->value(), (std::vector<float>{0.5f, 2.0f}));
}

TEST_F(SessionTest, StreamsDeliverItemsInOrderUntilFinish) {
  auto client = start([](Peer& peer) {
    auto stream = peer.receive();
    // The stream request is sent first, so it is received first.
    auto plain = peer.receive();
    ASSERT_TRUE(stream && plain);
    auto sid = std::get<protocol::ClientMessage::StreamRequest>(stream->value).value.id;
    auto pid = std::get<protocol::ClientMessage::Request>(plain->value).value.id;
    peer.send(stream_item(sid, {protocol::ResponseResult::Ok{{protocol::Response::Progress{{1, 3}}}}}));
    // The plain reply is interleaved between stream items, and one item comes as JSON, so routing
    // has to hold across both formats.
    peer.send(reply(pid, string_response("plain")));
    peer.send_json(stream_item(sid, {protocol::ResponseResult::Err{"worker 2 restarted"}}));
    peer.send(stream_item(sid, {protocol::ResponseResult::Ok{string_response("done")}}));
    peer.send(stream_finish(sid));
    (void)peer.receive_raw();
  });
  auto stream = client.connection().stream_request(dealloc("s"));
  auto plain = client.connection().request(dealloc("p"));
  ASSERT_TRUE(stream.ok() && plain.ok());
  // The plain reply is delivered while stream items are still pending, so a stream does not hold
  // up other replies.
  EXPECT_EQ(text_of(reply_of(std::move(plain).value())), "plain");
  std::vector<std::string> items;
  for (;;) {
    auto next = stream->wait();
    // An empty outer value fails the test, while an empty inner value marks the stream's finish.
    auto item = wait_for(next);
    ASSERT_TRUE(item);
    if (!*item) break;
    auto& r = **item;
    // Err items are delivered as items and do not end the stream; only the finish does.
    if (auto* e = std::get_if<protocol::ResponseResult::Err>(&r.value)) {
      items.push_back("error " + e->value);
    } else {
      items.push_back(protocol::debug_string(std::get<protocol::ResponseResult::Ok>(r.value).value));
    }
  }
  EXPECT_EQ(items, (std::vector<std::string>{"Progress(ProgressResponse { current: 1, total: 3, unit: Elements })",
                                             "error worker 2 restarted", "StringResponse(\"done\")"}));
}

TEST_F(SessionTest, RepliesNobodyWaitsForAreDroppedWithATraceLine) {
  Gate sent;
  // The lambda gets a copy of `sent`, and opening the test's copy below releases the service's
  // wait, so copies of a Gate share one state.
  auto client = start([&, sent](Peer& peer) {
    auto dropped = peer.receive();
    auto stream = peer.receive();
    ASSERT_TRUE(dropped && stream);
    sent.wait();
    auto sid = std::get<protocol::ClientMessage::StreamRequest>(stream->value).value.id;
    // Id 0 belongs to the dropped request, and the dropped stream took id 1.
    peer.send(reply(0, string_response("late")));
    peer.send(stream_item(sid, {protocol::ResponseResult::Err{"x"}}));
    peer.send(stream_item(sid, {protocol::ResponseResult::Err{"y"}}));
    peer.send(stream_finish(sid));
    auto next = peer.receive();
    ASSERT_TRUE(next);
    peer.send(reply(std::get<protocol::ClientMessage::Request>(next->value).value.id, string_response("fine")));
    (void)peer.receive_raw();
  });
  { auto gone = client.connection().request(dealloc("a")); }
  { auto gone = client.connection().stream_request(dealloc("s")); }
  // Opened only after both receivers have gone out of scope, so the replies that follow find
  // nobody waiting.
  sent.open();
  auto later = client.connection().request(dealloc("b"));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(text_of(reply_of(std::move(later).value())), "fine");
  // One trace line for the reply to id 0, and two for id 1's two items. The stream's finish adds
  // no line.
  EXPECT_EQ(log_->count("Unable to send back response to the caller for id=0. Channel dropped"), 1u);
  EXPECT_EQ(log_->count("Unable to send back response to the caller for id=1. Channel dropped"), 2u);
}

TEST_F(SessionTest, ServiceEventsAfterTheHandshakeAreDiscarded) {
  auto client = start([](Peer& peer) {
    // A service event and an unparsable text frame arrive after the handshake. The request below
    // must still be answered, and neither one may show up in the log.
    peer.send({protocol::ServerMessage::Event{{protocol::SSE::Log{"after the handshake"}}}});
    peer.send_text("raw after the handshake");
    auto m = peer.receive();
    ASSERT_TRUE(m);
    peer.send(reply(std::get<protocol::ClientMessage::Request>(m->value).value.id, string_response("ok")));
    (void)peer.receive_raw();
  });
  auto r = client.connection().request(dealloc("a"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(text_of(reply_of(std::move(r).value())), "ok");
  EXPECT_EQ(log_->count("after the handshake"), 0u);
}

TEST_F(SessionTest, UnencodableRequestFailsAloneBeforeItIsQueued) {
  auto client = start([](Peer& peer) {
    auto m = peer.receive();
    ASSERT_TRUE(m);
    peer.send(reply(std::get<protocol::ClientMessage::Request>(m->value).value.id, string_response("ok")));
    (void)peer.receive_raw();
  });
  // A 2×2 Gray8 image, which, per the comment further down, QOI cannot carry.
  protocol::EmbedImageRequest embed{std::nullopt, "m",
                                    protocol::SharedImage(protocol::Image::blank(2, 2, protocol::PixelLayout::Gray8))};
  auto bad = client.connection().request(protocol::Request{protocol::Request::EmbedImageRequest{embed}});
  // The failure is returned by the call itself; nothing was queued, so the service's single
  // receive gets the next request.
  ASSERT_FALSE(bad.ok());
  ASSERT_TRUE(std::holds_alternative<RequestError::ClientError>(bad.error().value));
  // rfind with position 0 checks for a prefix: only the start of the text is fixed.
  EXPECT_EQ(bad.error().display().rfind("ClientError: \"BinaryFormatError: ", 0), 0u) << bad.error().display();
  auto good = client.connection().request(dealloc("a"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(text_of(reply_of(std::move(good).value())), "ok");
}

// A Forward large enough that the writer encodes it, not its caller.
protocol::Forward large_forward(std::string tag) {
  protocol::Forward forward;
  forward.model_tag = std::move(tag);
  // 300,000 tokens with values that differ from one another, so a reordered or truncated payload
  // would fail the comparison. i * 7919 is computed in size_t and truncated to 32 bits.
  forward.tokens.resize(300'000);
  for (std::size_t i = 0; i < forward.tokens.size(); ++i) forward.tokens[i] = static_cast<std::uint32_t>(i * 7919);
  return forward;
}

TEST_F(SessionTest, LargeRequestsAreEncodedByTheWriterInQueueOrder) {
  const protocol::Forward big = large_forward("big");
  // The pair of checks shows that the large request is above the writer's encoding threshold and
  // the small one below it.
  ASSERT_TRUE(encoded_by_writer(protocol::Request{protocol::Request::Forward{big}}));
  ASSERT_FALSE(encoded_by_writer(dealloc("a")));
  std::vector<std::pair<std::uint64_t, protocol::Request>> seen;
  auto client = start([&](Peer& peer) {
    for (int i = 0; i < 3; ++i) {
      auto m = peer.receive();
      ASSERT_TRUE(m);
      auto& body = std::get<protocol::ClientMessage::Request>(m->value).value;
      seen.emplace_back(body.id, body.body);
      peer.send(reply(body.id, string_response("for " + std::to_string(body.id))));
    }
    (void)peer.receive_raw();
  });
  auto a = client.connection().request(dealloc("a"));
  // Handed over as a shared pointer to a const request, the form these tests use when the writer
  // does the encoding.
  auto large = client.connection().request(
      std::make_shared<const protocol::Request>(protocol::Request{protocol::Request::Forward{big}}));
  auto b = client.connection().request(dealloc("b"));
  ASSERT_TRUE(a.ok() && large.ok() && b.ok());
  // Ids 1 and 2 follow call order, even though the writer encoded the large request after it was
  // queued.
  EXPECT_EQ(text_of(reply_of(std::move(large).value())), "for 1");
  EXPECT_EQ(text_of(reply_of(std::move(b).value())), "for 2");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 0u);
  EXPECT_EQ(std::get<protocol::Request::Forward>(seen[1].second.value).value.tokens, big.tokens);
  EXPECT_EQ(std::get<protocol::Request::DeallocModel>(seen[2].second.value).value.model_tag, "b");
}

TEST_F(SessionTest, ARequestWithLargeImagesIsEncodedByTheWriter) {
  // 320×320 RGB8 is 307,200 pixel bytes, filled with varying values so the comparison below checks
  // real content.
  protocol::Image image = protocol::Image::blank(320, 320, protocol::PixelLayout::Rgb8);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 31 / 7);
  const protocol::SharedImage shared(std::move(image));
  protocol::Request request{protocol::Request::EmbedImageRequest{{std::nullopt, "m", shared}}};
  ASSERT_TRUE(encoded_by_writer(request));
  std::optional<protocol::SharedImage> seen;
  auto client = start([&](Peer& peer) {
    auto m = peer.receive();
    ASSERT_TRUE(m);
    auto& body = std::get<protocol::ClientMessage::Request>(m->value).value;
    seen = std::get<protocol::Request::EmbedImageRequest>(body.body.value).value.image;
    peer.send(reply(body.id, string_response("ok")));
    (void)peer.receive_raw();
  });
  auto sent = client.connection().request(std::make_shared<const protocol::Request>(std::move(request)));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(text_of(reply_of(std::move(sent).value())), "ok");
  ASSERT_TRUE(seen);
  // The image the service decoded must equal the one that was sent.
  EXPECT_TRUE(*seen == shared);
}

TEST_F(SessionTest, LargeUnencodableRequestFailsAloneAtItsCall) {
  auto client = start([](Peer& peer) {
    auto m = peer.receive();
    ASSERT_TRUE(m);
    peer.send(reply(std::get<protocol::ClientMessage::Request>(m->value).value.id, string_response("ok")));
    (void)peer.receive_raw();
  });
  // A model tag long enough to make the request large, and an image QOI cannot carry.
  protocol::EmbedImageRequest embed{std::nullopt, std::string(400'000, 'm'),
                                    protocol::SharedImage(protocol::Image::blank(2, 2, protocol::PixelLayout::Gray8))};
  protocol::Request request{protocol::Request::EmbedImageRequest{embed}};
  ASSERT_TRUE(encoded_by_writer(request));
  // The small request with the same image fails at its call. The large one, encoded by the writer,
  // must fail at its own call with the same error text.
  auto small = client.connection().request(protocol::Request{protocol::Request::EmbedImageRequest{
      {std::nullopt, "m", protocol::SharedImage(protocol::Image::blank(2, 2, protocol::PixelLayout::Gray8))}}});
  auto bad = client.connection().request(std::make_shared<const protocol::Request>(std::move(request)));
  ASSERT_FALSE(small.ok());
  ASSERT_FALSE(bad.ok());
  ASSERT_TRUE(std::holds_alternative<RequestError::ClientError>(bad.error().value));
  EXPECT_EQ(bad.error().display(), small.error().display());
  // The connection stays usable, and the service's single receive gets this request.
  auto good = client.connection().request(dealloc("a"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(text_of(reply_of(std::move(good).value())), "ok");
}

TEST_F(SessionTest, ALargeCallOfTheWrongReplyKindQuotesItsRequest) {
  auto client = start([](Peer& peer) {
    auto m = peer.receive();
    ASSERT_TRUE(m);
    peer.send(reply(std::get<protocol::ClientMessage::Request>(m->value).value.id, string_response("ok")));
    (void)peer.receive_raw();
  });
  protocol::Forward forward = large_forward("m");
  // Cutting to 60,000 tokens keeps the request above the writer threshold while keeping the quoted
  // text a manageable size.
  forward.tokens.resize(60'000);  // still large, and a debug text of a bearable length
  const std::string quoted = protocol::debug_string(forward);
  auto wrong = client.request(std::move(forward));
  auto mismatch = wait_for(wrong);
  ASSERT_TRUE(mismatch && !mismatch->ok());
  EXPECT_EQ(std::get<RequestError::ClientError>(mismatch->error().value).text,
            "did not receive the expected response type " + quoted + " Ok(StringResponse(\"ok\"))");
}

// act receives the ids of the waiting request and of the stream. error_debug is the debug text
// expected in the read task's error line.
struct Violation {
  const char* name;
  std::function<void(Peer&, std::uint64_t request, std::uint64_t stream)> act;
  std::string error_debug;
};

TEST_F(SessionTest, ProtocolViolationsEndTheConnection) {
  const Violation cases[] = {
      {"second reply for an answered id",
       [](Peer& p, std::uint64_t r, std::uint64_t) {
         // The first reply answers id 0; the second finds no receiver left and triggers the
         // violation.
         p.send(reply(r, string_response("1")));
         p.send(reply(r, string_response("2")));
       },
       "CriticalMissingResponseReceiver(0)"},
      {"reply to an unknown id", [](Peer& p, std::uint64_t, std::uint64_t) { p.send(reply(77, string_response("?"))); },
       "CriticalMissingResponseReceiver(77)"},
      {"reply to a stream id", [](Peer& p, std::uint64_t, std::uint64_t s) { p.send(reply(s, string_response("?"))); },
       "CriticalMissingResponseReceiver(1)"},
      {"stream item for a request id",
       [](Peer& p, std::uint64_t r, std::uint64_t) {
         p.send(stream_item(r, {protocol::ResponseResult::Err{"?"}}));
       },
       "CriticalMissingResponseReceiver(0)"},
      {"finish for an unknown id", [](Peer& p, std::uint64_t, std::uint64_t) { p.send(stream_finish(9)); },
       "CriticalMissingResponseReceiver(9)"},
      {"undecodable binary message", [](Peer& p, std::uint64_t, std::uint64_t) { p.send_binary({0x04}); },
       "SerializationDeserializationError(" + protocol::CodecError(codec::BinaryError::InvalidValue).debug() + ")"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh capture, so its error count covers only that case.
    log_ = std::make_shared<LogCapture>();
    log::set_sink(log_);
    auto client = start([&](Peer& peer) {
      auto request = peer.receive();
      auto stream = peer.receive();
      ASSERT_TRUE(request && stream);
      c.act(peer, request_id(*request)->first, request_id(*stream)->first);
      (void)peer.receive_raw();
    });
    auto waiting = client.connection().request(dealloc("r"));
    auto stream = client.connection().stream_request(dealloc("s"));
    ASSERT_TRUE(waiting.ok() && stream.ok()) << c.name;
    auto outcome = reply_of(std::move(waiting).value());
    // In this case the first reply reached the caller before the violation, so its outcome is not
    // checked.
    if (std::string(c.name) != "second reply for an answered id") {
      ASSERT_FALSE(outcome.ok()) << c.name;
      // Every other violation closes the connection while the request is still waiting, and the
      // caller sees the closed channel.
      EXPECT_EQ(outcome.error().display(), "WebSocketReceiveError: channel closed") << c.name;
    }
    auto end = stream->wait();
    auto item = wait_for(end);
    ASSERT_TRUE(item) << c.name;
    // The stream had no items, so the first thing it delivers is its end.
    EXPECT_FALSE(item->has_value()) << c.name << ": the stream ends without items";
    const std::string line = "read task ended with error `" + c.error_debug + "`";
    EXPECT_TRUE(log_->wait_for(line)) << c.name;
    // Exactly one error line under kLogTarget, naming this case's violation.
    EXPECT_EQ(log_->messages(log::Level::Error, kLogTarget), std::vector<std::string>{line}) << c.name;
    // Drops this case's service before the next case starts its own.
    service_.reset();
  }
}

}  // namespace
}  // namespace solvane::connection::test
