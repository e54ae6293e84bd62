// How far a spawn has come, as the service's progress reports tell it. The fraction is what
// scripts see; a fraction of exactly 1.0 means the spawn is complete, and every later step
// (reading no more reports, asking for the model's information) relies on that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/result.hpp"
#include "protocol/envelopes.hpp"

namespace solvane::model {

class SpawnProgress {
 public:
  float fraction() const { return fraction_; }
  bool complete() const { return fraction_ == 1.0f; }

  // A report of `current` units done out of `total`. Completion is decided on the counts
  // themselves: for large counts the single-precision quotient rounds to 1.0 before the
  // last unit is done, so an incomplete report never stores exactly 1.0. A total of 0
  // gives infinity (NaN when nothing is done either) and does not complete the spawn.
  void report(std::uint64_t current, std::uint64_t total);

  // The spawn's final result arrived, whatever it holds.
  void finish() { fraction_ = 1.0f; }

 private:
  float fraction_ = 0.0f;
};

// Why an item of the spawn stream gave no progress.
struct SpawnStreamError {
  enum class Kind {
    WrongType,   // a reply of another kind than progress or result
    NoResponse,  // the stream has ended
    Service,     // the service's error text
  };
  Kind kind;
  std::string service_text;  // for Kind::Service
};

// Acts on the next item of a spawn's reply stream (none once the stream has ended): a
// progress report moves the fraction, the final result (whatever it holds, a worker error
// included) completes the spawn; anything else fails and leaves the progress as it was.
// Gives the fraction after the item.
Result<float, SpawnStreamError> apply_spawn_item(SpawnProgress& progress,
                                                 std::optional<protocol::ResponseResult> item);

}  // namespace solvane::model
