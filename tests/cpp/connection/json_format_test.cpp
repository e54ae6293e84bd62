// A connection in the JSON wire format: envelopes travel as JSON text inside binary
// messages both ways, and a binary message that is not UTF-8 JSON ends the connection.
#include "codec/json_writer.hpp"
#include "connection/tasks.hpp"
#include "support.hpp"

namespace solvane::connection::test {
namespace {

// Copies the characters one for one into a byte buffer, so JSON text can be sent as a binary
// message.
codec::Bytes bytes_of(std::string_view s) { return codec::Bytes(s.begin(), s.end()); }

TEST_F(ConnectionTest, JsonFormatSendsAndReadsJsonInBinaryMessages) {
  // Each case follows a good reply with one bad binary message, and the read task must log exactly
  // one error that starts with error_prefix.
  struct Case {
    const char* name;
    std::string bad_message;
    std::string error_prefix;
  } cases[] = {
      {"not UTF-8", "\xff\xfe", "read task ended with error `SerializationDeserializationError(Utf8Error("},
      {"not an envelope", "{\"Nope\":1}", "read task ended with error `SerializationDeserializationError(JsonFormatError("},
  };
  for (const auto& c : cases) {
    // A fresh capture each round, so the errors counted at the end come only from this round's
    // connection.
    log_ = std::make_shared<LogCapture>();
    log::set_sink(log_);
    std::vector<Received> received;
    std::optional<SeenUpgrade> seen;
    FakeService service([&](Peer& peer) {
      // Exactly two messages are read: the request and then the event, in the order the client
      // sends them.
      for (int i = 0; i < 2; ++i) {
        auto m = peer.receive_raw();
        ASSERT_TRUE(m);
        received.push_back(*m);
      }
      std::string reply_text;
      ASSERT_FALSE(codec::encode_json(reply(0, string_response("ok")), reply_text));
      peer.send_binary(bytes_of(reply_text));
      // Sent after the reply, so the reply to id 0 is delivered before the bad message ends the
      // read task.
      peer.send_binary(bytes_of(c.bad_message));
      // Nothing more comes from the client once the bad message has ended its connection.
      EXPECT_FALSE(peer.receive_raw());
    });
    ConnectionBuilder builder(service.address() + "/x", protocol::WireFormat::Json);
    auto opened = open(std::move(builder).build().value());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    auto& connection = opened.value().first;
    EXPECT_EQ(service.upgrade()->values("Sec-WebSocket-Protocol"), std::vector<std::string>{"application/json"});
    auto rx = connection.request(protocol::Request{protocol::Request::DeallocModel{{"m1"}}});
    ASSERT_TRUE(rx.ok());
    ASSERT_TRUE(connection.send_event(protocol::CSE{protocol::CSE::JobRequest{{3}}}).ok());
    auto wait = await_reply(std::move(rx).value());
    auto outcome = wait_for(wait);
    ASSERT_TRUE(outcome && outcome->ok()) << c.name;
    EXPECT_EQ(protocol::debug_string(outcome->value()), "StringResponse(\"ok\")");
    ASSERT_TRUE(service.wait_done()) << c.name;
    ASSERT_EQ(received.size(), 2u);
    // False means the message came as binary, not as a text message.
    EXPECT_FALSE(received[0].text);
    EXPECT_EQ(received[0].bytes, "{\"Request\":{\"id\":0,\"body\":{\"DeallocModel\":{\"model_tag\":\"m1\"}}}}");
    EXPECT_FALSE(received[1].text);
    EXPECT_EQ(received[1].bytes, "{\"Event\":{\"JobRequest\":{\"num_gpus\":3}}}");
    auto errors = log_->messages(log::Level::Error, kLogTarget);
    ASSERT_EQ(errors.size(), 1u) << c.name;
    // rfind at position 0 is a prefix test: it yields 0 only when the message begins with the
    // prefix.
    EXPECT_EQ(errors[0].rfind(c.error_prefix, 0), 0u) << errors[0];
  }
}

}  // namespace
}  // namespace solvane::connection::test
