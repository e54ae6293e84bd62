#include "service.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "reply_table.hpp"
#include "schema/version_hash.hpp"

namespace solvane::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* kLogLine = "bench service: resources ready";

struct Shared {
  explicit Shared(const ServiceOptions& o) : options(o), replies(TrainThread{o.train_tokens}) {}
  ServiceOptions options;
  std::string hash = schema::protocol_version_hash();
  ReplyTable replies;
  codec::Bytes log = log_event(kLogLine);
};

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& buffer) {
  auto data = buffer.cdata();
  return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

// How long held replies wait once the last held request has arrived.
constexpr std::chrono::milliseconds kHoldAfterLast{300};

// One accepted connection. Beast reads the client's masked frames; replies are whole
// unmasked frames gathered in `outbox_` and written straight onto the socket by a second
// coroutine, as many as have piled up in one write. (Beast would write during a read only
// to answer a ping or a close; the benchmark's clients send no pings, and a close ends the
// measurement anyway.)
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Shared> shared)
      : ws_(std::move(socket)), wake_(ws_.get_executor()), shared_(std::move(shared)) {}

  static awaitable<void> run(std::shared_ptr<Session> self) {
    try {
      if (!co_await self->handshake()) co_return;
      asio::co_spawn(self->ws_.get_executor(), write_loop(self), asio::detached);
      co_await self->read_loop();
    } catch (const std::exception&) {
      // A client that went away mid-handshake: nothing to report.
    }
    self->closed_ = true;
    self->wake_.cancel();
  }

 private:
  awaitable<bool> handshake() {
    ws_.next_layer().set_option(tcp::no_delay(true));
    http::request<http::string_body> req;
    co_await http::async_read(ws_.next_layer(), buffer_, req, use_awaitable);
    // The sub-protocol is answered only when one was offered.
    const std::string offered(req[http::field::sec_websocket_protocol]);
    ws_.set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
      if (!offered.empty()) res.set(http::field::sec_websocket_protocol, offered);
    }));
    ws_.read_message_max(0);
    co_await ws_.async_accept(req, use_awaitable);
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(shared_->hash), use_awaitable);
    for (;;) {
      buffer_.clear();
      co_await ws_.async_read(buffer_, use_awaitable);
      auto head = read_head(bytes_of(buffer_));
      if (!head) co_return false;
      if (auto* event = std::get_if<EventHead>(&*head); event && event->job_request) break;
    }
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(shared_->log), use_awaitable);
    const codec::Bytes session = session_id_event();
    co_await ws_.async_write(asio::buffer(session), use_awaitable);
    co_return true;
  }

  awaitable<void> read_loop() {
    for (;;) {
      buffer_.clear();
      error_code ec;
      co_await ws_.async_read(buffer_, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      auto head = read_head(bytes_of(buffer_));
      if (!head) co_return;
      if (auto* request = std::get_if<RequestHead>(&*head)) answer(*request);
    }
  }

  void answer(const RequestHead& head) {
    const std::size_t hold = shared_->options.hold_tokenize;
    if (hold == 0 || head.kind != RequestKind::Tokenize) {
      shared_->replies.answer(head, outbox_);
      wake_.cancel();
      return;
    }
    shared_->replies.answer(head, held_);
    if (++held_count_ < hold) return;
    held_count_ = 0;
    // Every call is in flight now; the replies wait a little longer, so that the client can
    // sample its memory while nothing has come back.
    auto release = std::make_shared<asio::steady_timer>(ws_.get_executor(), kHoldAfterLast);
    release->async_wait([self = shared_from_this(), release](const error_code&) {
      self->outbox_.insert(self->outbox_.end(), self->held_.begin(), self->held_.end());
      self->held_.clear();
      self->wake_.cancel();
    });
  }

  static awaitable<void> write_loop(std::shared_ptr<Session> self) {
    codec::Bytes sending;
    for (;;) {
      if (self->outbox_.empty()) {
        if (self->closed_) co_return;
        error_code ec;
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      std::swap(sending, self->outbox_);
      error_code ec;
      co_await asio::async_write(self->ws_.next_layer(), asio::buffer(sending), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      sending.clear();
    }
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  asio::steady_timer wake_;  // cancelled to wake the writer
  std::shared_ptr<const Shared> shared_;
  codec::Bytes outbox_;
  codec::Bytes held_;
  std::size_t held_count_ = 0;
  bool closed_ = false;
};

awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Shared> shared) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    auto session = std::make_shared<Session>(std::move(socket), shared);
    asio::co_spawn(acceptor.get_executor(), Session::run(std::move(session)), asio::detached);
  }
}

}  // namespace

int run_service(const ServiceOptions& options) {
  auto shared = std::make_shared<Shared>(options);
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&io](const error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, shared), asio::detached);
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace solvane::bench
