// What the benchmark service reads of a client message (the envelope's head: kind,
// identifier and the request's variant path) and the canned replies it answers with,
// encoded once and framed per request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "codec/value_kinds.hpp"

namespace solvane::bench {

enum class RequestKind {
  Spawn,
  GetModelInfo,
  DeallocModel,
  Tokenize,
  Detokenize,
  TokenizeThread,
  SerializeTokenizedThread,
  Train,
  Other,
  Count
};

// The thread of the training measurement: a user turn and an assistant turn of `tokens`
// tokens in all, the assistant's weighted.
struct TrainThread {
  std::size_t tokens = 0;
  std::size_t prompt_tokens() const { return tokens < 10'000 ? tokens / 10 : 1000; }
};

struct RequestHead {
  bool stream = false;
  std::uint64_t id = 0;
  RequestKind kind = RequestKind::Other;
};

struct EventHead {
  bool job_request = false;
};

// Nothing when the bytes do not start like a client message.
std::optional<std::variant<RequestHead, EventHead>> read_head(std::span<const std::uint8_t> message);

// Appends one unmasked, final binary websocket frame carrying `payload` (server frames are
// never masked, so they can be written straight onto the socket, many in one write).
void append_binary_frame(codec::Bytes& out, std::span<const std::uint8_t> payload);

class ReplyTable {
 public:
  explicit ReplyTable(TrainThread train = {});
  // Appends the complete frames answering `head`: one Response, or for a stream request
  // one item and the stream's end.
  void answer(const RequestHead& head, codec::Bytes& out) const;

 private:
  codec::Bytes bodies_[static_cast<int>(RequestKind::Count)];  // encoded ResponseResult per kind
};

// The handshake's service events, encoded.
codec::Bytes log_event(const std::string& text);
codec::Bytes session_id_event();

}  // namespace solvane::bench
