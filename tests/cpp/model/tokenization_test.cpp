/*
 * Tests how a tokenizer reply is paired with the caller's weighted string turns into a tokenized
 * thread. It also covers building a tokenized chat request from that thread and appending a
 * generated answer, which becomes the only weighted turn. Other checks cover getting back the
 * string turns and building the simple tokenize, detokenize and reward requests.
 */
#include <gtest/gtest.h>

#include "model/tokenization.hpp"

using namespace solvane;
using namespace solvane::protocol;
using namespace solvane::model;

namespace {

std::vector<WeightedTurn> turns_of(std::initializer_list<const char*> roles) {
  std::vector<WeightedTurn> out;
  float mult = 0.0f;
  for (const char* role : roles) {
    out.emplace_back(new_turn(role, role), TurnWeight{TurnWeightEnum::LastToken, mult});
    mult += 0.5f;
  }
  return out;
}

// The turn holds the two tokens first and first + 1, with no weights or images.
TokenizedTurn tokens_of(const char* role, std::uint32_t first) { return TokenizedTurn{role, {first, first + 1}, {}, {}}; }

// A single nonzero byte keeps this id distinct from a value-initialized Uuid.
codec::Uuid some_uuid() {
  codec::Uuid u{};
  u.bytes[0] = 9;
  return u;
}

}  // namespace

TEST(ModelTokenization, TokenizedTurnsPairWithTheCallersTurnsAsFarAsBothGo) {
  const auto given = turns_of({"system", "user", "assistant"});
  const struct {
    std::size_t reply_turns;
    std::size_t expected;
  } cases[] = {{0, 0}, {2, 2}, {3, 3}, {4, 3}};
  for (const auto& c : cases) {
    std::vector<TokenizedTurn> reply;
    for (std::size_t k = 0; k < c.reply_turns; ++k) reply.push_back(tokens_of("r", static_cast<std::uint32_t>(10 * k)));
    auto t = pair_tokenized_turns(reply, given, some_uuid());
    ASSERT_EQ(t.turns.size(), c.expected) << c.reply_turns;
    for (std::size_t k = 0; k < c.expected; ++k) {
      EXPECT_EQ(std::get<0>(t.turns[k]), reply[k]);
      EXPECT_EQ(std::get<1>(t.turns[k]), given[k].first);
      EXPECT_EQ(std::get<2>(t.turns[k]), given[k].second);
    }
    EXPECT_EQ(t.uuid, some_uuid());
  }
  EXPECT_FALSE(pair_tokenized_turns({}, {}, std::nullopt).uuid.has_value());
}

TEST(ModelTokenization, GeneratedAnswerIsTheOnlyWeightedTurn) {
  auto t = pair_tokenized_turns({tokens_of("user", 1), tokens_of("assistant", 3)}, turns_of({"user", "assistant"}),
                                std::nullopt);
  // The request carries the tokenized forms, with the reply's tokens, and is not set to stream.
  auto request = tokenized_chat_request("tag", t, GenerateParameters{});
  ASSERT_EQ(request.turns.size(), 2u);
  EXPECT_EQ(request.turns[1], tokens_of("assistant", 3));
  EXPECT_FALSE(request.stream);

  // Earlier turns get a zero multiplier; the user turn made with 0.5 below now reads 0. The new
  // assistant turn is weighted PerToken with 1.0.
  append_generated_answer(t, {7, 8}, "seven eight");
  ASSERT_EQ(t.turns.size(), 3u);
  EXPECT_EQ(std::get<2>(t.turns[0]), (TurnWeight{TurnWeightEnum::LastToken, 0.0f}));
  EXPECT_EQ(std::get<2>(t.turns[1]), (TurnWeight{TurnWeightEnum::LastToken, 0.0f}));
  EXPECT_EQ(std::get<0>(t.turns[2]), (TokenizedTurn{"assistant", {7, 8}, {}, {}}));
  EXPECT_EQ(std::get<1>(t.turns[2]), assistant_turn("seven eight"));
  EXPECT_EQ(std::get<2>(t.turns[2]), (TurnWeight{TurnWeightEnum::PerToken, 1.0f}));

  threads::TokenizedThread empty;
  // Even empty tokens and text still add one turn.
  append_generated_answer(empty, {}, "");
  ASSERT_EQ(empty.turns.size(), 1u);
  EXPECT_TRUE(std::get<0>(empty.turns[0]).content.empty());
}

TEST(ModelTokenization, DetokenizedThreadIsTheKeptStringForm) {
  // The reply's roles x and y are ignored; the string form keeps the caller's user and assistant
  // turns.
  auto t = pair_tokenized_turns({tokens_of("x", 1), tokens_of("y", 2)}, turns_of({"user", "assistant"}), some_uuid());
  auto s = detokenized_thread(t);
  EXPECT_EQ(s.turns, turns_of({"user", "assistant"}));
  EXPECT_EQ(s.uuid, some_uuid());
}

TEST(ModelTokenization, RequestsCarryTheirArgumentsUnchanged) {
  EXPECT_EQ(tokenize_request("m", ""), (TokenizeRequest{"m", ""}));
  // The largest 32-bit token id passes through unchanged.
  EXPECT_EQ(detokenize_request("m", {4294967295u}), (DetokenizeRequest{"m", {4294967295u}}));
  EXPECT_EQ(char_to_token_rewards_request("m", "abc", {1.0f}), (CharToTokenRewardsRequest{"m", "abc", {1.0f}}));
  auto r = tokenize_thread_request("m", turns_of({"user"}));
  ASSERT_EQ(r.turns.size(), 1u);
  EXPECT_EQ(r.turns[0], new_turn("user", "user"));
}
