/*
 * Builds the serialization and forward requests for a model tag, then turns the service's replies
 * into per-token values. thread_tokens pairs each patch with its index. with_leading_zero aligns
 * log-probabilities with tokens. keep_weighted_values and weighted_logprob_sum then fold those
 * values together with the token weights.
 */
#include "model/thread_tokens.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace solvane::model {

protocol::SerializeStringThreadRequest serialize_string_thread_request(const std::string& model_tag,
                                                                       std::vector<protocol::WeightedTurn> turns) {
  return protocol::SerializeStringThreadRequest{model_tag, std::move(turns)};
}

protocol::SerializeTokenizedThreadRequest serialize_tokenized_thread_request(
    const std::string& model_tag, std::vector<threads::TokenizedThreadTurn> turns) {
  protocol::SerializeTokenizedThreadRequest request;
  request.model_tag = model_tag;
  request.tokenized_turns.reserve(turns.size());
  for (auto& [tokenized, turn, weight] : turns) request.tokenized_turns.emplace_back(std::move(tokenized), weight);
  return request;
}

ThreadTokens thread_tokens(protocol::SerializedThread reply) {
  ThreadTokens out;
  out.tokens = std::move(reply.tokens);
  out.weights = std::move(reply.weights);
  // With 3 patch indices and 2 patches, n is 2, so the third index gets no image token.
  const std::size_t n = std::min(reply.patch_indices.size(), reply.patches.size());
  out.image_tokens.reserve(n);
  for (std::size_t k = 0; k < n; ++k) out.image_tokens.emplace_back(reply.patch_indices[k], std::move(reply.patches[k]));
  return out;
}

protocol::Forward forward_request(const std::string& model_tag, std::vector<std::uint32_t> tokens,
                                  std::vector<protocol::ImageToken> image_tokens,
                                  protocol::PostProcessor post_processor) {
  protocol::Forward request;
  request.model_tag = model_tag;
  request.tokens = std::move(tokens);
  request.image_tokens = std::move(image_tokens);
  request.post_processor = post_processor;
  return request;
}

std::vector<float> with_leading_zero(std::vector<float> values) {
  values.insert(values.begin(), 0.0f);
  return values;
}

std::vector<float> keep_weighted_values(std::vector<float> values, std::vector<float> weights) {
  const std::size_t n = std::min(values.size(), weights.size());
  // The filter compacts in place. Because kept never exceeds i, the write to values[kept] never
  // overwrites a value that is still unread. For example, values {a, b, c} with weights {1, 0, 2}
  // become {a, c}, and resize cuts both the dropped slots and any values past the weights.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // NaN compares false, so it drops its value like zero and negative weights.
    if (weights[i] > 0.0f) values[kept++] = values[i];
  }
  values.resize(kept);
  return values;
}

// The leading 0.0 is not counted as a reply value, hence the minus 1. For example, values 3 and
// weights 5 reads "holds 2 values … 5 token weights … at least 4 values expected". The ternaries
// keep a count of 0 from wrapping around as an unsigned number.
std::string ShortLogprobsReply::display() const {
  // Every token of the thread has a weight, zero weights included, and every one of them
  // needs a value; the count says so, lest a reader count only the tokens that are trained.
  return "the log-probability reply holds " + std::to_string(values > 0 ? values - 1 : 0) +
         " values but the thread has " + std::to_string(weights) +
         " token weights, zero weights included (at least " + std::to_string(weights > 0 ? weights - 1 : 0) +
         " values expected)";
}

Result<float, ShortLogprobsReply> weighted_logprob_sum(const std::vector<float>& logprobs,
                                                       const std::vector<float>& weights) {
  // Checking before the loop keeps logprobs[i] in range for every weight index. Log-probabilities
  // beyond the number of weights are ignored.
  if (weights.size() > logprobs.size()) return Err{ShortLogprobsReply{logprobs.size(), weights.size()}};
  float sum = 0.0f;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const float product = logprobs[i] * weights[i];
    sum = sum + product;
  }
  return sum;
}

std::optional<float> last_score(const std::vector<float>& scores) {
  if (scores.empty()) return std::nullopt;
  return scores.back();
}

}  // namespace solvane::model
