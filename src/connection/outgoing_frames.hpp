// Follows the frames of the outgoing byte stream as the websocket library writes them,
// to know where each one starts and what it is, and gives every frame a fresh masking key.
// The library writes a frame's header at the start of one write, whole; a large frame's
// payload may follow in later writes; a control frame is always one whole write.
//
// The library's own keys repeat (its generator gives each value more than once), so each
// masked frame's key is replaced here by one from `MaskKeys`, and the payload, which the
// library masked with its key, is masked again with the difference of the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "connection/mask_keys.hpp"

namespace solvane::connection {

class OutgoingFrames {
 public:
  // What one write of the library holds.
  enum class Write {
    Data,     // a data frame or part of one (or a write that could not be followed)
    Pong,     // exactly one whole pong
    Control,  // another control frame (our close frame)
  };

  // Takes the next `n` bytes of the stream, gives the frames that start in them fresh
  // keys in place, and tells what they hold.
  Write take(std::uint8_t* p, std::size_t n);

 private:
  struct Header {
    std::size_t bytes;           // of the header itself
    std::uint64_t payload;       // bytes of payload after it
    std::optional<std::size_t> key_at;  // where the masking key sits, when the frame is masked
  };
  // The header that starts at `p`, when it is all there.
  static std::optional<Header> header_at(const std::uint8_t* p, std::size_t n);

  // Replaces the key at `key` with a fresh one and starts the payload's masking over.
  void rekey(std::uint8_t* key);
  // Masks the next `n` bytes of the current frame's payload again.
  void remask(std::uint8_t* p, std::size_t n);

  MaskKeys keys_;
  std::uint64_t left_ = 0;  // payload bytes of the current frame still to come
  MaskKey delta_{};         // the library's key XOR ours, for the current frame
  std::size_t phase_ = 0;   // the current frame's payload bytes so far, modulo 4
  bool lost_ = false;       // a write did not start where a frame did: nothing is followed any more
};

}  // namespace solvane::connection
