// A scripted websocket service on 127.0.0.1 (ephemeral port) inside the test binary, in
// the server role of Beast, plain or TLS. It records the upgrade request, answers it as
// told (accepting with the right, a wrong or no sub-protocol, or refusing with a plain
// HTTP answer), then runs the test's script on its own thread against the accepted
// websocket. Scripts use blocking calls; the service's destructor unblocks them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "codec/value_kinds.hpp"
#include "protocol/envelopes.hpp"

namespace solvane::connection::test {

struct SeenUpgrade {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept

  std::vector<std::string> values(std::string_view name) const;
};

// Accept chooses the offered sub-protocol; WrongSubprotocol another one. Raw writes
// `raw_answer` as it is and then ends the connection as `raw_end` says.
enum class UpgradeAnswer { Accept, NoSubprotocol, WrongSubprotocol, Refuse, Raw };

// After a raw answer: keep the connection open until the client closes it; close it (over
// TLS without a close_notify, as a service that dies does); or, over TLS, send a close_notify
// first.
enum class RawEnd { HoldOpen, Close, CloseNotify };

struct ServiceOptions {
  UpgradeAnswer answer = UpgradeAnswer::Accept;
  unsigned refuse_status = 401;
  std::optional<std::string> refuse_body;
  std::string raw_answer;
  RawEnd raw_end = RawEnd::HoldOpen;
  // Named in the Sec-WebSocket-Extensions header of an accepting answer, when not empty.
  std::string extensions;
  // Serve TLS with this context.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// One message as the service received it.
struct Received {
  bool text = false;
  std::string bytes;
};

// The accepted websocket, as a script sees it. Every call blocks; after the client or
// the service has gone, reads return nothing and writes do nothing.
class Peer {
 public:
  virtual ~Peer() = default;

  // The next data message; nothing once the connection has ended.
  virtual std::optional<Received> receive_raw() = 0;
  // The next message decoded as a binary ClientMessage (fails the test otherwise).
  std::optional<protocol::ClientMessage> receive();

  virtual void send_binary(const codec::Bytes& bytes) = 0;
  virtual void send_text(const std::string& text) = 0;
  void send(const protocol::ServerMessage& message);       // binary, compact form
  void send_json(const protocol::ServerMessage& message);  // text, JSON form
  virtual void ping(const std::string& payload) = 0;
  // A close frame with this code and reason; without a payload when `code` is 0. Then
  // reads until the client's close frame: true when it came.
  virtual bool close(std::uint16_t code, const std::string& reason) = 0;
  // Bytes straight onto the TCP stream (a hand-made frame, say).
  virtual void write_raw(const std::string& bytes) = 0;
  // Ends the TCP stream without a close frame.
  virtual void drop() = 0;
  // Resets the TCP connection (RST) and closes the socket.
  virtual void reset() = 0;
  // Pongs the service received, in order.
  virtual std::vector<std::string> pongs() = 0;
  // Reads `count` messages and sends each one's answer, and pings without pause all the
  // while: while it waits for a message and between its answers. False when the
  // connection ended first.
  using Answer = std::function<protocol::ServerMessage(const Received&)>;
  virtual bool answer_while_pinging(std::size_t count, const Answer& answer) = 0;

  // Expects the JobRequest event, then sends the hash as a bare text message, the log
  // lines and the session identifier. Returns the requested number of GPUs.
  std::optional<std::uint64_t> accept_session(const std::string& hash, const std::vector<std::string>& logs,
                                              const codec::Uuid& session_id);
};

class FakeService {
 public:
  using Script = std::function<void(Peer&)>;

  explicit FakeService(Script script, ServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "ws://127.0.0.1:<port>", or "wss://<host>:<port>" for TLS.
  std::string address(const std::string& host = "127.0.0.1") const;
  std::uint16_t port() const { return port_; }

  // Waits (up to a few seconds) for the upgrade request.
  std::optional<SeenUpgrade> upgrade();
  // Waits (up to a few seconds) until the script has returned.
  bool wait_done();
  // Whether a TCP connection was ever accepted.
  bool connected() const { return connected_; }

 private:
  void serve();
  void close_session(boost::asio::ip::tcp::socket& socket, bool reset = false);
  template <class Stream>
  void run_session(Stream& stream, boost::asio::ip::tcp::socket& socket);

  Script script_;
  ServiceOptions options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex fd_m_;
  int session_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<SeenUpgrade> upgrade_;
  bool done_ = false;
  std::thread thread_;
};

// The service's protocol hash in the tests: the client's own.
std::string client_hash();

}  // namespace solvane::connection::test
