// The layer under the websocket: the TCP stream (or TLS over it), passed through with two
// changes to what the websocket library would do with it.
//
// Closing. When the library fails a connection (a protocol violation, a message over the
// limit) or answers the service's close frame, it sends its close frame and then, inside
// the read that found the end, waits for the service to end the TCP stream, with no limit.
// A service that never does would keep every caller waiting. Here that teardown only
// shuts down our sending side and finishes at once, so the read completes with the
// library's own error; the socket is closed when the connection's tasks end.
//
// The upgrade request. The library's header container keeps fields of one name together
// (a second "Authorization" goes right after the first), so a list with repeated names
// would not go out in its order. The request is written here exactly as the connection
// built it, in place of the library's own bytes; the library still checks the answer.
//
// The upgrade's answer, read while the upgrade lasts. Every byte of it is shown first to a
// capture of the answer, which bounds a refusal: see upgrade_answer_capture.hpp.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "connection/errors.hpp"
#include "connection/upgrade_answer_capture.hpp"

namespace solvane::connection {

template <class Next>
class SocketLayer {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit SocketLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Until `end_upgrade`, whatever the library writes (its upgrade request) is replaced by
  // `request`, sent once.
  void replace_upgrade_request(std::string request) {
    upgrade_request_ = std::move(request);
    replacing_ = true;
    request_sent_ = false;
  }
  // Until `end_upgrade`, whatever the library reads (the answer) is seen by a capture first.
  void capture_upgrade_answer() { answer_ = std::make_shared<UpgradeAnswerCapture>(); }

  // Ends both; gives the refusal that the capture kept, if the service refused (the
  // connection is then of no further use: a refusal's wait may have closed the socket).
  std::optional<HttpRefusal> end_upgrade() {
    replacing_ = false;
    std::string().swap(upgrade_request_);
    auto refusal = answer_ ? answer_->refusal() : std::nullopt;
    answer_.reset();
    return refusal;
  }

  // Closes the socket for an end that the reader reports (the service closed the
  // connection): a write that this fails is no failure of its own.
  void close_for_reader() {
    closed_for_reader_ = true;
    boost::beast::get_lowest_layer(next_).close();
  }
  bool closed_for_reader() const { return closed_for_reader_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    using Signature = void(boost::system::error_code, std::size_t);
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, const Buffers& b) {
          if (!answer_) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          read_upgrade_answer(next_, answer_, b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    using Signature = void(boost::system::error_code, std::size_t);
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, const Buffers& b) {
          if (!replacing_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          write_replacement(boost::asio::buffer_size(b), std::move(handler));
        },
        token, buffers);
  }

  // Found by the library through argument-dependent lookup in place of its own teardown.
  friend void teardown(boost::beast::role_type, SocketLayer& layer, boost::system::error_code& ec) {
    ec = {};
    layer.shut_down_sending();
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, SocketLayer& layer, Handler&& handler) {
    layer.shut_down_sending();
    boost::asio::post(layer.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
  }

 private:
  // Our close frame, if any, is already written: the service sees the end of our stream
  // after it. Nothing is read any more, so nothing waits on the service.
  void shut_down_sending() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(next_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  // Reports the library's `size` bytes as written once the replacement is, so that the
  // library goes on to read the answer as usual.
  template <class Handler>
  void write_replacement(std::size_t size, Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler, get_executor());
    if (request_sent_) {
      boost::asio::post(executor, boost::beast::bind_front_handler(std::move(handler), boost::system::error_code{}, size));
      return;
    }
    request_sent_ = true;
    boost::asio::async_write(
        next_, boost::asio::buffer(upgrade_request_),
        boost::asio::bind_executor(executor, [handler = std::move(handler), size](boost::system::error_code ec,
                                                                                  std::size_t) mutable {
          std::move(handler)(ec, ec ? 0 : size);
        }));
  }

  Next next_;
  std::string upgrade_request_;
  bool replacing_ = false;
  bool request_sent_ = false;
  bool closed_for_reader_ = false;
  std::shared_ptr<UpgradeAnswerCapture> answer_;  // during the upgrade only
};

}  // namespace solvane::connection
