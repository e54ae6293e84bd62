/*
 * Wraps each request record in the protocol::Request alternative that carries it to the service.
 * Records with an alternative of their own are moved straight into it. Front requests pass through
 * one of two helpers that add the FrontRequest nesting: tagged for requests about one model,
 * untagged for general ones. Each overload takes its record by value and moves it on, so a caller
 * that moves the record in copies nothing.
 */
#include "model/model_requests.hpp"

#include <utility>

namespace solvane::model {
namespace {

using protocol::FrontRequest;
using protocol::FrontRequestWithoutTag;
using protocol::FrontRequestWithTag;
using protocol::Request;

// Nests the record four deep: Variant inside FrontRequestWithTag, inside FrontRequest::ModelReq,
// inside Request::FrontRequest. A TokenizeRequest, for example, becomes
// Request{FrontRequest{ModelReq{WithTag{Tokenize{record}}}}}.
template <class Variant, class Record>
Request model_front_request(Record record) {
  FrontRequestWithTag inner{Variant{std::move(record)}};
  return Request{Request::FrontRequest{FrontRequest{FrontRequest::ModelReq{std::move(inner)}}}};
}

// The same nesting, built through FrontRequest::GeneralReq and FrontRequestWithoutTag, for
// requests that are not tied to one model.
template <class Variant, class Record>
Request general_front_request(Record record) {
  FrontRequestWithoutTag inner{Variant{std::move(record)}};
  return Request{Request::FrontRequest{FrontRequest{FrontRequest::GeneralReq{std::move(inner)}}}};
}

}  // namespace

Request wrap_request(protocol::Forward record) { return Request{Request::Forward{std::move(record)}}; }
Request wrap_request(protocol::OptimStep record) { return Request{Request::OptimStep{std::move(record)}}; }
Request wrap_request(protocol::Save record) { return Request{Request::Save{std::move(record)}}; }
Request wrap_request(protocol::GenerateRequest record) { return Request{Request::StringCreate{std::move(record)}}; }
Request wrap_request(protocol::TokenCreate record) { return Request{Request::TokenCreate{std::move(record)}}; }
Request wrap_request(protocol::TrainRequest record) { return Request{Request::TrainRequest{std::move(record)}}; }
// release_in_background queues its release request through this overload.
Request wrap_request(protocol::DeallocModelRequest record) {
  return Request{Request::DeallocModel{std::move(record)}};
}
Request wrap_request(protocol::SerializedPythonRequest record) {
  return Request{Request::SerializedPython{std::move(record)}};
}

Request wrap_request(protocol::TokenizeRequest record) {
  return model_front_request<FrontRequestWithTag::Tokenize>(std::move(record));
}
Request wrap_request(protocol::DetokenizeRequest record) {
  return model_front_request<FrontRequestWithTag::Detokenize>(std::move(record));
}
Request wrap_request(protocol::TokenizeThreadRequest record) {
  return model_front_request<FrontRequestWithTag::TokenizeThread>(std::move(record));
}
Request wrap_request(protocol::SerializeStringThreadRequest record) {
  return model_front_request<FrontRequestWithTag::SerializeStringThread>(std::move(record));
}
Request wrap_request(protocol::SerializeTokenizedThreadRequest record) {
  return model_front_request<FrontRequestWithTag::SerializeTokenizedThread>(std::move(record));
}
Request wrap_request(protocol::RecipeChatRequest record) {
  return model_front_request<FrontRequestWithTag::ChatRequest>(std::move(record));
}
Request wrap_request(protocol::RecipeTokenizedChatRequest record) {
  return model_front_request<FrontRequestWithTag::TokenizedChatRequest>(std::move(record));
}
Request wrap_request(protocol::CharToTokenRewardsRequest record) {
  return model_front_request<FrontRequestWithTag::CharToTokenRewards>(std::move(record));
}

// ThreadWithTools is the one record here that goes through the untagged, general nesting.
Request wrap_request(protocol::ThreadWithToolsRequest record) {
  return general_front_request<FrontRequestWithoutTag::ThreadWithTools>(std::move(record));
}

}  // namespace solvane::model
