/*
 * Builds the deterministic large request and reply that the codec benchmark times. Fixed-seed
 * generators fill token identifiers, mostly-zero loss weights, normally distributed patch floats
 * and packed-sequence boundaries. The two builders wrap these in the protocol's Request and
 * ServerMessage envelopes.
 */
#include "large_messages.hpp"

#include <cstdint>
#include <random>
#include <vector>

namespace solvane::bench {

namespace {

constexpr std::uint32_t kVocabulary = 151'936;

std::vector<std::uint32_t> token_ids(std::size_t n, std::mt19937& rng) {
  // The bounds are inclusive, so every identifier is below kVocabulary.
  std::uniform_int_distribution<std::uint32_t> pick(0, kVocabulary - 1);
  std::vector<std::uint32_t> out(n);
  for (auto& t : out) t = pick(rng);
  return out;
}

// Prompt tokens weigh nothing, answer tokens a little: roughly a third carry weight.
std::vector<float> loss_weights(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& w : out) {
    const float v = value(rng);
    // Draws below 0.66 become zero, so about 34% of weights are non-zero, each in [0.66, 1).
    w = v < 0.66f ? 0.0f : v;
  }
  return out;
}

std::vector<float> patch(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> pixel(0.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& p : out) p = pixel(rng);
  return out;
}

// Sequence boundaries of a packed batch of ~2,000-token sequences.
std::vector<std::uint32_t> cumulative_lengths(std::size_t tokens) {
  // The list always starts with 0 and ends with `tokens`. For example, 5000 gives {0, 2048, 4096,
  // 5000}, and 2048 gives {0, 2048}: the loop stops before `tokens`, so the end is never pushed
  // twice.
  std::vector<std::uint32_t> out{0};
  for (std::size_t at = 2048; at < tokens; at += 2048) out.push_back(static_cast<std::uint32_t>(at));
  out.push_back(static_cast<std::uint32_t>(tokens));
  return out;
}

}  // namespace

protocol::Request large_train_request(const MessageSizes& sizes) {
  // The seed is fixed so that every run encodes the same bytes. Token identifiers, patches and
  // then weights are drawn in that order from this one generator, so reordering the calls changes
  // the content but not the size.
  std::mt19937 rng(14);
  protocol::TrainRequest train;
  train.model_tag = "bench-model";
  train.tokens = token_ids(sizes.tokens, rng);
  for (std::size_t i = 0; i < sizes.patches; ++i)
    train.image_tokens.emplace_back(static_cast<std::uint32_t>(i * 64), patch(sizes.patch_floats, rng));
  train.loss_target = loss_weights(sizes.tokens, rng);
  train.loss_qualifier = "cross_entropy";
  train.loss_args = protocol::sorted_loss_args({{"temperature", protocol::LossArg{protocol::LossArg::Float{1.0f}}}});
  train.cum_lens = cumulative_lengths(sizes.tokens);
  return protocol::Request{protocol::Request::TrainRequest{std::move(train)}};
}

protocol::ServerMessage large_reply(const MessageSizes& sizes) {
  // The seed differs from the request's, so the reply's contents differ even though its element
  // counts match.
  std::mt19937 rng(15);
  protocol::SerializedThread thread;
  thread.tokens = token_ids(sizes.tokens, rng);
  thread.weights = loss_weights(sizes.tokens, rng);
  for (std::size_t i = 0; i < sizes.patches; ++i) {
    thread.patch_indices.push_back(static_cast<std::uint32_t>(i * 64));
    thread.patches.push_back(patch(sizes.patch_floats, rng));
  }
  protocol::Response response{protocol::Response::SerializedThread{std::move(thread)}};
  protocol::ResponseResult result{protocol::ResponseResult::Ok{std::move(response)}};
  // The identifier 7 is arbitrary; the decoder only has to read it back.
  return protocol::ServerMessage{
      protocol::ServerMessage::Response{protocol::BodyWithId<protocol::ResponseResult>{7, std::move(result)}}};
}

}  // namespace solvane::bench
