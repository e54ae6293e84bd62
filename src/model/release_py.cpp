#include "model/release_py.hpp"

#include <utility>

#include "model/model_round_trip_py.hpp"
#include "model/model_values_py.hpp"
#include "model/train_errors_py.hpp"

namespace solvane::model {

// The release is claimed when the body starts, not at the call: an awaitable that is never
// awaited leaves the release to the last handle. A failed release is not repeated.
py::PyOp Dealloc::run(InferenceHandle self) {
  ModelShared& model = *state(self).model;
  if (!model.claim_release()) co_return empty_tuple();
  protocol::DeallocModelRequest request{model.model_tag};
  auto reply = co_await send_model_record<protocol::Response::Result>(model, std::move(request));
  py::PyUnit released = unit_result_into_py(SOLV_CO_TRY(std::move(reply)));
  if (!released.ok()) co_return Err{std::move(released).error()};
  co_return empty_tuple();
}

}  // namespace solvane::model
