#include "model/spawn_py.hpp"

#include "model/method_decls.hpp"
#include "model/spawn_requests.hpp"
#include "python/client_shared.hpp"
#include "python/py_values.hpp"
#include "python/recipe_error.hpp"
#include "python/trampoline.hpp"

namespace solvane::model {
namespace {

using py::PyRef;
using py::PyResult;

py::PyErr client_error(connection::RequestError error) {
  return py::recipe_error_into_py_err(py::RecipeError::client(std::move(error)));
}

py::PyErr spawn_stream_error(SpawnStreamError error) {
  switch (error.kind) {
    case SpawnStreamError::Kind::WrongType:
      return client_error(connection::RequestError::client("Internal Error, wrong type"));
    case SpawnStreamError::Kind::NoResponse:
      return client_error(connection::RequestError::client("No response"));
    case SpawnStreamError::Kind::Service:
      break;
  }
  return py::recipe_error_into_py_err(py::RecipeError::http(std::move(error.service_text)));
}

// Queues the Spawn request as a stream request on the session's connection.
PyResult<connection::StreamReceiver> queue_spawn_request(const py::ClientShared& session, protocol::Spawn spawn) {
  auto stream = session.protocol().connection().stream_request(protocol::Request{protocol::Request::Spawn{std::move(spawn)}});
  if (!stream.ok()) return Err{client_error(std::move(stream).error())};
  return std::move(stream).value();
}

// The scalar-head flag of the model named `model_tag`, from its model-information reply.
py::Op<PyResult<bool>> request_scalar_head(std::shared_ptr<py::ClientShared> session, std::string model_tag) {
  auto call = session->protocol().request(protocol::GetModelInfoRequest{std::move(model_tag)});
  py::OnRuntime wait(*session->runtime, call);
  auto scalar_head = co_await wait;
  if (!scalar_head.ok()) co_return Err{client_error(std::move(scalar_head).error())};
  co_return scalar_head.value();
}

// Queues the request, then makes the model's record: a spawn that cannot be queued makes none,
// so no release is ever sent for it.
PyResult<SpawnFuture> start_spawn(std::string tag, const ModelBuilder& builder, protocol::Spawn request) {
  connection::StreamReceiver stream = SOLV_TRY(queue_spawn_request(*builder.client, std::move(request)));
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
  SOLV_PY_CHECK(usable_here(*me.value().model));
  return py::make_awaitable(await_progress_body<C>(std::move(me)), "_await_progress", C::kName);
}

template <class C>
PyResult<PyRef> get_method(PyObject* self) {
  auto me = SOLV_TRY(py::PyClass<C>::borrow_owned_mut(self));
  SOLV_PY_CHECK(usable_here(*me.value().model));
  return py::make_awaitable(get_body<C>(std::move(me)), "get", C::kName);
}

template <class C, const auto& AwaitProgress, const auto& Get>
PyMethodDef* future_methods() {
  static PyMethodDef methods[] = {
      py::method_def<AwaitProgress, await_progress_method<C>>(),
      py::method_def<Get, get_method<C>>(),
      py::kMethodsEnd,
  };
  return methods;
}

}  // namespace

SpawnFuture::~SpawnFuture() {
  // In a forked child the reply stream is the parent's: closing it would take a lock that a
  // thread of the parent's runtime may have held when the process forked.
  if (model && model->client && model->client->inherited()) runtime::abandon(std::move(stream));
}

py::ClassSpec SpawnTrainingFutureClass::spec() {
  py::ClassSpec s;
  s.methods = future_methods<SpawnTrainingFutureClass, decl::kTrainingAwaitProgress, decl::kTrainingGet>();
  return s;
}

py::ClassSpec SpawnInferenceFutureClass::spec() {
  py::ClassSpec s;
  s.methods = future_methods<SpawnInferenceFutureClass, decl::kInferenceAwaitProgress, decl::kInferenceGet>();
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
  // The reader task delivers items; the wake-up reaches this thread through the runtime's
  // blocking-work threads, so the reader never waits for the interpreter lock.
  auto next = future.stream.wait();
  py::OnRuntime wait(*future.model->client->runtime, next);
  std::optional<connection::Reply> item = co_await wait;
  auto fraction = apply_spawn_item(future.progress, std::move(item));
  if (!fraction.ok()) co_return Err{spawn_stream_error(std::move(fraction).error())};
  co_return fraction.value();
}

py::Op<PyResult<InferenceModelState>> await_spawned_model_info(SpawnFuture& future) {
  while (!future.progress.complete()) {
    PyResult<float> step = co_await await_spawn_progress(future);
    if (!step.ok()) co_return Err{std::move(step).error()};
  }
  PyResult<bool> scalar_head = co_await request_scalar_head(future.model->client, future.model->model_tag);
  if (!scalar_head.ok()) co_return Err{std::move(scalar_head).error()};
  co_return InferenceModelState{protocol::clone_generate_parameters(future.create_params), future.model,
                                scalar_head.value()};
}

PyResult<PyRef> spawn_train_with_progress(PyObject* self, const py::FastArgs& call) {
  constexpr const py::Signature& sig = py::signature<decl::kSpawnTrain>();
  BuilderRef builder = SOLV_TRY(py::PyClass<ModelBuilderClass>::borrow_owned(self));
  SOLV_PY_CHECK(py::usable_here(*builder.value().client));
  py::Bound bound = SOLV_TRY(py::bind(sig, call));
  std::string name = SOLV_TRY(py::extract<std::string>(sig, bound, 0));
  const std::uint32_t max_batch_size = SOLV_TRY(py::extract<std::uint32_t>(sig, bound, 1));
  return py::make_awaitable(spawn_train_body(std::move(builder), std::move(name), max_batch_size),
                            decl::kSpawnTrain.name, ModelBuilderClass::kName);
}

PyResult<PyRef> spawn_inference_with_progress(PyObject* self, const py::FastArgs& call) {
  constexpr const py::Signature& sig = py::signature<decl::kSpawnInference>();
  BuilderRef builder = SOLV_TRY(py::PyClass<ModelBuilderClass>::borrow_owned(self));
  SOLV_PY_CHECK(py::usable_here(*builder.value().client));
  py::Bound bound = SOLV_TRY(py::bind(sig, call));
  std::string name = SOLV_TRY(py::extract<std::string>(sig, bound, 0));
  return py::make_awaitable(spawn_inference_body(std::move(builder), std::move(name)),
                            decl::kSpawnInference.name, ModelBuilderClass::kName);
}

}  // namespace solvane::model
