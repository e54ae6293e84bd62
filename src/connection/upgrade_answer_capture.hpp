// The service's answer to the upgrade request, seen before the websocket library reads it.
//
// The library reads a refusal (any status but 101) with an HTTP parser of its own and hands
// it over only when the parser has ended the message: a body with neither a length nor the
// chunked coding ends only when the service closes the connection, which a service that
// keeps it open never does; an answer over the parser's limits (a header block over 8 KiB,
// a body cut short) is lost whole, status included; and a header block that the parser
// rejects (a length beside the chunked coding, a malformed field) ends the upgrade before
// its body has come. So the layer under the library shows every byte of the answer to a
// capture first, and the library reads only what the capture passes on.
//
// The capture reads each answer's status line before the library sees a byte of it.
// Interim answers (1xx other than 101) are passed over: they only announce the final one,
// which the library must see as the answer; one cut short (or over the header limit) refuses
// nothing and goes to the library as it came, which fails as for any answer cut short. A 101
// answer, or one whose status line cannot be read, goes to the library whole and is the
// library's alone from then on. A refusal is kept by the capture, within limits of its own,
// and never reaches the library: the capture frames its body itself, says when the refusal is
// over (its body is complete, over the limit, or the short wait for the rest has run out), and
// from then on the library's reads end as if the service had closed the connection. The
// refusal reported is the capture's, cut where the limits cut it, the cut said in the refusal.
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
#include <boost/system/error_code.hpp>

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

  // What the library is to read next, in order: the final answer when it is a 101 or
  // unreadable. `passed` takes the first `n` bytes off once the library has them.
  std::string_view for_library() const { return for_library_; }
  void passed(std::size_t n) { for_library_.erase(0, n); }
  // Bytes kept back until the status line of the answer they begin says whose they are.
  std::size_t held_back() const { return stage_ == Stage::Head && status_ == 0 ? head_.size() : 0; }
  // Every later byte is the library's, as read.
  bool passive() const { return stage_ == Stage::Passive; }
  // The end of the stream (or its failure) that came while bytes were still to be passed on:
  // the library gets it with its next read once those bytes are out, since the stream below
  // is never read again after its end (a socket that has reported its end may never report
  // anything again).
  void keep_end(boost::system::error_code ec) { kept_end_ = ec; }
  std::optional<boost::system::error_code> kept_end() const { return kept_end_; }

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
  bool interim() const { return status_ >= 100 && status_ < 200 && status_ != 101; }
  void pass_to_library();
  void head_complete(std::size_t head_end);
  void head_cut(std::string note);
  bool read_status_line();
  void read_header_lines(std::string_view lines);
  void choose_framing();
  std::optional<std::vector<std::uint64_t>> content_lengths() const;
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
  std::string for_library_;
  std::optional<boost::system::error_code> kept_end_;
};

// One read of the upgrade's answer for the library, from `next` through `capture`. The
// library gets only what the capture passes on; while nothing is (an interim answer, a
// refusal, a status line not yet whole), `next` is read again. Once the capture has
// finished a refusal, the read ends with the end of the stream; while a refusal's body is
// coming, reads end at the capture's deadline (the lowest layer closes the socket then). A
// read that fails once a refusal has begun also ends the answer: the library sees the end
// of the stream, the capture has the refusal. An end that comes with bytes held back (a
// status line cut short) reaches the library after them, from the capture.
template <class Next, class Buffers, class Handler>
void read_upgrade_answer(Next& next, std::shared_ptr<UpgradeAnswerCapture> capture, const Buffers& buffers,
                         Handler handler) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  auto executor = asio::get_associated_executor(handler, next.get_executor());
  const std::size_t room = asio::buffer_size(buffers);
  auto complete_now = [&](error_code ec, std::size_t size) {
    asio::post(executor, boost::beast::bind_front_handler(std::move(handler), ec, size));
  };
  if (capture->finished()) return complete_now(asio::error::eof, 0);
  if (!capture->for_library().empty() || room == 0) {
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(capture->for_library()));
    capture->passed(n);
    return complete_now({}, n);
  }
  if (auto end = capture->kept_end()) return complete_now(*end, 0);
  if (capture->passive()) return next.async_read_some(buffers, std::move(handler));
  if (auto deadline = capture->take_deadline()) boost::beast::get_lowest_layer(next).expires_at(*deadline);
  // Bytes are read into the first buffer with room; those held back go to the library
  // ahead of them, so room is left for them.
  asio::mutable_buffer first;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && first.size() == 0;
       ++it)
    first = *it;
  const std::size_t held = capture->held_back();
  const std::size_t want = first.size() > held ? first.size() - held : 1;
  next.async_read_some(
      asio::buffer(first, want),
      asio::bind_executor(executor, [&next, capture = std::move(capture), buffers, first,
                                     handler = std::move(handler)](error_code ec, std::size_t size) mutable {
        capture->add(std::string_view(static_cast<const char*>(first.data()), size));
        if (ec) capture->end();
        if (capture->finished() || (ec && capture->refused())) return std::move(handler)(asio::error::eof, 0);
        if (!capture->for_library().empty()) {
          // The end goes to the library once it has these bytes: with its next read.
          if (ec) capture->keep_end(ec);
          const std::size_t n = asio::buffer_copy(buffers, asio::buffer(capture->for_library()));
          capture->passed(n);
          return std::move(handler)(error_code{}, n);
        }
        if (ec) return std::move(handler)(ec, 0);
        read_upgrade_answer(next, std::move(capture), buffers, std::move(handler));
      }));
}

}  // namespace solvane::connection
