// The request round trip of the model operations: one request about a model, queued on
// its session's connection with a reply channel of its own in the step that builds it,
// then one reply, awaited without a time limit and checked to be the Response variant the
// operation expects. Failures arrive as the Python error scripts see (SolvaneError with
// the protocol call's text); a reply of another kind included, so the session stays usable.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "model/model_shared.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "python/py_err.hpp"
#include "python/waker.hpp"

namespace solvane::model {

// The payload of Response variant V.
template <class V>
using Payload = decltype(V::value);

// A queued request's reply, or the failure to queue it. Wait on it from an operation.
template <class V>
class ReplyWait {
 public:
  std::optional<py::PyResult<Payload<V>>> poll(py::Waker waker);

 private:
  template <class W>
  friend ReplyWait<W> send_model_request(const ModelShared& model, protocol::Request request, std::string description);
  std::optional<py::PyErr> failed_;
};

// Queues `request` on the connection of the model's session at once. `description` (the
// request record's debug text) names the request if the reply is of the wrong kind.
template <class V>
ReplyWait<V> send_model_request(const ModelShared& model, protocol::Request request, std::string description);

// TEMPORARY until the connection layer lands: every request fails as not sent.
template <class V>
std::optional<py::PyResult<Payload<V>>> ReplyWait<V>::poll(py::Waker) {
  return py::PyResult<Payload<V>>(solvane::Err{std::move(*failed_)});
}
template <class V>
ReplyWait<V> send_model_request(const ModelShared&, protocol::Request, std::string) {
  ReplyWait<V> w;
  w.failed_.emplace(py::PyErr::runtime_error("not connected"));
  return w;
}

}  // namespace solvane::model
