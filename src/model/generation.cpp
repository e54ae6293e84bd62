/*
 * Builds the protocol requests for a model handle's generation calls and turns their replies into
 * threads. Each request copies the model tag, takes the thread's turns without weights through
 * request_turns and carries its own clone of the handle's generation settings.
 */
#include "model/generation.hpp"

#include <utility>

namespace solvane::model {

using protocol::TurnWeight;
using protocol::TurnWeightEnum;

std::vector<protocol::Turn> request_turns(const std::vector<protocol::WeightedTurn>& turns) {
  std::vector<protocol::Turn> out;
  out.reserve(turns.size());
  // Each turn is copied, and its weight is left out.
  for (const auto& [turn, weight] : turns) out.push_back(turn);
  return out;
}

protocol::RecipeChatRequest chat_request(const std::string& model_tag, const threads::StringThread& thread,
                                         const protocol::GenerateParameters& params) {
  protocol::RecipeChatRequest request;
  request.model_tag = model_tag;
  request.turns = request_turns(thread.turns);
  request.create_params = protocol::clone_generate_parameters(params);
  request.stream = !params.tool_uris.empty();
  return request;
}

protocol::GenerateRequest string_create_request(const std::string& model_tag, std::string prompt,
                                                const protocol::GenerateParameters& params) {
  protocol::GenerateRequest request;
  request.prompt = std::move(prompt);
  request.model_tag = model_tag;
  request.create_params = protocol::clone_generate_parameters(params);
  request.streaming = false;
  return request;
}

protocol::TokenCreate token_create_request(const std::string& model_tag, std::vector<std::uint32_t> prompt,
                                           const protocol::GenerateParameters& params) {
  protocol::TokenCreate request;
  request.model_tag = model_tag;
  request.prompt = std::move(prompt);
  request.create_params = protocol::clone_generate_parameters(params);
  request.stream_answer = false;
  return request;
}

protocol::ThreadWithToolsRequest thread_with_tools_request(const std::string& model_tag,
                                                           const threads::StringThread& thread,
                                                           const protocol::GenerateParameters& params,
                                                           std::vector<std::string> tool_uris) {
  protocol::RecipeChatRequest chat;
  chat.model_tag = model_tag;
  chat.turns = request_turns(thread.turns);
  chat.create_params = protocol::clone_generate_parameters(params);
  // params is only read; the caller's tools go into the request's clone, replacing whatever tools
  // it held.
  chat.create_params.tool_uris = std::move(tool_uris);
  chat.stream = false;
  return protocol::ThreadWithToolsRequest{std::move(chat)};
}

threads::StringThread thread_with_answer(threads::StringThread thread, const std::string& completion,
                                         std::optional<codec::Uuid> reply_uuid) {
  // Only mult is zeroed, so each turn keeps its weight kind. Two turns in give three out, with
  // multipliers 0, 0 and 1.
  for (auto& [turn, weight] : thread.turns) weight.mult = 0.0f;
  thread.turns.emplace_back(protocol::assistant_turn(completion), TurnWeight{TurnWeightEnum::PerToken, 1.0f});
  // A reply without a uuid clears any uuid the thread had.
  thread.uuid = reply_uuid;
  return thread;
}

threads::StringThread thread_from_turns(std::vector<protocol::Turn> turns) {
  threads::StringThread thread;
  thread.turns.reserve(turns.size());
  // Each turn is moved in with weight PerToken 1.0, and the thread's uuid is left at its default.
  for (auto& turn : turns) thread.turns.emplace_back(std::move(turn), TurnWeight{TurnWeightEnum::PerToken, 1.0f});
  return thread;
}

}  // namespace solvane::model
