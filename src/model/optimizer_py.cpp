#include "model/optimizer_py.hpp"

#include <memory>
#include <utility>

#include "model/model_requests.hpp"
#include "model/model_round_trip_py.hpp"
#include "model/optimizer.hpp"
#include "model/spawn_py.hpp"
#include "model/train_errors_py.hpp"
#include "python/client_shared.hpp"
#include "python/py_values.hpp"
#include "runtime/log.hpp"

namespace solvane::model {

namespace {

using protocol::Response;
using ModelRef = std::shared_ptr<ModelShared>;

inline constexpr std::string_view kLogTarget = "solvane::model";

// Queues `request` on the model's session and gives its reply as it came, whatever its kind.
py::Op<py::PyResult<protocol::Response>> send_unchecked_model_request(const ModelShared& model,
                                                                      protocol::Request request) {
  const py::ClientShared& session = *model.client;
  auto sent = session.protocol().connection().request(std::move(request));
  if (!sent.ok()) co_return Err{request_error_into_py(std::move(sent).error())};
  connection::ReplyWait reply = connection::await_reply(std::move(sent).value());
  py::OnRuntime wait(*session.runtime, reply);
  auto outcome = co_await wait;
  if (!outcome.ok()) co_return Err{request_error_into_py(std::move(outcome).error())};
  co_return std::move(outcome).value();
}

// A new dict of str to float.
py::PyResult<py::PyRef> logs_dict(const Logs& logs) {
  py::PyRef dict = SOLV_TRY(py::new_ref(PyDict_New()));
  for (const auto& [name, value] : logs) SOLV_PY_CHECK(py::dict_set(dict.get(), name.c_str(), py::to_py(value)));
  return dict;
}

// The service's training logs, asked for after the step. The reply is read as it comes:
// anything but a text is this call's failure, not a fault.
py::Op<py::PyResult<py::PyRef>> fetch_logs(ModelRef model) {
  auto reply = co_await send_unchecked_model_request(*model, wrap_request(get_logs_request()));
  if (!reply.ok()) co_return Err{std::move(reply).error()};
  auto* text = std::get_if<Response::StringResponse>(&reply.value().value);
  if (text == nullptr) co_return Err{client_error(std::string(kCouldNotParseResponse))};
  auto logs = parse_logs(text->value);
  if (!logs.ok()) co_return Err{client_error(std::move(logs).error())};
  co_return logs_dict(logs.value());
}

}  // namespace

py::PyOp OptimStepCall::run(TrainingHandle self, float lr, float wd, float max_grad_norm, bool skip_nan_gradients) {
  ModelRef model = state(self).model;
  // Taken before anything is sent and never given back, whatever happens to the call.
  const std::uint64_t step = take_step_number(step_counter(self));
  protocol::OptimStep request = optim_step_request(model->model_tag, lr, wd, max_grad_norm, step);
  auto reply = co_await send_model_record<Response::Result>(*model, std::move(request));
  if (!reply.ok()) co_return Err{std::move(reply).error()};
  StepOutcome outcome = judge_step(reply.value(), skip_nan_gradients);
  if (outcome.kind == StepOutcome::Kind::Failed) co_return Err{client_error(std::move(outcome.failure))};
  // The workers' messages are dropped: the caller asked for failed steps to be skipped.
  if (outcome.kind == StepOutcome::Kind::Skipped) log::warn(kLogTarget, kSkippedStepMessage);
  co_return co_await fetch_logs(std::move(model));
}

py::PyOp SaveCall::run(TrainingHandle self, std::string model_name) {
  const ModelShared& model = *state(self).model;
  protocol::Save request = save_request(model.model_tag, model_name);
  auto reply = co_await send_model_record<Response::SaveResponse>(model, std::move(request));
  if (!reply.ok()) co_return Err{std::move(reply).error()};
  co_return py::to_py(reply.value().final_model_key);
}

// The clone is spawned from the settings the training model was spawned with (not the
// handle's current generation settings) and gets a model record of its own.
py::PyOp CloneInf::run(TrainingHandle self) {
  const ModelShared& model = *state(self).model;
  ModelBuilder builder{clone_builder_settings(model.builder), model.client};
  auto spawned = spawn_inference_model(clone_name(model.model_tag), builder);
  if (!spawned.ok()) co_return Err{std::move(spawned).error()};
  SpawnFuture future = std::move(spawned).value();
  auto clone = co_await await_spawned_model_info(future);
  if (!clone.ok()) co_return Err{std::move(clone).error()};
  co_return new_inference_model_object(std::move(clone).value());
}

}  // namespace solvane::model
