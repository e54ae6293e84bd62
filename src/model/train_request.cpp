/*
 * Builds TrainRequest values from one sequence, or from two sequences that are joined. cum_lens
 * holds the sequence boundaries in the flat token vector as running totals starting at 0. Loss
 * arguments are always passed through sorted_loss_args, and the loss qualifier is copied out of
 * its string_view into an owned string.
 */
#include "model/train_request.hpp"

namespace solvane::model {

namespace {

// Token counts travel as u32; a sequence that long cannot be serialized by the service.
std::uint32_t count_u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

// `first` is taken by value, so a caller that moves its vector in gets it extended in place and
// returned without a copy.
template <class T>
std::vector<T> joined(std::vector<T> first, const std::vector<T>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

protocol::TrainRequest train_request(std::string model_tag, TrainInputs inputs) {
  protocol::TrainRequest r;
  r.model_tag = std::move(model_tag);
  // The size is read before the tokens are moved out on the next line. For example, 5 tokens give
  // cum_lens {0, 5}.
  r.cum_lens = {0, count_u32(inputs.tokens.size())};
  r.tokens = std::move(inputs.tokens);
  r.image_tokens = std::move(inputs.image_tokens);
  r.loss_target = std::move(inputs.loss_target);
  // The view is copied into an owned string because the request must not depend on the view's
  // storage.
  r.loss_qualifier = std::string(inputs.loss_qualifier);
  r.loss_args = protocol::sorted_loss_args(std::move(inputs.loss_args));
  return r;
}

protocol::TrainRequest pairwise_train_request(std::string model_tag, PairwiseTrainInputs inputs) {
  protocol::TrainRequest r;
  r.model_tag = std::move(model_tag);
  const std::size_t first = inputs.first_tokens.size();
  const std::size_t second = inputs.second_tokens.size();
  // Both sizes are taken before the moves below. For example, 3 first tokens and 4 second tokens
  // give {0, 3, 7}.
  r.cum_lens = {0, count_u32(first), count_u32(first + second)};
  r.tokens = joined(std::move(inputs.first_tokens), inputs.second_tokens);
  // Targets are joined in the same first-then-second order as the tokens, so the target positions
  // line up with the token positions. image_tokens is never set here.
  r.loss_target = joined(std::move(inputs.first_target), inputs.second_target);
  r.loss_qualifier = std::string(inputs.loss_qualifier);
  r.loss_args = protocol::sorted_loss_args(std::move(inputs.loss_args));
  return r;
}

}  // namespace solvane::model
