/*
 * Implements the training calls. Each run bundles its arguments into a build lambda and hands one
 * thread to train_one, or two to train_pair. These ask the service to serialize each thread, feed
 * the serializations to build to get the loss inputs, then pass them to train. train sends exactly
 * one TrainRequest and returns an empty tuple. A failure in serialization, in building the inputs,
 * in sending, or reported by the workers ends the call with that error, and nothing after that
 * point is sent.
 */
#include "model/training_py.hpp"

#include <memory>
#include <type_traits>
#include <utility>

#include "model/losses.hpp"
#include "model/model_round_trip_py.hpp"
#include "model/model_values_py.hpp"
#include "model/scores_py.hpp"
#include "model/train_errors_py.hpp"
#include "model/train_request.hpp"

namespace solvane::model {

namespace {

using protocol::Response;
using ModelRef = std::shared_ptr<ModelShared>;

// Sends one training request and reads its outcome: nothing, or the error scripts see.
py::Op<py::PyUnit> send_train_request(ModelRef model, protocol::TrainRequest request) {
  // A transport or protocol failure is passed through as is. A delivered Result is then checked
  // for a worker error.
  auto reply = co_await send_model_record<Response::Result>(*model, std::move(request));
  if (!reply.ok()) co_return Err{std::move(reply).error()};
  co_return unit_result_into_py(std::move(reply).value());
}

// The tail every training call shares: the loss's inputs (or why there are none) become one
// training request; an empty tuple once the service has taken it.
template <class Inputs>
py::PyOp train(ModelRef model, LossInputs<Inputs> inputs) {
  // A loss-input failure is reported before any training request is built or sent.
  if (!inputs.ok()) co_return Err{loss_input_error(inputs.error())};
  protocol::TrainRequest request;
  // if constexpr picks the builder at compile time. The else branch compiles only for input types
  // that pairwise_train_request accepts.
  if constexpr (std::is_same_v<Inputs, TrainInputs>)
    request = train_request(model->model_tag, std::move(inputs).value());
  else
    request = pairwise_train_request(model->model_tag, std::move(inputs).value());
  auto sent = co_await send_train_request(model, std::move(request));
  if (!sent.ok()) co_return Err{std::move(sent).error()};
  co_return empty_tuple();
}

// The serializations of the two calls' thread kinds.
py::Op<py::PyResult<ThreadTokens>> serialize(const ModelRef& model, threads::StringThreadWithMetadata& thread) {
  // Both overloads take the thread by non-const reference because they move its turns out.
  // Afterwards the thread's turns must not be relied on.
  return request_serialize_string_thread(model, std::move(thread.inner.turns));
}
py::Op<py::PyResult<ThreadTokens>> serialize(const ModelRef& model, threads::TokenizedThreadWithMetadata& thread) {
  return request_serialize_tokenized_thread(model, std::move(thread.turns));
}

// A single-thread loss: serialize, then `build(serialization)` gives the loss's inputs.
template <class Thread, class Build>
py::PyOp train_one(TrainingHandle self, Thread thread, Build build) {
  ModelRef model = state(self).model;
  // `thread` is a by-value parameter living in the coroutine frame, so the turns moved out of it
  // stay valid while the request is pending.
  auto serialized = co_await serialize(model, thread);
  if (!serialized.ok()) co_return Err{std::move(serialized).error()};
  co_return co_await train(model, build(std::move(serialized).value()));
}

// A pairwise loss: the positive thread is serialized first, and a failure there leaves the
// negative one unsent.
template <class Build>
py::PyOp train_pair(TrainingHandle self, threads::StringThreadWithMetadata pos,
                    threads::StringThreadWithMetadata neg, Build build) {
  ModelRef model = state(self).model;
  // The negative thread is requested only after the positive one has succeeded.
  auto pos_tokens = co_await serialize(model, pos);
  if (!pos_tokens.ok()) co_return Err{std::move(pos_tokens).error()};
  auto neg_tokens = co_await serialize(model, neg);
  if (!neg_tokens.ok()) co_return Err{std::move(neg_tokens).error()};
  // build gets the positive serialization first, even though the earlier comment says pairwise
  // requests put the negative sample first in the request. The reordering is left to the input
  // builder.
  co_return co_await train(model, build(std::move(pos_tokens).value(), std::move(neg_tokens).value()));
}

}  // namespace

py::PyOp TrainLanguageModelling::run(TrainingHandle self, threads::StringThreadWithMetadata thread) {
  return train_one(std::move(self), std::move(thread),
                   [](ThreadTokens t) { return language_modelling_inputs(std::move(t)); });
}

py::PyOp TrainPpo::run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                       std::vector<float> trajectory_logprobs, std::vector<float> advantages, float clip_range) {
  // The arguments are moved into a mutable lambda so that build, which is called at most once, can
  // move them into ppo_inputs without copying.
  PpoArgs args{std::move(trajectory_logprobs), std::move(advantages), clip_range};
  return train_one(std::move(self), std::move(thread),
                   [args = std::move(args)](ThreadTokens t) mutable {
                     return ppo_inputs(std::move(t), std::move(args));
                   });
}

