/*
 * Checks how each front-end request is written in binary and in JSON, and how its debug text
 * reads, against literal expectations. Every request is wrapped either as ModelReq, for requests
 * that name a model, or as GeneralReq. The first binary byte is the wrapper index and the second
 * is the variant index. Small fixtures such as user_hi and chat are built once, and their expected
 * encodings are spliced into larger expectations, so a change to one turn's encoding shows up in
 * every case that embeds it.
 */
#include <gtest/gtest.h>

#include "protocol/front_requests.hpp"
#include "wire_test_util.hpp"

using namespace solvane::protocol;
using protocol_test::binary_hex;
using protocol_test::hex;
using protocol_test::json_text;
using protocol_test::to_hex;

namespace {

// Puts a model-scoped request in the ModelReq wrapper, which shows as leading byte 00 in binary
// and as a ModelReq key in JSON.
FrontRequest tagged(FrontRequestWithTag r) { return {FrontRequest::ModelReq{std::move(r)}}; }
// Puts a request without a model tag in the GeneralReq wrapper, which shows as leading byte 01 in
// binary.
FrontRequest general(FrontRequestWithoutTag r) { return {FrontRequest::GeneralReq{std::move(r)}}; }

// One user turn with a single Text fragment "hi". Its binary, JSON and debug forms below are
// reused inside the bigger expectations.
Turn user_hi() { return {"user", {TurnContentFragment{TurnContentFragment::Text{"hi"}}}}; }
// Reads as the role "user" with length prefix 04, a fragment count of 01, fragment variant 00 for
// Text, then "hi" with length prefix 02.
const char* kUserHiBinary = "04 75 73 65 72 01 00 02 68 69";
const char* kUserHiJson = R"({"role":"user","content":[{"Text":"hi"}]})";
const char* kUserHiDebug = R"(Turn { role: "user", content: [Text("hi")] })";

// Default generation settings: no stops, no limit, 1.0, 1.0, 60000 ms, no tools.
const char* kDefaultParamsBinary = "00 00 00 00 80 3F 00 00 80 3F E0 D4 03 00";
// JSON twin of the bytes above. The unset token limit is written as null here, and the 60000 that
// appears as varint E0 D4 03 in the bytes is written as a plain number.
const char* kDefaultParamsJson =
    R"({"stop_sequences":[],"max_num_tokens":null,"temperature":1.0,"top_p":1.0,"max_ttft_ms":60000,"tool_uris":[]})";

// Chat request for model m1 with the one user turn, default parameters and streaming off. It is
// used on its own and also inside ThreadWithTools.
RecipeChatRequest chat() { return {"m1", {user_hi()}, GenerateParameters{}, false}; }

// Joins hex fragments with single spaces. No space is added before the first part or around an
// empty part, so spliced pieces form one well-spaced hex string.
std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty() && !p.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

// Each case pairs one request with its full binary and JSON text. Strings carry a varint length
// prefix, so "m1" is written as 02 6D 31 after the wrapper and variant bytes.
TEST(FrontRequests, WireForms) {
  struct Case {
    const char* what;
    FrontRequest request;
    std::string binary;
    std::string json;
  };
  // Assistant turn holding tokens 1 and 2 with empty patch lists. In binary it is written as the
  // role, a count of 02, tokens 01 02, then 00 00 for the two empty lists.
  const TokenizedTurn tokenized{"assistant", {1, 2}, {}, {}};
  // Optional fields are written as 00 when absent, or as 01 followed by the value, as the two
  // grader-config cases show. Integers are varints, so 300 in the detokenize case becomes AC 02:
  // the low seven bits 0x2C with the continuation bit set, then 2.
  const Case cases[] = {
      {"get stats", tagged({FrontRequestWithTag::GetStats{{"m1"}}}), "00 03 02 6D 31",
       R"({"ModelReq":{"GetStats":{"model_tag":"m1"}}})"},
      {"model info", tagged({FrontRequestWithTag::GetModelInfoRequest{{"m1"}}}), "00 09 02 6D 31",
       R"({"ModelReq":{"GetModelInfoRequest":{"model_tag":"m1"}}})"},
      {"spawned models", general({FrontRequestWithoutTag::SpawnedModels{{}}}), "01 00",
       R"({"GeneralReq":{"SpawnedModels":{}}})"},
      {"grader config without use case", general({FrontRequestWithoutTag::GetGraderConfig{{"g", std::nullopt}}}),
       "01 02 01 67 00", R"({"GeneralReq":{"GetGraderConfig":{"grader_key":"g","use_case":null}}})"},
      {"grader config with use case", general({FrontRequestWithoutTag::GetGraderConfig{{"g", "u"}}}),
       "01 02 01 67 01 01 75", R"({"GeneralReq":{"GetGraderConfig":{"grader_key":"g","use_case":"u"}}})"},
      {"tokenize", tagged({FrontRequestWithTag::Tokenize{{"m", "hi"}}}), "00 00 01 6D 02 68 69",
       R"({"ModelReq":{"Tokenize":{"model_tag":"m","data":"hi"}}})"},
      {"detokenize", tagged({FrontRequestWithTag::Detokenize{{"m", {1, 300}}}}), "00 01 01 6D 02 01 AC 02",
       R"({"ModelReq":{"Detokenize":{"model_tag":"m","data":[1,300]}}})"},
      {"tokenize thread", tagged({FrontRequestWithTag::TokenizeThread{{"m", {user_hi()}}}}),
       join({"00 02 01 6D 01", kUserHiBinary}),
       std::string(R"({"ModelReq":{"TokenizeThread":{"model_tag":"m","turns":[)") + kUserHiJson + "]}}}"},
      {"serialize string thread",
       tagged({FrontRequestWithTag::SerializeStringThread{
           {"m", {{user_hi(), TurnWeight{TurnWeightEnum::PerToken, 1.0f}}}}}}),
       join({"00 04 01 6D 01", kUserHiBinary, "01 00 00 80 3F"}),
       std::string(R"({"ModelReq":{"SerializeStringThread":{"model_tag":"m","turns":[[)") + kUserHiJson +
           R"(,{"flavor":"PerToken","mult":1.0}]]}}})"},
      {"serialize tokenized thread",
       tagged({FrontRequestWithTag::SerializeTokenizedThread{
           {"m", {{tokenized, TurnWeight{TurnWeightEnum::LastToken, 0.5f}}}}}}),
       "00 05 01 6D 01 09 61 73 73 69 73 74 61 6E 74 02 01 02 00 00 00 00 00 00 3F",
       R"({"ModelReq":{"SerializeTokenizedThread":{"model_tag":"m","tokenized_turns":[[{"role":"assistant",)"
       R"("content":[1,2],"patch_indices":[],"patches":[]},{"flavor":"LastToken","mult":0.5}]]}}})"},
      {"chat", tagged({FrontRequestWithTag::ChatRequest{chat()}}),
       join({"00 06 02 6D 31 01", kUserHiBinary, kDefaultParamsBinary, "00"}),
       std::string(R"({"ModelReq":{"ChatRequest":{"model_tag":"m1","turns":[)") + kUserHiJson +
           R"(],"create_params":)" + kDefaultParamsJson + R"(,"stream":false}}})"},
      {"thread with tools: the chat request with no wrapper of its own",
       general({FrontRequestWithoutTag::ThreadWithTools{{chat()}}}),
       join({"01 01 02 6D 31 01", kUserHiBinary, kDefaultParamsBinary, "00"}),
       std::string(R"({"GeneralReq":{"ThreadWithTools":{"model_tag":"m1","turns":[)") + kUserHiJson +
           R"(],"create_params":)" + kDefaultParamsJson + R"(,"stream":false}}})"},
      {"tokenized chat", tagged({FrontRequestWithTag::TokenizedChatRequest{{"m", {tokenized}, {}, true}}}),
       join({"00 07 01 6D 01 09 61 73 73 69 73 74 61 6E 74 02 01 02 00 00", kDefaultParamsBinary, "01"}),
       std::string(R"({"ModelReq":{"TokenizedChatRequest":{"model_tag":"m","turns":[{"role":"assistant",)"
                   R"("content":[1,2],"patch_indices":[],"patches":[]}],"create_params":)") +
           kDefaultParamsJson + R"(,"stream":true}}})"},
      {"char to token rewards", tagged({FrontRequestWithTag::CharToTokenRewards{{"m", "ab", {0.5f, 1.0f}}}}),
       "00 08 01 6D 02 61 62 02 00 00 00 3F 00 00 80 3F",
       R"({"ModelReq":{"CharToTokenRewards":{"model_tag":"m","text":"ab","char_rewards":[0.5,1.0]}}})"},
  };
  // The hex expectation is passed through hex and back through to_hex, so its spacing matches
  // binary_hex output. The case name labels any failure.
  for (const auto& c : cases) {
    EXPECT_EQ(binary_hex(c.request), to_hex(hex(c.binary))) << c.what;
    EXPECT_EQ(json_text(c.request), c.json) << c.what;
  }
}

// ChatRequest and ThreadWithTools differ only in their two-byte prefix, 00 06 and 01 01.
// Everything after the prefix must be the same bytes, because ThreadWithToolsRequest is written as
// the bare chat request it holds.
TEST(FrontRequests, ChatPayloadSameUnderEitherVariant) {
  // Adds an empty assistant turn, a stop sequence and a token limit, so the shared payload also
  // covers a multi-item list and a present optional.
  RecipeChatRequest r{"m", {user_hi(), {"assistant", {}}}, GenerateParameters{}, true};
  r.create_params.stop_sequences = {"</s>"};
  r.create_params.max_num_tokens = 16;
  const std::string as_chat = binary_hex(tagged({FrontRequestWithTag::ChatRequest{r}}));
  const std::string as_tools = binary_hex(general({FrontRequestWithoutTag::ThreadWithTools{{r}}}));
  // The first five characters are the two prefix bytes plus the space between them. substr(5) then
  // keeps the rest, including its leading space, for both forms.
  ASSERT_EQ(as_chat.substr(0, 5), "00 06");
  ASSERT_EQ(as_tools.substr(0, 5), "01 01");
  EXPECT_EQ(as_chat.substr(5), as_tools.substr(5));
  // Checks the wrapper on its own, outside any front request, in both binary and JSON.
  EXPECT_EQ(binary_hex(ThreadWithToolsRequest{r}), binary_hex(r));
  EXPECT_EQ(json_text(ThreadWithToolsRequest{r}), json_text(r));
}

// Debug text uses a Name { field: value } layout with escaped strings, None or Some(...) for
// optionals, and full lists. Passing true as the second argument switches to the multi-line form,
// with four-space indents and trailing commas.
TEST(FrontRequests, DebugTexts) {
  // The default parameters' text comes from debug_string itself, so these cases don't hard-code
  // it.
  const std::string params = debug_string(GenerateParameters{});
  const std::vector<std::uint32_t> twelve{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Tokenized turn with one token, one patch index and one patch. Its own debug text is spliced
  // into the SerializeTokenizedThread expectation.
  const TokenizedTurn tokenized{"a", {7}, {3}, {{0.5f}}};
  const std::pair<std::string, std::string> cases[] = {
      {debug_string(TokenizeRequest{"m", "a\"b"}), R"(TokenizeRequest { model_tag: "m", data: "a\"b" })"},
      // Lists print in full, however long.
      {debug_string(DetokenizeRequest{"m", twelve}),
       R"(DetokenizeRequest { model_tag: "m", data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12] })"},
      {debug_string(TokenizeThreadRequest{"m", {user_hi()}}),
       std::string(R"(TokenizeThreadRequest { model_tag: "m", turns: [)") + kUserHiDebug + "] }"},
      {debug_string(SerializeStringThreadRequest{"m", {{user_hi(), {TurnWeightEnum::PerToken, 1.0f}}}}),
       std::string(R"(SerializeStringThreadRequest { model_tag: "m", turns: [()") + kUserHiDebug +
           ", TurnWeight { flavor: PerToken, mult: 1.0 })] }"},
      {debug_string(SerializeTokenizedThreadRequest{"m", {{tokenized, {TurnWeightEnum::Normalized, 0.5f}}}}),
       R"(SerializeTokenizedThreadRequest { model_tag: "m", tokenized_turns: [()" + debug_string(tokenized) +
           ", TurnWeight { flavor: Normalized, mult: 0.5 })] }"},
      {debug_string(chat()), std::string(R"(RecipeChatRequest { model_tag: "m1", turns: [)") + kUserHiDebug +
                                 "], create_params: " + params + ", stream: false }"},
      {debug_string(RecipeTokenizedChatRequest{"m", {}, {}, true}),
       R"(RecipeTokenizedChatRequest { model_tag: "m", turns: [], create_params: )" + params + ", stream: true }"},
      {debug_string(CharToTokenRewardsRequest{"m", "ab", {0.5f, 1.0f}}),
       R"(CharToTokenRewardsRequest { model_tag: "m", text: "ab", char_rewards: [0.5, 1.0] })"},
      {debug_string(GetModelInfoRequest{"m1"}), R"(GetModelInfoRequest { model_tag: "m1" })"},
      {debug_string(ThreadWithToolsRequest{chat()}), "ThreadWithToolsRequest(" + debug_string(chat()) + ")"},
      {debug_string(GetGraderConfigRequest{"g", std::nullopt}), R"(GetGraderConfigRequest { grader_key: "g", use_case: None })"},
      {debug_string(GetGraderConfigRequest{"g", "u"}), R"(GetGraderConfigRequest { grader_key: "g", use_case: Some("u") })"},
      {debug_string(GetGraderConfigRequest{"g", "u"}, true),
       "GetGraderConfigRequest {\n    grader_key: \"g\",\n    use_case: Some(\n        \"u\",\n    ),\n}"},
      {debug_string(GetModelInfoRequest{"m1"}, true), "GetModelInfoRequest {\n    model_tag: \"m1\",\n}"},
  };
  // Each pair holds the produced text first and the expected text second.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // Only the start of the text is checked: rfind with position 0 returns 0 exactly when the text
  // begins with the given string.
  EXPECT_EQ(debug_string(ThreadWithToolsRequest{chat()}).rfind("ThreadWithToolsRequest(RecipeChatRequest { model_tag: \"m1\", ", 0), 0u);
}
