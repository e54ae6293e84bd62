// Requests about a spawned model, in the form the connection queues them: each record
// wrapped in the `Request` variant (and, for front requests, the front request nesting)
// that carries it to the service. The wrapping takes the record over; nothing is copied.
#pragma once

#include "protocol/front_requests.hpp"
#include "protocol/generation.hpp"
#include "protocol/requests.hpp"

namespace solvane::model {

protocol::Request wrap_request(protocol::Forward record);
protocol::Request wrap_request(protocol::OptimStep record);
protocol::Request wrap_request(protocol::Save record);
protocol::Request wrap_request(protocol::GenerateRequest record);  // as StringCreate
protocol::Request wrap_request(protocol::TokenCreate record);
protocol::Request wrap_request(protocol::TrainRequest record);
protocol::Request wrap_request(protocol::DeallocModelRequest record);
protocol::Request wrap_request(protocol::SerializedPythonRequest record);

// Per-model front requests: FrontRequest / ModelReq / <variant>.
protocol::Request wrap_request(protocol::TokenizeRequest record);
protocol::Request wrap_request(protocol::DetokenizeRequest record);
protocol::Request wrap_request(protocol::TokenizeThreadRequest record);
protocol::Request wrap_request(protocol::SerializeStringThreadRequest record);
protocol::Request wrap_request(protocol::SerializeTokenizedThreadRequest record);
protocol::Request wrap_request(protocol::RecipeChatRequest record);  // as ChatRequest
protocol::Request wrap_request(protocol::RecipeTokenizedChatRequest record);
protocol::Request wrap_request(protocol::CharToTokenRewardsRequest record);

// General front requests: FrontRequest / GeneralReq / <variant>.
protocol::Request wrap_request(protocol::ThreadWithToolsRequest record);

}  // namespace solvane::model
