// The large messages the codec is measured on: a training request of a long packed batch
// (token identifiers, one loss weight per token and a few image patches) and a reply of the
// same size (a serialized thread). Sizes are parameters so that a smoke run can shrink them.
#pragma once

#include <cstddef>

#include "protocol/envelopes.hpp"

namespace solvane::bench {

struct MessageSizes {
  std::size_t tokens = 1'000'000;
  std::size_t patches = 4;
  std::size_t patch_floats = 3 * 32 * 32;  // one 32x32 RGB patch
};

// Token identifiers are drawn from a vocabulary of realistic size (varints of one to three
// bytes); weights are a mix of zeros and small positive values. Deterministic.
protocol::Request large_train_request(const MessageSizes& sizes);
protocol::ServerMessage large_reply(const MessageSizes& sizes);

}  // namespace solvane::bench
