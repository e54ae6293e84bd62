// Connect and handshake: the resource request, the protocol hash in its three
// encodings, the service's log lines, the session identifier and every way it fails.
#include "support.hpp"

namespace solvane::connection::test {
namespace {

// The log target the client's info lines carry; only lines with this target are compared.
constexpr std::string_view kClient = "quillmar_shared::client";

protocol::ServerMessage log_event(std::string text) {
  return {protocol::ServerMessage::Event{{protocol::SSE::Log{std::move(text)}}}};
}
protocol::ServerMessage session_event(const codec::Uuid& id) {
  return {protocol::ServerMessage::Event{{protocol::SSE::SessionId{id}}}};
}
// A Raw envelope carries the hash as a message in the binary or JSON form.
protocol::ServerMessage raw_message(std::string text) { return {protocol::ServerMessage::Raw{std::move(text)}}; }

// The handshake is run three times, once for each way of sending the hash. Each run gets a fresh
// log capture, so the checks see that run's lines only.
TEST_F(ConnectionTest, HandshakeRequestsResourcesRelaysLogsAndGrantsTheSession) {
  enum class HashAs { BareText, BinaryRaw, JsonRaw };
  for (auto how : {HashAs::BareText, HashAs::BinaryRaw, HashAs::JsonRaw}) {
    log_ = std::make_shared<LogCapture>();
    log::set_sink(log_);
    std::optional<std::uint64_t> gpus;
    FakeService service([&](Peer& peer) {
      auto first = peer.receive();
      ASSERT_TRUE(first);
      auto& job = std::get<protocol::CSE::JobRequest>(std::get<protocol::ClientMessage::Event>(first->value).value.value);
      gpus = job.value.num_gpus;
      if (how == HashAs::BareText) peer.send_text(client_hash());
      if (how == HashAs::BinaryRaw) peer.send(raw_message(client_hash()));
      if (how == HashAs::JsonRaw) peer.send_json(raw_message(client_hash()));
      peer.send(log_event("warming up"));
      // Gives no log line, as the expected list shows.
      peer.send_text("not an envelope");  // raw texts after the hash are ignored
      // Log text is relayed verbatim, including the inner blanks and the newline.
      peer.send_json(log_event("  two  lines\nof log "));
      peer.send(session_event(test_session_id()));
      (void)peer.receive_raw();
    });
    ConnectOptions o = options_for(service);
    // Passed unchanged into the JobRequest's num_gpus.
    o.num_gpus = 128;
    auto client = connect(o);
    ASSERT_TRUE(client.ok()) << client.error().display();
    EXPECT_EQ(client->session_id(), test_session_id());
    EXPECT_EQ(gpus, 128u);
    // Exactly three info lines, in order: the two relayed logs and then the session line with the
    // formatted id.
    EXPECT_EQ(log_->messages(log::Level::Info, kClient),
              (std::vector<std::string>{"warming up", "  two  lines\nof log ",
                                        "Resource acquired: session id = 67e55044-10b1-426f-9247-bb680e5fe0c8"}));
  }
}

// Each script breaks the handshake in a different way; connect must fail with the exact display
// text, and wait_done checks that the script ended.
TEST_F(ConnectionTest, HandshakeFailures) {
  const std::string hash = client_hash();
  std::string upper = hash;
  // The hash is compared exactly: the upper-case copy and the one with a trailing blank both count
  // as a mismatch.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Expected when the first message after the JobRequest is an event instead of the hash.
  const std::string critical =
      "protocol error: the server should first send its version of the protocol. Something different was received";
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    std::string display;
  } cases[] = {
      {"hash in upper case", [&](Peer& p) { (void)p.receive(); p.send_text(upper); },
       "Cannot establish connection: mismatch between the solvane client protocol (hash=" + hash +
           ") and the solvne server (hash=" + upper + "). The user might want to update its solvane client. "},
      {"hash with a trailing blank", [&](Peer& p) { (void)p.receive(); p.send_text(hash + " "); },
       "Cannot establish connection: mismatch between the solvane client protocol (hash=" + hash +
           ") and the solvne server (hash=" + hash + " ). The user might want to update its solvane client. "},
      {"session id first", [](Peer& p) { (void)p.receive(); p.send(session_event(test_session_id())); }, critical},
      {"log first", [](Peer& p) { (void)p.receive(); p.send(log_event("hello")); }, critical},
      {"closed after the hash", [&](Peer& p) { (void)p.receive(); p.send_text(hash); p.close(1000, ""); },
       "Connection closed while waiting for resources"},
      {"dropped before the hash", [](Peer& p) { (void)p.receive(); p.drop(); },
       "Connection closed while waiting for resources"},
  };
  for (auto& c : cases) {
    FakeService service(c.script);
    auto client = connect(options_for(service));
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_EQ(client.error().display(), c.display) << c.name;
    EXPECT_TRUE(service.wait_done()) << c.name;
  }
}

TEST_F(ConnectionTest, InjectedHashIsWhatTheServiceMustSend) {
  FakeService service([](Peer& peer) {
    (void)peer.accept_session("0123456789abcdef0123456789abcdef01234567", {}, test_session_id());
    (void)peer.receive_raw();
  });
  ConnectOptions o = options_for(service);
  // The injected hash replaces the client's own, so a service sending this value gets past the
  // hash check.
  o.protocol_hash = [] { return std::string("0123456789abcdef0123456789abcdef01234567"); };
  auto client = connect(o);
  ASSERT_TRUE(client.ok()) << client.error().display();
}

TEST_F(ConnectionTest, FailedHandshakeReleasesTheConnection) {
  FakeService service([](Peer& p) {
    (void)p.receive();
    p.send_text("wrong");
    // The client's side goes away: the next read ends.
    EXPECT_FALSE(p.receive_raw());
  });
  auto client = connect(options_for(service));
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(service.wait_done());
}

TEST_F(ConnectionTest, AbandonedHandshakeEndsTheConnection) {
  FakeService service([](Peer& p) {
    (void)p.receive();
    p.send_text(client_hash());
    EXPECT_FALSE(p.receive_raw());  // the client goes away while the service keeps quiet
  });
  auto handle = runtime_->handle();
  auto o = options_for(service);
  auto task = runtime_->spawn([handle, o](runtime::AbortSignal abort) mutable {
    return ProtocolClient::connect(handle, abort, std::move(o));
  });
  ASSERT_TRUE(service.upgrade());
  // Waits for this log line to know the client is past the upgrade and waiting for the session
  // before the task is aborted.
  ASSERT_TRUE(log_->wait_for("Client connected to " + service.address() + "/api/v1/recipe"));
  task.abort();
  auto joined = wait_task(task);
  ASSERT_FALSE(joined.ok());
  // The abort surfaces as the task's error, and the service then sees the connection end.
  EXPECT_TRUE(joined.error().is_aborted());
  EXPECT_TRUE(service.wait_done());
}

}  // namespace
}  // namespace solvane::connection::test
