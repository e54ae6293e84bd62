// The service's answer to the upgrade request, seen as the websocket library reads it.
//
// The library reads a refusal (any status but 101) with an HTTP parser of its own and hands
// it over only when the parser has ended the message: a body with neither a length nor the
// chunked coding ends only when the service closes the connection, which a service that
// keeps it open never does, and an answer over the parser's limits (a header block over
// 8 KiB, a body cut short) is lost whole, status included. So the layer under the library
// shows every byte of the answer to a capture first. The capture keeps its own copy of a
// refusal, within limits of its own, and says when the refusal is over: its body is
// complete, over the limit, or the short wait for the rest has run out. From then on the
// library's reads end as if the service had closed the connection, so that its parser
// ends there, and the refusal reported is the capture's, cut where the limits cut it, the
// cut said in the refusal. A 101 answer is left to the library alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "connection/errors.hpp"

namespace solvane::connection {

class UpgradeAnswerCapture {
 public:
  using Clock = std::chrono::steady_clock;

  // The library's own limit for the header block; a longer one is cut there.
  static constexpr std::size_t kMaxHeadBytes = 8192;
  // A refusal's body is shown to people inside an error message: a longer one is cut.
  static constexpr std::size_t kMaxBodyBytes = 64u << 10;
  // How long the rest of a refusal's body is waited for once its header block is in.
  static constexpr std::chrono::milliseconds kBodyWait{500};

  // The next bytes of the answer, in the order read.
  void add(std::string_view bytes);
  // The answer can have no more bytes: the connection ended, failed or was closed.
  void end();

  // Nothing more of the answer is wanted: a refusal is complete, cut, or ended.
  bool finished() const { return stage_ == Stage::Finished; }
  // The moment the wait for a refusal's body runs out, given once (the header block of a
  // refusal is in and its body has not ended yet); later calls give nothing.
  std::optional<Clock::time_point> take_deadline();
  // The service refused: a status line other than 101 is in.
  bool refused() const { return status_ != 0 && stage_ != Stage::Passive; }
  // The refusal as far as it is kept, once its status line is in; none for a 101 answer
  // or one whose status line cannot be read (the library reports those).
  std::optional<HttpRefusal> refusal() const;

 private:
  enum class Stage { Head, Body, Passive, Finished };
  enum class Framing { None, Length, Chunked, UntilClose };
  enum class Chunk { Size, Data, DataEnd, Trailer, Done };

  void add_head(std::string_view bytes);
  void head_complete(std::size_t head_end);
  void head_cut(std::string note);
  bool read_status_line();
  void read_header_lines(std::string_view lines);
  void choose_framing();
  void add_body(std::string_view bytes);
  void add_chunked(std::string_view bytes);
  bool keep_body(std::string_view bytes);
  void finish(std::string note = {});

  Stage stage_ = Stage::Head;
  std::string head_;
  std::uint16_t status_ = 0;
  std::string version_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::string cut_;
  Framing framing_ = Framing::UntilClose;
  std::uint64_t length_ = 0;  // announced by Content-Length
  Chunk chunk_ = Chunk::Size;
  std::uint64_t chunk_left_ = 0;
  std::string chunk_line_;
  std::optional<Clock::time_point> deadline_;
};

// One read of the upgrade's answer from `next`, shown to `capture` before the library's
// handler sees it. Once the capture has finished a refusal, the read ends at once with the
// end of the stream; while a refusal's body is coming, the read ends at the capture's
// deadline (the lowest layer closes the socket then). A read that fails once a refusal has
// begun also ends the answer: the library sees the end of the stream, the capture has the
// refusal.
template <class Next, class Buffers, class Handler>
void read_upgrade_answer(Next& next, std::shared_ptr<UpgradeAnswerCapture> capture, const Buffers& buffers,
                         Handler handler) {
  namespace asio = boost::asio;
  auto executor = asio::get_associated_executor(handler, next.get_executor());
  if (capture->finished()) {
    asio::post(executor, boost::beast::bind_front_handler(std::move(handler),
                                                          boost::system::error_code(asio::error::eof), std::size_t{0}));
    return;
  }
  if (auto deadline = capture->take_deadline()) boost::beast::get_lowest_layer(next).expires_at(*deadline);
  next.async_read_some(
      buffers, asio::bind_executor(executor, [capture = std::move(capture), buffers, handler = std::move(handler)](
                                                 boost::system::error_code ec, std::size_t size) mutable {
        std::size_t left = size;
        for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers);
             ++it) {
          const asio::const_buffer b(*it);
          const std::size_t n = std::min(left, b.size());
          capture->add(std::string_view(static_cast<const char*>(b.data()), n));
          left -= n;
        }
        if (!ec) {
          std::move(handler)(ec, size);
          return;
        }
        capture->end();
        if (capture->refused()) ec = asio::error::eof, size = 0;
        std::move(handler)(ec, size);
      }));
}

}  // namespace solvane::connection
