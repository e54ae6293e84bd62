// Spawning a model from a builder, and the spawn futures that follow its progress and hand
// over the model handle. The spawn itself only queues the request: waiting, progress and the
// handle are the spawn future's business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/model_builder_py.hpp"
#include "model/model_handle_py.hpp"
#include "model/spawn_progress.hpp"
#include "connection/messages.hpp"
#include "python/awaitable.hpp"

namespace solvane::model {

// The value of a spawn future object: the reply stream of the spawn, how far it has come,
// the spawned model's record and the generation settings its handles start from.
struct SpawnFuture {
  connection::StreamReceiver stream;  // items until the service finishes it or the connection ends
  SpawnProgress progress;
  std::shared_ptr<ModelShared> model;
  protocol::GenerateParameters create_params;

  SpawnFuture(connection::StreamReceiver s, SpawnProgress p, std::shared_ptr<ModelShared> m,
              protocol::GenerateParameters params)
      : stream(std::move(s)), progress(p), model(std::move(m)), create_params(std::move(params)) {}
  SpawnFuture(SpawnFuture&&) noexcept = default;
  SpawnFuture& operator=(SpawnFuture&&) noexcept = default;
  ~SpawnFuture();
};

struct SpawnTrainingFutureClass {
  using Value = SpawnFuture;
  static constexpr const char* kName = "SpawnTrainingFuture";
  static py::ClassSpec spec();
};

struct SpawnInferenceFutureClass {
  using Value = SpawnFuture;
  static constexpr const char* kName = "SpawnInferenceFuture";
  static py::ClassSpec spec();
};

// Queues the spawn request of a training or an inference model named `tag` on the builder's
// session and makes the model's record. Fails when the session's connection has stopped; no
// record is made then.
py::PyResult<SpawnFuture> spawn_training_model(std::string tag, const ModelBuilder& builder,
                                               std::uint32_t max_batch_size);
py::PyResult<SpawnFuture> spawn_inference_model(std::string tag, const ModelBuilder& builder);

// Reads one item of the spawn stream (nothing once the spawn is complete) and gives the
// progress fraction after it.
py::Op<py::PyResult<float>> await_spawn_progress(SpawnFuture& future);

// Waits until the spawn is complete, asks the service about the new model and gives the
// state of a handle on it.
py::Op<py::PyResult<InferenceModelState>> await_spawned_model_info(SpawnFuture& future);

// The builder's spawn methods (entries of the ModelBuilder method table).
py::PyResult<py::PyRef> spawn_train_with_progress(PyObject* self, const py::FastArgs& call);
py::PyResult<py::PyRef> spawn_inference_with_progress(PyObject* self, const py::FastArgs& call);

}  // namespace solvane::model
