/*
 * Reads just enough of a client message to choose a reply: the outer tag, then either the event's
 * variant or the request's identifier and variant path mapped to a RequestKind. ReplyTable encodes
 * one ResponseResult per kind in its constructor. answer prefixes that body with the ServerMessage
 * tag and identifier and wraps it in a websocket frame; a stream request gets a second frame that
 * ends the stream. The event builders supply the log line and session identifier of the handshake.
 */
#include "reply_table.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include "codec/binary.hpp"
#include "protocol/envelopes.hpp"

namespace solvane::bench {

namespace {

// Wire tags of the variants the service tells apart.
constexpr std::uint32_t kRequestTag = 0, kStreamRequestTag = 1, kEventTag = 2;
// This is the Event's inner variant tag that marks a JobRequest.
constexpr std::uint32_t kJobRequestEventTag = 1;
constexpr std::uint32_t kSpawnTag = 5, kTrainTag = 11, kDeallocModelTag = 12, kFrontRequestTag = 15;
constexpr std::uint32_t kModelReqTag = 0;
constexpr std::uint32_t kTokenizeTag = 0, kDetokenizeTag = 1, kTokenizeThreadTag = 2, kSerializeTokenizedTag = 5,
                        kGetModelInfoTag = 9;
// ServerMessage and StreamItem tags of the replies.
constexpr std::uint8_t kResponseTag = 0, kStreamResponseTag = 1, kItemTag = 0, kFinishTag = 1;

// The reader stands just after the Request tag for a front request. Only the ModelReq group is
// told apart; any other group, or bytes that end early, give Other.
RequestKind front_request_kind(codec::BinaryReader& r) {
  std::uint32_t group = 0, inner = 0;
  if (!r.varint32(group) || group != kModelReqTag || !r.varint32(inner)) return RequestKind::Other;
  switch (inner) {
    case kTokenizeTag: return RequestKind::Tokenize;
    case kDetokenizeTag: return RequestKind::Detokenize;
    case kTokenizeThreadTag: return RequestKind::TokenizeThread;
    case kSerializeTokenizedTag: return RequestKind::SerializeTokenizedThread;
    case kGetModelInfoTag: return RequestKind::GetModelInfo;
    default: return RequestKind::Other;
  }
}

// Unknown variants map to Other, so they are still answered, with the Err body.
RequestKind request_kind(codec::BinaryReader& r) {
  std::uint32_t tag = 0;
  if (!r.varint32(tag)) return RequestKind::Other;
  switch (tag) {
    case kSpawnTag: return RequestKind::Spawn;
    case kTrainTag: return RequestKind::Train;
    case kDeallocModelTag: return RequestKind::DeallocModel;
    case kFrontRequestTag: return front_request_kind(r);
    default: return RequestKind::Other;
  }
}

void append_varint(codec::Bytes& out, std::uint64_t v) {
  codec::BinaryWriter w(out);
  w.varint(v);
}

codec::Bytes encoded(const protocol::ResponseResult& result) {
  codec::Bytes out;
  (void)codec::encode_binary(result, out);
  return out;
}

protocol::ResponseResult ok(protocol::Response response) {
  return protocol::ResponseResult{protocol::ResponseResult::Ok{std::move(response)}};
}

codec::Bytes encoded_event(protocol::SSE event) {
  codec::Bytes out;
  (void)codec::encode_binary(protocol::ServerMessage{protocol::ServerMessage::Event{std::move(event)}}, out);
  return out;
}

// Token identifiers spread over a tokenizer's range, as a real text's are (one to three
// bytes each on the wire).
std::vector<std::uint32_t> thread_tokens(std::size_t from, std::size_t to) {
  std::vector<std::uint32_t> out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) out.push_back(static_cast<std::uint32_t>((i * 7919 + 13) % 128'000));
  return out;
}

protocol::TokenizedTurn tokenized_turn(std::string role, std::vector<std::uint32_t> tokens) {
  // Only the role and tokens are set; the last two fields stay default.
  return protocol::TokenizedTurn{std::move(role), std::move(tokens), {}, {}};
}

}  // namespace

// Event messages yield an EventHead whose flag is true only for a JobRequest, so other events
// leave the handshake waiting. Tags 0 and 1 read a varint64 identifier and then the kind; an
// unrecognized kind still yields a head, with Other. Only an unknown outer tag or truncated tag or
// identifier bytes give nullopt.
std::optional<std::variant<RequestHead, EventHead>> read_head(std::span<const std::uint8_t> message) {
  codec::BinaryReader r(message);
  std::uint32_t tag = 0;
  if (!r.varint32(tag)) return std::nullopt;
  if (tag == kEventTag) {
    std::uint32_t event = 0;
    if (!r.varint32(event)) return std::nullopt;
    return EventHead{event == kJobRequestEventTag};
  }
  if (tag != kRequestTag && tag != kStreamRequestTag) return std::nullopt;
  RequestHead head;
  head.stream = tag == kStreamRequestTag;
  if (!r.varint64(head.id)) return std::nullopt;
  head.kind = request_kind(r);
  return head;
}

void append_binary_frame(codec::Bytes& out, std::span<const std::uint8_t> payload) {
  const std::uint64_t n = payload.size();
  out.push_back(0x82);  // FIN, binary
  // The length uses the smallest websocket form, with a big-endian extended length. For example, a
  // 300-byte payload gets the header 0x82, 126, 0x01, 0x2C.
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

// Every kind below Count gets a slot, so answer can index bodies_ by any kind that read_head
// returns. Spawn, DeallocModel and Train share the same unit Ok body.
ReplyTable::ReplyTable(TrainThread train) {
  using protocol::Response;
  const auto unit_ok = ok(Response{Response::Result{protocol::UnitResult{protocol::UnitResult::Ok{}}}});
  bodies_[static_cast<int>(RequestKind::Spawn)] = encoded(unit_ok);
  bodies_[static_cast<int>(RequestKind::DeallocModel)] = encoded(unit_ok);
  bodies_[static_cast<int>(RequestKind::GetModelInfo)] =
      encoded(ok(Response{Response::ModelInfoResponse{protocol::ModelInfoResponse{false}}}));
  // What a tokenizer gives for a short sentence.
  bodies_[static_cast<int>(RequestKind::Tokenize)] =
      encoded(ok(Response{Response::IntArray{{9906, 11, 1917, 0, 1115, 374, 264, 1296}}}));
  bodies_[static_cast<int>(RequestKind::Detokenize)] = encoded(ok(Response{Response::StringResponse{"Hello"}}));
  bodies_[static_cast<int>(RequestKind::Train)] = encoded(unit_ok);
  // The training thread: what tokenize_thread and its serialization give for it.
  const std::size_t prompt = train.prompt_tokens();
  bodies_[static_cast<int>(RequestKind::TokenizeThread)] = encoded(ok(Response{Response::TokenizedTurns{
      {tokenized_turn("user", thread_tokens(0, prompt)), tokenized_turn("assistant", thread_tokens(prompt, train.tokens))}}}));
  protocol::SerializedThread serialized;
  serialized.tokens = thread_tokens(0, train.tokens);
  serialized.weights.assign(train.tokens, 1.0f);
  // Prompt weights are zero and the assistant's are one. For example, 50,000 tokens give 1000
  // zeros followed by 49,000 ones.
  std::fill(serialized.weights.begin(), serialized.weights.begin() + static_cast<std::ptrdiff_t>(prompt), 0.0f);
  bodies_[static_cast<int>(RequestKind::SerializeTokenizedThread)] =
      encoded(ok(Response{Response::SerializedThread{std::move(serialized)}}));
  bodies_[static_cast<int>(RequestKind::Other)] = encoded(
      protocol::ResponseResult{protocol::ResponseResult::Err{"bench service has no reply for this request"}});
}

// The payload is a ServerMessage built by hand: the Response or StreamResponse tag, the varint
// identifier, for streams the Item tag, then the stored body. Sixteen spare bytes cover the tags
// and a 64-bit varint. Frames are appended to `out`, so a caller can gather several answers and
// write them in one go.
void ReplyTable::answer(const RequestHead& head, codec::Bytes& out) const {
  const codec::Bytes& body = bodies_[static_cast<int>(head.kind)];
  codec::Bytes payload;
  payload.reserve(16 + body.size());
  payload.push_back(head.stream ? kStreamResponseTag : kResponseTag);
  append_varint(payload, head.id);
  if (head.stream) payload.push_back(kItemTag);
  payload.insert(payload.end(), body.begin(), body.end());
  append_binary_frame(out, payload);
  if (!head.stream) return;
  // The stream's end is a second frame carrying the same identifier and the Finish tag, with no
  // body.
  payload.clear();
  payload.push_back(kStreamResponseTag);
  append_varint(payload, head.id);
  payload.push_back(kFinishTag);
  append_binary_frame(out, payload);
}

codec::Bytes log_event(const std::string& text) { return encoded_event(protocol::SSE{protocol::SSE::Log{text}}); }

// A fresh random identifier is built on each call, so every session announces a different one.
codec::Bytes session_id_event() {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  codec::Uuid id;
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return encoded_event(protocol::SSE{protocol::SSE::SessionId{id}});
}

}  // namespace solvane::bench
