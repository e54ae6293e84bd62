/*
 * Each generation method reads the model state behind its handle and builds one protocol request
 * from the model's tag, the caller's input and the stored create parameters. It then awaits a
 * single record of the expected response kind from the model. SOLV_CO_TRY takes the answer out of
 * the reply before any Python value is made. Thread inputs come back as new thread objects that
 * keep the caller's metadata; raw prompts come back as a str or a list of ints.
 */
#include "model/generation_py.hpp"

#include <utility>

#include "model/generation.hpp"
#include "model/model_round_trip_py.hpp"
#include "model/model_values_py.hpp"
#include "python/py_values.hpp"

namespace solvane::model {

using protocol::Response;

py::PyOp Generate::run(InferenceHandle self, threads::StringThreadWithMetadata thread) {
  const InferenceModelState& s = state(self);
  // thread.inner is not moved here because the same turns are needed again below, to append the
  // answer.
  protocol::RecipeChatRequest request = chat_request(s.model->model_tag, thread.inner, s.create_params);
  auto reply = co_await send_model_record<Response::CreateResponse>(*s.model, std::move(request));
  protocol::GenerateResponse answer = SOLV_CO_TRY(std::move(reply));
  co_return threads::new_string_thread_object(threads::StringThreadWithMetadata{
      thread_with_answer(std::move(thread.inner), answer.completion, answer.uuid), std::move(thread.metadata)});
}

py::PyOp RawStringCreate::run(InferenceHandle self, std::string prompt) {
  const InferenceModelState& s = state(self);
  protocol::GenerateRequest request = string_create_request(s.model->model_tag, std::move(prompt), s.create_params);
  auto reply = co_await send_model_record<Response::CreateResponse>(*s.model, std::move(request));
  protocol::GenerateResponse answer = SOLV_CO_TRY(std::move(reply));
  co_return py::py_str(answer.completion);
}

py::PyOp RawTokenCreate::run(InferenceHandle self, std::vector<std::uint32_t> prompt) {
  const InferenceModelState& s = state(self);
  protocol::TokenCreate request = token_create_request(s.model->model_tag, std::move(prompt), s.create_params);
  auto reply = co_await send_model_record<Response::TokenCreateResponse>(*s.model, std::move(request));
  protocol::TokenCreateResponse answer = SOLV_CO_TRY(std::move(reply));
  co_return int_list(answer.data);
}

py::PyOp ThreadWithTools::run(InferenceHandle self, threads::StringThreadWithMetadata thread,
                              std::vector<std::string> tool_uris) {
  const InferenceModelState& s = state(self);
  protocol::ThreadWithToolsRequest request =
      thread_with_tools_request(s.model->model_tag, thread.inner, s.create_params, std::move(tool_uris));
  auto reply = co_await send_model_record<Response::Turns>(*s.model, std::move(request));
  std::vector<protocol::Turn> turns = SOLV_CO_TRY(std::move(reply));
  // The returned thread is built from the reply's turns alone; only the metadata comes from the
  // input thread.
  co_return threads::new_string_thread_object(
      threads::StringThreadWithMetadata{thread_from_turns(std::move(turns)), std::move(thread.metadata)});
}

}  // namespace solvane::model
