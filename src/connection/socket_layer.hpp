// The layer under the websocket: the TCP stream (or TLS over it), passed through with
// these changes to what the websocket library would do with it.
//
// Queued writes. The library answers a ping, a close frame and a protocol violation inside
// the read that found them, and first takes the write lock that a message being written
// holds until its last byte is out. A service that stops reading while one of our large
// messages goes out would stop our reading too, and one that does not read while it writes
// its own large reply would never finish it. Once the connection is open, every write is
// therefore taken into a queue of this layer and reported done at once, so the library's
// lock is held only for an instant; the queue goes out to the socket in order, one write
// at a time (over TCP, what the socket takes without waiting at once). The writer task
// bounds what it queues (it sends large messages as several frames and waits between them
// until its frame has gone into the socket's write), so the queue holds little more than a
// frame or two besides the control frames. The writer's waits end with its own frames:
// pongs queued after them never hold it up, however often the service pings. An answer to
// a ping still waiting in the queue gives way to the answer to a later ping (RFC 6455
// section 5.5.3 allows answering only the most recent one), so a service that pings
// without reading cannot grow the queue.
//
// Masking keys. Every frame's key is replaced by a fresh one as it joins the queue: see
// outgoing_frames.hpp.
//
// Closing. When the library fails a connection (a protocol violation, a message over the
// limit) or answers the service's close frame, it sends its close frame and then, inside
// the read that found the end, waits for the service to end the TCP stream, with no limit.
// A service that never does would keep every caller waiting. Here that teardown finishes
// at once, so the read completes with the library's own error; our sending side is shut
// down once the close frame has left the queue. When the connection's tasks end, the
// socket is closed at once, unless our close frame is still queued: it then has a short
// grace to go out first.
//
// The upgrade request. The library's header container keeps fields of one name together
// (a second "Authorization" goes right after the first), so a list with repeated names
// would not go out in its order. The request is written here exactly as the connection
// built it, in place of the library's own bytes; the library still checks the answer.
//
// The upgrade's answer, read while the upgrade lasts. Every byte of it is shown first to a
// capture of the answer, which bounds a refusal: see upgrade_answer_capture.hpp.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "connection/errors.hpp"
#include "connection/outgoing_frames.hpp"
#include "connection/upgrade_answer_capture.hpp"
#include "runtime/runtime.hpp"

namespace solvane::connection {

// How long our close frame may take to leave the queue once the connection's tasks have
// ended. It leaves at once unless our sending is blocked (a service that reads nothing).
inline constexpr auto kCloseFrameGrace = std::chrono::milliseconds(500);

// The writer's wait for the queue of a `SocketLayer`. It is held by the socket write
// under way, never by the layer itself: a runtime that stops with the wait pending then
// frees it with that write, and with it the waiting task, which owns the layer.
struct DrainWait {
  struct Handler {
    virtual ~Handler() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct Of final : Handler {
    explicit Of(H h) : handler(std::move(h)) {}
    // Runs the waiting task at once when this is its strand already.
    void complete(boost::system::error_code ec) override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::dispatch(executor, boost::beast::bind_front_handler(std::move(handler), ec));
    }
    H handler;
  };

  void complete(boost::system::error_code ec) {
    if (auto h = std::move(handler)) h->complete(ec);
  }

  std::unique_ptr<Handler> handler;
  bool all = false;
};

template <class Next>
class SocketLayer {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit SocketLayer(Args&&... args)
      : next_(std::forward<Args>(args)...), grace_(next_.get_executor()) {}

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

  // From now on every write is queued. `owner` owns this layer: the queue's writes to the
  // socket keep it alive until they finish.
  void queue_writes(std::weak_ptr<void> owner) {
    expect_on_strand();
    owner_ = std::move(owner);
    queueing_ = true;
    if constexpr (std::is_same_v<Next, boost::beast::tcp_stream>) {
      boost::system::error_code ec;
      next_.socket().non_blocking(true, ec);  // for `write_at_once`; the library's operations are asynchronous
      non_blocking_ = !ec;
    }
  }

  // Whether the writer's last frame has left the queue: it is in the write under way
  // (`all` false) or has been written (`all` true), with everything queued before it;
  // then no error. What was queued after it (the reader's pongs) does not count. The
  // error of a failed write, or operation_aborted once the layer has been ended. Nothing
  // while that is still to come.
  std::optional<boost::system::error_code> drained(bool all) {
    if (failed_) return failed_;
    if (ended_) return boost::asio::error::operation_aborted;
    if (!(all ? owed_ == 0 : owed_ <= writing_.size())) return std::nullopt;
    // A large message leaves buffers sized for it; an idle queue keeps small ones only.
    if (all) {
      release_if_large(queued_);
      release_if_large(writing_);
    }
    return boost::system::error_code{};
  }

