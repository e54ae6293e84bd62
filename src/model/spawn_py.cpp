#include "model/spawn_py.hpp"

#include "model/spawn_requests.hpp"
#include "python/py_values.hpp"
#include "python/trampoline.hpp"

namespace solvane::model {
namespace {

using py::PyRef;
using py::PyResult;

// Queues the request, then makes the model's record: a spawn that cannot be queued makes none,
// so no release is ever sent for it.
PyResult<SpawnFuture> start_spawn(std::string tag, const ModelBuilder& builder, protocol::Spawn request) {
  SpawnStream stream = SOLV_TRY(queue_spawn_request(*builder.client, std::move(request)));
  auto model = std::make_shared<ModelShared>(std::move(tag), clone_builder_settings(builder.settings), builder.client);
  return SpawnFuture{std::move(stream), SpawnProgress{}, std::move(model),
                     protocol::clone_generate_parameters(builder.settings.create_params)};
}

// --- the builder's spawn methods -----------------------------------------------------------

using BuilderRef = py::Borrowed<ModelBuilderClass>;

// The builder is let go before the future object is made.
template <class FutureClass>
PyResult<PyRef> finish_spawn(BuilderRef& builder, PyResult<SpawnFuture> future) {
  builder.release();
  if (!future.ok()) return Err{std::move(future).error()};
  return py::PyClass<FutureClass>::create(std::move(future).value());
}

// Both spawns run to their end in the first step: nothing is awaited.
py::PyOp spawn_train_body(BuilderRef builder, std::string name, std::uint32_t max_batch_size) {
  auto future = spawn_training_model(std::move(name), builder.value(), max_batch_size);
  co_return finish_spawn<SpawnTrainingFutureClass>(builder, std::move(future));
}

py::PyOp spawn_inference_body(BuilderRef builder, std::string name) {
  auto future = spawn_inference_model(std::move(name), builder.value());
  co_return finish_spawn<SpawnInferenceFutureClass>(builder, std::move(future));
}

// --- the spawn futures' methods -----------------------------------------------------------

template <class C>
py::PyOp await_progress_body(py::Borrowed<C> self) {
  PyResult<float> fraction = co_await await_spawn_progress(self.value());
  self.release();
  if (!fraction.ok()) co_return Err{std::move(fraction).error()};
  co_return py::to_py(fraction.value());
}

PyResult<PyRef> new_handle(SpawnInferenceFutureClass*, InferenceModelState state) {
  return new_inference_model_object(std::move(state));
}
// Every training handle made by a get starts its own step counter at 1.
PyResult<PyRef> new_handle(SpawnTrainingFutureClass*, InferenceModelState state) {
  return new_training_model_object(TrainingModelState{std::move(state), new_step_counter()});
}

template <class C>
py::PyOp get_body(py::Borrowed<C> self) {
  PyResult<InferenceModelState> state = co_await await_spawned_model_info(self.value());
  self.release();
  if (!state.ok()) co_return Err{std::move(state).error()};
  co_return new_handle(static_cast<C*>(nullptr), std::move(state).value());
}

// The future is in exclusive use by one awaitable at a time: a second call while one is
// pending fails with "Already borrowed".
template <class C>
PyResult<PyRef> await_progress_method(PyObject* self) {
  auto me = SOLV_TRY(py::PyClass<C>::borrow_owned_mut(self));
  return py::make_awaitable(await_progress_body<C>(std::move(me)), "_await_progress", C::kName);
}

template <class C>
PyResult<PyRef> get_method(PyObject* self) {
  auto me = SOLV_TRY(py::PyClass<C>::borrow_owned_mut(self));
  return py::make_awaitable(get_body<C>(std::move(me)), "get", C::kName);
}

template <class C>
PyMethodDef* future_methods() {
  static PyMethodDef methods[] = {
      py::noargs_method<await_progress_method<C>>("_await_progress", "_await_progress($self)\n--\n\n"),
      py::noargs_method<get_method<C>>("get", "get($self)\n--\n\n"),
      py::kMethodsEnd,
  };
  return methods;
}

}  // namespace

py::ClassSpec SpawnTrainingFutureClass::spec() {
  py::ClassSpec s;
  s.methods = future_methods<SpawnTrainingFutureClass>();
  return s;
}

py::ClassSpec SpawnInferenceFutureClass::spec() {
  py::ClassSpec s;
  s.methods = future_methods<SpawnInferenceFutureClass>();
  return s;
}

PyResult<SpawnFuture> spawn_training_model(std::string tag, const ModelBuilder& builder, std::uint32_t max_batch_size) {
  protocol::Spawn request = training_spawn_request(tag, builder.settings, max_batch_size);
  return start_spawn(std::move(tag), builder, std::move(request));
}

PyResult<SpawnFuture> spawn_inference_model(std::string tag, const ModelBuilder& builder) {
  protocol::Spawn request = inference_spawn_request(tag, builder.settings);
  return start_spawn(std::move(tag), builder, std::move(request));
}

py::Op<PyResult<float>> await_spawn_progress(SpawnFuture& future) {
  if (future.progress.complete()) co_return 1.0f;
  std::optional<protocol::ResponseResult> item = co_await future.stream;
  auto fraction = apply_spawn_item(future.progress, std::move(item));
  if (!fraction.ok()) co_return Err{spawn_stream_error(std::move(fraction).error())};
  co_return fraction.value();
}

py::Op<PyResult<InferenceModelState>> await_spawned_model_info(SpawnFuture& future) {
  while (!future.progress.complete()) {
    PyResult<float> step = co_await await_spawn_progress(future);
    if (!step.ok()) co_return Err{std::move(step).error()};
  }
  PyResult<protocol::ModelInfoResponse> info =
      co_await request_model_info(future.model->client, future.model->model_tag);
  if (!info.ok()) co_return Err{std::move(info).error()};
  co_return InferenceModelState{protocol::clone_generate_parameters(future.create_params), future.model,
                                info.value().scalar_head};
}

PyResult<PyRef> spawn_train_with_progress(PyObject* self, const py::FastArgs& call) {
  static constexpr py::Param params[] = {{"name", true}, {"max_batch_size", true}};
  static constexpr py::Signature sig{"ModelBuilder.spawn_train_with_progress", params};
  BuilderRef builder = SOLV_TRY(py::PyClass<ModelBuilderClass>::borrow_owned(self));
  py::Bound bound = SOLV_TRY(py::bind(sig, call));
  std::string name = SOLV_TRY(py::extract<std::string>(sig, bound, 0));
  const std::uint32_t max_batch_size = SOLV_TRY(py::extract<std::uint32_t>(sig, bound, 1));
  return py::make_awaitable(spawn_train_body(std::move(builder), std::move(name), max_batch_size),
                            "spawn_train_with_progress", ModelBuilderClass::kName);
}

PyResult<PyRef> spawn_inference_with_progress(PyObject* self, const py::FastArgs& call) {
  static constexpr py::Param params[] = {{"name", true}};
  static constexpr py::Signature sig{"ModelBuilder.spawn_inference_with_progress", params};
  BuilderRef builder = SOLV_TRY(py::PyClass<ModelBuilderClass>::borrow_owned(self));
  py::Bound bound = SOLV_TRY(py::bind(sig, call));
  std::string name = SOLV_TRY(py::extract<std::string>(sig, bound, 0));
  return py::make_awaitable(spawn_inference_body(std::move(builder), std::move(name)),
                            "spawn_inference_with_progress", ModelBuilderClass::kName);
}

}  // namespace solvane::model
