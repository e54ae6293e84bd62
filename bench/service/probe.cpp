#include "probe.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "codec/binary.hpp"
#include "connection/messages.hpp"
#include "protocol/envelopes.hpp"

namespace solvane::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// This is the event that makes the service finish its handshake and send the log line and session
// identifier.
codec::Bytes job_request_event() {
  protocol::ClientMessage message{protocol::ClientMessage::Event{protocol::CSE{protocol::CSE::JobRequest{{1}}}}};
  codec::Bytes out;
  (void)codec::encode_binary(message, out);
  return out;
}

codec::Bytes tokenize_body() {
  protocol::TokenizeRequest tokenize{"m", "Hello, world! This is a test"};
  protocol::FrontRequest front{protocol::FrontRequest::ModelReq{
      protocol::FrontRequestWithTag{protocol::FrontRequestWithTag::Tokenize{std::move(tokenize)}}}};
  auto prepared = connection::PreparedRequest::encode(protocol::Request{protocol::Request::FrontRequest{std::move(front)}},
                                                      protocol::WireFormat::Binary);
  // Identifier 0 encodes as one byte, which is what with_id relies on when it skips two head
  // bytes.
  auto frame = prepared.value().frame(false, 0);
  return codec::Bytes(frame.begin(), frame.end());
}

// The same head the library's writer fills in: tag, then the identifier.
codec::Bytes with_id(const codec::Bytes& frame0, std::uint64_t id) {
  // Keeps the tag byte, writes the new identifier as a varint and appends the body. For example,
  // identifier 300 takes two varint bytes, so that frame is one byte longer than frame0.
  codec::Bytes out{frame0[0]};
  codec::BinaryWriter w(out);
  w.varint(id);
  out.insert(out.end(), frame0.begin() + 2, frame0.end());  // frame0 has the one-byte id 0
  return out;
}

double percentile(std::vector<double> sorted_us, double p) {
  if (sorted_us.empty()) return 0;
  // The nearest rank is rounded. For 1000 samples, p=0.99 gives 0.99*999+0.5=989.51, so index 989;
  // for 4 samples, p=0.5 gives index 2. The min keeps p=1 in range.
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted_us.size() - 1) + 0.5);
  return sorted_us[std::min(at, sorted_us.size() - 1)];
}

}  // namespace

int run_probe(std::uint16_t port, std::size_t calls) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  // These calls use Beast's throwing overloads, so any failure before the close leaves run_probe
  // as an exception.
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, "application/postcard"); }));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/api/v1/recipe?use_case=default&compute_pool=default");
  beast::flat_buffer buffer;
  // The service sends the hash as a text message before anything else; it must be read so the next
  // read sees the events.
  ws.read(buffer);  // the protocol hash
  buffer.clear();
  ws.binary(true);
  ws.write(asio::buffer(job_request_event()));
  for (int events = 0; events < 2; ++events) {  // the log line and the session identifier
    ws.read(buffer);
    buffer.clear();
  }

  const codec::Bytes frame0 = tokenize_body();
  std::vector<double> us;
  us.reserve(calls);
  const auto start = Clock::now();
  // Only one request is in flight at a time: each write waits for its reply before the next
  // identifier, from 0 to calls-1, is sent.
  for (std::size_t i = 0; i < calls; ++i) {
    const codec::Bytes frame = with_id(frame0, i);
    const auto sent = Clock::now();
    ws.write(asio::buffer(frame));
    ws.read(buffer);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    buffer.clear();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  std::printf("{\"calls\": %zu, \"seconds\": %.6f, \"calls_per_s\": %.1f, \"median_us\": %.3f, \"p99_us\": %.3f}\n",
              calls, seconds, static_cast<double>(calls) / seconds, percentile(us, 0.5), percentile(us, 0.99));
  beast::error_code ec;
  // The close takes an error code, so a peer that has already gone does not turn a finished run
  // into a failure.
  ws.close(websocket::close_code::normal, ec);
  return 0;
}

}  // namespace solvane::bench