  // Waits until `drained(all)` has its answer (one waiter at a time).
  template <class Token>
  auto async_drained(bool all, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, all](auto handler) {
          expect_on_strand();
          auto wait = in_flight_.lock();
          auto done = drained(all);
          if (!done && !wait) done = boost::asio::error::operation_aborted;  // cannot happen: a write is under way
          if (done) {
            auto executor = boost::asio::get_associated_executor(handler, get_executor());
            boost::asio::post(executor, boost::beast::bind_front_handler(std::move(handler), *done));
            return;
          }
          wait->all = all;
          wait->handler = std::make_unique<DrainWait::Of<decltype(handler)>>(std::move(handler));
        },
        token);
  }

  // Whether the library has queued its close frame: the end of the connection is the
  // reader's to report, and the writer's failures from then on are no failures of its own.
  bool closing() const { return closing_; }

  // Whether the socket was ended (the connection's tasks are stopping): what fails on it from
  // then on fails because of that stop, not of its own.
  bool ended() const { return ended_; }

  // Ends the connection's socket once its tasks stop: at once, unless our close frame is
  // still queued, which then has `kCloseFrameGrace` to go out first. Waits end at once.
  void end() {
    expect_on_strand();
    if (ended_) return;
    ended_ = true;
    auto keep = owner_.lock();
    if (!closing_ || unsent() == 0 || failed_ || !keep) {
      close_socket();
    } else {
      grace_.expires_after(kCloseFrameGrace);
      grace_.async_wait([this, keep](const boost::system::error_code& ec) {
        if (!ec) close_socket();
      });
    }
    if (auto wait = in_flight_.lock()) wait->complete(boost::asio::error::operation_aborted);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    using Signature = void(boost::system::error_code, std::size_t);
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, const Buffers& b) {
          expect_on_strand();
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
          expect_on_strand();
          if (replacing_) {
            write_replacement(boost::asio::buffer_size(b), std::move(handler));
          } else if (queueing_) {
            write_queued(b, std::move(handler));
          } else {
            next_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Found by the library through argument-dependent lookup in place of its own teardown.
  friend void teardown(boost::beast::role_type, SocketLayer& layer, boost::system::error_code& ec) {
    ec = {};
    layer.end_sending();
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, SocketLayer& layer, Handler&& handler) {
    layer.end_sending();
    boost::asio::post(layer.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
  }

 private:
  // Queue buffers above this size are given back once the queue is empty.
  static constexpr std::size_t kKeptBytes = 256u << 10;

  std::size_t unsent() const { return writing_.size() + queued_.size(); }

  // The layer is used on its socket's strand only (when its executor is one): an abort
  // closes the socket there, and nothing else may touch the socket beside that close.
  // Checked in debug builds.
  void expect_on_strand() {
#ifndef NDEBUG
    using runtime::Strand;
    auto executor = get_executor();
    // Asio's `target` does not check the type itself.
    if (executor.target_type() == typeid(Strand)) assert(executor.template target<Strand>()->running_in_this_thread());
#endif
  }

  static void release_if_large(std::vector<std::uint8_t>& bytes) {
    if (bytes.empty() && bytes.capacity() > kKeptBytes) std::vector<std::uint8_t>().swap(bytes);
  }

  // Our close frame, if any, is queued: the service sees the end of our stream after it.
  // Nothing is read any more, so nothing waits on the service.
  void end_sending() {
    if (!queueing_) {
      shut_down_sending();
      return;
    }
    closing_ = true;
    if (unsent() == 0) shut_down_sending();
  }

  void shut_down_sending() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(next_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  void close_socket() {
    grace_.cancel();
    boost::beast::get_lowest_layer(next_).close();
  }

  // Takes the bytes into the queue and reports them written at once (after a failed write
  // or the end of the layer, reports that instead).
  template <class Buffers, class Handler>
  void write_queued(const Buffers& buffers, Handler handler) {
    boost::system::error_code ec = failed_;
    if (!ec && ended_) ec = boost::asio::error::operation_aborted;
    std::size_t size = 0;
    if (!ec) {
      size = boost::asio::buffer_size(buffers);
      enqueue(buffers, size);
      start_writing();
    }
    auto executor = boost::asio::get_associated_executor(handler, get_executor());
    boost::asio::post(executor, boost::beast::bind_front_handler(std::move(handler), ec, size));
  }

  // Takes the bytes into the queue (the frames starting in them get fresh masking keys).
  template <class Buffers>
  void enqueue(const Buffers& buffers, std::size_t size) {
    std::size_t start = queued_.size();
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      queued_.insert(queued_.end(), p, p + b.size());
    }
    const auto what = frames_.take(queued_.data() + start, size);
    // The writer writes data frames only: its wait ends with the last of them.
    if (what == OutgoingFrames::Write::Data) owed_ = unsent();
    if (what != OutgoingFrames::Write::Pong) return;
    // A pong still queued answers an earlier ping: this one, for the latest, replaces it.
    // Both stand between whole frames, so the frames around the old one stay whole.
    if (queued_pong_) {
      const auto [at, old_size] = *queued_pong_;
      const auto first = queued_.begin() + static_cast<std::ptrdiff_t>(at);
      queued_.erase(first, first + static_cast<std::ptrdiff_t>(old_size));
      if (writing_.size() + at < owed_) owed_ -= old_size;  // it stood before the writer's frame
      start -= old_size;
    }
    queued_pong_.emplace(start, size);
  }

  // Starts writing the queue to the socket, unless a write is under way.
  void start_writing() {
    if (!writing_.empty() || queued_.empty() || failed_) return;
    auto keep = owner_.lock();
    if (!keep) {  // the connection is being released: nothing more goes out
      failed_ = boost::asio::error::operation_aborted;
      return;
    }
    writing_.swap(queued_);
    queued_pong_.reset();
    const std::size_t at_once = write_at_once();
    if (at_once == writing_.size()) {
      written({});
      return;
    }
    auto wait = std::make_shared<DrainWait>();
    in_flight_ = wait;
    boost::asio::async_write(next_, boost::asio::buffer(writing_.data() + at_once, writing_.size() - at_once),
                             [this, keep = std::move(keep), wait](const boost::system::error_code& ec, std::size_t) {
                               written(ec);
                               pass_on(*wait);
                             });
  }

  // What the socket takes without waiting, written at once: the common case of a small
  // message then needs no completion to come back. Plain TCP only; a TLS stream cannot be
  // written that way.
  std::size_t write_at_once() {
    if constexpr (std::is_same_v<Next, boost::beast::tcp_stream>) {
      if (!non_blocking_) return 0;
      boost::system::error_code ec;
      const std::size_t size = next_.socket().write_some(boost::asio::buffer(writing_), ec);
      return ec ? 0 : size;  // an error shows again in the write that follows
    } else {
      return 0;
    }
  }

  // `writing_` has gone out, or failed: goes on with the queue.
  void written(const boost::system::error_code& ec) {
    owed_ -= std::min(owed_, writing_.size());
    writing_.clear();
    if (ec) {
      failed_ = ec;
      queued_.clear();
      queued_pong_.reset();
      owed_ = 0;
    } else if (queued_.empty() && closing_) {
      shut_down_sending();  // our close frame is out
    }
    if (ended_ && (failed_ || queued_.empty())) close_socket();
    start_writing();
  }

  // A write finished: its waiter is done, or waits on with the next write.
  void pass_on(DrainWait& wait) {
    if (!wait.handler) return;
    if (auto done = drained(wait.all)) {
      wait.complete(*done);
      return;
    }
    // Still waiting: the next write holds the wait.
    auto next = in_flight_.lock();
    if (!next) {  // cannot happen: what is not written yet is being written
      wait.complete(boost::asio::error::operation_aborted);
      return;
    }
    next->all = wait.all;
    next->handler = std::move(wait.handler);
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
  std::shared_ptr<UpgradeAnswerCapture> answer_;  // during the upgrade only

  // The queue of writes, once the connection is open: `writing_` is being written to the
  // socket, `queued_` waits behind it. Used on the socket's strand only.
  std::weak_ptr<void> owner_;
  bool queueing_ = false;
  bool non_blocking_ = false;
  std::vector<std::uint8_t> writing_;
  std::vector<std::uint8_t> queued_;
  OutgoingFrames frames_;
  std::optional<std::pair<std::size_t, std::size_t>> queued_pong_;  // offset and size in `queued_`
  std::size_t owed_ = 0;  // the bytes from the queue's front to the end of the writer's last frame
  boost::system::error_code failed_;  // the first failed write; nothing is written after it
  bool closing_ = false;              // our close frame is queued or out
  bool ended_ = false;                // the connection's tasks have stopped
  std::weak_ptr<DrainWait> in_flight_;  // the wait of the socket write under way
  boost::asio::steady_timer grace_;
};

}  // namespace solvane::connection
