// What a training call hands over to be sent (one sequence, or a pair of sequences joined
// into one request) and the TrainRequest made of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/requests.hpp"

namespace solvane::model {

// A loss's named arguments in the order the loss builds them; the request sorts them by
// name, so every rendering of a request lists them in one fixed order.
using LossArgList = std::vector<std::pair<std::string, protocol::LossArg>>;

// One serialized sequence with its loss target and arguments.
struct TrainInputs {
  std::vector<std::uint32_t> tokens;
  std::vector<protocol::ImageToken> image_tokens;
  std::vector<float> loss_target;
  LossArgList loss_args;
  std::string_view loss_qualifier;  // the loss's name, one constant per loss
};

// Two serialized sequences trained on together, in request order (for the pairwise losses
// the negative sample comes first). Pairwise requests carry no image tokens.
struct PairwiseTrainInputs {
  std::vector<std::uint32_t> first_tokens;
  std::vector<std::uint32_t> second_tokens;
  std::vector<float> first_target;
  std::vector<float> second_target;
  LossArgList loss_args;
  std::string_view loss_qualifier;
};

// The request of one sequence: cum_lens [0, number of tokens]; no adapter.
protocol::TrainRequest train_request(std::string model_tag, TrainInputs inputs);

// The request of a pair: tokens and targets joined, first before second; cum_lens
// [0, first length, first + second length]; no image tokens; no adapter.
protocol::TrainRequest pairwise_train_request(std::string model_tag, PairwiseTrainInputs inputs);

}  // namespace solvane::model
