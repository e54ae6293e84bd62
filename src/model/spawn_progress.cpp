/*
 * Turns the spawn request's stream of replies into a progress fraction: a Progress item updates
 * it, a Result finishes it, and a missing item, a service error or a reply of any other kind ends
 * the stream with the matching error kind.
 */
#include "model/spawn_progress.hpp"

#include <cmath>

namespace solvane::model {

void SpawnProgress::report(std::uint64_t current, std::uint64_t total) {
  if (current == total && total != 0) {
    finish();
    return;
  }
  const float q = static_cast<float>(current) / static_cast<float>(total);
  // For example current 33554431 and total 33554432 both convert to the float 2^25, so q is
  // exactly 1.0 although the spawn is not done, and the branch below stores 1 - 2^-24 instead.
  if (q != 1.0f) {
    fraction_ = q;
    return;
  }
  // Rounded up (or down) to 1.0: keep the nearest value on the true side of it.
  fraction_ = std::nextafter(1.0f, current < total ? 0.0f : 2.0f);
}

Result<float, SpawnStreamError> apply_spawn_item(SpawnProgress& progress,
                                                 std::optional<protocol::ResponseResult> item) {
  using Kind = SpawnStreamError::Kind;
  if (!item) return Err{SpawnStreamError{Kind::NoResponse, {}}};
  if (auto* err = std::get_if<protocol::ResponseResult::Err>(&item->value)) {
    return Err{SpawnStreamError{Kind::Service, std::move(err->value)}};
  }
  const protocol::Response& reply = std::get<protocol::ResponseResult::Ok>(item->value).value;
  if (auto* p = std::get_if<protocol::Response::Progress>(&reply.value)) {
    progress.report(p->value.current, p->value.total);
  } else if (std::holds_alternative<protocol::Response::Result>(reply.value)) {
    progress.finish();
  } else {
    return Err{SpawnStreamError{Kind::WrongType, {}}};
  }
  return progress.fraction();
}

}  // namespace solvane::model
