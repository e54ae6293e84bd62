// The tokenization operations of a model handle, without their Python side. The client
// never tokenizes by itself: every conversion between text and token identifiers is a
// request to the model's own tokenizer, except turning a tokenized thread back into a
// string thread, which uses the string turns the tokenized thread keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/value_kinds.hpp"
#include "protocol/front_requests.hpp"
#include "protocol/generation.hpp"
#include "threads/thread_values.hpp"

namespace solvane::model {

protocol::TokenizeRequest tokenize_request(const std::string& model_tag, std::string text);
protocol::DetokenizeRequest detokenize_request(const std::string& model_tag, std::vector<std::uint32_t> tokens);
// Nothing is compared: the rewards need not match the text's length.
protocol::CharToTokenRewardsRequest char_to_token_rewards_request(const std::string& model_tag, std::string text,
                                                                  std::vector<float> char_rewards);
protocol::TokenizeThreadRequest tokenize_thread_request(const std::string& model_tag,
                                                        const std::vector<protocol::WeightedTurn>& turns);

// The tokenized thread of a TokenizeThread reply: reply turn k beside the caller's turn k
// and its weight, as far as both lists go (surplus entries of either are dropped).
threads::TokenizedThread pair_tokenized_turns(std::vector<protocol::TokenizedTurn> reply,
                                              std::vector<protocol::WeightedTurn> turns,
                                              std::optional<codec::Uuid> uuid);

// generate_tokens' generation step: the token form of each turn, the handle's settings,
// no stream.
protocol::RecipeTokenizedChatRequest tokenized_chat_request(const std::string& model_tag,
                                                            const threads::TokenizedThread& thread,
                                                            const protocol::GenerateParameters& params);

// Appends the generated answer (its tokens and their detokenized text) as an assistant
// turn weighted PerToken 1.0; every earlier turn drops to 0.0 and keeps its flavor.
void append_generated_answer(threads::TokenizedThread& thread, std::vector<std::uint32_t> tokens,
                             const std::string& text);

// The string thread a tokenized thread was made from: its kept string turns and weights,
// same uuid. The token identifiers play no part.
threads::StringThread detokenized_thread(const threads::TokenizedThread& thread);

}  // namespace solvane::model
