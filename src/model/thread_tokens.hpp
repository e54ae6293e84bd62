// The token-level view of a thread that the service gives (ThreadTokens), the requests
// that ask for it and for per-token log-probabilities or scores, and the arithmetic that
// folds those per-token values back into what scripts receive. Training calls start from
// the same serialization.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/result.hpp"
#include "protocol/front_requests.hpp"
#include "protocol/requests.hpp"
#include "protocol/tokenized.hpp"
#include "threads/thread_values.hpp"

namespace solvane::model {

struct ThreadTokens {
  std::vector<std::uint32_t> tokens;
  std::vector<protocol::ImageToken> image_tokens;  // (patch index, patch), the index first
  std::vector<float> weights;                      // the service's weight for each token
  bool operator==(const ThreadTokens&) const = default;
};

protocol::SerializeStringThreadRequest serialize_string_thread_request(const std::string& model_tag,
                                                                       std::vector<protocol::WeightedTurn> turns);
// The kept string turns are dropped; token forms and weights are moved, not copied.
protocol::SerializeTokenizedThreadRequest serialize_tokenized_thread_request(
    const std::string& model_tag, std::vector<threads::TokenizedThreadTurn> turns);

// The reply's lists as they came; patch index k goes with patch k as far as both lists go,
// and the surplus of the longer list is dropped.
ThreadTokens thread_tokens(protocol::SerializedThread reply);

protocol::Forward forward_request(const std::string& model_tag, std::vector<std::uint32_t> tokens,
                                  std::vector<protocol::ImageToken> image_tokens,
                                  protocol::PostProcessor post_processor);

// The service gives no log-probability for the first token (nothing predicts it): the
// list is aligned with the tokens by putting 0.0 in front.
std::vector<float> with_leading_zero(std::vector<float> values);

// The values whose weight is greater than 0.0, in order, over the length of the shorter
// list. Zero, negative and NaN weights drop their value; filtered in the values' storage.
std::vector<float> keep_weighted_values(std::vector<float> values, std::vector<float> weights);

// The reply to a log-probability request is shorter than the weights it must be summed
// with (0.0 already in front of it).
struct ShortLogprobsReply {
  std::size_t values = 0;   // values including the leading 0.0
  std::size_t weights = 0;
  std::string display() const;
  bool operator==(const ShortLogprobsReply&) const = default;
};

// sum of logprobs[i] * weights[i] over every weight, each product and partial sum in
// single precision, in index order from 0.0 (NaN propagates). No weights give 0.0; fewer
// values than weights is an error, never a read past the end.
Result<float, ShortLogprobsReply> weighted_logprob_sum(const std::vector<float>& logprobs,
                                                       const std::vector<float>& weights);

// The last score, or nothing when the reply holds none.
std::optional<float> last_score(const std::vector<float>& scores);

}  // namespace solvane::model
