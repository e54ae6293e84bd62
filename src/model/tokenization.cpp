/*
 * Builds a model handle's tokenizer requests and reshapes their replies into threads. A
 * TokenizeThread reply is paired with the caller's turns into a TokenizedThread.
 * tokenized_chat_request sends that thread for generation, and append_generated_answer extends it
 * with the result. detokenized_thread turns it back into a string thread using the string turns it
 * kept.
 */
#include "model/tokenization.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "model/generation.hpp"
#include "protocol/tokenized.hpp"

namespace solvane::model {

using protocol::TurnWeight;
using protocol::TurnWeightEnum;

protocol::TokenizeRequest tokenize_request(const std::string& model_tag, std::string text) {
  return protocol::TokenizeRequest{model_tag, std::move(text)};
}

protocol::DetokenizeRequest detokenize_request(const std::string& model_tag, std::vector<std::uint32_t> tokens) {
  return protocol::DetokenizeRequest{model_tag, std::move(tokens)};
}

protocol::CharToTokenRewardsRequest char_to_token_rewards_request(const std::string& model_tag, std::string text,
                                                                  std::vector<float> char_rewards) {
  return protocol::CharToTokenRewardsRequest{model_tag, std::move(text), std::move(char_rewards)};
}

protocol::TokenizeThreadRequest tokenize_thread_request(const std::string& model_tag,
                                                        const std::vector<protocol::WeightedTurn>& turns) {
  return protocol::TokenizeThreadRequest{model_tag, request_turns(turns)};
}

threads::TokenizedThread pair_tokenized_turns(std::vector<protocol::TokenizedTurn> reply,
                                              std::vector<protocol::WeightedTurn> turns,
                                              std::optional<codec::Uuid> uuid) {
  threads::TokenizedThread thread;
  // If the reply has 2 turns and the caller passed 3, then n is 2 and the caller's third turn is
  // left out.
  const std::size_t n = std::min(reply.size(), turns.size());
  thread.turns.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Each entry is stored as (tokenized turn, string turn, weight). append_generated_answer and
    // detokenized_thread both rely on this order. The string turn is moved out of the caller's
    // vector, while the weight is copied.
    thread.turns.emplace_back(std::move(reply[k]), std::move(turns[k].first), turns[k].second);
  }
  thread.uuid = uuid;
  return thread;
}

protocol::RecipeTokenizedChatRequest tokenized_chat_request(const std::string& model_tag,
                                                            const threads::TokenizedThread& thread,
                                                            const protocol::GenerateParameters& params) {
  protocol::RecipeTokenizedChatRequest request;
  request.model_tag = model_tag;
  request.turns.reserve(thread.turns.size());
  protocol::tokenized_turns_for_request(thread.turns, request.turns);
  request.create_params = protocol::clone_generate_parameters(params);
  request.stream = false;
  return request;
}

void append_generated_answer(threads::TokenizedThread& thread, std::vector<std::uint32_t> tokens,
                             const std::string& text) {
  // Only the multiplier is set to zero, so each earlier turn keeps its flavor. The loop runs
  // before emplace_back, so the newly appended answer keeps its 1.0.
  for (auto& turn : thread.turns) std::get<2>(turn).mult = 0.0f;
  thread.turns.emplace_back(protocol::assistant_tokenized_turn(std::move(tokens)), protocol::assistant_turn(text),
                            TurnWeight{TurnWeightEnum::PerToken, 1.0f});
}

threads::StringThread detokenized_thread(const threads::TokenizedThread& thread) {
  threads::StringThread out;
  out.turns.reserve(thread.turns.size());
  // Each string turn is copied together with its weight, and the tokenized form is ignored.
  for (const auto& [tokenized, turn, weight] : thread.turns) out.turns.emplace_back(turn, weight);
  out.uuid = thread.uuid;
  return out;
}

}  // namespace solvane::model
