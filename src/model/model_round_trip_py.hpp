// The request round trip of the model operations: one request about a model, queued on
// its session's connection with a reply channel of its own in the step that builds it,
// then one reply, awaited without a time limit and checked to be the Response variant the
// operation expects. Failures arrive as the Python error scripts see (SolvaneError with
// the protocol call's text); a reply of another kind included, so the session stays usable.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "connection/protocol_client.hpp"
#include "model/model_requests.hpp"
#include "model/model_shared.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "python/client_shared.hpp"
#include "python/py_err.hpp"
#include "python/recipe_error.hpp"
#include "runtime/runtime.hpp"

namespace solvane::model {

// The payload of Response variant V.
template <class V>
using Payload = connection::ResponsePayload<V>;

// A queued request's reply (or the failure to queue it), checked to be of variant V. The
// connection's reader calls its waker directly: an awaitable's waker never waits for the
// interpreter lock on a runtime worker (see python/loop_wakeups.hpp), and going through
// another thread for every reply would cost a thread wake-up each.
template <class V>
class ReplyWait {
 public:
  explicit ReplyWait(connection::Call<V> call) : call_(std::move(call)) {}

  bool poll(runtime::Waker waker) { return call_.poll(std::move(waker)); }
  py::PyResult<Payload<V>> take() {
    auto reply = call_.take();
    if (!reply) return Err{py::recipe_error_into_py_err(py::RecipeError::client(std::move(reply).error()))};
    return std::move(reply).value();
  }

 private:
  connection::Call<V> call_;
};

// Queues `record`, wrapped in its Request variant, on the connection of the model's session
// at once; the record names the call if the reply is of the wrong kind.
template <class V, class Record>
ReplyWait<V> send_model_record(const ModelShared& model, Record record) {
  const py::ClientShared& session = *model.client;
  return ReplyWait<V>(
      connection::queue_call<Record, V>(session.protocol().connection(), wrap_request(std::move(record))));
}

}  // namespace solvane::model
