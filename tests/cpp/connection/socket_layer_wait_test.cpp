// The writer's wait on the socket layer ends with the writer's own frame: a pong the reader
// queued behind it never holds the writer, however long that pong takes to go out. A
// service that pings without pause keeps such a pong queued at every moment, so a wait for
// the whole queue could last as long as the pings.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "connection/socket_layer.hpp"

namespace solvane::connection::test {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A stream whose writes finish only when the test lets them.
class HeldStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit HeldStream(asio::io_context& io) : io_(io) {}
  executor_type get_executor() { return io_.get_executor(); }
  // What the layer ends the connection with: nothing to end here.
  struct Socket {
    void shutdown(asio::ip::tcp::socket::shutdown_type, error_code&) {}
  };
  Socket& socket() { return socket_; }
  void close() {}

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::size_t size) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          held_.push_back([h, size] { std::move (*h)(error_code{}, size); });
        },
        token, asio::buffer_size(buffers));
  }

  // Lets the oldest write held finish; false when none is.
  bool finish_one() {
    if (held_.empty()) return false;
    auto finish = std::move(held_.front());
    held_.pop_front();
    finish();
    io_.poll();
    return true;
  }

 private:
  asio::io_context& io_;
  Socket socket_;
  std::deque<std::function<void()>> held_;
};

// Masked client frames, as the library writes them.
const std::vector<std::uint8_t> kBinaryFrame = {0x82, 0x85, 1, 2, 3, 4, 'h', 'e', 'l', 'l', 'o'};
const std::vector<std::uint8_t> kPong = {0x8A, 0x81, 5, 6, 7, 8, 'p'};

TEST(SocketLayerWaitTest, TheWritersWaitEndsWithItsOwnFrameNotWithThePongsBehindIt) {
  asio::io_context io;
  auto owner = std::make_shared<int>(0);
  SocketLayer<HeldStream> layer(io);
  layer.queue_writes(owner);
  auto write = [&](const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> bytes = frame;  // the layer rewrites masking keys in its own copy
    layer.async_write_some(asio::buffer(bytes), [](error_code ec, std::size_t) { EXPECT_FALSE(ec); });
    io.poll();
  };
  write(kBinaryFrame);  // goes out at once, held by the stream
  write(kPong);         // the reader's answer to a ping, queued behind it
  std::optional<error_code> waited;
  layer.async_drained(true, [&](error_code ec) { waited = ec; });
  io.poll();
  EXPECT_FALSE(waited);
  ASSERT_TRUE(layer.next_layer().finish_one());  // the writer's frame is out; the pong goes now
  EXPECT_EQ(waited, std::optional<error_code>(error_code{}));
  // A pong already going out when the writer's next frame is queued goes before it: that
  // wait ends only when the frame, written after the pong, is out.
  write(kBinaryFrame);
  write(kPong);
  std::optional<error_code> again;
  layer.async_drained(true, [&](error_code ec) { again = ec; });
  io.poll();
  ASSERT_TRUE(layer.next_layer().finish_one());  // the first pong
  EXPECT_FALSE(again);
  ASSERT_TRUE(layer.next_layer().finish_one());  // the frame, with the second pong behind it
  EXPECT_EQ(again, std::optional<error_code>(error_code{}));
  EXPECT_FALSE(layer.next_layer().finish_one());
}

}  // namespace
}  // namespace solvane::connection::test
