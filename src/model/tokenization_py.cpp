/*
 * Implements the script-facing tokenization calls of the inference model. Every conversion goes to
 * the model's service as one request through send_model_record, and the reply becomes a Python
 * value. TokenizeThread and GenerateTokens pair the service's tokenized turns with the caller's
 * string turns and put the thread's Python metadata back onto the result. DetokenizeThread sends
 * nothing. Whenever a call makes several requests, a failed reply ends the operation with that
 * error through SOLV_CO_TRY before the next request is built.
 */
#include "model/tokenization_py.hpp"

#include <utility>

#include "model/model_round_trip_py.hpp"
#include "model/model_values_py.hpp"
#include "model/tokenization.hpp"
#include "python/py_values.hpp"

namespace solvane::model {

using protocol::Response;

namespace {

// Assigns to the base-class part of the result, which moves only the TokenizedThread members. The
// metadata object the caller passed in is then attached, so the script gets its own metadata back
// on the new thread.
threads::TokenizedThreadWithMetadata with_metadata(threads::TokenizedThread thread, py::PyRef metadata) {
  threads::TokenizedThreadWithMetadata out;
  static_cast<threads::TokenizedThread&>(out) = std::move(thread);
  out.metadata = std::move(metadata);
  return out;
}

}  // namespace

py::Op<py::PyResult<std::string>> request_detokenize(std::shared_ptr<ModelShared> model,
                                                     std::vector<std::uint32_t> tokens) {
  protocol::DetokenizeRequest request = detokenize_request(model->model_tag, std::move(tokens));
  // The model is taken as a shared_ptr by value, so the coroutine frame keeps it alive while the
  // reply is pending.
  co_return co_await send_model_record<Response::StringResponse>(*model, std::move(request));
}

py::Op<py::PyResult<threads::TokenizedThread>> request_tokenize_thread(std::shared_ptr<ModelShared> model,
                                                                       std::vector<protocol::WeightedTurn> turns,
                                                                       std::optional<codec::Uuid> uuid) {
  // The turns are read here and not moved, because they are needed again below to pair each
  // tokenized turn with its string form and weight.
  protocol::TokenizeThreadRequest request = tokenize_thread_request(model->model_tag, turns);
  auto reply = co_await send_model_record<Response::TokenizedTurns>(*model, std::move(request));
  std::vector<protocol::TokenizedTurn> tokenized = SOLV_CO_TRY(std::move(reply));
  co_return pair_tokenized_turns(std::move(tokenized), std::move(turns), uuid);
}

// The request is built and queued outside the operation's frame: a frame holds every local
// of the body for as long as the call is pending, and recipes keep many thousands pending.
ReplyWait<Response::IntArray> send_tokenize(const InferenceHandle& self, std::string data) {
  // This is a plain function, not a coroutine, so nothing here outlives the call except the
  // returned ReplyWait.
  const ModelShared& model = *state(self).model;
  return send_model_record<Response::IntArray>(model, tokenize_request(model.model_tag, std::move(data)));
}

py::PyResult<py::PyRef> token_list(py::PyResult<std::vector<std::uint32_t>> reply) {
  // An error reply passes through unchanged. A successful one becomes a Python list of ints.
  return int_list(SOLV_TRY(std::move(reply)));
}

py::PyOp Tokenize::run(InferenceHandle self, std::string data) {
  // Awaits the ReplyWait directly, so this frame holds only the wait and the string, not a built
  // request.
  co_return token_list(co_await send_tokenize(self, std::move(data)));
}

py::PyOp Detokenize::run(InferenceHandle self, std::vector<std::uint32_t> data) {
  auto text = co_await request_detokenize(state(self).model, std::move(data));
  co_return py::py_str(SOLV_CO_TRY(std::move(text)));
}

py::PyOp CharToTokenRewards::run(InferenceHandle self, std::string text, std::vector<float> char_rewards) {
  const ModelShared& model = *state(self).model;
  protocol::CharToTokenRewardsRequest request =
      char_to_token_rewards_request(model.model_tag, std::move(text), std::move(char_rewards));
  // The text and its per-character rewards travel in one request. The float array that comes back
  // becomes a Python list.
  auto reply = co_await send_model_record<Response::FloatArray>(model, std::move(request));
  co_return float_list(SOLV_CO_TRY(std::move(reply)));
}

py::PyOp TokenizeThread::run(InferenceHandle self, threads::StringThreadWithMetadata thread) {
  // Only the turns are moved out of the thread and the uuid is copied. The metadata stays in
  // `thread` until it is attached below.
  auto tokenized = co_await request_tokenize_thread(state(self).model, std::move(thread.inner.turns),
                                                    thread.inner.uuid);
  co_return threads::new_tokenized_thread_object(
      with_metadata(SOLV_CO_TRY(std::move(tokenized)), std::move(thread.metadata)));
}

// Works on the thread alone: no request, so it also works on a closed session.
py::PyOp DetokenizeThread::run(InferenceHandle, threads::TokenizedThreadWithMetadata thread) {
  // Braced initializers are evaluated left to right, so detokenized_thread reads the whole thread
  // before its metadata is moved out.
  threads::StringThreadWithMetadata out{detokenized_thread(thread), std::move(thread.metadata)};
  co_return threads::new_string_thread_object(std::move(out));
}

// Tokenize, generate, detokenize: strictly one after the other, the first failure ending
// the operation before anything further is sent.
py::PyOp GenerateTokens::run(InferenceHandle self, threads::StringThreadWithMetadata thread) {
  const InferenceModelState& s = state(self);
  auto tokenized = co_await request_tokenize_thread(s.model, std::move(thread.inner.turns), thread.inner.uuid);
  threads::TokenizedThread t = SOLV_CO_TRY(std::move(tokenized));

  // The model's stored create_params go with every generation request, and the request is built
  // from the tokenized thread.
  protocol::RecipeTokenizedChatRequest request = tokenized_chat_request(s.model->model_tag, t, s.create_params);
  auto reply = co_await send_model_record<Response::TokenCreateResponse>(*s.model, std::move(request));
  std::vector<std::uint32_t> generated = SOLV_CO_TRY(std::move(reply)).data;

  // `generated` is copied into the by-value parameter rather than moved, because the same token
  // ids are needed again on the next line.
  auto text = co_await request_detokenize(s.model, generated);
  // Both the generated ids and their detokenized text are handed to append_generated_answer with
  // `t`, and that same `t` is what gets returned.
  append_generated_answer(t, std::move(generated), SOLV_CO_TRY(std::move(text)));
  co_return threads::new_tokenized_thread_object(with_metadata(std::move(t), std::move(thread.metadata)));
}

}  // namespace solvane::model
