#include "connection/messages.hpp"

#include <string>

namespace solvane::connection {

namespace {

// Tag byte plus the longest varint of a 64-bit identifier.
constexpr std::size_t kBinaryHeadRoom = 1 + 10;
// Requests whose size bound is smaller grow their buffer as usual: reserving the worst case
// for every small request would only waste room.
constexpr std::size_t kSizedFrom = 64 * 1024;

// From this bound on, a request is encoded by the writer: about a few hundred microseconds
// of encoding, against the few microseconds of sharing the request with the writer.
constexpr std::size_t kEncodedByWriterFrom = 256 * 1024;

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

Result<PreparedRequest, protocol::CodecError> PreparedRequest::encode(const protocol::Request& request,
                                                                      protocol::WireFormat format) {
  if (format == protocol::WireFormat::Json) {
    std::string text;
    if (auto reason = protocol::encode_request_json(request, text))
      return Err{protocol::CodecError::encoding(format, std::move(*reason))};
    return PreparedRequest(format, codec::Bytes(text.begin(), text.end()));
  }
  // A large request (a training batch) is written into one buffer sized for it at once,
  // instead of one that is copied each time it doubles.
  codec::Bytes buf;
  if (const std::size_t bound = codec::binary_size_bound(request); bound > kSizedFrom) buf.reserve(kBinaryHeadRoom + bound);
  buf.resize(kBinaryHeadRoom);
  if (auto reason = protocol::encode_request_binary(request, buf))
    return Err{protocol::CodecError::encoding(format, std::move(*reason))};
  return PreparedRequest(format, std::move(buf));
}

Result<PreparedRequest, protocol::CodecError> PreparedRequest::later(std::shared_ptr<const protocol::Request> request,
                                                                     protocol::WireFormat format) {
  if (auto checked = protocol::encode_request_check(*request, format); !checked) return Err{std::move(checked).error()};
  return PreparedRequest(format, std::move(request));
}

Result<void, protocol::CodecError> PreparedRequest::finish() {
  if (!unencoded_) return {};
  // Released once encoded, whatever the outcome: the caller keeps the request if it needs it.
  const std::shared_ptr<const protocol::Request> request = std::move(unencoded_);
  auto encoded = encode(*request, format_);
  if (!encoded) return Err{std::move(encoded).error()};
  buf_ = std::move(encoded.value().buf_);
  return {};
}

bool encoded_by_writer(const protocol::Request& request) {
  return codec::binary_size_bound(request) + protocol::request_image_bytes(request) >= kEncodedByWriterFrom;
}

std::span<const std::uint8_t> PreparedRequest::frame(bool stream, std::uint64_t id) {
  if (format_ == protocol::WireFormat::Json) {
    const std::string head = std::string(stream ? "{\"StreamRequest\":{\"id\":" : "{\"Request\":{\"id\":") +
                             std::to_string(id) + ",\"body\":";
    json_message_.clear();
    json_message_.reserve(head.size() + buf_.size() + 2);
    json_message_.insert(json_message_.end(), head.begin(), head.end());
    json_message_.insert(json_message_.end(), buf_.begin(), buf_.end());
    json_message_.push_back('}');
    json_message_.push_back('}');
    return json_message_;
  }
  // Written backwards into the head room: the tag, then the identifier as a varint.
  const std::size_t start = kBinaryHeadRoom - 1 - varint_size(id);
  std::size_t at = start;
  buf_[at++] = stream ? 1 : 0;
  for (std::uint64_t v = id;; v >>= 7) {
    if (v < 0x80) {
      buf_[at++] = static_cast<std::uint8_t>(v);
      break;
    }
    buf_[at++] = static_cast<std::uint8_t>(v | 0x80);
  }
  return std::span<const std::uint8_t>(buf_).subspan(start);
}

}  // namespace solvane::connection
