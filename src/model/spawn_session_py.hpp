// What spawning asks of the session's connection: queuing the spawn request as a stream
// request and reading its items, and the model-information request of a finished spawn.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "model/spawn_progress.hpp"
#include "protocol/envelopes.hpp"
#include "python/op.hpp"
#include "python/py_err.hpp"

namespace solvane::py {
struct ClientShared;
}

namespace solvane::model {

// The receiving end of a spawn's reply stream. Waiting on it gives the next item, or none
// once the stream has ended (the service finished it, or the connection stopped).
class SpawnStream {
 public:
  std::optional<std::optional<protocol::ResponseResult>> poll(py::Waker waker);
};

// Queues the Spawn request on the session's connection. A stopped connection fails with the
// error scripts see for it.
py::PyResult<SpawnStream> queue_spawn_request(py::ClientShared& session, protocol::Spawn spawn);

// Sends GetModelInfoRequest for `model_tag` and reads its ModelInfoResponse.
py::Op<py::PyResult<protocol::ModelInfoResponse>> request_model_info(std::shared_ptr<py::ClientShared> session,
                                                                     std::string model_tag);

// The error a spawn stream item gives scripts.
py::PyErr spawn_stream_error(SpawnStreamError error);

}  // namespace solvane::model
