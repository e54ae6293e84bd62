/*
 * Runs the token-level model calls as one or two requests on the model's session: the service
 * first serializes a thread into tokens, image tokens and per-token weights, then those tokens go
 * through a forward pass with a Logprobs or Score post-processor, and the reply is shaped into a
 * Python float or list. A failure at any step ends the call through SOLV_CO_TRY before the next
 * request is queued. The helpers take the model by counted reference, so the record stays alive
 * while their replies are awaited.
 */
#include "model/scores_py.hpp"

#include <utility>

#include "model/model_round_trip_py.hpp"
#include "model/model_values_py.hpp"
#include "python/recipe_error.hpp"

namespace solvane::model {

using protocol::PostProcessor;
using protocol::Response;

namespace {

// Shared by both serializations: awaits a SerializedThread reply and converts it into
// ThreadTokens; a failure to queue or a reply of another kind comes back as the error.
template <class Record>
py::Op<py::PyResult<ThreadTokens>> serialize(std::shared_ptr<ModelShared> model, Record request) {
  auto reply = co_await send_model_record<Response::SerializedThread>(*model, std::move(request));
  co_return thread_tokens(SOLV_CO_TRY(std::move(reply)));
}

}  // namespace

py::Op<py::PyResult<ThreadTokens>> request_serialize_string_thread(std::shared_ptr<ModelShared> model,
                                                                   std::vector<protocol::WeightedTurn> turns) {
  auto request = serialize_string_thread_request(model->model_tag, std::move(turns));
  return serialize(std::move(model), std::move(request));
}

py::Op<py::PyResult<ThreadTokens>> request_serialize_tokenized_thread(
    std::shared_ptr<ModelShared> model, std::vector<threads::TokenizedThreadTurn> turns) {
  auto request = serialize_tokenized_thread_request(model->model_tag, std::move(turns));
  return serialize(std::move(model), std::move(request));
}

py::Op<py::PyResult<std::vector<float>>> request_forward(std::shared_ptr<ModelShared> model,
                                                         std::vector<std::uint32_t> tokens,
                                                         std::vector<protocol::ImageToken> image_tokens,
                                                         PostProcessor post_processor) {
  protocol::Forward request =
      forward_request(model->model_tag, std::move(tokens), std::move(image_tokens), post_processor);
  co_return co_await send_model_record<Response::FloatArray>(*model, std::move(request));
}

py::PyOp SerializeThread::run(InferenceHandle self, threads::StringThreadWithMetadata thread) {
  auto tokens = co_await request_serialize_string_thread(state(self).model, std::move(thread.inner.turns));
  co_return thread_tokens_tuple(SOLV_CO_TRY(std::move(tokens)));
}

py::PyOp SerializeTokenizedThread::run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread) {
  auto tokens = co_await request_serialize_tokenized_thread(state(self).model, std::move(thread.turns));
  co_return thread_tokens_tuple(SOLV_CO_TRY(std::move(tokens)));
}

// Sums the string thread's log-probabilities, each weighted by its token's weight;
// with_leading_zero puts a value in front for the first token, which the service gives none, so
// that value i lines up with weight i.
py::PyOp Logprobs::run(InferenceHandle self, threads::StringThreadWithMetadata thread) {
  const auto& model = state(self).model;
  auto serialized = co_await request_serialize_string_thread(model, std::move(thread.inner.turns));
  ThreadTokens t = SOLV_CO_TRY(std::move(serialized));
  auto reply = co_await request_forward(model, std::move(t.tokens), std::move(t.image_tokens), PostProcessor::Logprobs);
  auto sum = weighted_logprob_sum(with_leading_zero(SOLV_CO_TRY(std::move(reply))), t.weights);
  // The service answers one value per token but the first; fewer is its fault, not the
  // script's, and nothing past the reply is read.
  if (!sum.ok()) throw py::InternalFault(sum.error().display());
  co_return py_float(*sum);
}

// The same two requests as Logprobs, but on a tokenized thread, and the result is the list of
// values that keep_weighted_values selects by the weights rather than their sum.
py::PyOp LogprobsPerToken::run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread) {
  const auto& model = state(self).model;
  auto serialized = co_await request_serialize_tokenized_thread(model, std::move(thread.turns));
  ThreadTokens t = SOLV_CO_TRY(std::move(serialized));
  auto reply = co_await request_forward(model, std::move(t.tokens), std::move(t.image_tokens), PostProcessor::Logprobs);
  co_return float_list(keep_weighted_values(with_leading_zero(SOLV_CO_TRY(std::move(reply))), std::move(t.weights)));
}

py::PyOp Score::run(InferenceHandle self, threads::TokenizedThreadWithMetadata thread) {
  const auto& model = state(self).model;
  auto serialized = co_await request_serialize_tokenized_thread(model, std::move(thread.turns));
  ThreadTokens t = SOLV_CO_TRY(std::move(serialized));
  // Unlike the Logprobs calls, the Score reply is not shifted by a leading zero before the weights
  // select from it.
  auto reply = co_await request_forward(model, std::move(t.tokens), std::move(t.image_tokens), PostProcessor::Score);
  co_return float_list(keep_weighted_values(SOLV_CO_TRY(std::move(reply)), std::move(t.weights)));
}

py::PyOp ScoreLastToken::run(InferenceHandle self, threads::StringThreadWithMetadata thread) {
  const auto& model = state(self).model;
  auto serialized = co_await request_serialize_string_thread(model, std::move(thread.inner.turns));
  ThreadTokens t = SOLV_CO_TRY(std::move(serialized));
  auto reply = co_await request_forward(model, std::move(t.tokens), std::move(t.image_tokens), PostProcessor::Score);
  // When last_score finds no value, the call ends with the empty-thread error for the script
  // instead of a fault.
  std::optional<float> last = last_score(SOLV_CO_TRY(std::move(reply)));
  if (!last) co_return solvane::Err{py::recipe_error_into_py_err(py::RecipeError::empty_thread())};
  co_return py_float(*last);
}

py::PyOp RawLogprobs::run(InferenceHandle self, std::vector<std::uint32_t> tokens) {
  // No thread is serialized here: the given tokens go straight to the forward pass with no image
  // tokens, and the whole reply, led by a zero for the first token, is returned.
  auto reply = co_await request_forward(state(self).model, std::move(tokens), {}, PostProcessor::Logprobs);
  co_return float_list(with_leading_zero(SOLV_CO_TRY(std::move(reply))));
}

}  // namespace solvane::model
