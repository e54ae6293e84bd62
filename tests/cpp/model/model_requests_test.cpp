/*
 * Checks that each request record, once wrapped by wrap_request into a protocol Request, encodes
 * to JSON under the right nesting of variant keys. Some records sit directly at the top level and
 * others sit inside FrontRequest under ModelReq or GeneralReq. The first test compares whole
 * encodings; the second checks only prefixes for records with many fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/model_requests.hpp"

using namespace solvane;
using namespace solvane::protocol;
using solvane::model::wrap_request;

namespace {

// Encodes through encode_request_json, which returns an empty optional on success. A failure is
// recorded by EXPECT_FALSE but still returns whatever was written.
std::string json_of(const Request& request) {
  std::string out;
  EXPECT_FALSE(encode_request_json(request, out).has_value());
  return out;
}

}  // namespace

// Nearly every record here holds only a tag and one short payload, so the whole JSON string can be
// compared exactly.
TEST(ModelRequests, EachRecordTravelsInItsOwnVariant) {
  const struct {
    Request request;
    const char* json;
  } cases[] = {
      {wrap_request(DeallocModelRequest{"m"}), R"({"DeallocModel":{"model_tag":"m"}})"},
      {wrap_request(TokenizeRequest{"m", "hi"}), R"({"FrontRequest":{"ModelReq":{"Tokenize":{"model_tag":"m","data":"hi"}}}})"},
      {wrap_request(DetokenizeRequest{"m", {1, 2}}), R"({"FrontRequest":{"ModelReq":{"Detokenize":{"model_tag":"m","data":[1,2]}}}})"},
      {wrap_request(TokenizeThreadRequest{"m", {}}), R"({"FrontRequest":{"ModelReq":{"TokenizeThread":{"model_tag":"m","turns":[]}}}})"},
      {wrap_request(SerializeStringThreadRequest{"m", {}}),
       R"({"FrontRequest":{"ModelReq":{"SerializeStringThread":{"model_tag":"m","turns":[]}}}})"},
      {wrap_request(SerializeTokenizedThreadRequest{"m", {}}),
       R"({"FrontRequest":{"ModelReq":{"SerializeTokenizedThread":{"model_tag":"m","tokenized_turns":[]}}}})"},
      {wrap_request(CharToTokenRewardsRequest{"m", "ab", {0.5f}}),
       R"({"FrontRequest":{"ModelReq":{"CharToTokenRewards":{"model_tag":"m","text":"ab","char_rewards":[0.5]}}}})"},
      {wrap_request(SerializedPythonRequest{"x"}), R"({"SerializedPython":{"serialized_body":"x"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.request), c.json);
}

// rfind(prefix, 0) returning 0 means the encoding starts with prefix, which skips the many
// generation fields that follow the tag.
TEST(ModelRequests, ChatRequestsNestUnderTheirFrontRequestKinds) {
  RecipeChatRequest chat;
  chat.model_tag = "m";
  EXPECT_EQ(json_of(wrap_request(chat)).rfind(R"({"FrontRequest":{"ModelReq":{"ChatRequest":{"model_tag":"m",)", 0), 0u);
  // The same chat record goes under GeneralReq as ThreadWithTools when wrapped in
  // ThreadWithToolsRequest, not under ModelReq.
  EXPECT_EQ(json_of(wrap_request(ThreadWithToolsRequest{chat})).rfind(
                R"({"FrontRequest":{"GeneralReq":{"ThreadWithTools":{"model_tag":"m",)", 0),
            0u);
  RecipeTokenizedChatRequest tokenized;
  tokenized.model_tag = "m";
  EXPECT_EQ(json_of(wrap_request(tokenized)).rfind(R"({"FrontRequest":{"ModelReq":{"TokenizedChatRequest":{)", 0), 0u);
  // GenerateRequest encodes under the top-level StringCreate key rather than a key matching its
  // own name.
  EXPECT_EQ(json_of(wrap_request(GenerateRequest{})).rfind(R"({"StringCreate":{)", 0), 0u);
  EXPECT_EQ(json_of(wrap_request(TokenCreate{})).rfind(R"({"TokenCreate":{)", 0), 0u);
  EXPECT_EQ(json_of(wrap_request(Forward{})).rfind(R"({"Forward":{)", 0), 0u);
}
