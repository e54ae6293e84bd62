/*
 * Tests the token-level records: TokenizedTurn, which requests carry, and SerializedThread and
 * EmbedImageResponse, which replies carry. Each record goes through the codec's binary and JSON
 * encode and decode calls. Further tests cover the error texts readers report, the shortened debug
 * texts, and the two builders that make turns from token lists. Expected hex is passed through hex
 * and to_hex before comparing, so the grouping bars in the vectors do not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "protocol/tokenized.hpp"
#include "protocol/turns.hpp"
#include "wire_test_util.hpp"

using namespace solvane;
using namespace solvane::protocol;
using namespace protocol_test;

namespace {

const char* const kAssistant = "09 61 73 73 69 73 74 61 6E 74";

// One of the two tokens has an image patch: patch_indices points at position 1 and patches holds a
// single one-value patch, 0.5.
TokenizedTurn with_patch() { return TokenizedTurn{"assistant", {1, 300}, {1}, {{0.5f}}}; }

}  // namespace

TEST(TokenizedTurn, BothFormsRoundTrip) {
  struct Case {
    TokenizedTurn turn;
    std::string hex;
    const char* json;
  };
  const Case cases[] = {
      {TokenizedTurn{"assistant", {1, 300}, {}, {}}, std::string(kAssistant) + " | 02 01 AC 02 | 00 | 00",
       R"({"role":"assistant","content":[1,300],"patch_indices":[],"patches":[]})"},
      {with_patch(), std::string(kAssistant) + " | 02 01 AC 02 | 01 01 | 01 01 00 00 00 3F",
       R"({"role":"assistant","content":[1,300],"patch_indices":[1],"patches":[[0.5]]})"},
      {TokenizedTurn{"assistant", {}, {}, {}}, std::string(kAssistant) + " | 00 00 00",
       R"({"role":"assistant","content":[],"patch_indices":[],"patches":[]})"},
  };
  // Each case is checked four ways, writing and reading both forms, so a field order or width
  // change on either side fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(binary_hex(c.turn), to_hex(hex(c.hex)));
    EXPECT_EQ(json_text(c.turn), c.json);
    EXPECT_EQ(*codec::decode_binary<TokenizedTurn>(hex(c.hex)), c.turn);
    EXPECT_EQ(*codec::decode_json<TokenizedTurn>(c.json), c.turn);
  }
  // The (turn, weight) pairs of a request follow each other with nothing between.
  std::tuple<TokenizedTurn, float> pair{TokenizedTurn{"assistant", {}, {}, {}}, 1.0f};
  // A tuple adds no framing: its binary form is the turn's bytes followed directly by the
  // weight's, and its JSON form is a two-element array.
  EXPECT_EQ(binary_hex(pair), to_hex(hex(std::string(kAssistant) + " 00 00 00 | 00 00 80 3F")));
  EXPECT_EQ(json_text(pair), R"([{"role":"assistant","content":[],"patch_indices":[],"patches":[]},1.0])");
}

TEST(TokenizedRecords, ReadingReplies) {
  const SerializedThread thread{{1, 2}, {0.0f, 1.0f}, {}, {}};
  EXPECT_EQ(*codec::decode_binary<SerializedThread>(hex("02 01 02 | 02 00 00 00 00 00 00 80 3F | 00 | 00")), thread);
  EXPECT_EQ(*codec::decode_json<SerializedThread>(
                R"({"tokens":[1,2],"weights":[0.0,1.0],"patch_indices":[],"patches":[]})"),
            thread);
  // The array form is read too, and integers such as 0 and 1 are accepted where floats are
  // expected.
  EXPECT_EQ(*codec::decode_json<SerializedThread>("[[1,2],[0,1],[],[]]"), thread);

  // A NaN weight cannot be written in JSON, but the binary form carries it.
  auto nan = codec::decode_binary<SerializedThread>(hex("00 | 01 00 00 C0 7F | 00 | 00"));
  // The weight read here is NaN, which only the binary form can express, so the binary reader must
  // accept it.
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan->weights.at(0)));

  const EmbedImageResponse embed{{7}, {{0.25f, -1.0f}}};
  EXPECT_EQ(*codec::decode_binary<EmbedImageResponse>(hex("01 07 | 01 02 00 00 80 3E 00 00 80 BF")), embed);
  // Fields may appear in any order in the JSON object.
  EXPECT_EQ(*codec::decode_json<EmbedImageResponse>(R"({"patches":[[0.25,-1]],"tokens":[7]})"), embed);

  // An unknown field, even one holding nested values, is skipped rather than rejected.
  auto extra = codec::decode_json<TokenizedTurn>(
      R"({"role":"assistant","x":{"y":[1]},"content":[1,300],"patch_indices":[1],"patches":[[0.5]]})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(*extra, with_patch());
}

TEST(TokenizedRecords, ReadingErrors) {
  // JSON errors carry the reader's message with the line and column where reading stopped; binary
  // errors have no position. Cases cover missing fields, wrong array lengths, null or strings
  // where floats belong, a value one past the u32 range, truncated input and a varint that runs
  // past its type.
  const std::pair<std::string, const char*> cases[] = {
      {json_error<TokenizedTurn>(R"({"role":"a","content":[],"patch_indices":[]})"),
       "missing field `patches` at line 1 column 44"},
      {json_error<SerializedThread>("[[1],[1.0],[]]"),
       "invalid length 3, expected struct SerializedThread with 4 elements at line 1 column 14"},
      {json_error<SerializedThread>(R"({"tokens":[],"weights":[null],"patch_indices":[],"patches":[]})"),
       "invalid type: null, expected f32 at line 1 column 28"},
      {json_error<TokenizedTurn>(R"({"role":"a","content":[4294967296],"patch_indices":[],"patches":[]})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {json_error<TokenizedTurn>(R"({"role":"a","content":[],"patch_indices":[],"patches":[["x"]]})"),
       "invalid type: string \"x\", expected f32 at line 1 column 59"},
      {json_error<EmbedImageResponse>("[[1]]"),
       "invalid length 1, expected struct EmbedImageResponse with 2 elements at line 1 column 5"},
      {json_error<TokenizedTurn>("[\"a\",[],[]]"),
       "invalid length 3, expected struct TokenizedTurn with 4 elements at line 1 column 11"},
      {json_error<TokenizedTurn>("3"), "invalid type: integer `3`, expected struct TokenizedTurn at line 1 column 1"},
      {binary_error<TokenizedTurn>(std::string(kAssistant) + " 02 01"), "Hit the end of buffer, expected more data"},
      {binary_error<SerializedThread>("00 | 01 00 00 80"), "Hit the end of buffer, expected more data"},
      {binary_error<EmbedImageResponse>("01 80 80 80 80 10"),
       "Found a varint that did not terminate within the width of its type"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(TokenizedRecords, DebugTexts) {
  // Image patches are shown as a count rather than their values; the second argument switches to
  // the indented form with trailing commas.
  EXPECT_EQ(debug_string(with_patch()),
            R"(TokenizedTurn { role: "assistant", content: [1, 300], patch_indices: [1], patches: 1 image patches })");
  EXPECT_EQ(debug_string(with_patch(), true),
            "TokenizedTurn {\n"
            "    role: \"assistant\",\n"
            "    content: [\n"
            "        1,\n"
            "        300,\n"
            "    ],\n"
            "    patch_indices: [\n"
            "        1,\n"
            "    ],\n"
            "    patches: 1 image patches,\n"
            "}");
  // SerializedThread prints its patch fields in full, unlike TokenizedTurn.
  EXPECT_EQ(debug_string(SerializedThread{{1, 2}, {0.0f, 1.0f}, {}, {}}),
            "SerializedThread { tokens: [1, 2], weights: [0.0, 1.0], patch_indices: [], patches: [] }");
  EXPECT_EQ(debug_string(EmbedImageResponse{{1, 2}, {{0.5f}}}), "EmbedImageResponse { tokens: 2 tokens, patches: 1 patches }");
  // Both fields of EmbedImageResponse always print as counts, so a 256-token reply still fits on
  // one short line.
  EmbedImageResponse big{std::vector<std::uint32_t>(256, 9), std::vector<Patch>(4, Patch(3, 0.5f))};
  EXPECT_EQ(debug_string(big), "EmbedImageResponse { tokens: 256 tokens, patches: 4 patches }");
  EXPECT_EQ(debug_string(big, true),
            "EmbedImageResponse {\n    tokens: 256 tokens,\n    patches: 4 patches,\n}");
}

TEST(TokenizedBuilders, AssistantTurnTakesTheTokensOver) {
  std::vector<std::uint32_t> tokens{5, 6, 7};
  const std::uint32_t* data = tokens.data();
  TokenizedTurn turn = assistant_tokenized_turn(std::move(tokens));
  EXPECT_EQ(turn, (TokenizedTurn{"assistant", {5, 6, 7}, {}, {}}));
  // Equal data pointers show the vector was moved into the turn, not copied.
  EXPECT_EQ(turn.content.data(), data);
  EXPECT_EQ(debug_string(assistant_tokenized_turn({})),
            R"(TokenizedTurn { role: "assistant", content: [], patch_indices: [], patches: 0 image patches })");
}

TEST(TokenizedBuilders, RequestTurnsAreIndependentCopies) {
  using ThreadTurn = std::tuple<TokenizedTurn, Turn, TurnWeight>;
  const std::vector<ThreadTurn> none;
  std::vector<TokenizedTurn> out;
  // An empty thread appends nothing.
  tokenized_turns_for_request(none, out);
  EXPECT_TRUE(out.empty());

  const std::vector<ThreadTurn> thread{
      {TokenizedTurn{"system", {1}, {}, {}}, system_turn("s"), TurnWeight{TurnWeightEnum::PerToken, 0.0f}},
      {with_patch(), user_turn("u"), TurnWeight{TurnWeightEnum::PerToken, 0.0f}},
      {assistant_tokenized_turn({9, 9}), assistant_turn("a"), TurnWeight{TurnWeightEnum::PerToken, 1.0f}},
  };
  out.push_back(TokenizedTurn{"kept", {}, {}, {}});
  out.reserve(out.size() + thread.size());
  // Only the TokenizedTurn of each tuple is copied, appended after what out already holds.
  tokenized_turns_for_request(thread, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].role, "kept");
  for (std::size_t i = 0; i < thread.size(); ++i) EXPECT_EQ(out[i + 1], std::get<0>(thread[i]));
  out[2].content.push_back(1);
  out[2].patches[0][0] = 9.0f;
  // Changing the copies' content and patch values leaves the thread's turn equal to with_patch, so
  // the copies own their data.
  EXPECT_EQ(std::get<0>(thread[1]), with_patch());
}
