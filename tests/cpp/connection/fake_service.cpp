/*
 * Runs a one-connection websocket service for tests: a background thread accepts a single TCP
 * connection on a loopback port chosen by the system, does a TLS server handshake when asked, and
 * reads the HTTP upgrade request. It then records the request for upgrade() and answers it as the
 * options say: an HTTP refusal, raw bytes, or a websocket accept. After an accept, the test's
 * script runs against a PeerImpl that wraps the Beast stream in blocking calls. done_ under m_
 * with cv_ wakes both upgrade() and wait_done(). The destructor sets stopping_, shuts down the
 * listening and session descriptors so that a blocked accept, read or write returns, and then
 * joins the thread.
 */
#include "fake_service.hpp"

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "codec/binary.hpp"
#include "codec/json_writer.hpp"
#include "schema/version_hash.hpp"

namespace solvane::connection::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bound on the waits in upgrade() and wait_done(); once it passes they return what they have, a
// possibly empty upgrade or false.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// Templated on the stream so that the plain and the TLS websocket share one peer; ws_ is owned by
// run_session and lives only while the script runs.
template <class Ws>
class PeerImpl final : public Peer {
 public:
  // Beast calls the control callback only while a read is under way, so pongs are seen only during
  // receive_raw, close or the reads of answer_while_pinging. Pings and close frames are ignored,
  // and while on_pong_ is set, pongs go to it instead of pongs_.
  PeerImpl(Ws& ws, asio::io_context& io, std::function<void()> reset) : ws_(ws), io_(io), reset_(std::move(reset)) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      if (on_pong_) {
        on_pong_(std::string_view(payload.data(), payload.size()));
        return;
      }
      std::lock_guard lk(m_);
      pongs_.emplace_back(payload);
    });
  }
  // Clears the callback, which captures this, so that a later read on the stream never calls into
  // a destroyed peer.
  ~PeerImpl() override { ws_.control_callback(); }

  // A close frame from the client ends the read with an error code, so it also gives nothing here.
  std::optional<Received> receive_raw() override {
    beast::flat_buffer buffer;
    error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return Received{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }
  void send_binary(const codec::Bytes& bytes) override {
    error_code ec;
    // Errors are dropped on purpose: after the connection has gone, a write does nothing, as Peer
    // promises.
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec);
  }
  void send_text(const std::string& text) override {
    error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }
  void ping(const std::string& payload) override {
    error_code ec;
    // ping_data holds at most 125 bytes, the websocket limit for a control frame payload.
    ws_.ping(websocket::ping_data(payload.c_str()), ec);
  }
  // Beast's close sends the frame and then reads until the peer's close frame, so the result tells
  // whether the client answered the close.
  bool close(std::uint16_t code, const std::string& reason) override {
    error_code ec;
    if (code == 0)
      ws_.close(websocket::close_reason(), ec);
    else
      ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
    return !ec;
  }
  void write_raw(const std::string& bytes) override {
    error_code ec;
    // Skips the websocket framing; over TLS, next_layer is the SSL stream, so the bytes are
    // encrypted but not framed.
    asio::write(ws_.next_layer(), asio::buffer(bytes), ec);
  }
  void drop() override {
    error_code ec;
    // Shuts down only the TCP socket, so neither a close frame nor a TLS close_notify is sent; the
    // socket is closed later by close_session.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  }
  void reset() override { reset_(); }
  std::vector<std::string> pongs() override {
    std::lock_guard lk(m_);
    return pongs_;
  }
  // The library allows one read and one write at a time, so the pings and the answers
  // take turns at writing: an answer goes out as soon as the ping under way is out. A few
  // pings stay unanswered at any time, so that the client always has pongs to send, but no
  // backlog of pings builds up in front of an answer.
  bool answer_while_pinging(std::size_t count, const Answer& answer) override {
    // Caps the pings that have no pong yet: with pinged 10 and ponged 2 the gap is 8, so no ping
    // goes out until a pong or an answer comes.
    constexpr std::uint64_t kPingsAhead = 8;
    beast::flat_buffer buffer;
    std::deque<codec::Bytes> answers;
    // Holds the answer under way outside the deque, because async_write only borrows the buffer
    // until its handler runs.
    codec::Bytes writing;
    std::size_t read = 0, answered = 0;
    std::uint64_t pinged = 0, ponged = 0;
    bool busy = false, failed = false;
    std::function<void()> write_next = [&] {
      // busy keeps at most one write in flight; answers are checked before the ping cap, so a full
      // set of unanswered pings never holds an answer back.
      if (busy || failed || answered == count) return;
      if (!answers.empty()) {
        busy = true;
        writing = std::move(answers.front());
        answers.pop_front();
        ws_.binary(true);
        ws_.async_write(asio::buffer(writing), [&](error_code ec, std::size_t) {
          busy = false;
          failed = failed || ec;
          // Only completed writes count, so the return value says whether every answer was really
          // sent.
          if (!ec) ++answered;
          write_next();
        });
        return;
      }
      if (pinged - ponged >= kPingsAhead) return;  // the next pong goes on
      busy = true;
      // Payloads are the decimal counts 1, 2, 3 and so on, so a pong's payload tells which ping it
      // answers.
      ws_.async_ping(websocket::ping_data(std::to_string(++pinged)), [&](error_code ec) {
        busy = false;
        failed = failed || ec;
        write_next();
      });
    };
    // The client may answer only the latest of several pings: a pong answers every ping up to it.
    on_pong_ = [&](std::string_view payload) {
      std::uint64_t n = 0;
      // Reads the payload as a decimal number: "12" gives 1*10+2 = 12.
      for (char c : payload) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // Taking the maximum keeps a repeated or older pong from lowering the count.
      ponged = std::max(ponged, n);
      write_next();
    };
    // io_.run returns once no reads or writes are pending: after the last answer, or after a
    // failure stops both loops. The lambdas capture locals by reference, which holds because run
    // completes before this method returns.
    std::function<void()> read_next = [&] {
      ws_.async_read(buffer, [&](error_code ec, std::size_t) {
        if (ec) {
          failed = true;
          return;
        }
        auto message = answer(Received{ws_.got_text(), beast::buffers_to_string(buffer.data())});
        // Empties the buffer before the next read reuses it.
        buffer.consume(buffer.size());
        answers.emplace_back();
        EXPECT_FALSE(codec::encode_binary(message, answers.back()));
        write_next();
        // The next read starts only from this handler, so exactly count messages are read, one at
        // a time.
        if (++read < count) read_next();
      });
    };
    read_next();
    write_next();
    // restart is needed because an earlier run on io_ leaves it stopped, and run would otherwise
    // return at once.
    io_.restart();
    io_.run();
    // Cleared because the lambda refers to locals of this call; later pongs are stored in pongs_
    // again.
    on_pong_ = nullptr;
    return answered == count;
  }

 private:
  Ws& ws_;
  asio::io_context& io_;
  std::function<void(std::string_view)> on_pong_;  // while answering and pinging
  std::function<void()> reset_;
  std::mutex m_;
  std::vector<std::string> pongs_;
};

}  // namespace

