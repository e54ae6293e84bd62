/*
 * Every connection operation here fails or ends at once. poll yields an empty inner item, queuing
 * and the model-information request give a "not connected" runtime error, and every stream error
 * becomes a "spawn" runtime error.
 */
#include "model/spawn_session_py.hpp"

namespace solvane::model {

std::optional<std::optional<protocol::ResponseResult>> SpawnStream::poll(py::Waker) {
  return std::optional<protocol::ResponseResult>();
}

py::PyResult<SpawnStream> queue_spawn_request(py::ClientShared&, protocol::Spawn) {
  return Err{py::PyErr::runtime_error("not connected")};
}

py::Op<py::PyResult<protocol::ModelInfoResponse>> request_model_info(std::shared_ptr<py::ClientShared>, std::string) {
  co_return Err{py::PyErr::runtime_error("not connected")};
}

py::PyErr spawn_stream_error(SpawnStreamError) { return py::PyErr::runtime_error("spawn"); }

}  // namespace solvane::model