py::PyOp TrainGrpo::run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                        std::vector<float> trajectory_logprobs, std::vector<float> reference_logprobs,
                        std::vector<float> advantages, float clip_range, float kl_beta) {
  GrpoArgs args{std::move(trajectory_logprobs), std::move(reference_logprobs), std::move(advantages), clip_range,
                kl_beta};
  return train_one(std::move(self), std::move(thread),
                   [args = std::move(args)](ThreadTokens t) mutable {
                     return grpo_inputs(std::move(t), std::move(args));
                   });
}

py::PyOp TrainGspo::run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                        std::vector<float> trajectory_logprobs, std::vector<float> reference_logprobs,
                        std::vector<float> advantage, float left_clip, float right_clip, float kl_beta) {
  GspoArgs args{std::move(trajectory_logprobs), std::move(reference_logprobs), std::move(advantage), left_clip,
                right_clip, kl_beta};
  return train_one(std::move(self), std::move(thread),
                   [args = std::move(args)](ThreadTokens t) mutable {
                     return gspo_inputs(std::move(t), std::move(args));
                   });
}

py::PyOp TrainTrustRegionMse::run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                                  std::vector<float> targets, std::vector<float> clip_center, float clip_range) {
  TrustRegionMseArgs args{std::move(targets), std::move(clip_center), clip_range};
  return train_one(std::move(self), std::move(thread), [args = std::move(args)](ThreadTokens t) mutable {
    return trust_region_mse_inputs(std::move(t), std::move(args));
  });
}

py::PyOp TrainMsePerToken::run(TrainingHandle self, threads::TokenizedThreadWithMetadata thread,
                               std::vector<float> targets) {
  return train_one(std::move(self), std::move(thread), [targets = std::move(targets)](ThreadTokens t) mutable {
    return mse_per_token_inputs(std::move(t), std::move(targets));
  });
}

py::PyOp TrainMse::run(TrainingHandle self, threads::StringThreadWithMetadata thread, float target) {
  // The string thread's last turn is reweighted here, before serialization. This changes the turns
  // that are sent, not only the loss inputs.
  weight_last_turn_as_value(thread.inner.turns);
  return train_one(std::move(self), std::move(thread),
                   [target](ThreadTokens t) { return mse_inputs(std::move(t), target); });
}

py::PyOp TrainRanking::run(TrainingHandle self, threads::StringThreadWithMetadata pos_thread,
                           threads::StringThreadWithMetadata neg_thread) {
  weight_last_turn_as_value(pos_thread.inner.turns);
  // Both threads get the same last-turn reweighting, so the two serializations are built the same
  // way.
  weight_last_turn_as_value(neg_thread.inner.turns);
  return train_pair(std::move(self), std::move(pos_thread), std::move(neg_thread),
                    [](ThreadTokens pos, ThreadTokens neg) { return ranking_inputs(std::move(pos), std::move(neg)); });
}

py::PyOp TrainDpo::run(TrainingHandle self, threads::StringThreadWithMetadata sample_pos,
                       threads::StringThreadWithMetadata sample_neg, float ref_logprobs_pos, float ref_logprobs_neg,
                       float beta) {
  DpoArgs args{ref_logprobs_pos, ref_logprobs_neg, beta};
  return train_pair(std::move(self), std::move(sample_pos), std::move(sample_neg),
                    [args](ThreadTokens pos, ThreadTokens neg) {
                      return dpo_inputs(std::move(pos), std::move(neg), args);
                    });
}

}  // namespace solvane::model