// Header names match without regard to case; every value is returned in request order, and none
// gives an empty vector.
std::vector<std::string> SeenUpgrade::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) out.push_back(v);
  return out;
}

// A text message fails the test but is still decoded; a decode failure fails the test and gives
// nothing.
std::optional<protocol::ClientMessage> Peer::receive() {
  auto raw = receive_raw();
  if (!raw) return std::nullopt;
  EXPECT_FALSE(raw->text) << "the client sends binary messages only";
  auto decoded = codec::decode_binary<protocol::ClientMessage>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw->bytes.data()), raw->bytes.size()));
  EXPECT_TRUE(decoded.ok());
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

void Peer::send(const protocol::ServerMessage& message) {
  codec::Bytes bytes;
  EXPECT_FALSE(codec::encode_binary(message, bytes));
  send_binary(bytes);
}

void Peer::send_json(const protocol::ServerMessage& message) {
  std::string text;
  EXPECT_FALSE(codec::encode_json(message, text));
  send_text(text);
}

// Follows the handshake from the service side; any first message other than the JobRequest event
// fails the test and sends nothing.
std::optional<std::uint64_t> Peer::accept_session(const std::string& hash, const std::vector<std::string>& logs,
                                                  const codec::Uuid& session_id) {
  auto first = receive();
  if (!first) return std::nullopt;
  auto* event = std::get_if<protocol::ClientMessage::Event>(&first->value);
  EXPECT_NE(event, nullptr) << "the first message must be the JobRequest event";
  if (!event) return std::nullopt;
  auto* job = std::get_if<protocol::CSE::JobRequest>(&event->value.value);
  EXPECT_NE(job, nullptr);
  if (!job) return std::nullopt;
  send_text(hash);
  for (const auto& line : logs) send({protocol::ServerMessage::Event{{protocol::SSE::Log{line}}}});
  send({protocol::ServerMessage::Event{{protocol::SSE::SessionId{session_id}}}});
  return job->value.num_gpus;
}

// Port 0 lets the system pick a free port, which is read back before the thread starts, so
// address() is valid as soon as construction ends.
FakeService::FakeService(Script script, ServiceOptions options)
    : script_(std::move(script)), options_(std::move(options)), acceptor_(io_) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

FakeService::~FakeService() {
  // Set first, so that an accept returning after this point does not start a session.
  stopping_ = true;
  // Unblocks an accept that is still waiting, and any read or write of the session.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  {
    std::lock_guard lk(fd_m_);
    if (session_fd_ >= 0) ::shutdown(session_fd_, SHUT_RDWR);
  }
  // The join waits for serve, and so for the script, which makes the destructor block until the
  // script has returned.
  thread_.join();
}

