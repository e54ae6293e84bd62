// Requests are encoded by their callers and framed by the writer; the frame must be the
// envelope the protocol's own encoder writes.
#include <gtest/gtest.h>

#include "connection/messages.hpp"
#include "connection/tasks.hpp"
#include "protocol/image.hpp"

namespace solvane::connection {
namespace {

// A small fixed request, so every frame in the test has the same payload.
protocol::Request sample_request() {
  protocol::Request r;
  r.value = protocol::Request::DeallocModel{{"m1"}};
  return r;
}

// Encodes the request once per format, then frames it with each id both as a plain and as a stream
// request; each frame must equal what the full encoder writes. The ids include 0, 127, 128, 300
// and the u64 maximum, so ids of different sizes are compared.
TEST(PreparedRequest, FramesTheSameBytesAsTheEnvelopeEncoder) {
  const std::uint64_t ids[] = {0, 5, 127, 128, 300, 18446744073709551615ull};
  for (auto format : {protocol::WireFormat::Binary, protocol::WireFormat::Json}) {
    auto prepared = PreparedRequest::encode(sample_request(), format);
    ASSERT_TRUE(prepared.ok());
    for (bool stream : {false, true}) {
      for (auto id : ids) {
        protocol::BodyWithId<protocol::Request> body{id, sample_request()};
        protocol::ClientMessage message = stream ? protocol::ClientMessage{protocol::ClientMessage::StreamRequest{body}}
                                                 : protocol::ClientMessage{protocol::ClientMessage::Request{body}};
        auto want = protocol::encode_client_message(message, format);
        ASSERT_TRUE(want.ok());
        auto got = prepared->frame(stream, id);
        EXPECT_EQ(codec::Bytes(got.begin(), got.end()), want.value()) << id << " stream=" << stream;
      }
    }
  }
}

TEST(ByteStringDebug, EscapesLikeAByteLiteral) {
  // The length 10 is given because the literal holds a NUL byte, which would otherwise end the
  // string early.
  EXPECT_EQ(byte_string_debug(std::string("hi\n\r\t\0\"\\\x7f\xff", 10)), "b\"hi\\n\\r\\t\\0\\\"\\\\\\x7f\\xff\"");
  EXPECT_EQ(byte_string_debug(""), "b\"\"");
}

}  // namespace
}  // namespace solvane::connection