std::string FakeService::address(const std::string& host) const {
  return std::string(options_.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port_);
}

std::optional<SeenUpgrade> FakeService::upgrade() {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, kWaitLimit, [&] { return upgrade_.has_value() || done_; });
  return upgrade_;
}

bool FakeService::wait_done() {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, kWaitLimit, [&] { return done_; });
}

// Handles exactly one connection, and sets done_ even when the accept failed or was unblocked by
// the destructor.
void FakeService::serve() {
  tcp::socket socket(io_);
  error_code ec;
  acceptor_.accept(socket, ec);
  if (!ec && !stopping_) {
    connected_ = true;
    {
      std::lock_guard lk(fd_m_);
      session_fd_ = socket.native_handle();
      // Checked again after the descriptor is published, because the destructor may have looked at
      // session_fd_ while it was still -1.
      if (stopping_) ::shutdown(session_fd_, SHUT_RDWR);
    }
    if (options_.tls) {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *options_.tls);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      // A failed TLS handshake skips the session, but close_session still runs.
      if (!ec) run_session(ws, beast::get_lowest_layer(ws));
      close_session(beast::get_lowest_layer(ws));
    } else {
      websocket::stream<tcp::socket> ws(std::move(socket));
      run_session(ws, ws.next_layer());
      close_session(ws.next_layer());
    }
  }
  std::lock_guard lk(m_);
  done_ = true;
  cv_.notify_all();
}

// Reads the HTTP request itself, rather than letting ws.accept read it, so that the request can be
// recorded and the answer chosen.
template <class Stream>
void FakeService::run_session(Stream& ws, tcp::socket& socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  error_code ec;
  http::read(ws.next_layer(), buffer, req, ec);
  if (ec) return;
  {
    SeenUpgrade seen;
    seen.target = std::string(req.target());
    for (const auto& field : req) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::lock_guard lk(m_);
    upgrade_ = std::move(seen);
    cv_.notify_all();
  }
  if (options_.answer == UpgradeAnswer::Refuse) {
    // 11 is Beast's encoding of HTTP/1.1 (major times 10 plus minor).
    http::response<http::string_body> res{static_cast<http::status>(options_.refuse_status), 11};
    res.set(http::field::www_authenticate, "Bearer realm=\"test\"");
    if (options_.refuse_body) res.body() = *options_.refuse_body;
    res.prepare_payload();
    http::write(ws.next_layer(), res, ec);
    // Shutting down after the response lets the client see the stream end.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  if (options_.answer == UpgradeAnswer::Raw) {
    asio::write(ws.next_layer(), asio::buffer(options_.raw_answer), ec);
    if (options_.raw_end == RawEnd::HoldOpen) {
      char sink[512];
      while (!ec) (void)ws.next_layer().read_some(asio::buffer(sink), ec);
    } else if constexpr (!std::is_same_v<std::decay_t<decltype(ws.next_layer())>, tcp::socket>) {
      // Sent without waiting for the client's own close_notify.
      if (options_.raw_end == RawEnd::CloseNotify) (void)SSL_shutdown(ws.next_layer().native_handle());
    }
    return;
  }
  const auto answer = options_.answer;
  const std::string offered(req[http::field::sec_websocket_protocol]);
  ws.set_option(websocket::stream_base::decorator(
      [answer, offered, extensions = options_.extensions](websocket::response_type& res) {
        if (answer == UpgradeAnswer::Accept) res.set(http::field::sec_websocket_protocol, offered);
        if (answer == UpgradeAnswer::WrongSubprotocol) res.set(http::field::sec_websocket_protocol, offered + "x");
        if (!extensions.empty()) res.set(http::field::sec_websocket_extensions, extensions);
      }));
  // A limit of 0 lifts Beast's message size limit; with auto_fragment off, each message is written
  // as one frame.
  ws.read_message_max(0);
  ws.auto_fragment(false);
  ws.accept(req, ec);
  if (ec) return;
  {
    // The peer sits in its own scope, so its destructor removes the control callback before the
    // socket is shut down. The reset closure closes the socket with an RST.
    PeerImpl<Stream> peer(ws, io_, [this, &socket] { close_session(socket, true); });
    script_(peer);
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

void FakeService::close_session(tcp::socket& socket, bool reset) {
  // Under the lock, so that the destructor never shuts down a descriptor number that the
  // system has handed out again.
  std::lock_guard lk(fd_m_);
  // Marking the descriptor as gone here keeps the destructor from shutting down a number the
  // system has reused.
  session_fd_ = -1;
  error_code ec;
  // Lingering for no time makes the close a reset.
  if (reset) socket.set_option(tcp::socket::linger(true, 0), ec);
  socket.close(ec);
}

// Computed once; initializing a function-local static is thread-safe.
std::string client_hash() {
  static const std::string hash = schema::protocol_version_hash();
  return hash;
}

}  // namespace solvane::connection::test
